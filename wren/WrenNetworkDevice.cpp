/*
 * Accepts TCP connections from hosts for one device type and moves framed blocks over them. A
 * listen thread takes an RX connection, pairs it with a TX connection that sends the same
 * identifier, stores both in a slot and posts a connected message to the hub queue. Reads and
 * writes borrow the slot's shared Link, so the sockets stay open until the last user returns, even
 * after close() has freed the slot. m_slotLock guards the slots; m_stopLock guards the stop flag
 * and the sockets being paired. disconnect() joins the thread before it closes what the thread
 * uses.
 */
#include "wren/WrenNetworkDevice.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "Shared/signalplan/SharedSignals.h"
#include "wren/ControlProcessor.h"
#include "wren/HubQueue.h"

namespace {

// One row per device type. The directions are the device's own: it reads from connections to
// rxPort and writes to those on txPort. limit is how many slots the type may fill.
struct TypeInfo {
  const char* name;
  uint16_t txPort;
  uint16_t rxPort;
  int limit;
  uint32_t connectedMsg;
  uint32_t disconnectedMsg;
};

// Indexed directly by m_type, so the rows must stay in the order of the type numbers.
const TypeInfo kTypes[] = {
    {"Data", 2001, 2000, 1, TUBEMASTER_MSG_NET_DATA_CONNECTED, TUBEMASTER_MSG_NET_DATA_DISCONNECTED},
    {"Mangmt", 3001, 3000, 2, TUBEMASTER_MSG_NET_MGMT_CONNECTED, TUBEMASTER_MSG_NET_MGMT_DISCONNECTED},
    {"Event", 4001, 4000, 4, TUBEMASTER_MSG_NET_EVENT_CONNECTED, TUBEMASTER_MSG_NET_EVENT_DISCONNECTED},
    {"Lock", 5001, 5000, 3, TUBEMASTER_MSG_NET_LOCK_CONNECTED, TUBEMASTER_MSG_NET_LOCK_DISCONNECTED},
    {"Data2", 6001, 6000, 1, TUBEMASTER_MSG_NET_DATA2_CONNECTED, TUBEMASTER_MSG_NET_DATA2_DISCONNECTED},
};
constexpr int kTypeCount = sizeof kTypes / sizeof kTypes[0];
constexpr int kBacklog = 5;
// Compared with s_addr without conversion: the bytes 7F 00 00 01 read as this number on a
// little-endian machine.
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as the socket layer stores it
// With these three values a silent host is given up after about 2 + 15 * 2 = 32 seconds.
constexpr int kKeepCount = 15;
constexpr int kKeepIdle = 2;
constexpr int kKeepInterval = 2;
// A write time-out keeps a host that stopped reading from holding a writer for ever;
// not in use: the out-tube's watchdog reports a stalled write.

bool ValidType(int type) { return type >= 0 && type < kTypeCount; }

std::string Dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  (void)inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);  // an IPv4 address always fits
  return text;
}

