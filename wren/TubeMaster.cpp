#include "wren/TubeMaster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "Shared/common/src/QpMailbox.h"
#include "platform/libhealth/StatusItemCache.h"
#include "platform/libhealth/SystemStatus.h"
#include "platform/libsettingsstore/Configurator.h"
#include "platform/libsettingsstore/SettingsCache.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "platform/settings/scanner_settings.h"
#include "wren/ControlProcessor.h"
#include "wren/CountdownTimer.h"
#include "wren/LockTask.h"
#include "wren/LockingPort.h"
#include "wren/Tubes.h"
#include "wren/UnixAgents.h"
#include "wren/WrenNetworkDevice.h"
#include "wren/WrenUsbDevice.h"

namespace {

constexpr uint32_t kDataBuffer = 2U * 1024U * 1024U;
constexpr uint32_t kEventBuffer = 64U * 1024U;
// The bridge's largest first reply transfer: its 8-byte frame header and 65,536 bytes.
constexpr uint32_t kWirewebEventBuffer = 8U + 65536U;
constexpr int kTubeLevel = DebugLog::LEVEL_NOTICE;
constexpr uint32_t kNoLockId = 0;
// A message that only wakes the thread when stop asks it to end.
constexpr uint32_t kWake = 0;
constexpr const char* kUsbEnabledKey = "USB_ENABLED";
constexpr int kIpcRx = 0;
constexpr int kDashRx = 1;
constexpr uint32_t kBroadcastUsbConfigured = 4;
constexpr uint32_t kBroadcastUsbUnconfigured = 5;
constexpr uint16_t kNetworkDataConnection = 0;
constexpr uint16_t kUsbLockConnection = 0;
// The health item is refreshed at most this often on messages (at least every 4 s).
constexpr uint32_t kHealthRefreshMs = 1000;
// The TubeMaster whose thread this is, if any: its posts go to its own FIFO.
thread_local const TubeMaster* t_runningMaster = nullptr;

void ScannerLockTimerExpired(void* unused) {
  (void)unused;  // the timer's user data
  TubeMaster::getInstance().postMessage(TUBEMASTER_MSG_LOCK_TIMER_EXPIRED);
}

void UsbBounceTimerExpired(void* unused) {
  (void)unused;  // the timer's user data
  TubeMaster::getInstance().postMessage(TUBEMASTER_MSG_USB_BOUNCE_TIMER_EXPIRED);
}

// The NT_BROADCAST_EVENT message: u16 signal, two reserved bytes, u32 value, four
// reserved bytes.
struct BroadcastEvent {
  uint16_t signal;
  uint16_t reserved;
  uint32_t value;
  uint32_t reserved2;
};
static_assert(sizeof(BroadcastEvent) == 12, "the broadcast event is 12 bytes");

// Splits a command at blanks, tabs and line feeds into at most kCommandWords words.
std::vector<std::string> SplitCommand(const std::string& command) {
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < static_cast<size_t>(TubeMaster::kCommandWords)) {
    at = command.find_first_not_of(" \t\n", at);
    if (at == std::string::npos) break;
    const size_t end = command.find_first_of(" \t\n", at);
    words.push_back(command.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  return words;
}

}  // namespace

// Everything TubeMaster owns below its queue. The agents come first: the tubes and
// ports that use them go before them.
struct TubeMasterParts {
  explicit TubeMasterParts(CommunicationAgent& usbAgent)
      : scannerLockTimer(&ScannerLockTimerExpired, "ScannerLockTimer", DebugLog::LEVEL_NOTICE),
        usbBounceTimer(&UsbBounceTimerExpired, "UsbBounceTimer", DebugLog::LEVEL_NOTICE),
        hostComm("HostComm"),
        wireweb("Wireweb"),
        usb(usbAgent),
        networkData(WrenNetworkDevice::Data),
        networkLock(WrenNetworkDevice::Lock),
        usbSlaveDataOut(&usb, CommunicationAgent::DataPort, "UsbSlaveDataOut", kTubeLevel),
        usbSlaveEventOut(&usb, CommunicationAgent::EventPort, "UsbSlaveEventOut", kTubeLevel),
        ipcDataOut(&hostComm, CommunicationAgent::IpcPort, "IpcDataOut", kTubeLevel),
        wirewebEventOut(&wireweb, CommunicationAgent::EventRequestPort, "WirewebEventOut", kTubeLevel),
        networkDataOut(&networkData, CommunicationAgent::DataPort, "NetworkDataOut", kTubeLevel),
        ipcDataIn(kDataBuffer, &hostComm, CommunicationAgent::IpcPort, kDataBuffer, "IpcDataIn", kTubeLevel, true),
        wirewebEventIn(kWirewebEventBuffer, &wireweb, CommunicationAgent::EventPort, kWirewebEventBuffer,
                       "WirewebEventIn", kTubeLevel, false),
        usbSlaveDataIn(kDataBuffer, &usb, CommunicationAgent::DataPort, kDataBuffer, "UsbSlaveDataIn", kTubeLevel,
                       true),
        usbSlaveEventIn(kEventBuffer, &usb, CommunicationAgent::EventRequestPort, kEventBuffer, "UsbSlaveEventIn",
                        kTubeLevel, false),
        networkDataIn(kDataBuffer, &networkData, CommunicationAgent::DataPort, kDataBuffer, "NetworkDataIn", kTubeLevel,
                      true),
        usbLockPort(&usb, "Usb") {
    usbSlaveDataOut.setWriteWatchdog(30, &usbStallReport);
    usbSlaveDataIn.setZeroLengthEndsTransfer(true);
    usbSlaveEventIn.setZeroLengthEndsTransfer(true);
    for (int i = 0; i < 3; ++i) {
      networkLockPorts[i].reset(
          new LockingPort(&networkLock, TubeMaster::lockPortName(TubeMaster::kLockPortNetwork0 + i)));
    }
  }
  ~TubeMasterParts() {
    for (auto& port : networkLockPorts) port.reset();
  }
  LockingPort* port(uint32_t index) {
    if (index == TubeMaster::kLockPortUsb) return &usbLockPort;
    if (index >= TubeMaster::kLockPortNetwork0 && index < TubeMaster::kLockPortCount) {
      return networkLockPorts[index - TubeMaster::kLockPortNetwork0].get();
    }
    return nullptr;
  }

