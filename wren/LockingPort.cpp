#include "wren/LockingPort.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Shared/signalplan/SharedSignals.h"
#include "platform/libsettingsstore/Configurator.h"
#include "platform/libsettingsstore/SettingsCache.h"
#include "platform/libwreniface/WrenIface.h"
#include "platform/settings/scanner_settings.h"
#include "wren/ControlProcessor.h"
#include "wren/HubQueue.h"
#include "wren/UsbDescriptors.h"
#include "wren/UsbGadget.h"
#include "wren/WrenUsbDevice.h"

namespace {

constexpr uint32_t kUsbAddress = HubHost::kUsb;
constexpr int kRetries = 3;
constexpr std::chrono::milliseconds kRetryPause(100);
constexpr uint32_t kInterface1Mark = 0x100;
constexpr int kNoticeWriteFailed = 13;
// How long start waits for a thread that is ending: 200 pauses of 10 ms.
constexpr int kEndingWaits = 200;
constexpr std::chrono::milliseconds kEndingPause(10);
// A message that only wakes the port's thread when it is asked to end.
constexpr uint32_t kWake = 0x2FF;
// The start of a connection's service: the port's generation, the connection and the
// host's address.
constexpr uint32_t kServe = 0x2FE;

// The request as it is logged: every PC id masked.
std::string LoggedRequest(const char* request) {
  std::string text(request);
  size_t at = 0;
  while ((at = text.find("<pcid>", at)) != std::string::npos) {
    const size_t begin = at + 6;
    const size_t end = text.find("</pcid>", begin);
    if (end == std::string::npos) break;
    text.replace(begin, end - begin, MaskPcid(text.substr(begin, end - begin)));
    at = end;
  }
  return text;
}

// The seconds of a requested lock time-out. Empty, 0 (and a negative or unreadable
// number) select the default, 0xFFFFFFFF; a count of 2^32 or more is the largest
// count, never its low 32 bits (4294967296 would otherwise be a 0-second timer).
uint32_t LockTimeoutSeconds(const std::string& text) {
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value <= 0 || value > 0xFFFFFFFFLL) return 0xFFFFFFFFU;
  return static_cast<uint32_t>(value);
}

std::string Setting(const SettingsCache& store, const char* key, bool* present) {
  std::string value;
  *present = store.get(key, value) == 0;
  return value;
}

// The vid and pid of a reply. A USB host matches them against the device it talks to,
// so the USB port names the ids the gadget presents (the build's vendor id, the product
// id of the product table as the gadget took it from the store when it started, 0x1019
// for an absent or unknown one): an id stored since is not the device's. A network reply
// names the stored ones.
void ReplyIds(bool usb, CommunicationAgent* agent, SettingsCache& store, std::string* vid, std::string* pid) {
  const auto* device = usb ? dynamic_cast<const WrenUsbDevice*>(agent) : nullptr;
  if (device != nullptr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", device->presentedVendorId());
    *vid = text;
    std::snprintf(text, sizeof text, "0x%04X", device->presentedProductId());
    *pid = text;
    return;
  }
  (void)store.read();  // a missing store gives empty ids (the gadget's defaults on USB)
  bool vidPresent = false;
  bool pidPresent = false;
  // Each value is read before its presence is used.
  const std::string storedVid = Setting(store, Configurator::ms_usbVidKey, &vidPresent);
  const std::string storedPid = Setting(store, Configurator::ms_usbPidKey, &pidPresent);
  if (usb) {
    // Another USB agent (no gadget of its own): the ids a gadget started now presents.
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", kUsbVendorId);
    *vid = text;
    std::snprintf(text, sizeof text, "0x%04X", usbffs::usbProductFor(pidPresent ? &storedPid : nullptr).id);
    *pid = text;
    return;
  }
  *vid = LockReplyUsbId(storedVid, vidPresent);
  *pid = LockReplyUsbId(storedPid, pidPresent);
}

}  // namespace

LockRecord& TheLockRecord() {
  static LockRecord record;
  return record;
}

// ---- LockCmd ----