// Used for log lines alone. Different identifiers can share a sum (01 02 and 02 01 both give 3),
// so pairing compares the bytes themselves.
uint32_t ByteSum(const unsigned char* bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

void CloseSocket(int fd) {
  // Slots hold -1 for a socket they don't have, so callers may pass it unchecked.
  if (fd < 0) return;
  (void)shutdown(fd, SHUT_RDWR);  // a socket never connected has nothing to shut down
  (void)::close(fd);              // nothing is lost: every write went out whole or failed
}

// Zero for both parts removes the time-out, so a receive waits without limit. Returns 0 or an
// errno value.
int SetReceiveTimeout(int fd, int seconds, int microseconds) {
  timeval value{};
  value.tv_sec = seconds;
  value.tv_usec = microseconds;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 ? 0 : errno;
}

// Receives exactly count bytes: the count received (less only at the peer's end), or
// -1 with errno.
ssize_t ReceiveAll(int fd, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    // MSG_WAITALL can still return early, for example on a signal, hence the loop and the running
    // count.
    const ssize_t got = recv(fd, static_cast<char*>(buffer) + done, count - done, MSG_WAITALL);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A failure after some bytes yields the short count and not the error: a header cut off by a
      // time-out reaches readBlock as a bad length, not as EAGAIN.
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Sends every byte of both pieces, EINTR retried: 0, or the errno of the failure
// (EPIPE and a zero count both mean the peer went).
int SendAll(int fd, const void* head, size_t headSize, const void* body, size_t bodySize, int flags = 0) {
  // iovec has no const form; sendmsg only reads through these pointers.
  iovec pieces[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
  size_t first = 0;
  while (first < 2) {
    msghdr message{};
    message.msg_iov = pieces + first;
    message.msg_iovlen = 2 - first;
    // MSG_NOSIGNAL makes a vanished peer an EPIPE result instead of a SIGPIPE that would end the
    // process.
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Two empty pieces would end here too, so the callers in this file pass a head that is not
    // empty.
    if (sent == 0) return EPIPE;
    size_t left = static_cast<size_t>(sent);
    // Skips the pieces that went out whole, then moves the start of the one cut short. With 20 and
    // 100 bytes and 50 sent, 30 are left for the second piece, which goes on at offset 30 with 70
    // to go. The >= also steps over an empty second piece, which would otherwise keep the loop
    // going.
    while (first < 2 && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (first < 2) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

// An invalid type is accepted here with a limit of 0; init() and connect() are what refuse it.
WrenNetworkDevice::WrenNetworkDevice(int type)
    : m_log("WrenNetworkDevice", DebugLog::LEVEL_NOTICE),
      m_type(type),
      m_started(false),
      m_thread(),
      m_rxListen(-1),
      m_txListen(-1),
      m_slots(),
      m_limit(ValidType(type) ? kTypes[type].limit : 0),
      m_pairingRx(-1),
      m_pairingTx(-1),
      m_stopping(false),
      m_threadExists(false) {
  for (Slot& slot : m_slots) {
    // Set here and not in freeSlot, so the sequence count and lock id carry over from one
    // connection of a slot to the next.
    slot.sequence.store(0);
    slot.lockId.store(0);
    freeSlot(slot);
  }
}

// Runs when the last share goes, which may be in a read or write that outlasted close(). Until
// then the descriptor numbers cannot be reused under that call. A full-duplex link holds one
// number twice and closes it once.
WrenNetworkDevice::Link::~Link() {
  if (txSocket != rxSocket) (void)::close(txSocket);  // shut down already: nothing is lost
  (void)::close(rxSocket);                            // as above
}

// The listen thread uses this object, so it must be joined before the members go.
WrenNetworkDevice::~WrenNetworkDevice() { disconnect(); }

// connect() logs the name and ports before it checks the type, so an invalid one gets a
// placeholder here and not a row outside kTypes.
const char* WrenNetworkDevice::name() const { return ValidType(m_type) ? kTypes[m_type].name : "?"; }
uint16_t WrenNetworkDevice::txPort() const { return ValidType(m_type) ? kTypes[m_type].txPort : 0; }
uint16_t WrenNetworkDevice::rxPort() const { return ValidType(m_type) ? kTypes[m_type].rxPort : 0; }

// Needs m_slotLock once the object is in use. It closes no raw descriptor: a half-open slot's
// sockets must be closed by the caller first, while a connected slot merely gives up its share of
// the Link.
void WrenNetworkDevice::freeSlot(Slot& slot) {
  slot.state = kFree;
  slot.rxSocket = -1;
  slot.txSocket = -1;
  std::memset(&slot.rxAddress, 0, sizeof slot.rxAddress);
  std::memset(&slot.txAddress, 0, sizeof slot.txAddress);
  slot.link.reset();
  slot.fullDuplex = false;
  slot.logLevel.store(DebugLog::LEVEL_NOTICE);
}

bool WrenNetworkDevice::init() {
  if (ValidType(m_type)) return true;
  m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Invalid device type %d", m_type);
  return false;
}

// Returns a listening descriptor or -1. The receive time-out bounds accept on it as well, so the
// listen thread wakes regularly and a missing TX connection is given up.
int WrenNetworkDevice::createListenSocket(uint16_t port, int timeoutSeconds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "socket(port=%d) = %d", port, -errno);
    return -1;
  }
  const int on = 1;
  // Holds the message for the first step that failed; the later steps are then skipped, so errno
  // still belongs to that step when it is logged.
  const char* failed = nullptr;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    failed = "setsockopt(port=%d, TCP_NODELAY) = %d";
  } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    // Lets the port be bound again while connections from an earlier run are still in TIME_WAIT.
    failed = "setsockopt(port=%d, SO_REUSEADDR) = %d";
  } else if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    failed = "setsockopt(port=%d, SO_REUSEPORT) = %d";
  } else if (SetReceiveTimeout(fd, timeoutSeconds, 0) != 0) {
    failed = "setsockopt(port=%d, SO_RCVTIMEO) = %d";
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      failed = "bind(port=%d) = %d";
    } else if (listen(fd, kBacklog) != 0) {
      failed = "listen(port=%d) = %d";
    }
  }
  if (failed != nullptr) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, failed, port, -errno);
    (void)::close(fd);  // never used
    return -1;
  }
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Listen port %d created", port);
  return fd;
}

bool WrenNetworkDevice::connect() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device connect() to ports %u %u", name(), txPort(), rxPort());
  if (!ValidType(m_type)) return false;
  // The thread may have ended by itself, which clears m_started, yet it still has to be joined;
  // disconnect() must come before another connect().
  if (m_started.load() || m_threadExists) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device already started", name());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_slotLock);
    for (Slot& slot : m_slots) freeSlot(slot);
  }
  // Both ports listen before the thread starts, so a host let in on RX finds the TX port open.
  m_txListen.store(createListenSocket(txPort(), kTxAcceptSeconds));
  m_rxListen.store(createListenSocket(rxPort(), kRxAcceptSeconds));
  if (m_txListen.load() < 0 || m_rxListen.load() < 0) {
    // Closes whichever socket was made; with no thread yet there is nothing to join.
    disconnect();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    // An earlier disconnect() left this true, and the new thread would leave at its first check.
    m_stopping = false;
  }
  // Set before the thread exists, because the thread clears it on exit; setting it afterwards
  // could hide an early exit.
  m_started.store(true);
  const int error = pthread_create(&m_thread, nullptr, &WrenNetworkDevice::networkListenThreadWrapper, this);
  if (error != 0) {
    m_started.store(false);
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "pthread_create(networkListenThreadWrapper) = %d", error);
    disconnect();
    return false;
  }
  m_threadExists = true;
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "networkListenThread(port=%d) running", txPort());
  return true;
}