  SystemStatus health;
  // The grant policy's reads, on TubeMaster's thread only: each file is read again only
  // when it may have changed.
  StatusItemCache grantItems;
  SettingsCache grantSettings;
  CountdownTimer scannerLockTimer;
  CountdownTimer usbBounceTimer;
  UnixHostAgent hostComm;
  UnixDeviceAgent wireweb;
  CommunicationAgent& usb;
  WrenNetworkDevice networkData;
  WrenNetworkDevice networkLock;
  OutTube usbSlaveDataOut;
  OutTube usbSlaveEventOut;
  OutTube ipcDataOut;
  OutTube wirewebEventOut;
  OutTube networkDataOut;
  InTube ipcDataIn;
  InTube wirewebEventIn;
  InTube usbSlaveDataIn;
  InTube usbSlaveEventIn;
  InTube networkDataIn;
  TubeEnsemble usbSlaveTubes;
  TubeEnsemble networkDataTubes;
  TubeEnsemble eventTubes;
  LockingPort usbLockPort;
  std::unique_ptr<LockingPort> networkLockPorts[3];
  StopWatch sinceHealth;
};

TubeMaster::TubeMaster()
    : m_thread(),
      m_log("TubeMaster", DebugLog::LEVEL_NOTICE),
      m_owner(kNoOwner),
      m_lockId(kNoLockId),
      m_state(kInitializing),
      m_waking(false),
      m_running(false),
      m_queue(-1),
      m_msg(),
      m_currentUsbCfg(0),
      m_threadExists(false),
      m_stopRequested(false),
      m_usbAgent(nullptr) {}

TubeMaster::~TubeMaster() {
  stop();
  m_parts.reset();
}

TubeMaster& TubeMaster::getInstance() {
  // Never destroyed: threads may still post while the process exits.
  static TubeMaster* const instance = new TubeMaster();
  return *instance;
}

HubQueue& TheHubQueue() { return TubeMaster::getInstance(); }

std::string TubeMaster::dotted(uint32_t address) {
  in_addr value{};
  value.s_addr = address;
  char text[INET_ADDRSTRLEN] = "";
  if (inet_ntop(AF_INET, &value, text, sizeof text) == nullptr) return "?";
  return text;
}

int TubeMaster::openQueue() {
  if (m_queue.load() != -1) return 0;
  mq_attr attributes{};
  attributes.mq_maxmsg = kQueueMessages;
  attributes.mq_msgsize = kQueueMessageSize;
  const mqd_t queue = mq_open(kTubeMasterQueueName, O_CREAT | O_RDWR | O_CLOEXEC, kQueueMode, &attributes);
  if (queue == -1) {
    const int error = errno;
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d opening TubeMasterQ", error);
    return error;
  }
  // A queue left by an earlier run keeps its sizes; one that is not ours is refused
  // rather than used smaller.
  mq_attr actual{};
  if (mq_getattr(queue, &actual) != 0 || actual.mq_maxmsg != kQueueMessages || actual.mq_msgsize != kQueueMessageSize) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__,
                    "TubeMasterQ holds %ld messages of %ld bytes instead of %ld of %ld: not used", actual.mq_maxmsg,
                    actual.mq_msgsize, kQueueMessages, kQueueMessageSize);
    (void)mq_close(queue);  // refused
    return EINVAL;
  }
  if (!ScannerShareWithGroup(queue, kQueueMode)) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "TubeMasterQ keeps a narrower mode (errno %d)", errno);
  }
  m_queue = queue;
  return 0;
}

void TubeMaster::closeQueue() {
  const mqd_t queue = m_queue.exchange(-1);
  if (queue == -1) return;
  (void)mq_close(queue);                  // nothing more is read from it
  (void)mq_unlink(kTubeMasterQueueName);  // already gone is fine
  // Its unread 0x10F went with it: the next queue's first block must post (a fold left
  // pending would silence every block's activity, and the lock would expire during a scan).
  m_activity.reset();
  m_activityLookArmed = false;
}

void TubeMaster::postMessage(const TubeMasterMsg& message) { (void)enqueue(message); }  // failures are logged there

bool TubeMaster::enqueue(const TubeMasterMsg& message) {
  if (t_runningMaster == this) {
    // Its own thread is the queue's only reader: a post waiting for room would wait for
    // ever, whichever way it came (an agent, a timer expiring at once, a lock port).
    m_selfPosts.push_back(message);
    return true;
  }
  const mqd_t queue = m_queue.load();
  if (!m_running.load() || queue == -1) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "TubeMaster not running: skip enqueuing msg 0x%x", message.msgId);
    return false;
  }
  int rc;
  while ((rc = mq_send(queue, reinterpret_cast<const char*>(&message), sizeof message, 0U)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d enqueueing TubeMaster message 0x%x", errno,
                    message.msgId);
    return false;
  }
  return true;
}

void TubeMaster::postDataActivity() {
  if (!m_activity.blockRead()) return;  // the pending one, or TubeMaster's next look, covers it
  // One that never reached the queue must not silence the next block's.
  if (!enqueue(TubeMasterMsg{TUBEMASTER_MSG_DATA_ACTIVITY, {0, 0, 0, 0}})) m_activity.postFailed();
}

void TubeMaster::lookAtActivity() {
  if (!m_activityLookArmed || std::chrono::steady_clock::now() < m_activityLook) return;
  m_activityLookArmed = false;
  // Blocks read since the last restart: the restart their own posts would have asked for.
  if (m_activity.recheck()) handleMessage(TubeMasterMsg{TUBEMASTER_MSG_DATA_ACTIVITY, {0, 0, 0, 0}});
}

void TubeMaster::postMessage(uint32_t msgId, uint32_t word0, uint32_t word1, uint32_t word2, uint32_t word3) {
  const TubeMasterMsg message{msgId, {word0, word1, word2, word3}};
  postMessage(message);
}

// ---- start, stop and the thread ----

bool TubeMaster::buildParts() {
  if (m_parts) return true;
  m_parts.reset(new TubeMasterParts(m_usbAgent != nullptr ? *m_usbAgent : WrenUsbDevice::getInstance()));
  TubeMasterParts& p = *m_parts;
  bool ok = p.usbSlaveTubes.addPair(&p.usbSlaveDataIn, &p.ipcDataOut);
  ok = p.usbSlaveTubes.addPair(&p.ipcDataIn, &p.usbSlaveDataOut) && ok;
  ok = p.networkDataTubes.addPair(&p.networkDataIn, &p.ipcDataOut) && ok;
  ok = p.networkDataTubes.addPair(&p.ipcDataIn, &p.networkDataOut) && ok;
  ok = p.eventTubes.addPair(&p.usbSlaveEventIn, &p.wirewebEventOut) && ok;
  ok = p.eventTubes.addPair(&p.wirewebEventIn, &p.usbSlaveEventOut) && ok;
  if (!ok) m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot build the tube ensembles");
  // The engine's local socket holds about a tenth of a large block and its sender waits
  // on every read: buffers to read ahead keep the hub reading while the host's write
  // lags, and a large block in the pipes goes to the host from the forwarding thread while
  // the reader drains the engine. Without them the tube reads with two (logged by the tube).
  (void)p.ipcDataIn.addReadAheadBuffers();
  return ok;
}

void TubeMaster::start() {
  if (m_threadExists) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "TubeMaster thread already started");
    return;
  }
  if (!buildParts()) return;
  const int error = openQueue();
  if (error != 0) return;  // "Error %d opening TubeMasterQ" is logged there
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Starting TubeMaster thread");
  m_stopRequested.store(false);
  // The machine starts in Initializing: a state read right after start is this session's,
  // not the one a stopped hub kept (Unlocked would tell a caller the engine link is up).
  m_state.store(kInitializing);
  // Running before the thread exists: its first steps (the engine link) post already.
  m_running.store(true);
  const int created = pthread_create(&m_thread, nullptr, &TubeMaster::threadEntry, this);
  if (created != 0) {
    m_running.store(false);
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Failure to create TubeMaster thread: 0x%x",
                    static_cast<unsigned>(created));
    return;
  }
  m_threadExists = true;
}

void TubeMaster::stop() {
  if (m_parts) {
    m_parts->usb.close(0);  // nothing is open
    m_parts->usb.disconnect();
  }
  if (m_threadExists) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Killing TubeMaster thread");
    m_stopRequested.store(true);
    const mqd_t queue = m_queue.load();
    if (queue != -1) {
      const TubeMasterMsg wake{kWake, {0, 0, 0, 0}};
      timespec now{};
      (void)clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
      // A full queue wakes it as well.
      (void)mq_timedsend(queue, reinterpret_cast<const char*>(&wake), sizeof wake, 0, &now);
    }
    (void)pthread_join(m_thread, nullptr);  // our own joinable thread: cannot fail
    m_threadExists = false;
  }
  m_running.store(false);
  const mqd_t queue = m_queue.load();
  if (queue != -1) {
    // Posters that wait for room are let go, and none waits from now on.
    mq_attr attributes{};
    attributes.mq_flags = O_NONBLOCK;
    (void)mq_setattr(queue, &attributes, nullptr);  // only the flag changes; cannot fail on an open queue
    TubeMasterMsg dropped{};
    while (mq_receive(queue, reinterpret_cast<char*>(&dropped), sizeof dropped, nullptr) > 0) {
    }
  }
  if (m_parts) {
    TubeMasterParts& p = *m_parts;
    // The lock ports are asked to end first, then every link is closed: each reader and
    // lock port then ends its wait.
    p.usbLockPort.stop();
    for (auto& port : p.networkLockPorts) port->stop();
    p.networkLock.disconnect();
    p.networkData.disconnect();
    p.hostComm.disconnect();
    p.wireweb.disconnect();
    p.scannerLockTimer.pause();
    p.usbBounceTimer.pause();
    m_parts.reset();  // joins every thread below TubeMaster
  }
  closeQueue();
}