LockCmd::LockCmd(LockingPort* port, const char* name)
    : m_port(port), m_log("LockCmd", DebugLog::LEVEL_NOTICE), m_name(name) {}

LockCmd::~LockCmd() = default;

char LockCmd::Execute() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "BaseLockCmd Execute: No functionality");
  return m_port->state();
}

char LockCmd::ExecuteResponse(const LockingPortMsg& message) {
  (void)message;  // nothing to answer
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "BaseLockCmd ExecuteResponse: No functionality");
  return m_port->state();
}

bool LockCmd::IsValid() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "BaseLockCmd unrecognized command");
  std::string vid;
  std::string pid;
  ReplyIds(m_port->isUsb(), m_port->agent(), m_port->settings(), &vid, &pid);
  (void)FormatLockReply(m_port->replyBuffer(), LockReply::Fail, m_port->nextReplyCount(), m_port->taskId(),
                        LockReplyValues(), vid, pid);
  return false;
}

void LockCmd::SetLogLevel(int level) { m_log.setLogLevel(level); }

const char* LockCmd::GetName() const { return m_name.c_str(); }

void LockCmd::PatchReplyLength(char* text) { ::PatchReplyLength(text); }

int LockCmd::SendLockNotification(const LockNotification& notice) {
  uint32_t written = 0;
  if (m_panel.write(&notice, sizeof notice, written) != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "LockCmd: Failure to send LockNotification command");
    return kNoticeWriteFailed;
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "LockCmd: LockNotification cmd type %u, interface %u succeeded",
                  notice.type, notice.channel);
  return 0;
}

bool LockCmd::OpenPanelMailbox() {
  if (!m_panel.connect("DashRx")) return false;
  return m_panel.open();
}

void LockCmd::ClosePanelMailbox() {
  m_panel.close();
  m_panel.disconnect();
}

int LockCmd::notifyPanel(uint8_t type, uint8_t channel, const std::string& userId, const char* cannotConnect) {
  if (!OpenPanelMailbox()) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s", cannotConnect);
    ClosePanelMailbox();
    return 0;
  }
  // The notice is built as it is sent, on the open mailbox.
  LockNotification notice{};
  notice.signal = SHARED_DASH_NT_LOCK_NOTIFICATION_SIG;
  notice.type = type;
  notice.channel = channel;
  if (userId.size() > kLockNoticeMaxUserId) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "idString is too big (%d bytes)",
                    static_cast<int>(userId.size()));
  } else {
    std::memcpy(notice.userId, userId.data(), userId.size());
  }
  const int result = SendLockNotification(notice);
  ClosePanelMailbox();
  return result;
}