void WrenNetworkDevice::disconnect() {
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    // Set under the lock that sleepSeconds waits with, so the wake-up below cannot slip in between
    // its check and its wait.
    m_stopping = true;
    // Shutting the sockets down ends every wait of the listen thread: accept, the
    // identifier's receive and the echo. The pairing sockets are closed only under this
    // lock, so the numbers here are still theirs.
    for (std::atomic<int>* fd : {&m_rxListen, &m_txListen, &m_pairingRx, &m_pairingTx}) {
      const int value = fd->load();
      if (value >= 0) (void)shutdown(value, SHUT_RDWR);  // a socket not connected may refuse; the thread ends anyway
    }
  }
  m_stopWake.notify_all();
  // The join comes before the closes. Otherwise the thread could still accept on a descriptor
  // number already given to something else, or fill a slot just emptied.
  if (m_threadExists) {
    (void)pthread_join(m_thread, nullptr);  // our own joinable thread: cannot fail
    m_threadExists = false;
  }
  m_started.store(false);
  // After the thread: no slot can be connected behind these closes.
  for (uint16_t connection = 0; connection < kSlots; ++connection) (void)close(connection);  // free slots say false
  for (std::atomic<int>* fd : {&m_rxListen, &m_txListen}) {
    // exchange leaves -1 behind, so a repeated disconnect() finds nothing to close.
    const int value = fd->exchange(-1);
    if (value >= 0) (void)::close(value);  // a listening socket: nothing to flush
  }
  // close() handles connected slots alone; sockets of a pairing that broke off are released here.
  freeHalfOpenSlots();
}

// Makes a socket visible to disconnect(), which can then end a wait on it. The thread stores -1
// before it closes the socket or hands it to a slot; otherwise disconnect() could shut down a
// number that has since been reused.
void WrenNetworkDevice::setPairing(std::atomic<int>& which, int fd) {
  std::lock_guard<std::mutex> lock(m_stopLock);
  which.store(fd);
}

// Called by the listen thread between pairings, or by disconnect() when no thread is left, so it
// does not meet a pairing in progress.
void WrenNetworkDevice::freeHalfOpenSlots() {
  std::lock_guard<std::mutex> lock(m_slotLock);
  for (Slot& slot : m_slots) {
    if (slot.state != kHalfOpen) continue;
    // A half-open slot has no RX socket recorded yet, so this normally passes -1, which
    // CloseSocket ignores.
    if (slot.rxSocket != slot.txSocket) CloseSocket(slot.rxSocket);
    CloseSocket(slot.txSocket);
    freeSlot(slot);
  }
}

// Gives a connected slot its lock id. From then on writes carry it in their headers, and a Data
// device refuses blocks with another one. The connection must exist already; this does not wait
// for a host.
bool WrenNetworkDevice::open(uint32_t lockId, uint16_t connection) {
  if (connection >= kSlots) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__,
                    "%s device open(lock=0x%08X, connection=%u) Invalid connection number", name(), lockId, connection);
    return false;
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device open(lockId=0x%08X, connection=%u) ", name(), lockId,
                  connection);
  std::lock_guard<std::mutex> lock(m_slotLock);
  Slot& slot = m_slots[connection];
  if (slot.state != kConnected) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device not opened", name());
    return false;
  }
  slot.lockId.store(lockId);
  return true;
}

// Frees the slot at once, even while a read or write is blocked on it. That call wakes with an
// error, finds in reportFailure that its link is no longer the slot's, and posts nothing.
bool WrenNetworkDevice::close(uint16_t connection) {
  if (connection >= kSlots) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s device(%u) close Invalid connection number", name(),
                    connection);
    return false;
  }
  std::lock_guard<std::mutex> lock(m_slotLock);
  Slot& slot = m_slots[connection];
  if (slot.state != kConnected) return false;
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device(%u) closing", name(), connection);
  // Shut down now, which ends a read or write in progress and tells the host; the
  // sockets close when the last call using them has returned.
  if (slot.txSocket != slot.rxSocket) (void)shutdown(slot.txSocket, SHUT_RDWR);  // a host gone has nothing to end
  (void)shutdown(slot.rxSocket, SHUT_RDWR);                                      // as above
  // Logged before freeSlot, which resets the level.
  m_log.logString(slot.logLevel.load(), __LINE__, "%s device(%u) closed", name(), connection);
  freeSlot(slot);
  return true;
}

// The serial tells this connection from a later one in the same slot; isCurrent() checks it.
void WrenNetworkDevice::sendConnected(int slot, uint32_t address, uint32_t serial) {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "sendConnectedMessage(msgId = 0x%X, connection=%u)",
                  static_cast<unsigned>(kTypes[m_type].connectedMsg), static_cast<unsigned>(slot));
  TheHubQueue().post(kTypes[m_type].connectedMsg, address, static_cast<uint32_t>(slot), serial);
}

