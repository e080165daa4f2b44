// The simulated USB device: one serving thread owns every descriptor (listeners and
// host connections); the test's calls change the script under the mutex and wake it.
#include "sim/usbdevice/lib/usbdevice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "hostlib/port/presence.h"
#include "hostlib/port/usbsimwire.h"

namespace usbdevice {
namespace {

// The longest text, 0x and eight digits with the terminator, needs 11 of the 16 characters.
std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Copies instead of casting because the pointer into a payload need not be aligned for a uint32_t.
uint32_t Le32(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}

}  // namespace

// Sets up a default device that a test can plug as it is. Nothing is served yet: the thread starts
// at the first Plug.
SimUsbDevice::SimUsbDevice(std::string folder) : m_folder(std::move(folder)) {
  m_descriptor.bLength = 18;
  m_descriptor.bDescriptorType = 1;
  m_descriptor.bcdUSB = 0x200;
  m_descriptor.bMaxPacketSize0 = 64;
  m_descriptor.idVendor = 0x1234;
  m_descriptor.idProduct = 0x5678;
  m_descriptor.bNumConfigurations = 1;
  // Each entry is pipe type, address, interval and packet size. Bit 7 of an address marks IN, so
  // 0x81 and 0x83 are read and 0x02 is written. The position in the list is the target number:
  // 0x02 is target 1.
  m_endpoints = {{2, 0x81, 0, 512}, {2, 0x02, 0, 512}, {3, 0x83, 16, 8}};
  // Non-blocking, so neither Wake nor the serving thread's read can stall on the counter. Plug
  // fails if this could not be made.
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SimUsbDevice::~SimUsbDevice() {
  // Must come before m_stop: Unplug waits for the serving thread to close the sockets, and a
  // stopped thread would never do it.
  Unplug();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  Wake();
  if (m_thread.joinable()) m_thread.join();
  // Closed only after the join, since the thread polls this descriptor.
  if (m_wake >= 0) close(m_wake);
}

void SimUsbDevice::SetEndpoints(const std::vector<OsPortUsbEndpoint>& endpoints) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_endpoints = endpoints;
}

// Flattens the interfaces' endpoints into one list whose positions number the sockets. With three
// endpoints in the first interface and two in the second, the second's are ep3 and ep4.
void SimUsbDevice::SetInterfaces(const std::vector<SimUsbInterface>& interfaces) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_interfaces = interfaces;
  m_endpoints.clear();
  for (const SimUsbInterface& i : interfaces) m_endpoints.insert(m_endpoints.end(), i.endpoints.begin(), i.endpoints.end());
  m_configuration = interfaces.empty() ? 0 : interfaces.front().configuration;
}

void SimUsbDevice::SetForward(SimUsbForward* forward) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forward = forward;
  }
  // The wake makes Serve run Progress, which offers transfers already pending to the new
  // forwarder.
  Wake();
}

void SimUsbDevice::SetChannelInfo(const OsPortUsbChannelInfo& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_channel = info;
}

void SimUsbDevice::SetDescriptor(const OsPortUsbDeviceDescriptor& descriptor) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_descriptor = descriptor;
}

