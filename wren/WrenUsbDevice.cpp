/*
 * Runs the hub's USB link to one host through a UsbGadget. connect starts one event thread per
 * configuration; their ENABLE, DISABLE and SETUP events are debounced and turned into configured
 * and unconfigured messages on the hub queue. open then opens an endpoint file for each role of
 * the announced configuration, and read and write borrow those files for the length of a call.
 * m_mutex guards the debounce and configuration state, m_endpointMutex the endpoint files and
 * their user counts; where both are needed, m_mutex is taken first. disconnect wakes and joins the
 * threads before the gadget is closed.
 */
#include "wren/WrenUsbDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "Shared/common/src/QpMailbox.h"
#include "platform/libhealth/SystemStatus.h"
#include "platform/settings/scanner_settings.h"
#include "wren/ControlProcessor.h"
#include "wren/HubQueue.h"
#include "wren/UsbFile.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {

// The engine's receive mailbox (QpMailbox numbering).
constexpr int kIpcRx = 0;
constexpr uint32_t kStalledDetail = 1;

}  // namespace

// ---- WrenUsbDevice ----

namespace {

// Indexed by role, so the order must follow the role numbering that open and getAddressList use.
// The two tables differ only in their last two entries.
constexpr uint16_t kConfig1Endpoints[6] = {0x81, 0x02, 0x83, 0x04, 0x85, 0x06};
constexpr uint16_t kConfig2Endpoints[6] = {0x81, 0x02, 0x83, 0x04, 0x181, 0x102};
// How long an ENABLE must stand without a DISABLE before the host counts as connected.
constexpr int kDebounceSeconds = 2;
constexpr unsigned kSuspendLogEvery = 512;
constexpr char kCurrentSpeed[] = "/sys/class/udc/48890000.usb/current_speed";
// Negative, so it can't be mistaken for an index into m_endpointFiles; read and write test for it
// before they take an endpoint.
constexpr int kNoRole = -1;

void SetHealth(bool connected) {
  SystemStatus health;
  (void)health.set(SystemStatus::USB_HOST_CONNECTED, connected, true);  // a status folder that fails is no reason to stop
}

}  // namespace

// Uses the process-wide gadget and the declared default for the debounce tick; the other
// constructor takes both from its caller.
WrenUsbDevice::WrenUsbDevice() : WrenUsbDevice(UsbGadget::getInstance()) {}

WrenUsbDevice::WrenUsbDevice(UsbGadget& gadget, std::chrono::milliseconds debounceTick)
    : m_endpoints(nullptr),
      m_log("WrenUsbDevice", DebugLog::LEVEL_NOTICE),
      m_gadget(gadget),
      m_hostConnected(false),
      m_usbConfig1EventThreadRunning(false),
      m_usbConfig2EventThreadRunning(false),
      m_currentConfig(0),
      m_enablingConfig(0),
      m_debounceTimer(&WrenUsbDevice::debounceExpired, "UsbEnableDebounce", DebugLog::LEVEL_NOTICE, debounceTick),
      m_debounceState(kDebounceIdle),
      m_wake{-1, -1} {
  // Non-blocking at both ends: connect can drain the pipe until it is empty, and disconnect can't
  // hang on a full one. On failure the object still exists with m_wake at -1, and connect refuses
  // to start.
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "pipe2() = %d: the event threads cannot be woken", -errno);
  }
}

// close comes first, to end reads and writes still waiting on an endpoint.
WrenUsbDevice::~WrenUsbDevice() {
  (void)close(0);  // its failures are logged
  disconnect();
  // Only after disconnect has joined the threads, because the gadget was given m_wake[0] as their
  // wake descriptor.
  for (int fd : m_wake)
    if (fd >= 0) ::close(fd);
}

// The static is initialised once, by the first caller, even if several threads arrive together.
WrenUsbDevice& WrenUsbDevice::getInstance() {
  // Never destroyed, as the gadget.
  static WrenUsbDevice* const instance = new WrenUsbDevice();
  return *instance;
}