void* TubeMaster::threadEntry(void* master) {
  static_cast<TubeMaster*>(master)->tubeMasterThread();
  return nullptr;
}

void TubeMaster::tubeMasterThread() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "PID[%u] tubeMasterThread",
                  static_cast<unsigned>(syscall(SYS_gettid)));
  t_runningMaster = this;
  if (!ControlProcessor::Join()) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "TubeMaster thread not moved to the control processor: errno %d",
                    errno);
  }
  TubeMasterParts& p = *m_parts;
  (void)p.health.set(SystemStatus::HUB_ALIVE, true, true);  // a status folder that fails is no reason to stop
  p.sinceHealth.start();
  m_state.store(enterState(kInitializing));
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "TubeMaster thread now in InitializingState");
  while (!m_stopRequested.load()) {
    TubeMasterMsg message{};
    if (!m_selfPosts.empty()) {
      message = m_selfPosts.front();
      m_selfPosts.pop_front();
      handleMessage(message);
      continue;
    }
    // The receive waits kReceiveSeconds, or until the look at the tubes' activity is due.
    auto wait = std::chrono::nanoseconds(std::chrono::seconds(kReceiveSeconds));
    bool lookFirst = false;
    if (m_activityLookArmed) {
      const auto untilLook = m_activityLook - std::chrono::steady_clock::now();
      lookFirst = untilLook < wait;
      if (lookFirst) wait = std::max(untilLook, std::chrono::steady_clock::duration::zero());
    }
    timespec due{};
    (void)clock_gettime(CLOCK_REALTIME, &due);  // cannot fail for this clock
    const long long dueNs = static_cast<long long>(due.tv_nsec) + static_cast<long long>(wait.count());
    due.tv_sec += static_cast<time_t>(dueNs / 1000000000LL);
    due.tv_nsec = static_cast<long>(dueNs % 1000000000LL);
    const ssize_t got =
        mq_timedreceive(m_queue.load(), reinterpret_cast<char*>(&message), sizeof message, nullptr, &due);
    if (m_stopRequested.load()) break;
    lookAtActivity();
    if (got < 0) {
      if (errno == ETIMEDOUT) {
        if (!lookFirst) {
          m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "TubeMaster: mq_timedreceive TIMEOUT");
          (void)p.health.set(SystemStatus::HUB_ALIVE, true, true);  // logged nowhere: the next refresh tries again
          p.sinceHealth.start();
        }
      } else if (errno != EINTR) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "TubeMaster: messageQ errno %d", errno);
        sleep(1);
      }
      continue;
    }
    if (got != static_cast<ssize_t>(sizeof message)) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "TubeMaster: message size mismatch %d", static_cast<int>(got));
      continue;
    }
    if (message.msgId == TUBEMASTER_MSG_DATA_ACTIVITY) {
      // Covers every block read so far; blocks read from now until the look fold into it.
      m_activity.taken();
      if (!m_activityLookArmed) {
        m_activityLookArmed = true;
        m_activityLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kActivityLookMs);
      }
    }
    if (p.sinceHealth.elapsedTime() >= kHealthRefreshMs) {
      (void)p.health.set(SystemStatus::HUB_ALIVE, true, true);  // as above
      p.sinceHealth.start();
    }
    handleMessage(message);
  }
  t_runningMaster = nullptr;
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "tubeMasterThread ending");
}

void TubeMaster::handleMessage(const TubeMasterMsg& message) {
  m_msg = message;
  const bool lockMessage = message.msgId == TUBEMASTER_MSG_LOCK_REQUEST ||
                           message.msgId == TUBEMASTER_MSG_LOCK_RELEASE || message.msgId == TUBEMASTER_MSG_LOCK_TEST;
  if (lockMessage && lockPortName(message.data[TubeMasterWord::kLockPort]) == nullptr) {
    // Nobody could be answered: a grant would leave an owner nobody knows of.
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Message 0x%x names no lock port (%u): dropped", message.msgId,
                    message.data[TubeMasterWord::kLockPort]);
    return;
  }
  if (message.msgId == TUBEMASTER_MSG_LOCK_REQUEST && message.data[TubeMasterWord::kAddress] == 0) {
    // A stopped lock port's address: a grant would go to nobody and hold the lock for ever.
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Lock request from %s names no requester: refused",
                    lockPortName(message.data[TubeMasterWord::kLockPort]));
    sendLockGrant(kLockBusy);
    return;
  }
  if (namesAGoneConnection(message)) return;
  if (!handleCommonMessage()) m_state.store(dispatch());
}

bool TubeMaster::namesAGoneConnection(const TubeMasterMsg& message) {
  WrenNetworkDevice* device = nullptr;
  switch (message.msgId) {
    case TUBEMASTER_MSG_NET_DATA_CONNECTED:
    case TUBEMASTER_MSG_NET_DATA_DISCONNECTED: device = &m_parts->networkData; break;
    case TUBEMASTER_MSG_NET_LOCK_CONNECTED:
    case TUBEMASTER_MSG_NET_LOCK_DISCONNECTED: device = &m_parts->networkLock; break;
    default: return false;
  }
  const uint16_t slot = static_cast<uint16_t>(message.data[TubeMasterWord::kSlot]);
  const uint32_t serial = message.data[TubeMasterWord::kConnection];
  if (device->isCurrent(slot, serial)) return false;
  // A reader's late report of a connection that was closed since: the slot may hold the
  // next host's connection, which acting on the message would close.
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Message 0x%x names %s connection %u (%u) that is gone: dropped",
                  message.msgId, device->name(), static_cast<unsigned>(slot), serial);
  return true;
}

void TubeMaster::postSelf(uint32_t msgId, uint32_t word0, uint32_t word1) {
  m_selfPosts.push_back(TubeMasterMsg{msgId, {word0, word1, 0, 0}});
}

void TubeMaster::setLogLevel(int level) {
  m_log.setLogLevel(level);
  if (m_parts) m_parts->scannerLockTimer.setLogLevel(level);
}

const char* TubeMaster::stateName() const {
  switch (m_state.load()) {
    case kInitializing: return "Initializing";
    case kUnlocked: return "Unlocked";
    case kWaitingForNetworkDataConnection: return "WaitingForNetworkDataConnection";
    case kLocked: return "Locked";
    case kWaitingForScannerConnection: return "WaitingForScannerConnection";
    default: return "";
  }
}