void LockCmd::writeReply(const char* who, uint32_t status, uint32_t wakingCount, uint32_t wakingMax, bool withInquiry) {
  std::string vid;
  std::string pid;
  ReplyIds(m_port->isUsb(), m_port->agent(), m_port->settings(), &vid, &pid);
  LockReplyValues values;
  values.wakingCount = wakingCount;
  values.wakingMax = wakingMax;
  LockReply reply = LockReply::Busy;
  switch (status) {
    case kLockBusy: reply = LockReply::Busy; break;
    case kLockGranted: {
      LockRecord& record = TheLockRecord();
      values.lockId = record.lastGrantedLockId.load();
      record.lockHeld.store(true);
      reply = LockReply::Granted;
      CommunicationAgent::PortAddresses addresses{};
      if (withInquiry && m_port->agent() != nullptr && m_port->agent()->getAddressList(&addresses)) {
        values.bulkOut = addresses.receive[CommunicationAgent::DataPort];
        values.bulkIn = addresses.send[CommunicationAgent::DataPort];
        values.bulkOutInterrupt = addresses.receive[CommunicationAgent::EventRequestPort];
        values.bulkInterrupt = addresses.send[CommunicationAgent::EventPort];
        values.interrupt = 0;
        m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "DataPorts: 0x%x 0x%x EventPorts: 0x%x 0x%x", values.bulkOut,
                        values.bulkIn, values.bulkOutInterrupt, values.bulkInterrupt);
        reply = LockReply::InquiryOneInterface;
        if (m_port->isUsb() && (values.bulkInterrupt & kInterface1Mark) != 0) {
          values.bulkOutInterrupt &= 0xFF;
          values.bulkInterrupt &= 0xFF;
          m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "USB Config 2: AdjustedEventPorts: 0x%x 0x%x",
                          values.bulkOutInterrupt, values.bulkInterrupt);
          reply = LockReply::InquiryTwoInterfaces;
        }
      }
      break;
    }
    case kLockWaking: reply = LockReply::Waking; break;
    case kLockSuccess: reply = LockReply::Success; break;
    case kLockNotOwner: reply = LockReply::NotOwner; break;
    default:
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "LockCmdGetScannerLock: Bad lock grant status %u", status);
      break;
  }
  char* text = m_port->replyBuffer();
  const size_t length = FormatLockReply(text, reply, m_port->nextReplyCount(), m_port->taskId(), values, vid, pid);
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s Response tag \n%s", who, text);
  if (m_port->isUsb()) m_port->startWriteWatchdog();
  uint32_t written = 0;
  const int result = m_port->agent() != nullptr
                         ? m_port->agent()->write(CommunicationAgent::LockPort, text, static_cast<uint32_t>(length),
                                                  &written, m_port->connection())
                         : ENODEV;
  if (m_port->isUsb()) m_port->stopWriteWatchdog();
  if (result != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s: Failure %d to write %d bytes LockCmd%s reply", who, result,
                    static_cast<int>(length), who);
  } else {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s: Sent %d bytes to %s requested %d", who,
                    static_cast<int>(written), m_port->getName(), static_cast<int>(length));
  }
}

char LockCmd::finishRefused(const char* line) {
  if (m_port->isUsb()) return LockingPort::kReceivingCommand;
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, line, m_port->getName());
  // Stopped before the connection closes: the host's next connection may come at once,
  // and a start then finds this thread ending.
  m_port->stop();
  if (m_port->agent() != nullptr) (void)m_port->agent()->close(m_port->connection());  // already closed is fine
  return LockingPort::kWaitingForResponse;
}

// ---- LockCmdGetScannerLock ----

LockCmdGetScannerLock::LockCmdGetScannerLock(LockingPort* port)
    : LockCmd(port, "GetScannerLock"), m_retries(0), m_lockId(0) {}

bool LockCmdGetScannerLock::IsValid() { return true; }

bool LockCmdGetScannerLock::postRequest() {
  const char* request = m_port->request();
  HubQueue& master = TheHubQueue();
  // A stopped port's address is 0, the address of nobody: it asks for nothing more.
  const uint32_t requester = m_port->address();
  if (requester == 0 || !m_port->serving()) return false;
  if (LockRequestFlag(request, "testonly", 32)) {
    master.post(TUBEMASTER_MSG_LOCK_TEST, requester, 0, 0, m_port->portIndex());
    return true;
  }
  m_port->setPcid(LockRequestItem(request, "pcid", 64));
  const std::string timeoutText = LockRequestItem(request, "locktimeout", 32);
  const uint32_t seconds = LockTimeoutSeconds(timeoutText);
  const bool skip = m_skipNotification == "true";
  m_log.logString(
      DebugLog::LEVEL_NOTICE, __LINE__,
      "LockCmdGetScannerLock: Device 0x%x : %u requesting lock with %u seconds timeout: skipNotification %u", requester,
      m_port->connection(), seconds, skip ? 1U : 0U);
  master.post(TUBEMASTER_MSG_LOCK_REQUEST, requester, seconds, 0, m_port->portIndex());
  return true;
}

char LockCmdGetScannerLock::Execute() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "LockCmdGetScannerLock Execute: ");
  m_retries = 0;
  m_skipNotification = LockRequestItem(m_port->request(), "skiplocknotification", 32);
  return postRequest() ? LockingPort::kWaitingForResponse : 0;
}