// Writes the endpoint file, then opens a listener for control and one per endpoint, all under the
// mutex. A second call while plugged changes nothing and returns true.
bool SimUsbDevice::Plug() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_plugged) return true;
  if (m_wake < 0) return false;
  FILE* file = fopen((m_folder + "/endpoints").c_str(), "we");
  if (!file) return false;
  // Without interfaces the file is a plain list of endpoints; otherwise each interface's endpoints
  // follow a line naming its configuration and number.
  if (m_interfaces.empty()) {
    for (const OsPortUsbEndpoint& e : m_endpoints) {
      fprintf(file, "%u %u %u %u\n", e.u32PipeType, e.u8Address, e.u8Interval, e.u16MaxPacket);
    }
  }
  for (const SimUsbInterface& i : m_interfaces) {
    fprintf(file, "interface %u %u\n", i.configuration, i.number);
    for (const OsPortUsbEndpoint& e : i.endpoints) {
      fprintf(file, "%u %u %u %u\n", e.u32PipeType, e.u8Address, e.u8Interval, e.u16MaxPacket);
    }
  }
  // Buffered lines may reach the disk only here, so a failed write can show up first in fclose.
  if (fclose(file) != 0) return false;
  std::vector<std::pair<std::string, int>> names = {{"control", kControl}};
  for (size_t i = 0; i < m_endpoints.size(); ++i) names.push_back({"ep" + std::to_string(i), static_cast<int>(i)});
  for (const auto& name : names) {
    const std::string path = m_folder + "/" + name.first;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminator, so one exactly as long as sun_path is already too
    // long.
    if (path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    (void)unlink(path.c_str());  // a socket of an earlier plug
    // SOCK_SEQPACKET keeps message boundaries: one recv gives one message, which is why the wire
    // needs no framing beyond its header.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return false;
    }
    m_listeners[fd] = name.second;
  }
  m_plugged = true;
  // The thread survives Unplug and serves later plugs too, so it is started only once.
  if (!m_thread.joinable()) m_thread = std::thread([this] { Serve(); });
  lock.unlock();
  // A thread left from an earlier plug may be asleep in poll without the new listeners; this makes
  // it build its list again.
  Wake();
  // As the system announces a USB device that arrives (once it can be opened).
  OsPortPresenceAnnounce("add", m_folder.c_str());
  return true;
}

// Only asks: the serving thread closes the sockets, clears m_plugged and so ends the wait. Never
// call it from a forwarder's Transfer or Request, which run on that thread with m_mutex held, as
// it would deadlock.
void SimUsbDevice::Unplug() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_plugged) return;
  m_unplug = true;
  lock.unlock();
  Wake();
  lock.lock();
  m_changed.wait(lock, [this] { return !m_plugged; });
  lock.unlock();
  // As the system announces a USB device that went (once its connections have ended).
  OsPortPresenceAnnounce("remove", m_folder.c_str());
}

// Each call queues one transfer. An empty one counts too: it ends a read with 0 bytes, whereas an
// empty queue leaves the read pending.
void SimUsbDevice::QueueIn(int target, const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_in[target].push_back(bytes);
  }
  Wake();
}

void SimUsbDevice::Hold(int target, bool hold) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold[target] = hold;
  }
  Wake();
}

// Runs on the caller's thread and passes over a hold, because only Progress looks at m_hold.
// Answered operations have fd -1, which matches no connection, so the first match is the oldest
// one pending.
bool SimUsbDevice::Complete(int target) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (Operation& op : m_operations) {
    auto connection = m_connections.find(op.fd);
    if (connection == m_connections.end() || connection->second.target != target) continue;
    // Still false for a write whose data has not all arrived or when the forwarder is not ready;
    // younger transfers are not tried instead.
    if (!Finish(op, true)) return false;
    op.fd = -1;  // answered
    m_changed.notify_all();
    return true;
  }
  return false;
}

// Needs no wake: Handle takes an injection when an operation starts, so those already pending are
// not affected.
void SimUsbDevice::Inject(int target, uint32_t error, bool atCompletion) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inject[target].push_back({error, atCompletion});
}

size_t SimUsbDevice::Pending(int target) {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (const Operation& op : m_operations) {
    auto connection = m_connections.find(op.fd);
    if (op.fd >= 0 && connection != m_connections.end() && connection->second.target == target) ++n;
  }
  return n;
}

// Checks the count before the deadline, so a timeout of 0 still tests once.
bool SimUsbDevice::WaitPending(int target, size_t n, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Pending(target) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::vector<uint8_t>> SimUsbDevice::Out(int target) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_out[target];
}

std::vector<std::string> SimUsbDevice::Log() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

void SimUsbDevice::ClearLog() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log.clear();
}