// The arguments are placed differently from the connected message: error, slot, serial here, but
// address, slot, serial there.
void WrenNetworkDevice::sendDisconnected(int slot, int error, uint32_t serial) {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "sendDisconnectMessage(msgId = 0x%X, connection=%u)",
                  static_cast<unsigned>(kTypes[m_type].disconnectedMsg), static_cast<unsigned>(slot));
  TheHubQueue().post(kTypes[m_type].disconnectedMsg, static_cast<uint32_t>(error), static_cast<uint32_t>(slot),
                     serial);
}

void WrenNetworkDevice::reportFailure(uint16_t connection, const std::shared_ptr<Link>& link, int error) {
  // link is the one the failing call used, and pointer equality shows whether the slot still holds
  // it. The slot is not freed here; it stays connected until close().
  if (connectedLink(connection) != link) {
    // Closed by TubeMaster (which is how most reads end): no news, and the slot may hold
    // the next host's connection already, which the message would close.
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s(%u): the end of a closed connection (%d) is not reported",
                    name(), connection, error);
    return;
  }
  sendDisconnected(connection, error, link->serial);
}

bool WrenNetworkDevice::isCurrent(uint16_t connection, uint32_t serial) {
  // Serial 0 is not given to a connection, so it stands for "no check" and passes.
  if (serial == 0) return true;
  const std::shared_ptr<Link> link = connectedLink(connection);
  return link != nullptr && link->serial == serial;
}

// Returns a share taken under the lock, so the caller can use the sockets after the lock is gone.
// Null for a number out of range or a slot not connected.
std::shared_ptr<WrenNetworkDevice::Link> WrenNetworkDevice::connectedLink(uint16_t connection) {
  if (connection >= kSlots) return nullptr;
  std::lock_guard<std::mutex> lock(m_slotLock);
  const Slot& slot = m_slots[connection];
  return slot.state == kConnected ? slot.link : nullptr;
}

// Which device types serve a port type, by operation.
std::shared_ptr<WrenNetworkDevice::Link> WrenNetworkDevice::linkFor(ReadPortType port, uint16_t connection,
                                                                    bool forWrite, int* error, const char* operation) {
  // served says whether the operation exists for the port type, mine whether this device is the
  // one for it. The first failing gives ENODEV; the second, like a slot not connected, gives
  // EBADFD.
  bool served = false;
  bool mine = false;
  switch (port) {
    case MgmtPort:
      served = true;
      mine = m_type == Mangmt;
      break;
    case DataPort:
      served = true;
      mine = m_type == Data || m_type == Data2;
      break;
    case EventPort:
      // Events go to the host only, so a read on this port is refused with ENODEV.
      served = forWrite;
      mine = m_type == Event;
      break;
    case LockPort:
      served = true;
      mine = m_type == Lock;
      break;
    default: break;
  }
  if (!served) {
    if (forWrite) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s write(portType=%d) not allowed", name(), port);
    } else {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s(portType=%d) on %s device not allowed", operation, port,
                      name());
    }
    *error = ENODEV;
    return nullptr;
  }
  std::shared_ptr<Link> link = mine ? connectedLink(connection) : nullptr;
  if (link == nullptr) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s %s(portType=%d, connectionNumber=%u) Bad state", name(),
                    operation, port, connection);
    *error = EBADFD;
  }
  return link;
}

int WrenNetworkDevice::read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) {
  return readBlock(port, Payload{buffer, nullptr}, size, length, connection);
}

int WrenNetworkDevice::readToPipe(ReadPortType port, BlockPipe& block, uint32_t size, uint32_t* length,
                                  uint16_t connection) {
  *length = 0;
  // Data dumps need the bytes here; a receive time-out needs the socket's own wait.
  if (port != DataPort || m_log.getLogLevel() >= DebugLog::LEVEL_DEBUG) return ENOTSUP;
  // With no link the call goes on to readBlock, which logs the bad state and returns its error.
  const std::shared_ptr<Link> link = connectedLink(connection);
  timeval timeout{};
  socklen_t timeoutSize = sizeof timeout;
  // An unreadable time-out is treated like one that is set. ENOTSUP comes back before anything is
  // received, so the block can still be fetched with read().
  if (link != nullptr && (getsockopt(link->rxSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, &timeoutSize) != 0 ||
                          timeout.tv_sec != 0 || timeout.tv_usec != 0)) {
    return ENOTSUP;
  }
  return readBlock(port, Payload{nullptr, &block}, size, length, connection);
}

