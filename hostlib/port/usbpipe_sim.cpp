// The simulation build's USB transport: a device is a folder. Its "endpoints" file has
// one line per endpoint, "type address interval maxpacket" (decimal), and each endpoint
// index i is a listening SOCK_SEQPACKET socket "ep<i>" in that folder, which the
// device's stand-in serves. One message is one USB transfer; its first byte says what
// it is: 'D' and the data, or 'Z' alone for a zero-length packet (a SOCK_SEQPACKET
// message of no bytes could not be told from a close).
//
// Each pipe has a worker thread that runs the started transfer, so a transfer always
// ends through the pipe's event. A read keeps what arrived beyond the caller's size.
//
// A folder with a "control" socket is a simulated device of the still-image driver
// level (wire: usbsimwire.h): the control handle and every endpoint handle then speak
// start/answer messages with the device, and a worker per handle waits for the
// completion of the started operation, sets the caller's event and, on a cancel, tells
// the device and waits for its last answer. The stream level runs there on the same
// handles (its first start takes the process's claim, one per process and device, held
// until the pipe closes); the driver level is refused on a stream-level folder
// (OS_PORT_USBERR_NOT_SUPPORTED).
//
// A device of several configurations and interfaces writes its endpoint file in
// sections, each started by a line "interface CONFIGURATION NUMBER"; the sockets are
// numbered over the whole file, and an open takes the chosen interface's entries (for
// configuration 0 those of the device's current configuration, asked with request 8). An open that names a configuration
// reads the device's current one and sets it when it differs (standard requests 8 and
// 9), as a host stack does; the endpoint list request then names the interface.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/memory.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/port/usbsimwire.h"

namespace {

constexpr size_t kMaxMessage = 65536 + 16 + 1;

std::atomic<uint32_t> g_cancelDelayMs{0};

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int ConnectSeqpacket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    OsSetLastError(OsLastErrorFromErrno(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// One handle of a simulated device: its connection, one operation at a time, and the
// worker that waits for the operation's completion.
class SimChannel {
 public:
  ~SimChannel() { Close(); }
  bool Open(int fd) {
    m_cancel = OsPortEventCreate(false);
    if (!m_cancel) return false;
    m_fd = fd;
    try {
      m_worker = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      m_fd = -1;
      return false;
    }
    return true;
  }
  void Close() {
    if (m_worker.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
        if (m_running) (void)OsPortEventSet(m_cancel);  // an eventfd write cannot fail
      }
      m_wake.notify_all();
      m_worker.join();
    }
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    OsPortEventClose(m_cancel);
    m_cancel = nullptr;
  }

  // sends: the bytes the operation hands to the device (a write's data, a host-to-device
  // request's), which bound the count it may report without reading.
  uint32_t Start(uint16_t op, const void* in, size_t inSize, const void* data, size_t dataSize, void* out,
                 size_t outSize, size_t sends, OsPortUsbOverlapped* overlapped) {
    if (!overlapped || !overlapped->event || (inSize && !in) || (dataSize && !data) || (outSize && !out) ||
        inSize > kOsPortUsbSimChunk || dataSize > kOsPortUsbSimMaxTransfer || outSize > kOsPortUsbSimMaxTransfer) {
      return OS_PORT_USBERR_INVALID_PARAMETER;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_running || m_quit) return OS_PORT_USBERR_INVALID_PARAMETER;
    (void)OsPortEventReset(overlapped->event);  // an eventfd read cannot fail once made
    (void)OsPortEventReset(m_cancel);           // a cancel meant for an earlier operation
    overlapped->u64Internal = OS_PORT_USBERR_IO_PENDING;
    overlapped->u64InternalHigh = 0;
    const uint32_t id = m_nextId++;
    // The start: the input, or a write's data in chunks.
    const uint8_t* first = static_cast<const uint8_t*>(inSize ? in : data);
    const size_t total = inSize ? inSize : dataSize;
    size_t at = total < kOsPortUsbSimChunk ? total : kOsPortUsbSimChunk;
    if (!Send('S', op, id, 0, static_cast<uint32_t>(outSize ? outSize : dataSize), first, at)) {
      return OS_PORT_USBERR_NOT_CONNECTED;
    }
    while (at < total) {
      const size_t n = total - at < kOsPortUsbSimChunk ? total - at : kOsPortUsbSimChunk;
      if (!Send('W', op, id, 0, 0, first + at, n)) return OS_PORT_USBERR_NOT_CONNECTED;
      at += n;
    }
    OsPortUsbSimHeader answer{};
    const uint32_t got = Answer(id, &answer);
    if (got != OS_PORT_USBERR_SUCCESS) return got;
    if (answer.u8Kind == 'E') return answer.u32Error ? answer.u32Error : OS_PORT_USBERR_GEN_FAILURE;
    if (answer.u8Kind != 'P') return OS_PORT_USBERR_GEN_FAILURE;
    m_id = id;
    m_out = static_cast<uint8_t*>(out);
    m_outSize = outSize;
    m_sends = sends;
    m_event = overlapped->event;
    m_error = OS_PORT_USBERR_IO_PENDING;
    m_count = 0;
    m_running = true;
    m_started = true;
    lock.unlock();
    m_wake.notify_all();
    return OS_PORT_USBERR_IO_PENDING;
  }

  uint32_t Result(OsPortUsbOverlapped* overlapped, size_t* count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return OS_PORT_USBERR_IO_INCOMPLETE;
    if (overlapped) {
      overlapped->u64Internal = m_error;
      overlapped->u64InternalHigh = m_count;
    }
    if (count) *count = m_count;
    return m_error;
  }

  void CancelIo() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running) return;
    (void)OsPortEventSet(m_cancel);  // an eventfd write cannot fail
    m_idle.wait(lock, [this] { return !m_running; });
  }