bool TubeMaster::setTargetLogLevel(char command, char target, int level) {
  if (!m_parts) return false;
  TubeMasterParts& p = *m_parts;
  switch (command) {
    case 'a':
      switch (target) {
        case 's': p.hostComm.setLogLevel(level); return true;
        case 'u': WrenUsbDevice::getInstance().setLogLevel(level); return true;
        case 'e': p.wireweb.setLogLevel(level); return true;
        case 'n': p.networkData.setLogLevel(level); return true;
        case 'l': p.networkLock.setLogLevel(level); return true;
        default: return false;
      }
    case 't':
      switch (target) {
        case 's':
          p.usbSlaveDataOut.setLogLevel(level);
          p.usbSlaveDataIn.setLogLevel(level);
          return true;
        case 'm':
          p.ipcDataOut.setLogLevel(level);
          p.ipcDataIn.setLogLevel(level);
          return true;
        case 'n':
          p.networkDataOut.setLogLevel(level);
          p.networkDataIn.setLogLevel(level);
          return true;
        case 'e':
          p.wirewebEventIn.setLogLevel(level);
          p.usbSlaveEventIn.setLogLevel(level);
          p.usbSlaveEventOut.setLogLevel(level);
          return true;
        default: return false;
      }
    case 'l':
      if (target == 'u') {
        p.usbLockPort.setLogLevel(level);
        return true;
      }
      if (target == 'n') {
        for (auto& port : p.networkLockPorts) port->setLogLevel(level);
        return true;
      }
      return false;
    default: return false;
  }
}

// ---- owner, timers and lock-port answers ----

void TubeMaster::setLockOwner(uint32_t address) {
  if (address == kNoOwner) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Scanner lock released by client %s LockId: %u",
                    dotted(m_owner.load()).c_str(), m_lockId.load());
    m_lockId.store(kNoLockId);
  } else {
    LockingPort* port = m_parts ? m_parts->port(m_msg.data[TubeMasterWord::kLockPort]) : nullptr;
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Scanner lock granted to client %s LockId %u PCID %s",
                    dotted(address).c_str(), m_lockId.load(), MaskPcid(port != nullptr ? port->getPcid() : "").c_str());
  }
  m_owner.store(address);
}

void TubeMaster::startScannerLockTimer(uint32_t seconds) {
  // 0xFFFFFFFF (no time-out given) is the longest count the timer holds: it never ends.
  const int count = seconds > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(seconds);
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Starting Scanner Lock Timer %d seconds", count);
  m_parts->scannerLockTimer.start(count, nullptr);
}

void TubeMaster::restartScannerLockTimer() { m_parts->scannerLockTimer.restart(); }

void TubeMaster::stopScannerLockTimer() {
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Stopping Scanner Lock Timer");
  m_parts->scannerLockTimer.pause();
}

void TubeMaster::startUsbBounceTimer(int seconds) {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Starting USB Bounce Timer %d seconds", seconds);
  m_parts->usbBounceTimer.start(seconds, nullptr);
}

void TubeMaster::restartUsbBounceTimer() { m_parts->usbBounceTimer.restart(); }

void TubeMaster::stopUsbBounceTimer() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Stopping USB Bounce Timer");
  m_parts->usbBounceTimer.pause();
}

void TubeMaster::postToLockPort(uint32_t msgId, uint32_t word0, uint32_t status, uint32_t channel, uint32_t word3,
                                uint32_t word4) {
  const uint32_t index = m_msg.data[TubeMasterWord::kLockPort];
  LockingPort* port = m_parts ? m_parts->port(index) : nullptr;
  if (port == nullptr) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Message 0x%x names no lock port (%u): answer 0x%x dropped",
                    m_msg.msgId, index, msgId);
    return;
  }
  const LockingPortMsg answer{msgId, {word0, status, channel, word3, word4}};
  port->postMessage(answer);
}

void TubeMaster::sendLockGrant(uint32_t status) {
  uint32_t count = 0;
  uint32_t maximum = 0;
  if (status == kLockWaking) {
    count = m_wakeWatch.elapsedTime() / 1000U;
    maximum = kWakingMaximum;
  }
  postToLockPort(kLockPortGrantStatus, m_lockId.load(), status, channelOf(m_msg.data[TubeMasterWord::kAddress]), count,
                 maximum);
}

void TubeMaster::sendLockRelease(uint32_t status) {
  postToLockPort(kLockPortReleaseStatus, 0, status, channelOf(m_owner.load()), 0, 0);
}

void TubeMaster::startWakeStopWatch() {
  if (!m_wakeWatch.isRunning()) m_wakeWatch.start();
}

// ---- the steps the handlers share ----

void TubeMaster::closeDataConnection() {
  (void)m_parts->networkData.close(kNetworkDataConnection);  // a connection already gone is fine
}

void TubeMaster::detachNetworkDataTubes() {
  TubeMasterParts& p = *m_parts;
  p.networkDataTubes.detach();
  p.networkDataIn.stop();
  closeDataConnection();
}

void TubeMaster::detachOwnerTubes() {
  if (m_owner.load() == kUsbHostAddress) {
    m_parts->usbSlaveTubes.detach();
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Detached UsbSlaveTubes");
  } else {
    detachNetworkDataTubes();
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Detached NetworkDataTubes");
  }
}

void TubeMaster::usbTeardown() {
  TubeMasterParts& p = *m_parts;
  p.usbSlaveDataIn.stop();
  p.usbLockPort.stop();
  (void)p.usb.close(0);  // always true
}

void TubeMaster::stopEventTubes() {
  TubeMasterParts& p = *m_parts;
  p.eventTubes.detach();
  p.usbSlaveEventIn.stop();
  p.wirewebEventIn.stop();
  (void)p.wireweb.close(0);  // always true
  p.wireweb.disconnect();
  m_currentUsbCfg.store(0);
}

void TubeMaster::ignored() {
  const int level = m_state.load() == kLocked ? DebugLog::LEVEL_NOTICE : DebugLog::LEVEL_INFO;
  m_log.logString(level, __LINE__, "Message 0x%x ignored in %s state", m_msg.msgId, stateName());
}

// A release in WaitingForNetworkDataConnection or Locked: the owner's own lock id
// from the owner's address releases it.
void TubeMaster::releaseOnMatch(bool networkOnlyRefusesUsb) {
  const uint32_t requester = m_msg.data[TubeMasterWord::kAddress];
  const uint32_t lockId = m_msg.data[TubeMasterWord::kLockId];
  if (lockId != m_lockId.load() || requester != m_owner.load()) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                    "Lock NOT released due to mismatch: Owner id/addr: %u, 0x%x  Requester id/addr: %u, 0x%x",
                    m_lockId.load(), m_owner.load(), lockId, requester);
    sendLockRelease(kLockBusy);
    return;
  }
  if (networkOnlyRefusesUsb) {
    if (m_owner.load() == kUsbHostAddress) {
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                      "Usb attempting lock release when network device owns the lock");
      sendLockRelease(kLockBusy);
      return;
    }
    stopScannerLockTimer();
    closeDataConnection();
  } else {
    stopScannerLockTimer();
    detachOwnerTubes();
  }
  sendLockRelease(kLockSuccess);
  transition(kUnlocked);
}

void TubeMaster::setTimeoutFromMessage() {
  const uint32_t seconds = m_msg.data[TubeMasterWord::kSeconds];
  const int count = seconds > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(seconds);
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Set Timeout to %d seconds", count);
  m_parts->scannerLockTimer.setTimeout(count);
  m_parts->scannerLockTimer.restart();
}

// ---- common handling ----

// The messages every state handles first, each by a handler of its own. A handler says
// whether it consumed the message; otherwise the state's handler sees it next.
const TubeMaster::CommonHandler TubeMaster::kCommonHandlers[] = {
    {TUBEMASTER_MSG_ENGINE_LINK_LOST, &TubeMaster::commonEngineLinkLost},
    {TUBEMASTER_MSG_USB_CONFIGURED, &TubeMaster::commonUsbConfigured},
    {TUBEMASTER_MSG_USB_UNCONFIGURED, &TubeMaster::commonUsbUnconfigured},
    {TUBEMASTER_MSG_NET_LOCK_CONNECTED, &TubeMaster::commonNetLockConnected},
    {TUBEMASTER_MSG_NET_LOCK_DISCONNECTED, &TubeMaster::commonNetLockDisconnected},
    {TUBEMASTER_MSG_USB_BOUNCE_TIMER_EXPIRED, &TubeMaster::commonUsbBounceTimerExpired},
    {TUBEMASTER_MSG_LOCK_TEST, &TubeMaster::commonLockTest},
    {TUBEMASTER_MSG_BOUNCE_USB, &TubeMaster::commonBounceUsb},
};