// Delivers one block or the next part of one, into a buffer or a pipe. With 1000 payload bytes and
// a size of 400, three calls give 400, 400 and 200, while undelivered goes 600, 200, 0. *length is
// set even when less than asked arrives.
int WrenNetworkDevice::readBlock(ReadPortType port, Payload payload, uint32_t size, uint32_t* length,
                                 uint16_t connection) {
  void* const buffer = payload.buffer;
  *length = 0;
  int error = 0;
  const std::shared_ptr<Link> link = linkFor(port, connection, false, &error, "read");
  if (link == nullptr) return error;
  const int fd = link->rxSocket;
  Slot& slot = m_slots[connection];
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s read(sock=%d, type=%u, bytes=%u, connection=%u) ", name(), fd,
                  static_cast<unsigned>(port), size, connection);
  uint32_t toRead = link->undelivered.load();
  // Bytes left from the last block come first in the stream; reading a header now would take
  // payload for a header.
  if (toRead == 0) {
    BlockHeader header{};
    const ssize_t got = ReceiveAll(fd, &header, sizeof header);
    if (got < 0) {
      error = errno;
    } else if (got == 0) {
      error = EHOSTDOWN;
    } else if (got != static_cast<ssize_t>(sizeof header) || !BlockHeaderValid(header)) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Invalid header.  bytesRead = %d", static_cast<int>(got));
      m_log.logData(DebugLog::LEVEL_ERROR, __LINE__, &header, static_cast<size_t>(got));
      // After a short or invalid header the start of the next block is unknown, so the failure is
      // reported as the end of the connection.
      error = EILSEQ;
    } else if (m_type == Data && header.lockId != slot.lockId.load()) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Invalid lock ID 0x%08X != 0x%08X", header.lockId,
                      slot.lockId.load());
      m_log.logData(DebugLog::LEVEL_ERROR, __LINE__, &header, sizeof header);
      // Checked on the Data device alone; Data2 and the others take a block whatever its lock id.
      error = EACCES;
    } else {
      // May be 0: a block without payload returns success with *length 0 and no further receive.
      toRead = header.totalLength - header.headerLength;
    }
  }
  if (error == 0) {
    if (toRead > size) {
      m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Message size %u > buffer size %u", toRead, size);
      // Recorded before the bytes are received; a block cut short resets it below.
      link->undelivered.store(toRead - size);
      toRead = size;
    } else {
      link->undelivered.store(0);
    }
  }
  if (error == 0 && toRead > 0) {
    ssize_t got = 0;
    if (payload.pipe == nullptr) {
      got = ReceiveAll(fd, buffer, toRead);
    } else {
      uint32_t moved = 0;
      const int filled = payload.pipe->fill(fd, toRead, &moved);
      // Bytes already moved count as success even if fill then failed; the next read meets the
      // failure. With none moved, 0 or EHOSTDOWN means the host's end and any other result is an
      // error, passed through errno so that both routes share the code below.
      got = moved > 0 ? static_cast<ssize_t>(moved) : (filled == 0 || filled == EHOSTDOWN ? 0 : -1);
      if (got < 0) errno = filled;
    }
    if (got > 0) {
      *length = static_cast<uint32_t>(got);
      // A block cut short by the peer's end leaves nothing further to deliver.
      if (static_cast<uint32_t>(got) < toRead) link->undelivered.store(0);
    } else {
      // Here 0 means the host closed before a single payload byte of this part came.
      error = got == 0 ? EHOSTDOWN : errno;
    }
  }
  if (error == 0) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s read(portType=%d) = %d", name(), port,
                    static_cast<int>(*length));
    // A block that went into a pipe has no bytes here to dump.
    if (buffer != nullptr)
      m_log.logData(DebugLog::LEVEL_DEBUG, __LINE__, buffer, std::min<size_t>(*length, kDumpBytes));
    return 0;
  }
  // A time-out or a departed host is ordinary, so it is logged at the slot's level, which is lower
  // for a local host.
  if (error == EAGAIN || error == EHOSTDOWN) {
    m_log.logString(slot.logLevel.load(), __LINE__, "%s read(portType=%d) = %d. disconnect / timeout", name(), port,
                    error);
  } else {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s read(portType=%d) = %d", name(), port, error);
  }
  // A time-out takes this path too, so it posts a disconnected message like a lost host.
  reportFailure(connection, link, error);
  return error;
}

int WrenNetworkDevice::write(ReadPortType port, const void* data, uint32_t size, uint32_t* written,
                             uint16_t connection) {
  // The cast only fits the shared Payload type; writeBlock does not change the data.
  return writeBlock(port, Payload{const_cast<void*>(data), nullptr}, size, written, connection);
}

int WrenNetworkDevice::writeFromPipe(ReadPortType port, BlockPipe& block, uint32_t* written, uint16_t connection) {
  *written = 0;
  // Returns before the block is touched, so after ENOTSUP the caller still has its contents.
  if (port != DataPort || m_log.getLogLevel() >= DebugLog::LEVEL_DEBUG) return ENOTSUP;
  const int error = writeBlock(port, Payload{nullptr, &block}, block.size(), written, connection);
  block.clear();  // a block refused before it went is dropped as a failed write's is
  return error;
}