  // A claim ('K') or release ('L') with its answer.
  uint32_t Claim(uint8_t kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return OS_PORT_USBERR_INVALID_PARAMETER;
    const uint32_t id = m_nextId++;
    if (!Send(kind, 0, id, 0, 0, nullptr, 0)) return OS_PORT_USBERR_NOT_CONNECTED;
    OsPortUsbSimHeader answer{};
    const uint32_t got = Answer(id, &answer);
    if (got != OS_PORT_USBERR_SUCCESS) return got;
    return answer.u8Kind == 'A' ? OS_PORT_USBERR_SUCCESS : answer.u32Error;
  }

 private:
  bool Send(uint8_t kind, uint16_t op, uint32_t id, uint32_t error, uint32_t length, const void* payload,
            size_t size) {
    std::vector<uint8_t> message(sizeof(OsPortUsbSimHeader) + size);
    const OsPortUsbSimHeader header{kind, 0, op, id, error, length};
    memcpy(message.data(), &header, sizeof header);
    if (size) memcpy(message.data() + sizeof header, payload, size);
    const ssize_t sent = send(m_fd, message.data(), message.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(message.size());
  }

  // One message within timeoutMs: 1 got, 0 time-out, -1 the device is gone, 2 the
  // cancel event (only when watched).
  int Receive(std::vector<uint8_t>* message, int timeoutMs, bool watchCancel) {
    pollfd entries[2] = {{m_fd, POLLIN, 0}, {OsPortEventFd(m_cancel), POLLIN, 0}};
    for (;;) {
      const int n = poll(entries, watchCancel ? 2 : 1, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) return 0;
      break;
    }
    if (watchCancel && entries[1].revents) return 2;
    message->resize(sizeof(OsPortUsbSimHeader) + kOsPortUsbSimChunk);
    const ssize_t got = recv(m_fd, message->data(), message->size(), 0);
    if (got < static_cast<ssize_t>(sizeof(OsPortUsbSimHeader))) return -1;
    message->resize(static_cast<size_t>(got));
    return 1;
  }

  // The device's first answer to message id (earlier operations' late answers are
  // dropped).
  uint32_t Answer(uint32_t id, OsPortUsbSimHeader* answer) {
    const int64_t deadline = NowMs() + kOsPortUsbSimAnswerMs;
    std::vector<uint8_t> message;
    for (;;) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return OS_PORT_USBERR_SEM_TIMEOUT;
      const int got = Receive(&message, static_cast<int>(left), false);
      if (got < 0) return OS_PORT_USBERR_NOT_CONNECTED;
      if (got == 0) return OS_PORT_USBERR_SEM_TIMEOUT;
      memcpy(answer, message.data(), sizeof *answer);
      if (answer->u32Id == id) return OS_PORT_USBERR_SUCCESS;
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_quit || m_started; });
      if (!m_started) return;
      m_started = false;
      lock.unlock();
      size_t count = 0;
      const uint32_t error = Complete(&count);
      lock.lock();
      m_error = error;
      m_count = count;
      m_running = false;
      (void)OsPortEventSet(m_event);  // an eventfd write of 1 cannot fail
      m_idle.notify_all();
    }
  }

  // Waits for the running operation's end; on a cancel tells the device and waits for
  // its last answer.
  uint32_t Complete(size_t* count) {
    std::vector<uint8_t> message;
    size_t received = 0;
    bool cancelSent = false;
    int64_t deadline = 0;
    for (;;) {
      int timeout = -1;
      if (cancelSent) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return OS_PORT_USBERR_OPERATION_ABORTED;  // the device never answered
        timeout = static_cast<int>(left);
      }
      const int got = Receive(&message, timeout, !cancelSent);
      if (got < 0) return OS_PORT_USBERR_NOT_CONNECTED;
      if (got == 0) return OS_PORT_USBERR_OPERATION_ABORTED;
      if (got == 2) {
        (void)OsPortEventReset(m_cancel);  // consumed here
        if (!Send('C', 0, m_id, 0, 0, nullptr, 0)) return OS_PORT_USBERR_NOT_CONNECTED;
        cancelSent = true;
        deadline = NowMs() + kOsPortUsbSimAnswerMs;
        continue;
      }
      OsPortUsbSimHeader header{};
      memcpy(&header, message.data(), sizeof header);
      if (header.u32Id != m_id) continue;
      const size_t payload = message.size() - sizeof header;
      if (header.u8Kind == 'D') {
        const size_t room = m_outSize - received;
        const size_t n = payload < room ? payload : room;
        if (n) memcpy(m_out + received, message.data() + sizeof header, n);
        received += n;
        continue;
      }
      if (header.u8Kind == 'E') return header.u32Error ? header.u32Error : OS_PORT_USBERR_GEN_FAILURE;
      if (header.u8Kind == 'A') {
        // A read reports what it handed over; a write what the device took, which is
        // never more than it was given.
        if (m_outSize == 0 && header.u32Length > m_sends) return OS_PORT_USBERR_GEN_FAILURE;
        *count = m_outSize ? (header.u32Length < received ? header.u32Length : received) : header.u32Length;
        return OS_PORT_USBERR_SUCCESS;
      }
    }
  }

  int m_fd = -1;
  OsPortEvent* m_cancel = nullptr;
  std::thread m_worker;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  bool m_quit = false;
  bool m_started = false;
  bool m_running = false;
  uint32_t m_nextId = 1;
  uint32_t m_id = 0;
  uint8_t* m_out = nullptr;
  size_t m_outSize = 0;
  size_t m_sends = 0;
  OsPortEvent* m_event = nullptr;
  uint32_t m_error = OS_PORT_USBERR_SUCCESS;
  size_t m_count = 0;
};

}  // namespace