char LockCmdGetScannerLock::ExecuteResponse(const LockingPortMsg& message) {
  const char* request = m_port->request();
  if (message.msgId == kLockPortTestResult) {
    writeReply("GetScannerLock", message.data[1], 0, 0, false);
    return LockingPort::kReceivingCommand;
  }
  if (message.msgId != kLockPortGrantStatus) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s: Message 0x%x ignored in %s state", m_port->getName(),
                    message.msgId, m_port->stateName());
    return LockingPort::kWaitingForResponse;
  }
  m_lockId = message.data[0];
  const uint32_t status = message.data[1];
  LockRecord& record = TheLockRecord();
  if (status == kLockGranted) {
    record.lastGrantedLockId.store(m_lockId);
    int noticeResult = 0;
    if (m_skipNotification != "true") {
      m_userId = LockRequestItem(request, "userid", 100);
      record.panelShowsNotice.store(true);
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "GetScannerLock: Show Id string %s on DASH", m_userId.c_str());
      noticeResult = notifyPanel(kLockNoticeGranted, static_cast<uint8_t>(message.data[2]), m_userId,
                                 "LockCmdGetScannerLock: Cannot connect to Dash");
    } else {
      record.panelShowsNotice.store(false);
    }
    if (noticeResult != 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__,
                      "LockCmdGetScannerLock failed to send LockNotification: LockGrant rescinded");
      TheHubQueue().post(TUBEMASTER_MSG_LOCK_NOTICE_FAILED);
      writeReply("GetScannerLock", kLockBusy, 0, 0, false);
      return finishRefused("LockNotification failed: Stopping %s LockingPort");
    }
    writeReply("GetScannerLock", kLockGranted, 0, 0, LockRequestFlag(request, "getinquiry", 16));
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "GetScannerLock: %s LockGrant %d   LockId %u Addr: 0x%x",
                    m_port->getName(), static_cast<int>(status), m_lockId, m_port->address());
    return LockingPort::kReceivingCommand;
  }
  if (status == kLockWaking) {
    writeReply("GetScannerLock", kLockWaking, message.data[3], message.data[4], false);
    return finishRefused("Lock not granted: Stopping %s LockingPort");
  }
  if (m_retries < kRetries) {
    std::this_thread::sleep_for(kRetryPause);
    // Stopped during the pause (a reset, the owner's time-out): nothing more is asked.
    if (!m_port->serving()) return 0;
    ++m_retries;
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                    "GetScannerLock: Lock Busy: %s Retrying Lock Request %d Addr: 0x%x", m_port->getName(), m_retries,
                    m_port->address());
    return postRequest() ? LockingPort::kWaitingForResponse : 0;
  }
  writeReply("GetScannerLock", status, 0, 0, false);
  m_retries = 0;
  return finishRefused("Lock not granted: Stopping %s LockingPort");
}

// ---- LockCmdReleaseScannerLock ----

LockCmdReleaseScannerLock::LockCmdReleaseScannerLock(LockingPort* port) : LockCmd(port, "ReleaseScannerLock") {}

bool LockCmdReleaseScannerLock::IsValid() { return true; }

char LockCmdReleaseScannerLock::Execute() {
  uint32_t lockId = 0;
  if (!xmlGetContentDecimal(m_port->request(), "<lockid>", "</lockid>", &lockId)) {
    writeReply("ReleaseScannerLock", kLockSuccess, 0, 0, false);
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                    "LockCmdReleaseScannerLock Execute: bad <lockid> tag; lock NOT released");
    return LockingPort::kReceivingCommand;
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "LockCmdReleaseScannerLock Execute: %s LockId %u  Addr: 0x%x",
                  m_port->getName(), lockId, m_port->address());
  LockRecord& record = TheLockRecord();
  if (record.lockHeld.load() && lockId == record.lastGrantedLockId.load() && record.panelShowsNotice.load()) {
    (void)notifyPanel(kLockNoticeReleased, static_cast<uint8_t>(HubChannelOf(m_port->address())), "",
                      "LockCmdReleaseScannerLock: Cannot connect to Dash");  // a failed release notice rescinds nothing
    record.panelShowsNotice.store(false);
  }
  TheHubQueue().post(TUBEMASTER_MSG_LOCK_RELEASE, m_port->address(), lockId, 0, m_port->portIndex());
  return LockingPort::kWaitingForResponse;
}