// Lines logged before the call count as well; use ClearLog first to wait for a new one. Only the
// start is compared, so "claim 12" also matches "claim 123".
bool SimUsbDevice::WaitLog(const std::string& prefix, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const std::string& line : m_log) {
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  });
}

void SimUsbDevice::Wake() {
  const uint64_t one = 1;
  if (m_wake >= 0) (void)!write(m_wake, &one, sizeof one);  // a full counter still wakes the thread
}

// The caller holds m_mutex. The notification is what lets WaitLog look again.
void SimUsbDevice::Note(const std::string& line) {
  m_log.push_back(line);
  m_changed.notify_all();
}

// Sends header and payload as one message. length is a field of the header, apart from the
// payload's size: a final 'A' carries the transfer's total there and no payload.
void SimUsbDevice::Send(int fd, uint8_t kind, uint16_t op, uint32_t id, uint32_t error, uint32_t length,
                        const void* payload, size_t size) {
  std::vector<uint8_t> message(sizeof(OsPortUsbSimHeader) + size);
  const OsPortUsbSimHeader header{kind, 0, op, id, error, length};
  memcpy(message.data(), &header, sizeof header);
  // Callers without a payload pass a null pointer, which memcpy must not get even for 0 bytes.
  if (size) memcpy(message.data() + sizeof header, payload, size);
  // A host that went away is found by the next poll; its answers are dropped.
  (void)!send(fd, message.data(), message.size(), MSG_NOSIGNAL);
}

// The serving thread's loop: carry out an unplug, answer what can be answered, sleep in poll, then
// take in connections and messages. It holds m_mutex except during poll, so the functions it calls
// must not lock it again.
void SimUsbDevice::Serve() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // Closing the connections is what ends the hosts' pending operations; no error message is sent
    // and no "release" is logged. Queued IN data, recorded OUT data, holds, injections and the log
    // are kept for the next plug.
    if (m_unplug) {
      for (auto& listener : m_listeners) close(listener.first);
      for (auto& connection : m_connections) close(connection.first);
      m_listeners.clear();
      m_connections.clear();
      m_operations.clear();
      m_claimFd = -1;
      m_claimPid = 0;
      (void)unlink((m_folder + "/control").c_str());  // gone with the device
      (void)unlink((m_folder + "/endpoints").c_str());
      for (size_t i = 0; i < m_endpoints.size(); ++i) (void)unlink((m_folder + "/ep" + std::to_string(i)).c_str());
      m_unplug = false;
      m_plugged = false;
      Note("unplugged");
    }
    if (m_stop) return;
    // Runs before every sleep, so whatever the last messages or a wake changed is tried at once.
    // poll has no timeout, so a change made by another thread must be followed by Wake to be
    // noticed.
    Progress();
    std::vector<pollfd> polls = {{m_wake, POLLIN, 0}};
    for (auto& listener : m_listeners) polls.push_back({listener.first, POLLIN, 0});
    for (auto& connection : m_connections) polls.push_back({connection.first, POLLIN, 0});
    // Released while sleeping so that the test's calls can get in.
    lock.unlock();
    const int n = poll(polls.data(), polls.size(), -1);
    lock.lock();
    if (n < 0) continue;
    if (polls[0].revents) {
      uint64_t count;
      (void)!read(m_wake, &count, sizeof count);  // only clears the wake-up
    }
    // Entry 0 is the wake-up, so sockets start at 1.
    for (size_t i = 1; i < polls.size(); ++i) {
      if (!polls[i].revents) continue;
      const int fd = polls[i].fd;
      auto listener = m_listeners.find(fd);
      if (listener != m_listeners.end()) {
        Accept(fd, listener->second);
        continue;
      }
      if (!m_connections.count(fd)) continue;
      // Room for a header and one full chunk; recv would cut off the rest of a longer message.
      std::vector<uint8_t> message(sizeof(OsPortUsbSimHeader) + kOsPortUsbSimChunk);
      // Accepted sockets are blocking, so MSG_DONTWAIT keeps a false alarm from stalling every
      // other host.
      const ssize_t got = recv(fd, message.data(), message.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Covers a closed connection (0), an error (-1) and a message too short for its header.
      if (got < static_cast<ssize_t>(sizeof(OsPortUsbSimHeader))) {
        Drop(fd);
        continue;
      }
      message.resize(static_cast<size_t>(got));
      Handle(fd, message);
    }
  }
}