bool TubeMaster::handleCommonMessage() {
  const uint32_t id = m_msg.msgId;
  for (const CommonHandler& handler : kCommonHandlers) {
    if (handler.id != id) continue;
    m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "handleMsg 0x%x received in %sState", id, stateName());
    return (this->*handler.handle)();
  }
  return false;
}

// 0x102: the owner loses the lock and the engine link is closed; the state moves on.
bool TubeMaster::commonEngineLinkLost() {
  TubeMasterParts& p = *m_parts;
  stopScannerLockTimer();
  if (m_owner.load() != kNoOwner) releaseOwnerOfLostLink();
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Stopping IpcData InTube");
  p.ipcDataIn.stop();
  (void)p.hostComm.close(0);  // always true
  return false;
}

void TubeMaster::releaseOwnerOfLostLink() {
  TubeMasterParts& p = *m_parts;
  if (m_owner.load() == kUsbHostAddress) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Detaching UsbSlaveTubes");
    p.usbSlaveTubes.detach();
  } else {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Detaching NetworkDataTubes");
    p.networkDataTubes.detach();
    p.networkDataIn.stop();
    closeDataConnection();
    stopNetworkLockPorts();
  }
  setLockOwner(kNoOwner);
}

void TubeMaster::stopNetworkLockPorts() {
  TubeMasterParts& p = *m_parts;
  for (uint32_t i = kLockPortNetwork0; i < kLockPortCount; ++i) {
    p.port(i)->stop();
    (void)p.networkLock.close(static_cast<uint16_t>(i - kLockPortNetwork0));  // one not open is fine
  }
}

// 0x103: a configuration while configured goes round an unconfiguration first; else the
// USB links, the bridge and the event tubes come up.
bool TubeMaster::commonUsbConfigured() {
  const int current = m_currentUsbCfg.load();
  const uint32_t wanted = m_msg.data[TubeMasterWord::kConfiguration];
  if (current != 0) {
    reconfigureOutOfOrder(current, wanted);
    return true;
  }
  if (!openUsbLinks()) return true;
  startBridge();
  m_currentUsbCfg.store(static_cast<int>(wanted));
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "USB configured: new config %d", static_cast<int>(wanted));
  sendActivity();
  return false;
}

void TubeMaster::reconfigureOutOfOrder(int current, uint32_t wanted) {
  if (static_cast<uint32_t>(current) == wanted) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                    "Out of order USB config change: current cfg %d  new cfg %d: Closing and reopening fds", current,
                    static_cast<int>(wanted));
  } else {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                    "Out of order USB config change: current config %d  new config %d", current,
                    static_cast<int>(wanted));
  }
  postSelf(TUBEMASTER_MSG_USB_UNCONFIGURED, static_cast<uint32_t>(current));
  postSelf(TUBEMASTER_MSG_USB_CONFIGURED, wanted);
}

// The USB device, the panel's broadcast, the USB data reader and lock port; false when
// the device does not open.
bool TubeMaster::openUsbLinks() {
  TubeMasterParts& p = *m_parts;
  if (!p.usb.open(0, 0)) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Failure to open UsbDevice");
    return false;
  }
  sendBroadcast(kBroadcastUsbConfigured);
  if (!p.usbSlaveDataIn.start()) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot start UsbSlaveDataIn");
  }
  p.usbLockPort.start(kUsbHostAddress, kUsbLockConnection);
  return true;
}

// The bridge's socket, its program, its connection and the event tubes.
void TubeMaster::startBridge() {
  TubeMasterParts& p = *m_parts;
  if (p.wireweb.connect()) (void)executeSystemCmd(ScannerWirewebCommand().c_str(), DebugLog::LEVEL_NOTICE);
  if (!p.wireweb.open(0, 0)) return;
  // Attached before the readers start: a frame the host sends the moment it configured
  // would otherwise be read while the tubes had nowhere to send it, and lost.
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Attaching EventTubes");
  p.eventTubes.attach(false);
  bool started = p.usbSlaveEventIn.start();
  started = p.wirewebEventIn.start() && started;
  if (!started) m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot start the event tubes");
}

// 0x104 for the current configuration: the bridge and event tubes go, the panel hears.
bool TubeMaster::commonUsbUnconfigured() {
  const int current = m_currentUsbCfg.load();
  const int asked = static_cast<int>(m_msg.data[TubeMasterWord::kConfiguration]);
  if (current == 0) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "UsbSlaveDisconnect request config %d while already unconfigured",
                    asked);
    return true;
  }
  if (asked != current) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                    "Ignoring UsbSlaveDisconnect cfg %d request while configured for cfg %d", asked, current);
    return true;
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "UsbSlaveDisconnect from config %d", current);
  stopEventTubes();
  m_versions.erase(kUsbHostAddress);
  sendClearEvent();
  sendBroadcast(kBroadcastUsbUnconfigured);
  return false;
}

// The network lock port of a connection message's slot, or null (with a line) for a
// slot out of range; what names the message in that line.
LockingPort* TubeMaster::networkLockPortOf(const char* what) {
  const uint32_t slot = m_msg.data[TubeMasterWord::kSlot];
  if (slot > 2) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s request: Illegal NetworkLockDevice %d", what,
                    static_cast<int>(slot));
    return nullptr;
  }
  return m_parts->port(kLockPortNetwork0 + slot);
}

// 0x10B: the slot's lock port serves the new connection.
bool TubeMaster::commonNetLockConnected() {
  LockingPort* port = networkLockPortOf("Connect");
  if (port == nullptr) return true;
  const uint16_t slot = static_cast<uint16_t>(m_msg.data[TubeMasterWord::kSlot]);
  if (m_parts->networkLock.open(kNoOwner, slot)) {
    port->start(m_msg.data[TubeMasterWord::kAddress], slot);
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Starting %s LockingPort", port->getName());
  }
  return true;
}

// 0x10C: the slot's lock port ends and its connection closes.
bool TubeMaster::commonNetLockDisconnected() {
  LockingPort* port = networkLockPortOf("Disconnect");
  if (port == nullptr) return true;
  port->stop();
  (void)m_parts->networkLock.close(static_cast<uint16_t>(m_msg.data[TubeMasterWord::kSlot]));  // closed already is fine
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Stopping %s LockingPort", port->getName());
  return true;
}

// 0x114: the gadget binds to its controller again after a bounce.
bool TubeMaster::commonUsbBounceTimerExpired() {
  if (!UsbGadget::getInstance().bind()) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot bind the gadget to its USB controller");
  }
  return true;
}

// 0x122: success when nobody holds the lock, busy otherwise.
bool TubeMaster::commonLockTest() {
  const uint32_t owner = m_owner.load();
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Device: 0x%x Testing Lock; Current Owner: 0x%x",
                  m_msg.data[TubeMasterWord::kAddress], owner);
  postToLockPort(kLockPortTestResult, m_lockId.load(), owner == kNoOwner ? kLockSuccess : kLockBusy, 0, 0, 0);
  return true;
}