char LockCmdReleaseScannerLock::ExecuteResponse(const LockingPortMsg& message) {
  if (message.msgId != kLockPortReleaseStatus) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s: Message 0x%x ignored in %s state", m_port->getName(),
                    message.msgId, m_port->stateName());
    return LockingPort::kWaitingForResponse;
  }
  if (message.data[1] == kLockSuccess) TheLockRecord().lockHeld.store(false);
  writeReply("ReleaseScannerLock", kLockSuccess, 0, 0, false);
  return finishRefused("Stopping %s LockingPort");
}

// ---- LockingPort ----

LockingPort::LockingPort(CommunicationAgent* agent, const char* name, std::chrono::milliseconds tick)
    : m_name(name != nullptr ? name : ""),
      m_thread(),
      m_log("LockingPort", DebugLog::LEVEL_NOTICE),
      m_agent(agent),
      m_request(),
      m_reply(),
      m_taskId(0),
      m_replyCount(1),
      m_base(this),
      m_lock(this),
      m_release(this),
      m_command(&m_base),
      m_address(0),
      m_connection(0),
      m_pcid(),
      m_watchdog("LockingPort", DebugLog::LEVEL_NOTICE, tick),
      m_watchdogSeconds(0),
      m_state(kReceivingCommand),
      m_queueName("/" + m_name + "LockingPortMsgQ"),
      m_running(false),
      m_queue(-1),
      m_control(),
      m_controlReady(false),
      m_index(kHubLockPortCount),
      m_threadExists(false),
      m_stopRequested(false),
      m_threadAlive(false),
      m_quit(false),
      m_threadGone(false),
      m_generation(0),
      m_runGeneration(0) {
  for (uint32_t i = 0; i < kHubLockPortCount; ++i) {
    if (m_name == HubLockPortName(i)) m_index = i;
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Constructing %sLockingPort", m_name.c_str());
  mq_attr attributes{};
  attributes.mq_maxmsg = kQueueMessages;
  attributes.mq_msgsize = sizeof(LockingPortMsg);
  m_queue = mq_open(m_queueName.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, kQueueMode, &attributes);
  if (m_queue == -1) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d opening %s", errno, m_queueName.c_str());
  } else if (fchmod(m_queue, kQueueMode) != 0) {
    // A queue another user made keeps its mode; the hub then does not use it.
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d opening %s", errno, m_queueName.c_str());
    (void)mq_close(m_queue);  // refused
    m_queue = -1;
  }
  pthread_mutexattr_t attributesOfMutex;
  int error = pthread_mutexattr_init(&attributesOfMutex);
  if (error != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d initializing mutex attributes", error);
    return;
  }
  error = pthread_mutexattr_settype(&attributesOfMutex, PTHREAD_MUTEX_ERRORCHECK);
  if (error != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d setting mutex attribute to PTHREAD_MUTEX_ERRORCHECK",
                    error);
  } else if ((error = pthread_mutex_init(&m_control, &attributesOfMutex)) != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d creating mutex", error);
  } else {
    m_controlReady = true;
  }
  (void)pthread_mutexattr_destroy(&attributesOfMutex);  // cannot fail on an initialised object
}

// Without the mutex start and stop refuse to act: they never touch the thread unguarded.
bool LockingPort::lockControl() {
  const int error = m_controlReady ? pthread_mutex_lock(&m_control) : EINVAL;
  if (error != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d getting mutex", error);
    return false;
  }
  return true;
}

void LockingPort::unlockControl() {
  const int error = pthread_mutex_unlock(&m_control);
  if (error != 0) m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d releasing mutex", error);
}