int WrenNetworkDevice::writeBlock(ReadPortType port, Payload payload, uint32_t size, uint32_t* written,
                                  uint16_t connection) {
  const void* const data = payload.buffer;
  *written = 0;
  int error = 0;
  const std::shared_ptr<Link> link = linkFor(port, connection, true, &error, "write");
  if (link == nullptr) return error;
  const int fd = link->txSocket;
  Slot& slot = m_slots[connection];
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s write(sock=%d type=%u, bytes=%u, connection=%u) ", name(), fd,
                  static_cast<unsigned>(port), size, connection);
  // The header's total length is 32 bits and would wrap. Refused before a sequence number is taken
  // or a byte sent, so the connection stays usable and nothing is reported.
  if (size > UINT32_MAX - kBlockHeaderLength) return EMSGSIZE;
  // fetch_add returns the old value, so a slot's first block has number 1. The lock id is the one
  // open() stored.
  const BlockHeader header{size + kBlockHeaderLength, kBlockHeaderVersion, kBlockHeaderLength,
                           slot.sequence.fetch_add(1) + 1, slot.lockId.load()};
  // Header and payload go out whole: a block cut short would break the framing of
  // every later block on the connection.
  const char* const buffered = payload.pipe != nullptr ? payload.pipe->buffered() : nullptr;
  // Three routes: a plain buffer, a pipe block that was copied into a buffer, and one still inside
  // the pipe.
  if (payload.pipe == nullptr) {
    error = SendAll(fd, &header, sizeof header, data, size);
  } else if (buffered != nullptr) {
    // A block copied into a buffer goes out with its header in one call.
    error = SendAll(fd, &header, sizeof header, buffered, size);
    payload.pipe->clear();
  } else {
    // The header is held back until the payload follows, so both leave together.
    error = SendAll(fd, &header, sizeof header, nullptr, 0, MSG_MORE);
    // The payload is left alone if the header failed; writeFromPipe clears the pipe either way.
    if (error == 0) error = payload.pipe->empty(fd);
  }
  if (error == 0) {
    *written = size;
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s wrote(portType=%d) = %d", name(), port,
                    static_cast<int>(size));
    if (data != nullptr) m_log.logData(DebugLog::LEVEL_DEBUG, __LINE__, data, std::min<size_t>(size, kDumpBytes));
    return 0;
  }
  if (error == EPIPE) {
    m_log.logString(slot.logLevel.load(), __LINE__, "%s write(portType=%d) client disconnected", name(), port);
    // Readers get EHOSTDOWN for a departed host, so writers get the same code.
    error = EHOSTDOWN;
  } else {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s write(portType=%d) = %d", name(), port, error);
  }
  reportFailure(connection, link, error);
  return error;
}

// Sets the wait for later reads. 0 waits without limit; any other value makes readToPipe answer
// ENOTSUP, and a read that runs out of time is reported as a disconnect.
int WrenNetworkDevice::setReadTimeout(ReadPortType port, uint32_t milliseconds, uint16_t connection) {
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s setReadTimeout(%u, %u, %u)", name(), static_cast<unsigned>(port),
                  milliseconds, connection);
  // The event port is missing because it has no reads. Both refusals return EBADFD here, unlike
  // linkFor.
  const bool served = port == MgmtPort || port == DataPort || port == LockPort;
  if (!served) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "setReadTimeout(portType=%d) on %s device not allowed", port,
                    name());
    return EBADFD;
  }
  const bool mine = (port == MgmtPort && m_type == Mangmt) ||
                    (port == DataPort && (m_type == Data || m_type == Data2)) || (port == LockPort && m_type == Lock);
  const std::shared_ptr<Link> link = mine ? connectedLink(connection) : nullptr;
  if (link == nullptr) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Invalid state: ReadPortType=%d", port);
    return EBADFD;
  }
  // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  const int error = SetReceiveTimeout(link->rxSocket, static_cast<int>(milliseconds / 1000U),
                                      static_cast<int>((milliseconds % 1000U) * 1000U));
  if (error != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "setsockopt(%s, SO_RCVTIMEO, %u msecs) = %d", name(), milliseconds,
                    error);
    return error;
  }
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "setsockopt(%s, SO_RCVTIMEO, %u msecs)", name(), milliseconds);
  return 0;
}

bool WrenNetworkDevice::getAddressList(PortAddresses* addresses) {
  if (addresses == nullptr) return false;
  // The first row repeats the rxPort numbers of kTypes and the second the txPort numbers, so a
  // port changed there must be changed here too. Event has its write port alone, and Data2 is not
  // listed.
  const PortAddresses list = {{3000, 2000, 0, 0, 5000, 0}, {3001, 2001, 0, 4001, 5001, 0}};
  *addresses = list;
  return true;
}

bool WrenNetworkDevice::sleepSeconds(int seconds) {
  std::unique_lock<std::mutex> lock(m_stopLock);
  // True when the full time has passed, false as soon as disconnect() sets the stop flag. The
  // predicate is checked before waiting, so a stop already requested returns at once.
  return !m_stopWake.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_stopping; });
}

void* WrenNetworkDevice::networkListenThreadWrapper(void* device) {
  ControlProcessor::Leave();  // started by TubeMaster's thread
  // The object outlives this call because disconnect() joins the thread.
  static_cast<WrenNetworkDevice*>(device)->networkListenThread();
  return nullptr;
}

// Slot lock held: the first free slot below the limit, or -1.
int WrenNetworkDevice::takeFreeSlot() {
  // A half-open slot counts as taken. The limit is per type: a Lock device uses slots 0 to 2 and
  // refuses a fourth host.
  for (int i = 0; i < m_limit && i < kSlots; ++i) {
    if (m_slots[i].state == kFree) return i;
  }
  return -1;
}