// Asks the kernel for the peer's process id, which Handle compares with the claim. The host cannot
// choose that id in a message.
void SimUsbDevice::Accept(int listener, int target) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    close(fd);
    return;
  }
  m_connections[fd] = {fd, target, credentials.pid};
}

// Marks the connection's operations as done instead of erasing them; Progress removes them later.
void SimUsbDevice::Drop(int fd) {
  for (Operation& op : m_operations) {
    if (op.fd == fd) op.fd = -1;
  }
  // The claim ends with the connection that made it last, even if the same process has others
  // open.
  if (m_claimFd == fd) {
    Note("release " + std::to_string(m_claimPid));
    m_claimFd = -1;
    m_claimPid = 0;
  }
  m_connections.erase(fd);
  close(fd);
}

// Acts on one message by its kind: 'K' claims, 'L' releases, 'S' starts an operation, 'C' cancels
// one and 'W' brings more data for a write. The caller has made sure that a whole header is there.
void SimUsbDevice::Handle(int fd, const std::vector<uint8_t>& message) {
  OsPortUsbSimHeader header{};
  memcpy(&header, message.data(), sizeof header);
  const Connection connection = m_connections[fd];
  const int target = connection.target;
  const std::vector<uint8_t> payload(message.begin() + sizeof header, message.end());
  switch (header.u8Kind) {
    case 'K':
      if (target != kControl) break;
      // The process that holds the claim may claim again; the claim then moves to this connection,
      // and closing the earlier one no longer releases it.
      if (m_claimFd < 0 || m_claimPid == connection.pid) {
        m_claimFd = fd;
        m_claimPid = connection.pid;
        Note("claim " + std::to_string(connection.pid));
        Send(fd, 'A', 0, header.u32Id, 0, 0, nullptr, 0);
      } else {
        Note("claim refused " + std::to_string(connection.pid));
        Send(fd, 'E', 0, header.u32Id, OS_PORT_USBERR_ACCESS_DENIED, 0, nullptr, 0);
      }
      return;
    case 'L':
      // The claim is the process's: any of its connections gives it back.
      if (m_claimFd >= 0 && m_claimPid == connection.pid) {
        Note("release " + std::to_string(m_claimPid));
        m_claimFd = -1;
        m_claimPid = 0;
      }
      Send(fd, 'A', 0, header.u32Id, 0, 0, nullptr, 0);
      return;
    case 'C':
      // When nothing matches, the operation has already been answered, so the cancel gets no reply
      // of its own.
      for (Operation& op : m_operations) {
        if (op.fd != fd || op.id != header.u32Id) continue;
        Note("cancel " + std::to_string(target));
        Send(fd, 'E', op.op, op.id, OS_PORT_USBERR_OPERATION_ABORTED, 0, nullptr, 0);
        op.fd = -1;
        break;
      }
      return;
    case 'W':
      for (Operation& op : m_operations) {
        if (op.fd != fd || op.id != header.u32Id) continue;
        op.input.insert(op.input.end(), payload.begin(), payload.end());
        // Nothing is answered here; Serve calls Progress before it sleeps again, and that finishes
        // a write now complete.
        op.complete = op.input.size() >= op.want;
        break;
      }
      return;
    case 'S': break;
    default: return;
  }
  if (header.u8Kind != 'S') return;
  // Endpoint transfers belong to the process that holds the interface.
  if (target != kControl && connection.pid != m_claimPid) {
    Note("refused " + std::to_string(target) + " " + std::to_string(OS_PORT_USBERR_ACCESS_DENIED));
    Send(fd, 'E', header.u16Op, header.u32Id, OS_PORT_USBERR_ACCESS_DENIED, 0, nullptr, 0);
    return;
  }
  Operation op{fd, header.u32Id, header.u16Op, header.u32Length, payload};
  // Only an endpoint write can start incomplete. One of 1000 bytes that starts with 600 waits
  // until 'W' messages bring the other 400.
  op.complete = target == kControl || header.u16Op != OS_PORT_USBIO_WRITE || op.input.size() >= op.want;
  auto& injections = m_inject[target];
  // Each started operation uses up one injection, in the order they were queued. Transfers refused
  // for access returned above and use none.
  if (!injections.empty()) {
    const Injection injection = injections.front();
    injections.pop_front();
    if (!injection.atCompletion) {
      Note("refused " + std::to_string(target) + " " + std::to_string(injection.error));
      Send(fd, 'E', header.u16Op, header.u32Id, injection.error, 0, nullptr, 0);
      return;
    }
    op.error = injection.error;
  }
  // Sent before the operation joins the queue, so the host gets 'P' ahead of any data or result.
  Send(fd, 'P', header.u16Op, header.u32Id, 0, 0, nullptr, 0);
  m_operations.push_back(std::move(op));
  m_changed.notify_all();
}