bool WrenUsbDevice::init() {
  // Set before the gadget is tried, so a failed init also leaves the status at no host.
  SetHealth(false);
  if (!m_gadget.init()) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "init() failed");
    return false;
  }
  return true;
}

// A disconnect must come between two successful connects, even if the event threads have ended by
// themselves: assigning to a std::thread that is still joinable terminates the process.
bool WrenUsbDevice::connect() {
  const int result = m_gadget.start();
  if (result < 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "m_gadget.start() failed (%d)", result);
    return false;
  }
  if (m_wake[0] < 0) {
    m_gadget.closeGadget();
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "pthread_create(usbConfig1EventThreadWrapper) failed");
    return false;
  }
  // A wake-up left from an earlier disconnect would end the new threads at once.
  char drained[16];
  // Ends when the empty pipe returns EAGAIN as -1.
  while (::read(m_wake[0], drained, sizeof drained) > 0) {
  }
  m_gadget.setWakeDescriptor(m_wake[0]);
  // Set before the thread starts, since the thread clears the flag itself on its way out; set
  // afterwards, it could overwrite that and show a finished thread as running.
  m_usbConfig1EventThreadRunning = true;
  try {
    m_usbConfig1EventThread = std::thread(&WrenUsbDevice::eventThread, this, 1);
  } catch (const std::system_error&) {
    m_usbConfig1EventThreadRunning = false;
    m_gadget.closeGadget();
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "pthread_create(usbConfig1EventThreadWrapper) failed");
    return false;
  }
  m_usbConfig2EventThreadRunning = true;
  try {
    m_usbConfig2EventThread = std::thread(&WrenUsbDevice::eventThread, this, 2);
  } catch (const std::system_error&) {
    m_usbConfig2EventThreadRunning = false;
    // The configuration 1 thread already runs here, so closing the gadget alone is not enough:
    // disconnect wakes and joins it first.
    disconnect();
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "pthread_create(usbConfig2EventThreadWrapper) failed");
    return false;
  }
  return true;
}

// The threads are woken and joined, never cancelled.
void WrenUsbDevice::disconnect() {
  // EAGAIN means the pipe is full, so a wake-up is already waiting in it and nothing is lost.
  if (m_wake[1] >= 0 && ::write(m_wake[1], "x", 1) < 0 && errno != EAGAIN) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot wake the event threads: errno %d", errno);
  }
  // The joinable tests let disconnect run with no thread, one or both, and a second time from the
  // destructor. It must not be called on an event thread, which would join itself, nor with
  // m_mutex held, which handleEvent may be waiting for.
  if (m_usbConfig1EventThread.joinable()) m_usbConfig1EventThread.join();
  if (m_usbConfig2EventThread.joinable()) m_usbConfig2EventThread.join();
  m_usbConfig1EventThreadRunning = false;
  m_usbConfig2EventThreadRunning = false;
  m_gadget.setWakeDescriptor(-1);
  m_gadget.closeGadget();
  (void)m_gadget.unbind();  // its failure is its own line
  m_hostConnected = false;
}

// Counts the caller as a user under the lock, so close can't close the descriptor between this
// lookup and the I/O. Each result other than -1 must be handed back through releaseEndpoint with
// the same role.
int WrenUsbDevice::takeEndpoint(int role) {
  std::lock_guard<std::mutex> lock(m_endpointMutex);
  Endpoint& e = m_endpointFiles[role];
  if (e.fd < 0) return -1;
  ++e.users;
  return e.fd;
}