LockingPort::~LockingPort() {
  m_quit.store(true);
  stop();
  // An idle thread waits on the queue: this wakes it to end (a full queue needs no
  // wake-up, its reader is not waiting).
  if (m_queue != -1) {
    const LockingPortMsg wake{kWake, {0, 0, 0, 0, 0}};
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
    (void)mq_timedsend(m_queue, reinterpret_cast<const char*>(&wake), sizeof wake, 0, &now);
  }
  // Joined without the control lock: the thread may itself be in stop, waiting for it.
  bool join = false;
  if (lockControl()) {
    join = m_threadExists;
    m_threadExists = false;
    unlockControl();
  } else {
    join = m_threadExists;  // only this thread is left to touch it
    m_threadExists = false;
  }
  if (join) (void)pthread_join(m_thread, nullptr);  // its agent's read ends first; cannot fail
  // Unlocked and no longer used: destroying it cannot fail.
  if (m_controlReady) (void)pthread_mutex_destroy(&m_control);
  if (m_queue != -1) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Closing %s message queue", m_queueName.c_str());
    (void)mq_close(m_queue);               // nothing more is read from it
    (void)mq_unlink(m_queueName.c_str());  // already gone is fine
  }
}

void LockingPort::start(uint32_t address, uint16_t connection) {
  // A service that ends by itself (a refusal closes its connection first, so the host's
  // next connection may come at once) is waited for with the control lock released: its
  // thread may want the lock in stop on its way out.
  for (int wait = 0; wait < kEndingWaits; ++wait) {
    if (!lockControl()) return;
    // A service still alive is ending: its connection, whose slot this start reuses, is
    // closed.
    const bool ending = m_threadExists && m_threadAlive.load() && !pthread_equal(m_thread, pthread_self());
    if (!ending) {
      startLocked(address, connection);
      unlockControl();
      return;
    }
    unlockControl();
    std::this_thread::sleep_for(kEndingPause);
  }
  m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s LockingPort thread still ending: not started", m_name.c_str());
}

// Control lock held.
void LockingPort::startLocked(uint32_t address, uint16_t connection) {
  if (m_queue == -1) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s LockingPort has no queue: not started", m_name.c_str());
    return;
  }
  if (m_threadExists && m_threadGone.load() && !pthread_equal(m_thread, pthread_self())) {
    // It ended on a failing queue: the next start makes a new one.
    (void)pthread_join(m_thread, nullptr);  // it has ended; joining our own joinable thread cannot fail
    m_threadExists = false;
  }
  if (m_threadExists && (m_threadAlive.load() || pthread_equal(m_thread, pthread_self()))) {
    // Its service still ends (its thread may wait for this lock in stop): never a second one.
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s LockingPort thread still ending: not started", m_name.c_str());
    return;
  }
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Starting %s LockingPort thread: address 0x%x lockDevNum %d",
                  m_name.c_str(), address, connection);
  if (address == kUsbAddress) {
    m_watchdog.setCallback(&usbStallReport);
    m_watchdogSeconds.store(kUsbWatchdogSeconds);
  }
  const uint32_t generation = m_generation.fetch_add(1) + 1;
  m_address.store(address);
  m_stopRequested.store(false);
  m_running.store(true);
  m_threadAlive.store(true);
  if (!m_threadExists) {
    // Made once: it serves every later connection of the port.
    m_threadGone.store(false);
    const int error = pthread_create(&m_thread, nullptr, &LockingPort::threadWrapper, this);
    if (error != 0) {
      m_running.store(false);
      m_threadAlive.store(false);
      m_address.store(0);
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Failure to create LockingPort thread: 0x%x",
                      static_cast<unsigned>(error));
      return;
    }
    m_threadExists = true;
  }
  // Whatever the last service left on the queue (its own wake-up when it stopped itself,
  // a late answer) comes before this message, and the thread drops it: a service reading
  // it would end at once. The values travel in the message, so the thread reads no field
  // this thread writes.
  const LockingPortMsg serve{kServe, {generation, connection, address, 0, 0}};
  int rc;
  while ((rc = mq_send(m_queue, reinterpret_cast<const char*>(&serve), sizeof serve, 0)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Its thread reads the queue (a full one too), so only a broken queue refuses.
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d enqueueing LockingPort message", errno);
    m_running.store(false);
    m_threadAlive.store(false);
    m_address.store(0);
  }
}

void LockingPort::stop() {
  if (!lockControl()) return;
  stopLocked();
  unlockControl();
}