// The device's time-outs apply to its pipes, which outlive the device handle (it is
// closed once the pipes are open), so the pipes share them.
struct SimTimeouts {
  std::atomic<uint32_t> readSeconds{0};
  std::atomic<uint32_t> writeSeconds{0};
};

// The control handle of a simulated device of the driver level: its first connection,
// made at the open, and more made when operations run at once (the device answers each
// connection on its own, as a host USB stack queues requests of several threads). An
// operation is known by its overlapped record from its start until its result is taken
// or it is cancelled.
struct SimControl {
  struct Slot {
    std::unique_ptr<SimChannel> channel;
    OsPortUsbOverlapped* owner = nullptr;
    bool reserved = false;
  };
  std::string path;
  std::mutex lock;
  std::vector<std::unique_ptr<Slot>> slots;

  // A connection for one operation (or a claim): a free one, else a new one. Null with
  // the error when none can be made.
  Slot* Reserve(OsPortUsbOverlapped* owner, uint32_t* error) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto& slot : slots) {
      if (slot->reserved) continue;
      slot->reserved = true;
      slot->owner = owner;
      return slot.get();
    }
    std::unique_ptr<Slot> slot(new (std::nothrow) Slot);
    if (slot) slot->channel.reset(new (std::nothrow) SimChannel);
    if (!slot || !slot->channel) {
      *error = OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
      return nullptr;
    }
    const int fd = ConnectSeqpacket(path);
    if (fd < 0) {
      *error = OS_PORT_USBERR_NOT_CONNECTED;
      return nullptr;
    }
    if (!slot->channel->Open(fd)) {
      close(fd);
      *error = OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
      return nullptr;
    }
    slot->reserved = true;
    slot->owner = owner;
    try {
      slots.push_back(std::move(slot));
    } catch (const std::bad_alloc&) {
      *error = OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
      return nullptr;
    }
    return slots.back().get();
  }
  void Free(Slot* slot, OsPortUsbOverlapped* owner) {
    std::lock_guard<std::mutex> hold(lock);
    if (slot->owner == owner) slot->reserved = false;
  }
  // The connection of the operation started with owner (running, or the last to end).
  Slot* Find(OsPortUsbOverlapped* owner) {
    std::lock_guard<std::mutex> hold(lock);
    Slot* ended = nullptr;
    for (auto& slot : slots) {
      if (slot->owner != owner) continue;
      if (slot->reserved) return slot.get();
      ended = slot.get();
    }
    return ended;
  }
  // The connections whose operations owner names (null: every reserved one).
  std::vector<Slot*> Running(OsPortUsbOverlapped* owner) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Slot*> found;
    for (auto& slot : slots) {
      if (slot->reserved && (!owner || slot->owner == owner)) found.push_back(slot.get());
    }
    return found;
  }
};

namespace {

// The interface claim of this process on a device of the driver level: one per process
// and folder, held by every device handle that claimed and every stream-level pipe, on
// a connection of its own that lives as long as a holder (the device releases a claim
// whose connection ends).
struct SimClaim {
  std::mutex lock;
  std::unique_ptr<SimChannel> channel;
  int holders = 0;
};

std::mutex g_claimsLock;
std::map<std::string, std::shared_ptr<SimClaim>>& Claims() {
  static auto* claims = new std::map<std::string, std::shared_ptr<SimClaim>>;  // outlives static destructors
  return *claims;
}

std::shared_ptr<SimClaim> ClaimOf(const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_claimsLock);
  std::shared_ptr<SimClaim>& claim = Claims()[folder];
  if (!claim) claim = std::make_shared<SimClaim>();
  return claim;
}

// Takes the process's claim (asking the device for the first holder): 0 or the error.
uint32_t HoldClaim(const std::string& folder) {
  std::shared_ptr<SimClaim> claim;
  try {
    claim = ClaimOf(folder);
  } catch (const std::bad_alloc&) {
    return OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
  }
  std::lock_guard<std::mutex> hold(claim->lock);
  if (claim->holders > 0) {
    ++claim->holders;
    return OS_PORT_USBERR_SUCCESS;
  }
  std::unique_ptr<SimChannel> channel(new (std::nothrow) SimChannel);
  if (!channel) return OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
  const int fd = ConnectSeqpacket(folder + "/control");
  if (fd < 0) return OS_PORT_USBERR_NOT_CONNECTED;
  if (!channel->Open(fd)) {
    close(fd);
    return OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
  }
  const uint32_t answer = channel->Claim('K');
  if (answer != OS_PORT_USBERR_SUCCESS) return answer;  // the channel closes its connection
  claim->channel = std::move(channel);
  claim->holders = 1;
  return OS_PORT_USBERR_SUCCESS;
}

void DropClaim(const std::string& folder) {
  std::shared_ptr<SimClaim> claim;
  try {
    claim = ClaimOf(folder);
  } catch (const std::bad_alloc&) {
    return;  // nothing was held without a record
  }
  std::lock_guard<std::mutex> hold(claim->lock);
  if (claim->holders == 0) return;
  if (--claim->holders > 0) return;
  (void)claim->channel->Claim('L');  // a release cannot be refused; a gone device released it
  claim->channel.reset();
}

}  // namespace