// Answers what can be answered, oldest first per target.
void SimUsbDevice::Progress() {
  // Once a target's oldest operation cannot end, its younger ones are skipped to keep their order,
  // while other targets go on. A read waiting on endpoint 0 holds up the next read there but not a
  // write on endpoint 1.
  std::map<int, bool> blocked;
  for (Operation& op : m_operations) {
    if (op.fd < 0) continue;
    const int target = m_connections[op.fd].target;
    if (blocked[target]) continue;
    if (m_hold[target] || !Finish(op, false)) {
      blocked[target] = true;
      continue;
    }
    // Only marked, as erasing would upset the loop. Marked entries are popped once they reach the
    // front, so some may stay behind an older pending one.
    op.fd = -1;
  }
  while (!m_operations.empty() && m_operations.front().fd < 0) m_operations.pop_front();
  m_changed.notify_all();
}

// Sends the bytes in 'D' messages of at most one chunk, then an 'A' with the total. Anything
// beyond what the host asked for is cut; no bytes means just the 'A' with 0.
void SimUsbDevice::Answer(Operation& op, const std::vector<uint8_t>& bytes) {
  const size_t n = bytes.size() < op.want ? bytes.size() : op.want;
  for (size_t at = 0; at < n; at += kOsPortUsbSimChunk) {
    const size_t chunk = n - at < kOsPortUsbSimChunk ? n - at : kOsPortUsbSimChunk;
    Send(op.fd, 'D', op.op, op.id, 0, 0, bytes.data() + at, chunk);
  }
  Send(op.fd, 'A', op.op, op.id, 0, static_cast<uint32_t>(n), nullptr, 0);
}