// Control lock held.
void LockingPort::stopLocked() {
  if (!m_running.load() && !m_threadAlive.load()) return;
  if (m_running.load())
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Killing %s LockingPort thread", m_name.c_str());
  m_stopRequested.store(true);
  m_generation.fetch_add(1);
  m_running.store(false);
  m_address.store(0);
  // Wakes a thread waiting on the queue; one waiting in the agent's read ends with it.
  if (m_queue != -1) {
    const LockingPortMsg wake{kWake, {0, 0, 0, 0, 0}};
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
    (void)mq_timedsend(m_queue, reinterpret_cast<const char*>(&wake), sizeof wake, 0,
                       &now);  // a full queue wakes it too
  }
}

void LockingPort::postMessage(const LockingPortMsg& message) {
  if (!m_running.load() || m_queue == -1) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%sLockingPort not running: skip enqueuing msg 0x%x",
                    m_name.c_str(), message.msgId);
    return;
  }
  int rc;
  while ((rc = mq_send(m_queue, reinterpret_cast<const char*>(&message), sizeof message, 0)) != 0 && errno == EINTR) {
  }
  if (rc != 0) m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Error %d enqueueing LockingPort message", errno);
}

void LockingPort::setLogLevel(int level) {
  m_log.setLogLevel(level);
  m_base.SetLogLevel(level);
  m_lock.SetLogLevel(level);
  m_release.SetLogLevel(level);
}

const char* LockingPort::stateName() const {
  return m_state == kReceivingCommand ? "ReceivingCommand" : m_state == kWaitingForResponse ? "WaitingForResponse" : "";
}

const char* LockingPort::getName() const { return m_name.c_str(); }

const char* LockingPort::getPcid() const { return m_pcid; }

void LockingPort::setPcid(const std::string& pcid) {
  std::memset(m_pcid, 0, sizeof m_pcid);
  std::memcpy(m_pcid, pcid.data(), std::min(pcid.size(), sizeof m_pcid - 1));
}

void LockingPort::startWriteWatchdog() { m_watchdog.start(m_watchdogSeconds.load(), nullptr); }

void LockingPort::stopWriteWatchdog() { m_watchdog.pause(); }

void* LockingPort::threadWrapper(void* port) {
  static_cast<LockingPort*>(port)->run();
  return nullptr;
}

void LockingPort::enterReceivingCommand() {
  m_state = kReceivingCommand;
  const LockingPortMsg next{kLockPortReadNext, {0, 0, 0, 0, 0}};
  postMessage(next);
}

void LockingPort::run() {
  if (!ControlProcessor::Join()) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__,
                    "%s LockingPort thread not moved to the control processor: errno %d", m_name.c_str(), errno);
  }
  // Idle: waits for the start of a connection's service and drops everything else (what
  // an ended service left, a wake-up of a stop). After every wait it looks whether the
  // port is going.
  while (!m_quit.load()) {
    LockingPortMsg message{};
    const ssize_t got = mq_receive(m_queue, reinterpret_cast<char*>(&message), sizeof message, nullptr);
    if (m_quit.load()) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "LockingPort: messageQ errno %d", errno);
      break;  // never spin on a failing receive
    }
    if (got != static_cast<ssize_t>(sizeof message) || message.msgId != kServe) continue;
    if (message.data[0] != m_generation.load() || m_stopRequested.load()) {
      // Stopped before its service began: it is over. A start posts only when no service
      // is alive, so this is the one start that is waited for.
      m_threadAlive.store(false);
      continue;
    }
    serve(message);
  }
  m_running.store(false);
  m_address.store(0);
  m_threadAlive.store(false);
  m_threadGone.store(true);
}