// Handles one host at a time: while pairHost waits for a TX connection, further hosts stay in the
// listen queue. Leaves when disconnect() sets the stop flag or a listening socket is missing.
void WrenNetworkDevice::networkListenThread() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_stopLock);
      if (m_stopping) break;
    }
    const int rxListen = m_rxListen.load();
    if (rxListen < 0 || m_txListen.load() < 0) break;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int rx = accept4(rxListen, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (rx < 0) {
      // Saved first, since the lock and log calls below may change errno.
      const int error = errno;
      bool stop = false;
      {
        std::lock_guard<std::mutex> lock(m_stopLock);
        stop = m_stopping;
      }
      // disconnect() wakes accept by shutting the socket down, which looks like an error; the flag
      // tells the two apart.
      if (stop) break;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "%s RX timeout", name());
      } else {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s device accept(RX) = %d", name(), -error);
        // A lasting failure, such as no free descriptors, would otherwise make this loop spin.
        if (!sleepSeconds(kRxRetrySeconds)) break;
      }
      // No pairing is under way here, so slots still half-open are leftovers, and this makes them
      // usable again.
      freeHalfOpenSlots();
      continue;
    }
    // From here disconnect() can end a receive on this socket.
    setPairing(m_pairingRx, rx);
    const bool paired = pairHost(rx, peer);
    // Withdrawn before the close below or before close() can free it elsewhere.
    setPairing(m_pairingRx, -1);
    if (!paired) {
      CloseSocket(rx);
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device: TX not connected for %s", name(),
                      Dotted(peer).c_str());
    }
  }
  // The thread still has to be joined, which m_threadExists keeps track of.
  m_started.store(false);
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s networkListenThread() exiting", name());
}