// Tries to answer one operation. False means nothing was sent and it stays pending; true means an
// answer went out and the caller must set op.fd to -1. forced matters only for a scripted endpoint
// read with an empty queue.
bool SimUsbDevice::Finish(Operation& op, bool forced) {
  const int target = m_connections[op.fd].target;
  if (!op.complete) return false;
  // Tested before any data is taken, so a read that fails this way leaves the queued bytes for the
  // next one.
  if (op.error) {
    Note("failed " + std::to_string(target) + " " + std::to_string(op.error));
    Send(op.fd, 'E', op.op, op.id, op.error, 0, nullptr, 0);
    return true;
  }
  auto takeIn = [&](std::vector<uint8_t>* bytes) {
    auto& queue = m_in[target];
    if (queue.empty()) return false;
    *bytes = queue.front();
    queue.pop_front();
    return true;
  };
  std::vector<uint8_t> bytes;
  if (target != kControl && m_forward) {
    uint32_t error = 0;
    const bool write = op.op == OS_PORT_USBIO_WRITE;
    // False keeps the transfer pending, even when forced; it is offered again at each Progress,
    // such as the one Poke brings about.
    if (!m_forward->Transfer(target, write, op.input, write ? 0 : op.want, &bytes, &error)) return false;
    if (error) {
      Note("failed " + std::to_string(target) + " " + std::to_string(error));
      Send(op.fd, 'E', op.op, op.id, error, 0, nullptr, 0);
    } else if (write) {
      Send(op.fd, 'A', op.op, op.id, 0, static_cast<uint32_t>(op.input.size()), nullptr, 0);
    } else {
      Answer(op, bytes);
    }
    return true;
  }
  if (target != kControl) {
    if (op.op == OS_PORT_USBIO_WRITE) {
      m_out[target].push_back(op.input);
      Send(op.fd, 'A', op.op, op.id, 0, static_cast<uint32_t>(op.input.size()), nullptr, 0);
      return true;
    }
    // A forced read without data goes on with bytes empty and ends with 0.
    if (!takeIn(&bytes) && !forced) return false;
    // With 700 bytes queued and 512 wanted, the host gets 512 and the other 188 go back to the
    // front of the queue.
    if (bytes.size() > op.want) {
      // What the host's buffer cannot take waits for its next read.
      m_in[target].push_front(std::vector<uint8_t>(bytes.begin() + op.want, bytes.end()));
      bytes.resize(op.want);
    }
    Answer(op, bytes);
    return true;
  }
  switch (op.op) {
    case OS_PORT_USBOP_CHANNELINFO:
      bytes.resize(sizeof m_channel);
      memcpy(bytes.data(), &m_channel, sizeof m_channel);
      break;
    case OS_PORT_USBOP_DESCRIPTOR:
      bytes.resize(sizeof m_descriptor);
      memcpy(bytes.data(), &m_descriptor, sizeof m_descriptor);
      break;
    case OS_PORT_USBOP_PIPECONFIG: {
      // A host of a device of several interfaces names the one it opened.
      const std::vector<OsPortUsbEndpoint>* list = &m_endpoints;
      // The two input bytes are configuration and interface number, where configuration 0 stands
      // for the current one. A shorter input gets the endpoints of all interfaces together.
      if (op.input.size() >= 2 && !m_interfaces.empty()) {
        const uint8_t configuration = op.input[0] ? op.input[0] : m_configuration;
        list = nullptr;
        for (const SimUsbInterface& i : m_interfaces) {
          if (i.configuration == configuration && i.number == op.input[1]) list = &i.endpoints;
        }
        if (!list) {
          Send(op.fd, 'E', op.op, op.id, OS_PORT_USBERR_INVALID_PARAMETER, 0, nullptr, 0);
          return true;
        }
      }
      const uint32_t count = static_cast<uint32_t>(list->size());
      // A 4-byte count, then 8 bytes per endpoint: three endpoints make 28 bytes.
      // OsPortUsbEndpoint must therefore stay 8 bytes long.
      bytes.resize(4 + 8 * list->size());
      memcpy(bytes.data(), &count, 4);
      if (count) memcpy(bytes.data() + 4, list->data(), 8 * list->size());
      break;
    }
    case OS_PORT_USBOP_REQUEST: {
      // The input starts with 16 bytes: value at 0, length at 4, index at 8, request at 12, type
      // at 13 and direction at 14. Data for the device follows from 16.
      if (op.input.size() < 16) {
        Send(op.fd, 'E', op.op, op.id, OS_PORT_USBERR_INVALID_PARAMETER, 0, nullptr, 0);
        return true;
      }
      const uint8_t* in = op.input.data();
      const uint32_t length = Le32(in + 4);
      if (m_forward) {
        const std::vector<uint8_t> data(op.input.begin() + 16, op.input.end());
        uint32_t error = 0;
        if (!m_forward->Request(in[13], in[12], static_cast<uint16_t>(Le32(in)), static_cast<uint16_t>(Le32(in + 8)),
                                in[14] != 0, data, length, &bytes, &error)) {
          return false;
        }
        // Logged only after the forwarder answered, since a pending request is asked again and
        // would otherwise fill the log with copies.
        Note("request offset=" + Hex(Le32(in)) + " length=" + std::to_string(length) + " index=" +
             Hex(Le32(in + 8)) + " request=" + Hex(in[12]) + " type=" + std::to_string(in[13]) +
             " in=" + std::to_string(in[14]));
        if (error) {
          Send(op.fd, 'E', op.op, op.id, error, 0, nullptr, 0);
          return true;
        }
        // A successful SET_CONFIGURATION (standard request 9) is remembered here too, because the
        // endpoint list request uses it when the host names configuration 0.
        if (in[13] == 0 && in[12] == 9 && !in[14]) m_configuration = static_cast<uint8_t>(Le32(in));
        if (!in[14]) {
          Send(op.fd, 'A', op.op, op.id, 0, static_cast<uint32_t>(data.size()), nullptr, 0);
          return true;
        }
        if (bytes.size() > length) bytes.resize(length);
        break;
      }
      Note("request offset=" + Hex(Le32(in)) + " length=" + std::to_string(length) + " index=" + Hex(Le32(in + 8)) +
           " request=" + Hex(in[12]) + " type=" + std::to_string(in[13]) + " in=" + std::to_string(in[14]));
      if (!m_interfaces.empty() && in[13] == 0 && (in[12] == 8 || in[12] == 9)) {
        // A device of several configurations answers GET_ and SET_CONFIGURATION itself.
        if (in[12] == 8 && in[14]) {
          // The answer to GET_CONFIGURATION is one byte; a host that asked for length 0 gets none.
          bytes.assign(1, m_configuration);
          if (bytes.size() > length) bytes.resize(length);
          break;
        }
        bool known = false;
        // Only configurations that some interface belongs to can be set, so 0 is refused unless an
        // interface lists it.
        for (const SimUsbInterface& i : m_interfaces) known = known || i.configuration == Le32(in);
        if (in[12] != 9 || in[14] || !known) {
          Send(op.fd, 'E', op.op, op.id, OS_PORT_USBERR_GEN_FAILURE, 0, nullptr, 0);  // a stall
          return true;
        }
        m_configuration = static_cast<uint8_t>(Le32(in));
        Send(op.fd, 'A', op.op, op.id, 0, 0, nullptr, 0);
        return true;
      }
      if (!in[14]) {
        // Kept without the 16-byte head, so Out(kControl) shows just the data.
        m_out[kControl].push_back(std::vector<uint8_t>(op.input.begin() + 16, op.input.end()));
        Send(op.fd, 'A', op.op, op.id, 0, static_cast<uint32_t>(op.input.size() - 16), nullptr, 0);
        return true;
      }
      (void)takeIn(&bytes);  // without scripted data the request reads nothing
      // The rest of a longer item is lost, unlike an endpoint read, which puts it back.
      if (bytes.size() > length) bytes.resize(length);
      break;
    }
    case OS_PORT_USBOP_RESETPIPE:
      if (op.input.size() < 5) break;
      Note("reset type=" + std::to_string(Le32(op.input.data())) + " address=" + Hex(op.input[4]));
      break;
    case OS_PORT_USBOP_TIMEOUTS:
      if (op.input.size() < 12) break;
      Note("timeouts " + std::to_string(Le32(op.input.data())) + " " + std::to_string(Le32(op.input.data() + 4)) + " " +
           std::to_string(Le32(op.input.data() + 8)));
      break;
    case OS_PORT_USBOP_CLASSREQUEST:
      Note("class " + std::to_string(op.input.size()));
      (void)takeIn(&bytes);  // without scripted data the request reads nothing
      break;
    default: Send(op.fd, 'E', op.op, op.id, OS_PORT_USBERR_NOT_SUPPORTED, 0, nullptr, 0); return true;
  }
  // Reached by the control operations that succeeded and have not answered yet; those without
  // data, such as a pipe reset, end with 0 bytes.
  Answer(op, bytes);
  return true;
}

}  // namespace usbdevice