// Tells by the descriptor whether the role still holds the file that was borrowed. Say a read took
// fd 12 and close ran meanwhile: 12 sits in m_retired with one user and the role may already hold
// 15. The release then finds 12 there, brings its users to 0 and closes it. The match is
// unambiguous because a retired descriptor stays open, so its number can't be given out again.
void WrenUsbDevice::releaseEndpoint(int role, int fd) {
  int closeFd = -1;
  {
    std::lock_guard<std::mutex> lock(m_endpointMutex);
    Endpoint& e = m_endpointFiles[role];
    if (e.fd == fd) {
      --e.users;
    } else {
      // Closed while it was used (and perhaps opened afresh since): its last user closes it.
      for (auto retired = m_retired.begin(); retired != m_retired.end(); ++retired) {
        if (retired->fd != fd) continue;
        if (--retired->users == 0) {
          closeFd = fd;
          m_retired.erase(retired);
        }
        break;
      }
    }
  }
  // Outside the lock, so calls on other endpoints don't wait for the gadget.
  if (closeFd >= 0) (void)m_gadget.closeEndpoint(closeFd);  // its failure is its own line
}

bool WrenUsbDevice::open(uint32_t lockId, uint16_t connection) {
  (void)lockId;      // one host, one set of endpoints
  (void)connection;  // one host, one set of endpoints
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "open()");
  bool result = true;
  {
    // Held over the whole loop, so a DISABLE can't clear m_endpoints between two roles.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_endpoints == nullptr) {
      result = false;
    } else {
      for (int role = 0; role < kRoles; ++role) {
        int fd;
        {
          std::lock_guard<std::mutex> endpoints(m_endpointMutex);
          fd = m_endpointFiles[role].fd;
        }
        // A role that is open already keeps its file, so a repeated open only fills the gaps.
        if (fd >= 0) continue;
        fd = m_gadget.openEndpoint(m_currentConfig, m_endpoints[role]);
        if (fd < 0) {
          m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "openEndpoint config: %d  EP: %d/0x%x fd: %d",
                          m_currentConfig, role, m_endpoints[role], fd);
          result = false;
          // Goes on to the other roles, so the log names each one that fails.
          continue;
        }
        std::lock_guard<std::mutex> endpoints(m_endpointMutex);
        m_endpointFiles[role].fd = fd;
      }
    }
  }
  // All or nothing: if one role failed, the roles that did open are closed again. The host shows
  // as connected in the health status from here on, not from the configured message.
  if (result) {
    SetHealth(true);
  } else {
    (void)close(0);  // its failures are logged
    SetHealth(false);
  }
  return result;
}

// A read or write waiting on an endpoint ends (its file is shut down); the descriptor
// closes once no call uses it.
bool WrenUsbDevice::close(uint16_t connection) {
  (void)connection;  // one host, one set of endpoints
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "close()");
  bool result = true;
  for (int role = 0; role < kRoles; ++role) {
    int closeFd = -1;
    {
      std::lock_guard<std::mutex> lock(m_endpointMutex);
      Endpoint& e = m_endpointFiles[role];
      // Skipping roles that aren't open makes close repeatable; the destructor, a failed open and
      // both event threads call it without asking what is open.
      if (e.fd < 0) continue;
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Close fd %d", e.fd);
      (void)usbFileShutdown(e.fd);  // a file already shut down needs nothing more
      // Without users the file is closed below, once the lock is released. Otherwise the closing
      // falls to releaseEndpoint, and a failure there no longer reaches this result.
      if (e.users == 0) {
        closeFd = e.fd;
      } else {
        m_retired.push_back(e);  // the last call closes it; the role opens afresh meanwhile
      }
      // After the copy into m_retired, which needs the descriptor and the user count. A negative
      // fd is what marks the role as not open to the other methods.
      e = Endpoint();
    }
    if (closeFd >= 0 && m_gadget.closeEndpoint(closeFd) != 0) result = false;
  }
  return result;
}

// USB names directions from the host's side, so the hub reads from OUT endpoints and writes to IN
// endpoints.
int WrenUsbDevice::readRole(ReadPortType port) {
  switch (port) {
    case DataPort: return kDataOut;
    case LockPort: return kLockOut;
    case EventRequestPort: return kEventOut;
    default: return kNoRole;
  }
}

int WrenUsbDevice::writeRole(ReadPortType port) {
  switch (port) {
    case DataPort: return kDataIn;
    case EventPort: return kEventIn;
    case LockPort: return kLockIn;
    default: return kNoRole;
  }
}