// 0x130: while configured, the gadget leaves its controller, the USB side goes down and
// the bounce timer brings it back.
bool TubeMaster::commonBounceUsb() {
  TubeMasterParts& p = *m_parts;
  const int current = m_currentUsbCfg.load();
  if (current == 0) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                    "USB Bounce request config while already unconfigured: Ignoring the request");
    return true;
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Bouncing USB: UsbSlaveDisconnect from config %d", current);
  if (!UsbGadget::getInstance().unbind()) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot unbind the gadget from its USB controller");
  }
  stopEventTubes();
  p.usbSlaveDataIn.stop();
  p.usbLockPort.stop();
  (void)p.usb.close(0);  // always true
  sendBroadcast(kBroadcastUsbUnconfigured);
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Starting USB Bounce timer");
  startUsbBounceTimer(kUsbBounceSeconds);
  return false;
}

// ---- states ----

int TubeMaster::enterState(int state) {
  switch (state) {
    case kInitializing:
      m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Entering %s state", "Initializing");
      entryInitializing();
      break;
    case kUnlocked:
      m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Entering %s state", "Unlocked");
      entryUnlocked();
      break;
    case kWaitingForNetworkDataConnection:
      m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Entering %s state", "WaitingForNetworkDataConnection");
      entryWaitingForNetworkDataConnection();
      break;
    case kLocked:
      m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Entering %s state", "Locked");
      entryLocked();
      break;
    case kWaitingForScannerConnection:
      m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Entering %s state", "WaitingForScannerConnection");
      entryWaitingForScannerConnection();
      break;
    default:
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Invalid state 0x%x", static_cast<unsigned>(state));
      return m_state.load();
  }
  return state;
}

void TubeMaster::entryInitializing() {
  TubeMasterParts& p = *m_parts;
  stopScannerLockTimer();
  (void)p.hostComm.init();  // always true
  if (!p.hostComm.connect()) m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot connect to IPC");
  (void)p.wireweb.init();  // always true
  m_waking = false;
}

void TubeMaster::entryUnlocked() { setLockOwner(kNoOwner); }

void TubeMaster::entryWaitingForNetworkDataConnection() {}

void TubeMaster::entryLocked() {}

void TubeMaster::entryWaitingForScannerConnection() {
  if (m_waking) startWakeStopWatch();
  if (!m_parts->hostComm.connect()) m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot connect to IPC");
}

void TubeMaster::exitState(int state) {
  const char* name = nullptr;
  switch (state) {
    case kInitializing: name = "Initializing"; break;
    case kUnlocked: name = "Unlocked"; break;
    case kWaitingForNetworkDataConnection: name = "WaitingForNetworkDataConnection"; break;
    case kLocked: name = "Locked"; break;
    case kWaitingForScannerConnection: name = "WaitingForScannerConnection"; break;
    default:
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Invalid state 0x%x", static_cast<unsigned>(state));
      return;
  }
  // No state has an exit action.
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Exiting %s state", name);
}

void TubeMaster::transition(int state) {
  exitState(m_state.load());
  m_state.store(enterState(state));
}

int TubeMaster::dispatch() {
  if (m_msg.msgId != TUBEMASTER_MSG_DATA_ACTIVITY) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Message 0x%x received in %sState", m_msg.msgId, stateName());
  }
  switch (m_state.load()) {
    case kInitializing: return initializingState();
    case kUnlocked: return unlockedState();
    case kWaitingForNetworkDataConnection: return waitingForNetworkDataConnectionState();
    case kLocked: return lockedState();
    case kWaitingForScannerConnection: return waitingForScannerConnectionState();
    default:
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Invalid state 0x%x", static_cast<unsigned>(m_state.load()));
      return m_state.load();
  }
}

int TubeMaster::initializingState() {
  TubeMasterParts& p = *m_parts;
  switch (m_msg.msgId) {
    case TUBEMASTER_MSG_ENGINE_CONNECTED: {
      if (!p.hostComm.isConnected()) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Can't open ScannerSocketInterface connection");
        break;
      }
      Configurator store;
      (void)store.read();  // a missing store keeps the default
      std::string usbEnabled = "ON";
      (void)store.get(kUsbEnabledKey, usbEnabled);  // absent keeps "ON"
      if (usbEnabled == "ON") {
        if (!p.usb.init() || !p.usb.connect()) {
          m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot configure wrenUsbDevice");
        }
      } else {
        m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "USB disabled. Not configuring wrenUsbDevice");
      }
      if (!p.networkData.init() || !p.networkData.connect()) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot start the network Data device");
      }
      if (!p.networkLock.init() || !p.networkLock.connect()) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Cannot start the network Lock device");
      }
      (void)shellSystemCmd(ScannerDnssdCommand().c_str(), DebugLog::LEVEL_NOTICE);  // its outcome is logged
      transition(kUnlocked);
      break;
    }
    case TUBEMASTER_MSG_LOCK_RELEASE: sendLockRelease(kLockSuccess); break;
    case TUBEMASTER_MSG_ENGINE_LINK_LOST:
    case TUBEMASTER_MSG_USB_CONFIGURED:
    case TUBEMASTER_MSG_SET_LOCK_TIMEOUT: break;
    default: ignored(); break;
  }
  return m_state.load();
}

int TubeMaster::unlockedState() {
  switch (m_msg.msgId) {
    case TUBEMASTER_MSG_ENGINE_LINK_LOST: transition(kWaitingForScannerConnection); break;
    case TUBEMASTER_MSG_USB_UNCONFIGURED: usbTeardown(); break;
    case TUBEMASTER_MSG_NET_DATA_CONNECTED:
    case TUBEMASTER_MSG_NET_DATA_DISCONNECTED: closeDataConnection(); break;
    case TUBEMASTER_MSG_LOCK_REQUEST: grantPolicy(); break;
    case TUBEMASTER_MSG_LOCK_RELEASE: sendLockRelease(kLockSuccess); break;
    case TUBEMASTER_MSG_USB_CONFIGURED:
    case TUBEMASTER_MSG_DATA_ACTIVITY:
    case TUBEMASTER_MSG_LOCK_NOTICE_FAILED:
    case TUBEMASTER_MSG_SET_LOCK_TIMEOUT:
    case TUBEMASTER_MSG_BOUNCE_USB: break;
    default: ignored(); break;
  }
  return m_state.load();
}

void TubeMaster::lockReset(const char* line) {
  const char* why = m_msg.msgId == TUBEMASTER_MSG_LOCK_TIMER_EXPIRED ? "ScannerLockTimeout" : "ReleaseLock";
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, line, why, m_owner.load());
}

int TubeMaster::waitingForNetworkDataConnectionState() {
  TubeMasterParts& p = *m_parts;
  switch (m_msg.msgId) {
    case TUBEMASTER_MSG_ENGINE_LINK_LOST: transition(kWaitingForScannerConnection); break;
    case TUBEMASTER_MSG_USB_CONFIGURED: break;
    case TUBEMASTER_MSG_USB_UNCONFIGURED: usbTeardown(); break;
    case TUBEMASTER_MSG_NET_DATA_DISCONNECTED: closeDataConnection(); break;
    case TUBEMASTER_MSG_NET_DATA_CONNECTED: {
      const uint32_t host = m_msg.data[TubeMasterWord::kAddress];
      if (host != m_owner.load()) {
        closeDataConnection();
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                        "Network device 0x%x attempting data port connection without the lock", host);
        break;
      }
      if (p.networkData.open(m_lockId.load(), kNetworkDataConnection)) {
        p.networkDataTubes.attach();
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Attached NetworkDataTubes");
        restartScannerLockTimer();
        transition(kLocked);
      }
      break;
    }
    case TUBEMASTER_MSG_DATA_ACTIVITY: restartScannerLockTimer(); break;
    case TUBEMASTER_MSG_LOCK_TIMER_EXPIRED:
    case TUBEMASTER_MSG_RESET_LOCK:
      lockReset("WaitingForNetworkConnection %s lock owner 0x%x Resetting scanner comm");
      stopScannerLockTimer();
      closeDataConnection();
      m_waking = true;
      resetDownstreamScannerCommunication(1);
      break;
    case TUBEMASTER_MSG_LOCK_NOTICE_FAILED:
      stopScannerLockTimer();
      closeDataConnection();
      transition(kUnlocked);
      break;
    case TUBEMASTER_MSG_LOCK_REQUEST:
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "LOCK BUSY: Device: 0x%x Requesting Lock; Current Owner: 0x%x",
                      m_msg.data[TubeMasterWord::kAddress], m_owner.load());
      sendLockGrant(kLockBusy);
      break;
    case TUBEMASTER_MSG_LOCK_RELEASE: releaseOnMatch(true); break;
    case TUBEMASTER_MSG_SET_LOCK_TIMEOUT: setTimeoutFromMessage(); break;
    default: ignored(); break;
  }
  return m_state.load();
}