struct OsPortUsbDevice {
  std::string folder;
  // The chosen interface's endpoints and, for each, its index among the folder's
  // "ep<i>" sockets.
  std::vector<OsPortUsbEndpoint> endpoints;
  std::vector<int> sockets;
  bool sections = false;      // the endpoint file names configurations and interfaces
  OsPortUsbInterfaceChoice choice{};
  bool claimed = false;
  std::shared_ptr<SimTimeouts> timeouts;
  std::unique_ptr<SimControl> control;  // a simulated device of the driver level
  ~OsPortUsbDevice() {
    if (claimed) DropClaim(folder);
  }
};

struct OsPortUsbPipe {
  std::unique_ptr<SimChannel> channel;  // a simulated device of the driver level
  std::string folder;                   // the device's, for the stream level's claim
  std::string claimFolder;              // set while the stream level holds the claim
  OsPortUsbOverlapped streamOverlapped{};  // the stream level's operation there
  std::shared_ptr<SimTimeouts> timeouts;
  int fd = -1;
  bool write = false;
  uint16_t maxPacket = 512;
  OsPortEvent* done = nullptr;    // the transfer ended
  OsPortEvent* cancel = nullptr;  // ends a running transfer
  std::thread worker;
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
  bool running = false;
  bool quit = false;
  uint8_t* buffer = nullptr;
  size_t size = 0;
  EOSPORTUSBRESULT result = OS_PORT_USB_PENDING;
  size_t count = 0;
  std::vector<uint8_t> held;  // bytes of a read transfer not yet handed over
  size_t heldAt = 0;

  void Run();
  EOSPORTUSBRESULT Wait(short events, uint32_t seconds);
  EOSPORTUSBRESULT Send(const uint8_t* data, size_t n, bool zero);
  EOSPORTUSBRESULT Read(size_t* moved);
  EOSPORTUSBRESULT Write(size_t* moved);
};

// Waits until fd is ready for events, the cancel event, or the time-out.
EOSPORTUSBRESULT OsPortUsbPipe::Wait(short events, uint32_t seconds) {
  pollfd entries[2] = {{fd, events, 0}, {OsPortEventFd(cancel), POLLIN, 0}};
  const int timeout = seconds ? static_cast<int>(seconds * 1000) : -1;
  for (;;) {
    const int n = poll(entries, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OS_PORT_USB_FAILED;
    if (n == 0) return OS_PORT_USB_TIMEOUT;
    if (entries[1].revents) {
      (void)OsPortEventReset(cancel);  // an eventfd read cannot fail once made
      const uint32_t delay = g_cancelDelayMs.load();
      if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      return OS_PORT_USB_CANCELLED;
    }
    if (entries[0].revents & (POLLHUP | POLLERR)) return OS_PORT_USB_GONE;
    return OS_PORT_USB_DONE;
  }
}

EOSPORTUSBRESULT OsPortUsbPipe::Send(const uint8_t* data, size_t n, bool zero) {
  std::vector<uint8_t> message(n + 1);
  message[0] = zero ? 'Z' : 'D';
  if (n) memcpy(message.data() + 1, data, n);
  const EOSPORTUSBRESULT ready = Wait(POLLOUT, timeouts->writeSeconds);
  if (ready != OS_PORT_USB_DONE) return ready;
  const ssize_t sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  if (sent < 0) return errno == EPIPE || errno == ECONNRESET ? OS_PORT_USB_GONE : OS_PORT_USB_FAILED;
  return static_cast<size_t>(sent) == message.size() ? OS_PORT_USB_DONE : OS_PORT_USB_FAILED;
}

EOSPORTUSBRESULT OsPortUsbPipe::Write(size_t* moved) {
  // A frame of up to 65,536 bytes goes as one transfer; a longer one in such pieces.
  size_t at = 0;
  do {
    const size_t n = size - at < 65536 ? size - at : 65536;
    const EOSPORTUSBRESULT r = Send(buffer + at, n, false);
    if (r != OS_PORT_USB_DONE) return r;
    at += n;
  } while (at < size);
  *moved = at;
  // The device sees the end of a transfer of whole packets only by a zero-length one.
  if (size > 0 && size % maxPacket == 0) return Send(nullptr, 0, true);
  return OS_PORT_USB_DONE;
}

EOSPORTUSBRESULT OsPortUsbPipe::Read(size_t* moved) {
  while (heldAt >= held.size()) {
    held.assign(kMaxMessage, 0);
    heldAt = 0;
    const EOSPORTUSBRESULT ready = Wait(POLLIN, timeouts->readSeconds);
    if (ready != OS_PORT_USB_DONE) {
      held.clear();
      return ready;
    }
    const ssize_t n = recv(fd, held.data(), held.size(), 0);
    if (n <= 0) {
      held.clear();
      return n == 0 ? OS_PORT_USB_GONE : OS_PORT_USB_FAILED;
    }
    if (held[0] == 'Z' || n == 1) {
      held.clear();  // a zero-length packet only ends a transfer
      continue;
    }
    held.resize(static_cast<size_t>(n));
    heldAt = 1;
  }
  const size_t n = held.size() - heldAt < size ? held.size() - heldAt : size;
  memcpy(buffer, held.data() + heldAt, n);
  heldAt += n;
  *moved = n;
  return OS_PORT_USB_DONE;
}

void OsPortUsbPipe::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return quit || started; });
    if (quit) return;
    started = false;
    lock.unlock();
    size_t moved = 0;
    const EOSPORTUSBRESULT r = write ? Write(&moved) : Read(&moved);
    lock.lock();
    result = r;
    count = moved;
    running = false;
    (void)OsPortEventSet(done);  // an eventfd write of 1 cannot fail
  }
}