// Returns 0 or an errno value, with *length at 0 on each failure. A read that gets 0 bytes is a
// success.
int WrenUsbDevice::read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) {
  (void)connection;  // one host
  *length = 0;
  if (port < DataPort || port > EventRequestPort) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "read() Bad port = %d", static_cast<int>(port));
    return EBADFD;
  }
  // A port that passes the range check but has no endpoint to read from ends up as fd -1 and is
  // refused below.
  const int role = readRole(port);
  const int fd = role == kNoRole ? -1 : takeEndpoint(role);
  if (fd < 0 || !m_hostConnected) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Invalid read state: type=%d fd=%d m_hostConnected=%d",
                    static_cast<int>(port), fd, m_hostConnected ? 1 : 0);
    // The endpoint may have been taken although no host is connected; without this its user count
    // would never return to 0.
    if (fd >= 0) releaseEndpoint(role, fd);
    return EBADFD;
  }
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "reading(port=%d, bytes=%u, fd=%d)", static_cast<int>(port), size, fd);
  const ssize_t got = usbFileRead(fd, buffer, size);
  // Saved at once, as releasing the endpoint and logging may change errno.
  const int error = got < 0 ? errno : 0;
  releaseEndpoint(role, fd);
  if (got < 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "read(port=%d) = %d", static_cast<int>(port), -error);
    return error;
  }
  *length = static_cast<uint32_t>(got);
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "read(port=%d) %u bytes", static_cast<int>(port), *length);
  return 0;
}

// Mirrors read with the IN endpoints. The count sent is not compared with size, so a caller that
// needs the whole block must check *written.
int WrenUsbDevice::write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) {
  (void)connection;  // one host
  *written = 0;
  if (port < DataPort || port > LockPort) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "write() Bad type = %d", static_cast<int>(port));
    return EBADFD;
  }
  const int role = writeRole(port);
  const int fd = role == kNoRole ? -1 : takeEndpoint(role);
  if (fd < 0 || !m_hostConnected) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Invalid write state: type=%d fd=%d m_hostConnected=%d",
                    static_cast<int>(port), fd, m_hostConnected ? 1 : 0);
    if (fd >= 0) releaseEndpoint(role, fd);
    return EBADFD;
  }
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "writing(port=%d, size=%u, fd=%d)", static_cast<int>(port), size, fd);
  const ssize_t sent = usbFileWrite(fd, data, size);
  const int error = sent < 0 ? errno : 0;
  releaseEndpoint(role, fd);
  if (sent < 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "write(port=%d) = %d", static_cast<int>(port), -error);
    return error;
  }
  *written = static_cast<uint32_t>(sent);
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "wrote(port=%d) %u bytes", static_cast<int>(port), *written);
  return 0;
}

// Returns false with cleared addresses while no configuration is set. Ports without an endpoint in
// a direction, such as EventPort for receive, keep their cleared entry.
bool WrenUsbDevice::getAddressList(PortAddresses* addresses) {
  *addresses = PortAddresses{};
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_endpoints == nullptr) return false;
  addresses->receive[DataPort] = m_endpoints[kDataOut];
  addresses->receive[LockPort] = m_endpoints[kLockOut];
  addresses->receive[EventRequestPort] = m_endpoints[kEventOut];
  addresses->send[DataPort] = m_endpoints[kDataIn];
  addresses->send[EventPort] = m_endpoints[kEventIn];
  addresses->send[LockPort] = m_endpoints[kLockIn];
  return true;
}