void LockingPort::serve(const LockingPortMsg& begin) {
  m_runGeneration = begin.data[0];
  m_connection = static_cast<uint16_t>(begin.data[1]);
  const bool local = begin.data[2] == HubHost::kLocal;
  m_log.logString(local ? DebugLog::LEVEL_DEBUG : DebugLog::LEVEL_NOTICE, __LINE__, "%s LockingPort thread running",
                  m_name.c_str());
  if (m_agent != nullptr) {
    (void)m_agent->setReadTimeout(CommunicationAgent::LockPort, kFirstRequestTimeoutMs, m_connection);  // logged by it
  }
  enterReceivingCommand();
  char state = kReceivingCommand;
  while (state != 0 && !m_stopRequested.load()) {
    LockingPortMsg message{};
    const ssize_t got = mq_receive(m_queue, reinterpret_cast<char*>(&message), sizeof message, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "LockingPort: messageQ errno %d", errno);
      break;  // never spin on a failing receive
    }
    if (got != static_cast<ssize_t>(sizeof message)) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "LockingPort: message size mismatch %d", static_cast<int>(got));
      continue;
    }
    if (message.msgId == kWake || !serving() || m_quit.load()) break;
    state = dispatch(message);
    if (state == kReceivingCommand || state == kWaitingForResponse) {
      m_state = state;
    } else if (state != 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s: Invalid state 0x%x", m_name.c_str(),
                      static_cast<unsigned>(state));
    }
  }
  m_running.store(false);
  m_address.store(0);
  m_threadAlive.store(false);
}

char LockingPort::dispatch(const LockingPortMsg& message) {
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s: Message 0x%x received in %s State", m_name.c_str(),
                  message.msgId, stateName());
  return m_state == kReceivingCommand ? receivingCommand(message) : waitingForResponse(message);
}

char LockingPort::receivingCommand(const LockingPortMsg& message) {
  if (message.msgId != kLockPortReadNext) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s: Message 0x%x ignored in %s state", m_name.c_str(),
                    message.msgId, stateName());
    return kReceivingCommand;
  }
  std::memset(m_request, 0, sizeof m_request);
  std::memset(m_reply, 0, sizeof m_reply);
  uint32_t length = 0;
  const int result = m_agent != nullptr ? m_agent->read(CommunicationAgent::LockPort, m_request,
                                                        static_cast<uint32_t>(kLockRequestMax), &length, m_connection)
                                        : ENODEV;
  if (result != 0) {
    // A read ended by a stop (its connection closed under it) is the expected end.
    if (result != EHOSTDOWN && !m_stopRequested.load()) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Failure %d to read from %sLockingPort: killing the thread",
                      result, m_name.c_str());
    }
    m_running.store(false);
    return 0;
  }
  if (length == 0) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Zero bytes read from %sLockingPort", m_name.c_str());
    enterReceivingCommand();
    return kReceivingCommand;
  }
  m_request[std::min<size_t>(length, kLockRequestMax)] = '\0';
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Rcvd %d bytes from %sLockingPort\n%s", static_cast<int>(length),
                  m_name.c_str(), LoggedRequest(m_request).c_str());
  (void)m_agent->setReadTimeout(CommunicationAgent::LockPort, 0, m_connection);  // logged by the agent
  switch (LockRequestKindOf(m_request)) {
    case LockRequestKind::Lock: m_command = &m_lock; break;
    case LockRequestKind::Unlock: m_command = &m_release; break;
    default: m_command = &m_base; break;
  }
  m_taskId = LockRequestTaskId(m_request);
  if (m_command->IsValid()) {
    const char next = m_command->Execute();
    if (next == kReceivingCommand) enterReceivingCommand();
    return next;
  }
  if (isUsb()) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "\nResponse tag %s", m_reply);
    uint32_t written = 0;
    const uint32_t size = static_cast<uint32_t>(std::strlen(m_reply));
    const int wrote = m_agent->write(CommunicationAgent::LockPort, m_reply, size, &written, m_connection);
    if (wrote != 0) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Failure %d to write %d bytes response block", wrote,
                      static_cast<int>(size));
    } else {
      m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Sent %d bytes to requested %d", static_cast<int>(written),
                      static_cast<int>(size));
    }
  } else {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Invalid command: Stopping %s LockingPort", m_name.c_str());
    stop();                              // before the close, as in a refusal
    (void)m_agent->close(m_connection);  // already closed is fine
  }
  enterReceivingCommand();
  return kReceivingCommand;
}

char LockingPort::waitingForResponse(const LockingPortMsg& message) {
  const char next = m_command->ExecuteResponse(message);
  if (next == kReceivingCommand) enterReceivingCommand();
  return next;
}