int TubeMaster::lockedState() {
  const bool usbOwner = m_owner.load() == kUsbHostAddress;
  switch (m_msg.msgId) {
    case TUBEMASTER_MSG_ENGINE_LINK_LOST: transition(kWaitingForScannerConnection); break;
    case TUBEMASTER_MSG_USB_CONFIGURED: break;
    case TUBEMASTER_MSG_NET_DATA_CONNECTED: closeDataConnection(); break;
    case TUBEMASTER_MSG_USB_UNCONFIGURED:
      if (usbOwner) {
        stopScannerLockTimer();
        m_parts->usbSlaveTubes.detach();
        m_waking = true;
        resetDownstreamScannerCommunication(0);
      }
      usbTeardown();
      break;
    case TUBEMASTER_MSG_NET_DATA_DISCONNECTED:
      if (usbOwner) {
        closeDataConnection();
        break;
      }
      detachNetworkDataTubes();
      if (m_msg.data[TubeMasterWord::kError] != ETIMEDOUT) {
        transition(kWaitingForNetworkDataConnection);
      } else {
        stopScannerLockTimer();
        m_waking = true;
        resetDownstreamScannerCommunication(1);
      }
      break;
    case TUBEMASTER_MSG_DATA_ACTIVITY: restartScannerLockTimer(); break;
    case TUBEMASTER_MSG_LOCK_TIMER_EXPIRED:
    case TUBEMASTER_MSG_RESET_LOCK:
      lockReset("LockedState %s: lock owner 0x%08x Resetting scanner comm");
      stopScannerLockTimer();
      m_waking = true;
      resetDownstreamScannerCommunication(usbOwner ? 0 : 1);
      break;
    case TUBEMASTER_MSG_LOCK_NOTICE_FAILED:
      stopScannerLockTimer();
      detachOwnerTubes();
      transition(kUnlocked);
      break;
    case TUBEMASTER_MSG_INTERFACE_VERSION: {
      const uint32_t owner = m_owner.load();
      const uint32_t version = m_msg.data[TubeMasterWord::kVersion];
      const bool known = m_versions.count(owner) != 0;
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                      known ? "Updating host 0x%x NG interface version %d" : "Adding host 0x%x NG interface version %d",
                      owner, static_cast<int>(version));
      m_versions[owner] = version;
      break;
    }
    case TUBEMASTER_MSG_LOCK_REQUEST:
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                      "LOCK BUSY: Device: 0x%x Requesting Lock; Current Owner: 0x%08x",
                      m_msg.data[TubeMasterWord::kAddress], m_owner.load());
      sendLockGrant(kLockBusy);
      break;
    case TUBEMASTER_MSG_LOCK_RELEASE: releaseOnMatch(false); break;
    case TUBEMASTER_MSG_SET_LOCK_TIMEOUT: setTimeoutFromMessage(); break;
    case TUBEMASTER_MSG_BOUNCE_USB:
      if (usbOwner) {
        stopScannerLockTimer();
        m_parts->usbSlaveTubes.detach();
        m_waking = true;
        resetDownstreamScannerCommunication(0);
      }
      break;
    default: ignored(); break;
  }
  return m_state.load();
}

int TubeMaster::waitingForScannerConnectionState() {
  switch (m_msg.msgId) {
    case TUBEMASTER_MSG_ENGINE_CONNECTED:
      if (!m_parts->hostComm.isConnected()) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Can't open ScannerSocketInterface connection");
        break;
      }
      m_waking = false;
      m_wakeWatch.stop();
      transition(kUnlocked);
      break;
    case TUBEMASTER_MSG_USB_CONFIGURED:
      if (!m_waking) {
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "UsbSlave cable inserted: waking up attached scanner");
        wakeDownstreamScanner();
        startWakeStopWatch();
      }
      break;
    case TUBEMASTER_MSG_USB_UNCONFIGURED: usbTeardown(); break;
    case TUBEMASTER_MSG_NET_DATA_CONNECTED: closeDataConnection(); break;
    case TUBEMASTER_MSG_LOCK_REQUEST:
      if (!m_waking) {
        wakeDownstreamScanner();
        startWakeStopWatch();
      }
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                      "Scanner waking: LOCK N/A: Device: 0x%x Requesting Lock; Current Owner: 0x%x",
                      m_msg.data[TubeMasterWord::kAddress], m_owner.load());
      sendLockGrant(kLockWaking);
      break;
    case TUBEMASTER_MSG_LOCK_RELEASE: sendLockRelease(kLockSuccess); break;
    case TUBEMASTER_MSG_ENGINE_LINK_LOST:
    case TUBEMASTER_MSG_LOCK_NOTICE_FAILED:
    case TUBEMASTER_MSG_SET_LOCK_TIMEOUT: break;
    default: ignored(); break;
  }
  return m_state.load();
}

// ---- the grant policy ----

uint32_t TubeMaster::nextLockId() {
  // From the kernel's random source, 1 to 2^31 - 1: 0 is the lock id of nobody, and the
  // host keeps the id in a signed 32-bit word.
  for (;;) {
    uint32_t value = 0;
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got != static_cast<ssize_t>(sizeof value)) {
      if (got < 0 && errno != EINTR) {
        m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "getrandom errno %d", errno);
        sleep(1);
      }
      continue;
    }
    value &= 0x7FFFFFFFU;
    if (value != 0) return value;
  }
}

void TubeMaster::grantPolicy() {
  TubeMasterParts& p = *m_parts;
  const uint32_t requester = m_msg.data[TubeMasterWord::kAddress];
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Device: 0x%08x Requesting Lock; Current Owner: 0x%x", requester,
                  m_owner.load());
  wakeDownstreamScanner();
  // The override item and the store are read while the engine answers the state
  // question (they are files, the answer a round trip to another process); a host's
  // lock request waits for both.
  std::string override;
  std::string userMode;
  std::string storedPcid;
  const auto readSettings = [&] {
    (void)p.grantItems.query(SystemStatus::PCID_OVERRIDE, override);  // an item never set is empty
    if (!override.empty()) return;
    (void)p.grantSettings.read();                                               // a missing store is multi-user
    (void)p.grantSettings.get(Configurator::ms_usermodeKey, userMode);          // absent is multi-user
    (void)p.grantSettings.get(Configurator::ms_singleUserPcidKey, storedPcid);  // absent grants
  };
  uint32_t scannerState = 2;
  // An engine that does not answer counts as ready.
  if (!askScannerState(&scannerState, readSettings)) scannerState = 2;
  if (scannerState == 0 || scannerState == 1) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "TubeMaster Scanner State = %u", scannerState);
    // The waking count a host retries against advances only while the watch runs.
    startWakeStopWatch();
    sendLockGrant(kLockWaking);
    return;
  }
  std::string singleUserPcid;
  if (override.empty()) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "UserModeKey %s", userMode.c_str());
    if (userMode == "SINGLE" && requester != kUsbHostAddress && requester != kLocalHostAddress) {
      singleUserPcid = storedPcid;
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "UserModeKey %s SingleUserPcidKey %s", userMode.c_str(),
                      MaskPcid(singleUserPcid).c_str());
    }
  } else {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "PcidOverride %s", MaskPcid(override).c_str());
  }
  if (!singleUserPcid.empty()) {
    LockingPort* port = p.port(m_msg.data[TubeMasterWord::kLockPort]);
    const std::string pcid = port != nullptr ? port->getPcid() : "";
    const int usbCfg = m_currentUsbCfg.load();
    if (pcid != singleUserPcid || usbCfg != 0) {
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                      "PCID does not match owner or USB is connected: currentUsbCfg %d", usbCfg);
      sendLockGrant(kLockNotOwner);
      return;
    }
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Lock granted to single user: currentUsbCfg %d", usbCfg);
  }
  m_lockId.store(nextLockId());
  setLockOwner(requester);
  const auto version = m_versions.find(requester);
  if (version != m_versions.end()) sendVersionNotice(version->second);
  if (requester == kUsbHostAddress) {
    p.usbSlaveTubes.attach();
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Attached UsbSlaveTubes");
    transition(kLocked);
  } else {
    transition(kWaitingForNetworkDataConnection);
  }
  sendLockGrant(kLockGranted);
  m_wakeWatch.stop();
  startScannerLockTimer(m_msg.data[TubeMasterWord::kLockTimeout]);
}