// Called with m_mutex held, by the timer callback and by handleEvent. The state is complete before
// the message is posted, so an open made in answer to it finds the endpoint table.
void WrenUsbDevice::completeDebounce() {
  m_debounceState = kDebounced;
  m_hostConnected = true;
  m_currentConfig = m_enablingConfig == 1 ? 1 : 2;
  m_endpoints = m_currentConfig == 1 ? kConfig1Endpoints : kConfig2Endpoints;
  // Used for the log line only; it stays empty if the speed can't be read.
  char speed[32] = "";
  if (FILE* file = std::fopen(ScannerSysPath(kCurrentSpeed).c_str(), "re")) {
    if (std::fgets(speed, sizeof speed, file) == nullptr) speed[0] = '\0';  // an empty file names no speed
    (void)std::fclose(file);  // read only: nothing to lose
    // Cuts the line end: in "high-speed\n" strcspn gives 10, the newline's index. Without a
    // newline it gives the length, and the terminator is just written again.
    speed[std::strcspn(speed, "\n")] = '\0';
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "USB Host Connected Config %d (1-Windows, 2-Linux) %s",
                  m_currentConfig, speed);
  TheHubQueue().post(TUBEMASTER_MSG_USB_CONFIGURED, static_cast<uint32_t>(m_currentConfig));
}

// agent is the pointer handleEvent passed when it started the timer.
void WrenUsbDevice::debounceExpired(void* agent) {
  auto* self = static_cast<WrenUsbDevice*>(agent);
  std::lock_guard<std::mutex> lock(self->m_mutex);
  // A DISABLE that paused the timer just before it fired set the state idle.
  if (self->m_debounceState != kDebouncing) return;
  self->m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Usb Enable DEBOUNCING: Timer timed out");
  self->completeDebounce();
}

// Runs on both event threads, perhaps at the same time; suspendCount belongs to the calling
// thread.
void WrenUsbDevice::handleEvent(int cfgNum, const usbffs::Event& event, unsigned* suspendCount) {
  const bool windows = cfgNum == 1;
  const char* name = usbffs::eventTypeName(event.type);
  if (event.type == usbffs::kSuspend) {
    // The test uses the count before the increment, the log line the count after it: the 1st,
    // 513th and 1025th suspend are logged, as cnt 1, 513 and 1025.
    if ((*suspendCount)++ % kSuspendLogEvery == 0) {
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "usbConfig1Event %s (%d) cnt %u", name, event.type,
                      *suspendCount);
    }
  } else {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, windows ? "usbConfig1Event %s (%d)" : "usbConfig2Event %s (%d)",
                    name, event.type);
  }
  switch (event.type) {
    case usbffs::kEnable: {
      std::lock_guard<std::mutex> lock(m_mutex);
      switch (m_debounceState.load()) {
        case kDebounceIdle:
          m_enablingConfig = cfgNum;
          m_debounceState = kDebouncing;
          m_debounceTimer.start(kDebounceSeconds, this);
          m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Usb Enable DEBOUNCING");
          break;
        // The first ENABLE wins and the timer isn't restarted: configuration 1 followed by 2
        // within the debounce still completes as 1.
        case kDebouncing:
          m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                          windows ? "Usb Enable DEBOUNCING: Another SetConfig 1 Rcvd: Ignoring"
                                  : "Usb Enable DEBOUNCING: Another SetConfig 2 Rcvd: Ignoring");
          break;
        // The debounce is already over, so a further ENABLE takes effect at once and announces its
        // own configuration.
        default:
          m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Usb Enable DEBOUNCED: Second SetConfig 1 Rcvd");
          m_enablingConfig = cfgNum;
          completeDebounce();
          break;
      }
      break;
    }
    case usbffs::kDisable: {
      if (m_debounceState != kDebounceIdle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_mutex is held here and debounceExpired waits for it, so pause must not wait for a
        // running callback to finish.
        m_debounceTimer.pause();
        m_debounceState = kDebounceIdle;
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, windows ? "Debounce Timer IDLE 1" : "Debounce Timer IDLE cfg2");
      }
      // A DISABLE that arrives during the debounce normally stops here: no host was announced, so
      // none is withdrawn.
      if (m_hostConnected) {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_hostConnected = false;
          m_currentConfig = 0;
          m_enablingConfig = 0;
          // From here open and getAddressList fail until the next completeDebounce.
          m_endpoints = nullptr;
        }
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                        windows ? "USB Disconnected Config 1 (Windows)" : "USB Disconnected Config 2 (Linux)");
        TheHubQueue().post(TUBEMASTER_MSG_USB_UNCONFIGURED, static_cast<uint32_t>(cfgNum));
        SetHealth(false);
      }
      break;
    }
    case usbffs::kSetup: {
      bool setConfig = false;
      bool reset = false;
      if (!m_gadget.processSetupEvent(cfgNum, event, &setConfig, &reset)) break;
      // A set-configuration from a connected host posts unconfigured and then configured, so the
      // receiver starts over; a reset alone posts only the first. With no host connected, a
      // set-configuration posts only the second.
      if (m_hostConnected && (reset || setConfig)) {
        TheHubQueue().post(TUBEMASTER_MSG_USB_UNCONFIGURED, 0);
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                        windows ? "USB Host Disconnected Config 1 (Windows)" : "USB Host Disconnected Config 2 (Linux)");
        m_hostConnected = false;
        SetHealth(false);
      }
      if (setConfig) {
        m_hostConnected = true;
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                        windows ? "USB Host Connected Config 1 (Windows)" : "USB Host Connected Config 2 (Linux)");
        TheHubQueue().post(TUBEMASTER_MSG_USB_CONFIGURED, 0);
      }
      break;
    }
    case usbffs::kSuspend:
      m_log.logString(DebugLog::LEVEL_INFO, __LINE__,
                      windows ? "USB Suspended Config 1 (Windows)" : "USB Suspended Config 2 (Linux)");
      break;
    // Nothing to do beyond the log line written before the switch.
    case usbffs::kBind:
    case usbffs::kUnbind:
    case usbffs::kResume: break;
    default:
      m_log.logString(DebugLog::LEVEL_WARN, __LINE__,
                      windows ? "Unknown usbEvent Config 1 = %d" : "Unknown usbEvent Config 2 = %d", event.type);
      break;
  }
}