// Pairs an accepted RX socket with its TX socket and fills a slot. On true the slot's Link owns
// rx; on false the caller still owns it and must close it. A TX socket already in a half-open slot
// is left to freeHalfOpenSlots.
bool WrenNetworkDevice::pairHost(int rx, const sockaddr_in& peer) {
  int slotIndex = -1;
  int txSocket = rx;  // a host on 127.0.0.1 has one full-duplex socket
  const bool local = peer.sin_addr.s_addr == kLoopback;
  unsigned char identifier[kIdentifierBytes];
  size_t idLength = 0;
  // A lock connection is announced before its TX identifier is echoed (below).
  const bool echoLast = m_type == Lock && !local;
  if (local) {
    std::lock_guard<std::mutex> lock(m_slotLock);
    slotIndex = takeFreeSlot();
    // A local host is refused at once when the slots are full; nothing has been reserved yet.
    if (slotIndex < 0) return false;
    m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "%s device fullduplex(RX = TX)", name());
    Slot& slot = m_slots[slotIndex];
    slot.txSocket = rx;
    slot.txAddress = peer;
    // Reserves the slot, so it stays taken after the lock is released and until the link is put
    // in.
    slot.state = kHalfOpen;
  } else {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device accepted(RX) %s:%d", name(), Dotted(peer).c_str(),
                    ntohs(peer.sin_port));
    (void)SetReceiveTimeout(rx, kRxAcceptSeconds, 0);  // inherited already on Linux; a failure only waits longer
    ssize_t got;
    do {
      // One receive is the whole identifier, up to kIdentifierBytes; its length becomes part of
      // what the TX side must match.
      got = recv(rx, identifier, sizeof identifier, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s device read(hostIdentifier) = %d", name(),
                      got == 0 ? EHOSTDOWN : errno);
      return false;
    }
    idLength = static_cast<size_t>(got);
    const uint32_t rxSum = ByteSum(identifier, idLength);
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device rxId = 0x%08X", name(), rxSum);
    if (SendAll(rx, identifier, idLength, nullptr, 0) != 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s device send(rxHostIdentifier) = %d", name(), EIO);
      return false;
    }
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device send(rxHostIdentifier) = success", name());
    // The TX side: the same identifier from the same address within the accept time-out.
    for (;;) {
      sockaddr_in txPeer{};
      socklen_t size = sizeof txPeer;
      // The listening socket's time-out ends the wait and with it the pairing. It starts afresh
      // after each connection that did not match.
      const int tx = accept4(m_txListen.load(), reinterpret_cast<sockaddr*>(&txPeer), &size, SOCK_CLOEXEC);
      if (tx < 0) {
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device accept(txport) = %d  RX=%s", name(), -errno,
                        Dotted(peer).c_str());
        return false;
      }
      setPairing(m_pairingTx, tx);
      (void)SetReceiveTimeout(tx, kTxAcceptSeconds, 0);  // inherited already on Linux; a failure only waits longer
      unsigned char txIdentifier[kIdentifierBytes];
      do {
        got = recv(tx, txIdentifier, sizeof txIdentifier, 0);
      } while (got < 0 && errno == EINTR);
      // A failed or empty receive becomes length 0, which cannot equal idLength (at least 1), so
      // it takes the mismatch path below.
      const size_t txLength = got > 0 ? static_cast<size_t>(got) : 0;
      if (txLength != idLength || std::memcmp(txIdentifier, identifier, idLength) != 0) {
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device txId %08X != rxId %08X", name(),
                        ByteSum(txIdentifier, txLength), rxSum);
        setPairing(m_pairingTx, -1);
        // Another host's connection must not end this pairing, so it is dropped and the wait goes
        // on.
        CloseSocket(tx);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(m_slotLock);
        // Taken only once the identifiers match, so strangers on the TX port use up no slots.
        slotIndex = takeFreeSlot();
        if (slotIndex < 0) {
          m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s device cannot accept any more connections", name());
          for (int i = 0; i < kSlots; ++i) {
            const Link* link = m_slots[i].link.get();
            m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%d: %d %08X %08X", i, m_slots[i].state,
                            static_cast<unsigned>(m_slots[i].txSocket),
                            link != nullptr ? link->undelivered.load() : 0U);
          }
        } else {
          Slot& slot = m_slots[slotIndex];
          slot.txSocket = tx;
          slot.txAddress = txPeer;
          // The slot now holds tx, so if the pairing breaks off later freeHalfOpenSlots can still
          // close it.
          slot.state = kHalfOpen;
          txSocket = tx;
        }
      }
      setPairing(m_pairingTx, -1);
      if (slotIndex < 0) {
        CloseSocket(tx);
        continue;
      }
      if (txPeer.sin_addr.s_addr != peer.sin_addr.s_addr) {
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device TX/RX IP mismatch %s:%d", name(),
                        Dotted(txPeer).c_str(), ntohs(txPeer.sin_port));
        // The slot is not released here: it stays half-open with this socket until
        // freeHalfOpenSlots runs, while the loop waits for another TX connection.
        slotIndex = -1;
        continue;
      }
      if (echoLast) break;  // echoed once the connection is announced (below)
      if (SendAll(tx, identifier, idLength, nullptr, 0) != 0) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s device send(TxHostIdentifier) = %d", name(), EIO);
        return false;  // the half-open slot is freed at the next RX accept failure
      }
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device accepted(TX) %s:%d", name(), Dotted(txPeer).c_str(),
                      ntohs(txPeer.sin_port));
      break;
    }
  }
  // Paired.
  sockaddr_in txAddress{};
  uint32_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(m_slotLock);
    // When the first increment wraps to 0, the second gives 1.
    serial = ++m_lastSerial != 0 ? m_lastSerial : ++m_lastSerial;  // 0 names no connection
  }
  std::shared_ptr<Link> link = std::make_shared<Link>(rx, txSocket, serial);  // made before the lock is taken
  const std::shared_ptr<Link> echoLink = echoLast ? link : nullptr;  // its sockets stay open for the echo
  {
    std::lock_guard<std::mutex> lock(m_slotLock);
    Slot& slot = m_slots[slotIndex];
    slot.fullDuplex = local;
    slot.logLevel.store(local ? DebugLog::LEVEL_INFO : DebugLog::LEVEL_NOTICE);
    // Copied for the log line after the echo; by then the slot may have been closed and cleared.
    txAddress = slot.txAddress;
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device(%d) connected from %s : %u/%u", name(), slotIndex,
                    Dotted(peer).c_str(), ntohs(peer.sin_port), ntohs(txAddress.sin_port));
    slot.rxSocket = rx;
    slot.rxAddress = peer;
    // The slot takes over this share; echoLink, if set, is a second one that survives an early
    // close().
    slot.link = std::move(link);
    slot.state = kConnected;
    // The time-out was for pairing only. Left in place, it would make an idle host look like a
    // failed read.
    if (SetReceiveTimeout(slot.rxSocket, 0, 0) != 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "setsockopt(RxClient, SO_RCVTIMEO ) = %d", -errno);
    }
    if (slot.txSocket != slot.rxSocket && SetReceiveTimeout(slot.txSocket, 0, 0) != 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "setsockopt(TxClient, SO_RCVTIMEO ) = %d", -errno);
    }
    // Keep-alive finds a host that vanished without closing, which a waiting read would not
    // notice. The counts are set before it is switched on, and a failure here is only logged
    // because the connection works without it.
    if (m_type == Data && !local) {
      const int on = 1;
      if (setsockopt(rx, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount) != 0) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "setsockopt(SO_KEEPCNT,%d) = %d", kKeepCount, -errno);
      }
      if (setsockopt(rx, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle) != 0) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "setsockopt(SO_KEEPIDLE,%d) = %d", kKeepIdle, -errno);
      }
      if (setsockopt(rx, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval) != 0) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "setsockopt(SO_KEEPINTVL,%d) = %d", kKeepInterval, -errno);
      }
      if (setsockopt(rx, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "setsockopt(SO_KEEPALIVE) = %d", -errno);
      }
    }
  }
  // Posted after the slot is connected and the lock released, so a receiver that calls open() at
  // once finds the connection.
  sendConnected(slotIndex, peer.sin_addr.s_addr, serial);
  if (echoLink != nullptr) {
    // The host sends its lock request as soon as it reads the echo: by then the lock
    // port is (being) started, so the request does not wait for TubeMaster and the port
    // to wake one after the other. Nothing is written on a lock connection before the
    // host's first request, so the echo still comes first on the wire.
    if (SendAll(echoLink->txSocket, identifier, idLength, nullptr, 0) != 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s device send(TxHostIdentifier) = %d", name(), EIO);
      // The port's read ends, and with it the connection (its disconnect is posted).
      (void)shutdown(echoLink->rxSocket, SHUT_RDWR);
      // Shut down and not closed, because the Link owns these descriptors and a read may be using
      // them.
      if (echoLink->txSocket != echoLink->rxSocket) (void)shutdown(echoLink->txSocket, SHUT_RDWR);
    } else {
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s device accepted(TX) %s:%d", name(),
                      Dotted(txAddress).c_str(), ntohs(txAddress.sin_port));
    }
  }
  // True even if the echo failed: the sockets belong to the Link by now, and false would make the
  // caller close rx a second time.
  return true;
}