void OsPortUsbSimSetCancelDelay(uint32_t ms) { g_cancelDelayMs = ms; }

namespace {

// Reads the endpoint file: "type address interval maxpacket" lines, optionally in
// sections that a line "interface CONFIGURATION NUMBER" starts. Keeps the entries of the
// chosen interface (without sections: the whole list, which is interface 0 of any
// configuration) with their socket indexes. False with the last error.
bool ReadEndpointFile(OsPortUsbDevice* device, const OsPortUsbInterfaceChoice& choice) {
  FILE* file = fopen((device->folder + "/endpoints").c_str(), "re");
  if (!file) {
    OsSetLastError(OsLastErrorFromErrno(errno));
    return false;
  }
  char line[128];
  int index = 0;
  bool wanted = true;
  bool found = false;
  uint8_t firstConfiguration = 0;
  std::vector<std::pair<std::vector<int>, OsPortUsbEndpoint>> all;  // kept for configuration 0
  while (fgets(line, sizeof line, file)) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (sscanf(line, "interface %u %u", &a, &b) == 2) {
      device->sections = true;
      if (!firstConfiguration) firstConfiguration = static_cast<uint8_t>(a);
      const uint8_t configuration = choice.u8Configuration ? choice.u8Configuration : firstConfiguration;
      wanted = a == configuration && b == choice.u8Interface;
      found = found || wanted;
      continue;
    }
    if (sscanf(line, "%u %u %u %u", &a, &b, &c, &d) != 4) continue;
    const int socket = index++;
    if (!wanted || device->endpoints.size() >= static_cast<size_t>(kOsPortUsbMaxEndpoints)) continue;
    device->endpoints.push_back(
        {a, static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint16_t>(d ? d : 512)});
    device->sockets.push_back(socket);
  }
  fclose(file);
  // Without sections the device has one interface with one setting, in whatever
  // configuration; with them, the chosen interface must be one of the list.
  if ((!device->sections && (choice.u8Interface != 0 || choice.u8Alternate != 0)) ||
      (device->sections && (!found || choice.u8Alternate != 0))) {
    OsSetLastError(OS_PORT_USBERR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

uint32_t RunControl(OsPortUsbDevice* device, const OsPortUsbRequestBlock& block, size_t* count);

// Puts a device whose file names configurations into the chosen one, as a host stack
// does at an open that names it: the current one read, a different one set.
bool SelectConfiguration(OsPortUsbDevice* device) {
  if (!device->sections || !device->control || device->choice.u8Configuration == 0) return true;
  uint8_t current = 0;
  OsPortUsbRequestBlock get{0, 1, &current, 0, 8, 0, 1};
  size_t count = 0;
  uint32_t error = RunControl(device, get, &count);
  if (error == OS_PORT_USBERR_SUCCESS && count == 1 && current == device->choice.u8Configuration) return true;
  OsPortUsbRequestBlock set{device->choice.u8Configuration, 0, nullptr, 0, 9, 0, 0};
  error = RunControl(device, set, &count);
  if (error != OS_PORT_USBERR_SUCCESS) {
    OsSetLastError(error);
    return false;
  }
  return true;
}

}  // namespace

OsPortUsbDevice* OsPortUsbDeviceOpen(const char* locator, const OsPortUsbInterfaceChoice& choice) {
  if (!locator) return nullptr;
  auto* device = new (std::nothrow) OsPortUsbDevice;
  if (!device) {
    OsPortNoteAllocationFailure();
    return nullptr;
  }
  try {
    device->timeouts = std::make_shared<SimTimeouts>();
    device->folder = locator;
  } catch (const std::bad_alloc&) {
    delete device;
    OsPortNoteAllocationFailure();
    return nullptr;
  }
  device->choice = choice;
  if (!ReadEndpointFile(device, choice) && !(device->sections && choice.u8Configuration == 0)) {
    const uint32_t error = OsGetLastError();
    delete device;
    OsSetLastError(error);
    return nullptr;
  }
  const std::string control = device->folder + "/control";
  if (access(control.c_str(), F_OK) == 0) {
    const int fd = ConnectSeqpacket(control);
    if (fd < 0) {
      const uint32_t error = OsGetLastError();
      delete device;
      OsSetLastError(error);
      return nullptr;
    }
    device->control.reset(new (std::nothrow) SimControl);
    std::unique_ptr<SimControl::Slot> first(new (std::nothrow) SimControl::Slot);
    if (first) first->channel.reset(new (std::nothrow) SimChannel);
    if (!device->control || !first || !first->channel || !first->channel->Open(fd)) {
      close(fd);
      delete device;
      OsPortNoteAllocationFailure();
      return nullptr;
    }
    device->control->path = control;
    try {
      device->control->slots.push_back(std::move(first));
    } catch (const std::bad_alloc&) {
      delete device;
      OsPortNoteAllocationFailure();
      return nullptr;
    }
    if (device->sections && choice.u8Configuration == 0) {
      // The device's current configuration: asked of it, then its interface's entries.
      uint8_t current = 0;
      OsPortUsbRequestBlock get{0, 1, &current, 0, 8, 0, 1};
      size_t count = 0;
      const uint32_t error = RunControl(device, get, &count);
      if (error != OS_PORT_USBERR_SUCCESS || count != 1 || current == 0) {
        delete device;
        OsSetLastError(error != OS_PORT_USBERR_SUCCESS ? error : OS_PORT_USBERR_NOT_SUPPORTED);
        return nullptr;
      }
      device->choice.u8Configuration = current;
      device->endpoints.clear();
      device->sockets.clear();
      if (!ReadEndpointFile(device, device->choice)) {
        const uint32_t failure = OsGetLastError();
        delete device;
        OsSetLastError(failure);
        return nullptr;
      }
    }
    if (!SelectConfiguration(device)) {
      const uint32_t error = OsGetLastError();
      delete device;
      OsSetLastError(error);
      return nullptr;
    }
  }
  return device;
}

void OsPortUsbDeviceClose(OsPortUsbDevice* device) { delete device; }

int OsPortUsbEndpoints(OsPortUsbDevice* device, OsPortUsbEndpoint* list, int max) {
  if (!device || !list || max < 0) return -1;
  int n = 0;
  for (const OsPortUsbEndpoint& endpoint : device->endpoints) {
    if (n == max) break;
    list[n++] = endpoint;
  }
  return n;
}

bool OsPortUsbSetTimeouts(OsPortUsbDevice* device, uint32_t readSeconds, uint32_t writeSeconds) {
  if (!device) return false;
  device->timeouts->readSeconds = readSeconds;
  device->timeouts->writeSeconds = writeSeconds;
  return true;
}

OsPortUsbPipe* OsPortUsbPipeOpen(OsPortUsbDevice* device, int index, bool write) {
  if (!device || index < 0 || static_cast<size_t>(index) >= device->endpoints.size()) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int fd = ConnectSeqpacket(device->folder + "/ep" + std::to_string(device->sockets[static_cast<size_t>(index)]));
  if (fd < 0) return nullptr;
  auto* pipe = new (std::nothrow) OsPortUsbPipe;
  if (pipe && device->control) {
    // A device of the driver level: the endpoint's handle speaks with the device. The
    // stream level runs on it too, with an event of the pipe's own and the process's
    // claim, which the pipe holds while it is open.
    pipe->channel.reset(new (std::nothrow) SimChannel);
    pipe->done = OsPortEventCreate(false);
    if (!pipe->channel || !pipe->done || !pipe->channel->Open(fd)) {
      if (!pipe->channel || !pipe->done) close(fd);
      OsPortEventClose(pipe->done);
      delete pipe;
      OsPortNoteAllocationFailure();
      return nullptr;
    }
    pipe->write = write;
    try {
      pipe->folder = device->folder;
    } catch (const std::bad_alloc&) {
      OsPortUsbPipeClose(pipe);
      OsPortNoteAllocationFailure();
      return nullptr;
    }
    return pipe;
  }
  if (pipe) {
    pipe->done = OsPortEventCreate(false);
    pipe->cancel = OsPortEventCreate(false);
  }
  if (!pipe || !pipe->done || !pipe->cancel) {
    if (pipe) {
      OsPortEventClose(pipe->done);
      OsPortEventClose(pipe->cancel);
    }
    delete pipe;
    close(fd);
    OsPortNoteAllocationFailure();
    return nullptr;
  }
  pipe->timeouts = device->timeouts;
  pipe->fd = fd;
  pipe->write = write;
  pipe->maxPacket = device->endpoints[static_cast<size_t>(index)].u16MaxPacket;
  pipe->worker = std::thread([pipe] { pipe->Run(); });
  return pipe;
}

void OsPortUsbPipeClose(OsPortUsbPipe* pipe) {
  if (!pipe) return;
  if (pipe->channel) {
    pipe->channel->Close();
    OsPortEventClose(pipe->done);
    if (!pipe->claimFolder.empty()) DropClaim(pipe->claimFolder);
    delete pipe;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pipe->mutex);
    pipe->quit = true;
    if (pipe->running) (void)OsPortEventSet(pipe->cancel);  // an eventfd write cannot fail
  }
  pipe->wake.notify_all();
  pipe->worker.join();
  close(pipe->fd);
  OsPortEventClose(pipe->done);
  OsPortEventClose(pipe->cancel);
  delete pipe;
}

bool OsPortUsbPipeReset(OsPortUsbPipe* pipe) {
  if (!pipe) return false;
  if (pipe->channel) return true;  // the device keeps nothing of a read for the host
  std::lock_guard<std::mutex> lock(pipe->mutex);
  if (pipe->running) return false;
  pipe->held.clear();
  pipe->heldAt = 0;
  return true;
}

namespace {

// The stream level on a device of the driver level: one operation of the endpoint's
// handle that sets the pipe's own event. The first start takes the process's claim,
// which the pipe then holds until it is closed.
bool StartOnChannel(OsPortUsbPipe* pipe, void* buffer, size_t size) {
  if (pipe->claimFolder.empty()) {
    if (HoldClaim(pipe->folder) != OS_PORT_USBERR_SUCCESS) return false;
    pipe->claimFolder = pipe->folder;
  }
  pipe->streamOverlapped = OsPortUsbOverlapped{};
  pipe->streamOverlapped.event = pipe->done;
  const uint32_t started = pipe->write
                               ? pipe->channel->Start(OS_PORT_USBIO_WRITE, nullptr, 0, buffer, size, nullptr, 0, size,
                                                      &pipe->streamOverlapped)
                               : pipe->channel->Start(OS_PORT_USBIO_READ, nullptr, 0, nullptr, 0, buffer, size, 0,
                                                      &pipe->streamOverlapped);
  return started == OS_PORT_USBERR_IO_PENDING;
}

EOSPORTUSBRESULT StreamResultOf(uint32_t error) {
  switch (error) {
    case OS_PORT_USBERR_SUCCESS: return OS_PORT_USB_DONE;
    case OS_PORT_USBERR_IO_INCOMPLETE: return OS_PORT_USB_PENDING;
    case OS_PORT_USBERR_OPERATION_ABORTED: return OS_PORT_USB_CANCELLED;
    case OS_PORT_USBERR_SEM_TIMEOUT: return OS_PORT_USB_TIMEOUT;
    case OS_PORT_USBERR_NOT_CONNECTED: return OS_PORT_USB_GONE;
    default: return OS_PORT_USB_FAILED;
  }
}

}  // namespace

bool OsPortUsbPipeStart(OsPortUsbPipe* pipe, void* buffer, size_t size) {
  if (!pipe || (!buffer && size)) return false;
  if (pipe->channel) return StartOnChannel(pipe, buffer, size);
  {
    std::lock_guard<std::mutex> lock(pipe->mutex);
    if (pipe->running || pipe->quit) return false;
    pipe->buffer = static_cast<uint8_t*>(buffer);
    pipe->size = size;
    pipe->result = OS_PORT_USB_PENDING;
    pipe->count = 0;
    pipe->running = true;
    pipe->started = true;
    (void)OsPortEventReset(pipe->done);    // an eventfd read cannot fail once made
    (void)OsPortEventReset(pipe->cancel);  // a cancel meant for an earlier transfer
  }
  pipe->wake.notify_all();
  return true;
}

OsPortEvent* OsPortUsbPipeEvent(OsPortUsbPipe* pipe) { return pipe ? pipe->done : nullptr; }

EOSPORTUSBRESULT OsPortUsbPipeResult(OsPortUsbPipe* pipe, size_t* count) {
  if (!pipe) return OS_PORT_USB_FAILED;
  if (pipe->channel) {
    size_t moved = 0;
    const EOSPORTUSBRESULT result = StreamResultOf(pipe->channel->Result(nullptr, &moved));
    if (result == OS_PORT_USB_PENDING) return result;
    if (count) *count = moved;
    (void)OsPortEventReset(pipe->done);  // an eventfd read cannot fail once made
    return result;
  }
  std::lock_guard<std::mutex> lock(pipe->mutex);
  if (pipe->running) return OS_PORT_USB_PENDING;
  if (count) *count = pipe->count;
  (void)OsPortEventReset(pipe->done);  // an eventfd read cannot fail once made
  return pipe->result;
}

void OsPortUsbPipeCancel(OsPortUsbPipe* pipe) {
  if (!pipe) return;
  if (pipe->channel) {
    pipe->channel->CancelIo();  // the device answers a cancel at once
    return;
  }
  std::lock_guard<std::mutex> lock(pipe->mutex);
  if (pipe->running) (void)OsPortEventSet(pipe->cancel);  // an eventfd write cannot fail
}

namespace {

// Starts one operation of the control handle on a connection of its own.
uint32_t StartControl(OsPortUsbDevice* device, uint16_t op, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t sends, OsPortUsbOverlapped* overlapped) {
  if (!overlapped) return OS_PORT_USBERR_INVALID_PARAMETER;
  uint32_t error = OS_PORT_USBERR_SUCCESS;
  SimControl::Slot* slot = device->control->Reserve(overlapped, &error);
  if (!slot) return error;
  const uint32_t started = slot->channel->Start(op, in, inSize, nullptr, 0, out, outSize, sends, overlapped);
  if (started != OS_PORT_USBERR_IO_PENDING) device->control->Free(slot, overlapped);
  return started;
}

}  // namespace

uint32_t OsPortUsbDeviceStart(OsPortUsbDevice* device, uint32_t op, const void* in, size_t inSize, void* out,
                              size_t outSize, OsPortUsbOverlapped* overlapped) {
  if (!device) return OS_PORT_USBERR_INVALID_HANDLE;
  if (!device->control) return OS_PORT_USBERR_NOT_SUPPORTED;
  if (op < OS_PORT_USBOP_CHANNELINFO || op > OS_PORT_USBOP_CLASSREQUEST) return OS_PORT_USBERR_INVALID_PARAMETER;
  if (op == OS_PORT_USBOP_REQUEST) {
    // The block's data travels, not the block (its pointer means nothing to the device).
    if (!in || inSize != sizeof(OsPortUsbRequestBlock)) return OS_PORT_USBERR_INVALID_PARAMETER;
    const auto* block = static_cast<const OsPortUsbRequestBlock*>(in);
    if (block->u32Length && !block->pbData) return OS_PORT_USBERR_INVALID_PARAMETER;
    uint8_t wire[16] = {};
    memcpy(wire, &block->u32Offset, 4);
    memcpy(wire + 4, &block->u32Length, 4);
    memcpy(wire + 8, &block->u32Index, 4);
    wire[12] = block->u8Request;
    wire[13] = block->u8RequestType;
    wire[14] = block->u8DirectionIn;
    if (block->u8DirectionIn) {
      return StartControl(device, static_cast<uint16_t>(op), wire, sizeof wire, block->pbData, block->u32Length, 0,
                          overlapped);
    }
    // Host to device: the setup's fields, then the data.
    std::vector<uint8_t> all(sizeof wire + block->u32Length);
    memcpy(all.data(), wire, sizeof wire);
    if (block->u32Length) memcpy(all.data() + sizeof wire, block->pbData, block->u32Length);
    if (all.size() > kOsPortUsbSimChunk) return OS_PORT_USBERR_INVALID_PARAMETER;
    return StartControl(device, static_cast<uint16_t>(op), all.data(), all.size(), nullptr, 0, block->u32Length,
                        overlapped);
  }
  if (op == OS_PORT_USBOP_PIPECONFIG && device->sections && inSize == 0) {
    // The device has several interfaces: it answers for the chosen one.
    const uint8_t which[2] = {device->choice.u8Configuration, device->choice.u8Interface};
    return StartControl(device, static_cast<uint16_t>(op), which, sizeof which, out, outSize, 0, overlapped);
  }
  return StartControl(device, static_cast<uint16_t>(op), in, inSize, out, outSize, 0, overlapped);
}

namespace {

// One control request, waited for: 0 or the error; *count the bytes moved.
uint32_t RunControl(OsPortUsbDevice* device, const OsPortUsbRequestBlock& block, size_t* count) {
  OsPortUsbOverlapped overlapped{};
  overlapped.event = OsPortEventCreate(false);
  if (!overlapped.event) return OS_PORT_USBERR_NO_SYSTEM_RESOURCES;
  uint32_t error = OsPortUsbDeviceStart(device, OS_PORT_USBOP_REQUEST, &block, sizeof block, nullptr, 0, &overlapped);
  if (error == OS_PORT_USBERR_IO_PENDING || error == OS_PORT_USBERR_SUCCESS) {
    if (OsPortEventWait(overlapped.event, 2 * kOsPortUsbSimAnswerMs) != OS_PORT_WAIT_SIGNALLED) {
      OsPortUsbDeviceCancelIo(device, &overlapped);
    }
    error = OsPortUsbDeviceResult(device, &overlapped, count);
  }
  OsPortEventClose(overlapped.event);
  return error;
}

}  // namespace

uint32_t OsPortUsbDeviceResult(OsPortUsbDevice* device, OsPortUsbOverlapped* overlapped, size_t* count) {
  if (!device) return OS_PORT_USBERR_INVALID_HANDLE;
  if (!device->control) return OS_PORT_USBERR_NOT_SUPPORTED;
  SimControl::Slot* slot = device->control->Find(overlapped);
  if (!slot) return OS_PORT_USBERR_INVALID_PARAMETER;  // no operation was started with this record
  const uint32_t result = slot->channel->Result(overlapped, count);
  if (result != OS_PORT_USBERR_IO_INCOMPLETE) device->control->Free(slot, overlapped);
  return result;
}

void OsPortUsbDeviceCancelIo(OsPortUsbDevice* device, OsPortUsbOverlapped* overlapped) {
  if (!device || !device->control) return;
  for (SimControl::Slot* slot : device->control->Running(overlapped)) {
    slot->channel->CancelIo();
    // The owner's own cancel frees the connection; a cancel of everything (the close)
    // leaves each to its owner's result fetch.
    if (overlapped) device->control->Free(slot, overlapped);
  }
}

uint32_t OsPortUsbPipeIo(OsPortUsbPipe* pipe, uint32_t op, void* buffer, size_t size,
                         OsPortUsbOverlapped* overlapped) {
  if (!pipe) return OS_PORT_USBERR_INVALID_HANDLE;
  if (!pipe->channel) return OS_PORT_USBERR_NOT_SUPPORTED;
  switch (op) {
    case OS_PORT_USBIO_READ:
    case OS_PORT_USBIO_WAITEVENT:
      if (pipe->write) return OS_PORT_USBERR_INVALID_PARAMETER;
      return pipe->channel->Start(static_cast<uint16_t>(op), nullptr, 0, nullptr, 0, buffer, size, 0, overlapped);
    case OS_PORT_USBIO_WRITE:
      if (!pipe->write) return OS_PORT_USBERR_INVALID_PARAMETER;
      return pipe->channel->Start(static_cast<uint16_t>(op), nullptr, 0, buffer, size, nullptr, 0, size, overlapped);
    default: return OS_PORT_USBERR_INVALID_PARAMETER;
  }
}

uint32_t OsPortUsbPipeIoResult(OsPortUsbPipe* pipe, OsPortUsbOverlapped* overlapped, size_t* count) {
  if (!pipe) return OS_PORT_USBERR_INVALID_HANDLE;
  if (!pipe->channel) return OS_PORT_USBERR_NOT_SUPPORTED;
  return pipe->channel->Result(overlapped, count);
}

void OsPortUsbPipeCancelIo(OsPortUsbPipe* pipe) {
  if (pipe && pipe->channel) pipe->channel->CancelIo();
}

namespace {

// A claim ('K') or release ('L') on a free connection of the control handle.
uint32_t ClaimOn(OsPortUsbDevice* device, uint8_t kind) {
  uint32_t error = OS_PORT_USBERR_SUCCESS;
  SimControl::Slot* slot = device->control->Reserve(nullptr, &error);
  if (!slot) return error;
  const uint32_t answer = slot->channel->Claim(kind);
  device->control->Free(slot, nullptr);
  return answer;
}

}  // namespace

uint32_t OsPortUsbDeviceClaim(OsPortUsbDevice* device) {
  if (!device) return OS_PORT_USBERR_INVALID_HANDLE;
  if (!device->control) return OS_PORT_USBERR_NOT_SUPPORTED;
  return ClaimOn(device, 'K');
}

void OsPortUsbDeviceRelease(OsPortUsbDevice* device) {
  if (device && device->control) (void)ClaimOn(device, 'L');  // a release cannot be refused
}