void WrenUsbDevice::eventThread(int cfgNum) {
  ControlProcessor::Leave();  // started by TubeMaster's thread
  const bool windows = cfgNum == 1;
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                  windows ? "usbConfig1EventThread running" : "usbConfig2EventThread running");
  unsigned suspendCount = 0;
  int count = 0;
  for (;;) {
    usbffs::Event events[usbffs::EventAssembler::kMaxEvents];
    count = windows ? m_gadget.waitForConfig1Events(events) : m_gadget.waitForConfig2Events(events);
    // Zero or a negative count ends the thread, whether from a wake-up or a failure.
    if (count <= 0) break;
    for (int i = 0; i < count; ++i) {
      handleEvent(cfgNum, events[i], &suspendCount);
      // Paces the handling. A batch is always finished, so disconnect may wait in join: four
      // events take at least 40 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  m_log.logString(DebugLog::LEVEL_ERROR, __LINE__,
                  windows ? "usbConfig1EventThread exiting. waitForConfig1Events() = %d"
                          : "usbConfig2EventThread exiting. waitForConfig1Events() = %d",
                  count);
  (void)close(0);  // its failures are logged
  // Either thread's end takes down the endpoint files, which both configurations share; the second
  // thread to end finds them closed.
  SetHealth(false);
  (windows ? m_usbConfig1EventThreadRunning : m_usbConfig2EventThreadRunning) = false;
}

// Uses no device object and none of its locks, so it can report while a write is stuck on an
// endpoint.
void usbStallReport(void* unused) {
  (void)unused;  // a watchdog callback's user data
  static DebugLog log("WrenUsbDevice", DebugLog::LEVEL_NOTICE);
  QpMailbox mailbox(kIpcRx);
  // A report that can't be sent is logged and dropped; there is no retry here.
  if (!mailbox.sendEvent(EVENT_USB_WRITE_STALLED, kStalledDetail)) {
    log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot send the USB stall report to %s", mailbox.name());
    return;
  }
  log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "USB write stalled: reported to %s", mailbox.name());
}