// ---- engine link cycle and wake-up ----

void TubeMaster::resetDownstreamScannerCommunication(uint32_t channel) {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "resetDownstreamScannerCommunication");
  m_waking = true;
  cycleAttachedScannerVbus();
  sendLockReleased(channel);
}

void TubeMaster::wakeDownstreamScanner() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "wakeDownstreamScanner");
  m_waking = true;
  sendActivity();
}

void TubeMaster::cycleAttachedScannerVbus() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "cycleAttachedScannerVbus");
  (void)m_parts->hostComm.close(0);  // always true
  postSelf(TUBEMASTER_MSG_ENGINE_LINK_LOST);
}

// ---- mailbox messages ----

void TubeMaster::sendActivity() {
  QpMailbox mailbox(kIpcRx);
  if (mailbox.sendMessage(static_cast<uint16_t>(SHARED_IPCONTROLLER_NT_ACTIVITY_SIG), 0, 0, 0, false)) {
    m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Sent NT_ACTIVITY");
  } else {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "Cannot send NT_ACTIVITY");
  }
}

bool TubeMaster::askScannerState(uint32_t* state, const std::function<void()>& meanwhile) {
  QpMailbox mailbox(kIpcRx);
  if (!mailbox.sendMessage(static_cast<uint16_t>(SHARED_IPCONTROLLER_RQ_GET_SCANNER_STATE_SIG), 0, 0, 0, true)) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "Cannot send RQ_GET_SCANNER_STATE");
    meanwhile();
    return false;
  }
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Sent RQ_GET_SCANNER_STATE");
  meanwhile();  // the engine answers meanwhile
  uint16_t signal = 0;
  uint32_t data[3] = {0, 0, 0};
  if (!mailbox.waitForReply(signal, data[0], data[1], data[2], kScannerStateWaitMs) ||
      signal != SHARED_IPCONTROLLER_RP_GET_SCANNER_STATE_SIG) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "No reply for RQ_GET_SCANNER_STATE");
    return false;
  }
  *state = data[0];
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Got RP_GET_SCANNER_STATE (state= %u)", *state);
  return true;
}

void TubeMaster::sendVersionNotice(uint32_t version) {
  QpMailbox mailbox(kIpcRx);
  if (!mailbox.sendMessage(static_cast<uint16_t>(SHARED_IPCONTROLLER_NT_INTERFACE_VERSION_SIG), version, 0, 0, false)) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "Cannot send NT_INTERFACE_VERSION");
  }
}

void TubeMaster::sendClearEvent() {
  QpMailbox mailbox(kDashRx);
  if (!mailbox.sendMessage(static_cast<uint16_t>(SHARED_DASH_DI_CLEAR_EVENT_ID_SIG), EVENT_USB_WRITE_STALLED, 0, 0,
                           false)) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "Cannot send DI_CLEAR_EVENT_ID");
  }
}

void TubeMaster::sendBroadcast(uint32_t value) {
  const BroadcastEvent event{static_cast<uint16_t>(SHARED_DASH_NT_BROADCAST_EVENT_SIG), 0, value, 0};
  QpMailbox mailbox(kDashRx);
  if (mailbox.sendMessage(&event, sizeof event, false)) {
    m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Sent NT_BROADCAST_EVENT");
  } else {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "Cannot send NT_BROADCAST_EVENT");
  }
}

void TubeMaster::sendLockReleased(uint32_t channel) {
  UnixCommHost panel;
  if (!panel.connect("DashRx")) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "TubeMaster: Cannot connect to DASH Qp mailbox");
    return;
  }
  if (!panel.open()) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "TubeMaster: Cannot open DASH Qp mailbox");
    panel.disconnect();
    return;
  }
  LockNotification notice{};
  notice.signal = SHARED_DASH_NT_LOCK_NOTIFICATION_SIG;
  notice.type = kLockNoticeReleased;
  notice.channel = static_cast<uint8_t>(channel);
  uint32_t written = 0;
  if (panel.write(&notice, sizeof notice, written) == 0) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "TubeMaster: Sent LOCK_RELEASED notification");
  } else {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "TubeMaster: Failure to send LOCK_RELEASED command");
  }
  panel.close();
  panel.disconnect();
}

// ---- command runners ----

namespace {

// Runs words through the search path and waits; the child closes descriptors 3 to 99.
int RunWords(DebugLog& log, const char* shown, std::vector<std::string> words, int level) {
  if (words.empty()) {
    log.logString(level, __LINE__, "No command in (%s)", shown);
    return -1;
  }
  // Everything the child needs is made before the fork: it only closes and executes.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    log.logString(DebugLog::LEVEL_ERROR, __LINE__, "fork(%s) = %d", shown, errno);
    return -1;
  }
  if (child == 0) {
    for (int fd = 3; fd < 100; ++fd) (void)close(fd);  // most are not open
    ControlProcessor::Leave();                         // the program may use every processor the hub has
    // The program starts with no signal blocked or ignored by the hub's threads.
    sigset_t none;
    (void)sigemptyset(&none);                        // cannot fail
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);  // valid arguments: cannot fail
    (void)signal(SIGPIPE, SIG_DFL);                  // cannot fail for this signal
    execvp(argv[0], argv.data());
    static const char kFailed[] = "execvp failed\n";
    (void)!write(2, kFailed, sizeof kFailed - 1);  // the parent sees the exit status
    _exit(1);
  }
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != child) {
    log.logString(DebugLog::LEVEL_ERROR, __LINE__, "waitpid(%s) = %d", shown, errno);
    return -1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    log.logString(level, __LINE__, "execvp(%s) failed", shown);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int TubeMaster::shellSystemCmd(const char* command, int logLevel) {
  const std::string text = command != nullptr ? command : "";
  m_log.logString(logLevel, __LINE__, "shellSystemCmd(%s)", text.c_str());
  return RunWords(m_log, text.c_str(), SplitCommand(text), logLevel);
}

int TubeMaster::executeSystemCmd(const char* command, int logLevel) {
  std::string text = command != nullptr ? command : "";
  if (text.size() > kCommandMax) text.resize(kCommandMax);
  m_log.logString(logLevel, __LINE__, "executeSystemCmd(%s)", text.c_str());
  return RunWords(m_log, text.c_str(), SplitCommand(text), logLevel);
}
