#pragma once
// The hub's single decision maker: the queue "/TubeMasterMsgQ" that every other thread
// of the hub, and other scanner processes, post to; its reader thread with the
// five-state machine that decides who holds the scanner lock and which tubes connect a
// host link with the engine; the grant policy; the messages to the engine's and the
// panel's mailboxes; and the two command runners.
//
// Message ids are the TUBEMASTER_MSG_* constants of Shared/signalplan/SharedSignals.h. Their data
// words (unlisted words are 0):
//   ENGINE_LINK_LOST      0 error (0 when TubeMaster cycles the link)
//   USB_CONFIGURED        0 configuration 1 or 2 (0 from a setup request)
//   USB_UNCONFIGURED      0 configuration (0 from a setup request)
//   NET_*_CONNECTED       0 host address, 1 slot, 2 the connection's serial (0: none named)
//   NET_*_DISCONNECTED    0 error, 1 slot, 2 the connection's serial (0: none named)
//   WIREWEB_ERROR         0 error
//   INTERFACE_VERSION     0 version
//   LOCK_REQUEST          0 requester address, 1 lock time-out in seconds, 3 lock port index
//   LOCK_RELEASE          0 requester address, 1 lock id, 3 lock port index
//   LOCK_TEST             0 requester address, 3 lock port index
//   SET_LOCK_TIMEOUT      0 seconds
// The lock port travels as an index into TubeMaster's port table (kLockPort*), never
// as a pointer: the queue is open to other processes.
//
// Everything below the queue (agents, tubes, ports, timers) is built by the first
// `start`, so a process that only posts builds no links. The thread is joined, never
// cancelled: `stop` asks it to end and wakes it.
#include <mqueue.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Shared/common/src/TubeMasterMsgQueue.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/libclock/StopWatch.h"
#include "platform/libtracelog/DebugLog.h"
#include "platform/libwreniface/CommunicationAgent.h"
#include "wren/ActivityFold.h"
#include "wren/HubQueue.h"

namespace TubeMasterWord {
constexpr int kAddress = 0;
constexpr int kError = 0;
constexpr int kConfiguration = 0;
constexpr int kVersion = 0;
constexpr int kSeconds = 0;
constexpr int kSlot = 1;
constexpr int kConnection = 2;
constexpr int kLockTimeout = 1;
constexpr int kLockId = 1;
constexpr int kLockPort = 3;
}  // namespace TubeMasterWord

struct TubeMasterParts;
class LockingPort;

class TubeMaster : public HubQueue {
 public:
  static constexpr long kQueueMessages = 32;
  static constexpr long kQueueMessageSize = sizeof(TubeMasterMsg);
  static constexpr mode_t kQueueMode = 0660;
  static constexpr int kReceiveSeconds = 4;
  static constexpr uint32_t kScannerStateWaitMs = 3000;
  static constexpr uint32_t kWakingMaximum = 30;
  static constexpr int kUsbBounceSeconds = 2;
  // executeSystemCmd's limits.
  static constexpr size_t kCommandMax = 99;
  static constexpr int kCommandWords = 9;

  // Host addresses: a network host's IPv4 address as read from the socket address
  // (127.0.0.1 is 0x0100007F), the USB host, and nobody.
  static constexpr uint32_t kUsbHostAddress = HubHost::kUsb;
  static constexpr uint32_t kNoOwner = HubHost::kNobody;
  static constexpr uint32_t kLocalHostAddress = HubHost::kLocal;

  // The lock ports, by the index that lock messages carry.
  enum LockPortIndex : uint32_t {
    kLockPortUsb = 0,
    kLockPortNetwork0 = 1,
    kLockPortNetwork1 = 2,
    kLockPortNetwork2 = 3
  };
  static constexpr uint32_t kLockPortCount = kHubLockPortCount;
  // "Usb", "Network_0" .. "Network_2"; null for any other value.
  static const char* lockPortName(uint32_t index) { return HubLockPortName(index); }

  enum State : int {
    kInitializing = 16,
    kUnlocked = 17,
    kWaitingForNetworkDataConnection = 18,
    kLocked = 19,
    kWaitingForScannerConnection = 20
  };

  static TubeMaster& getInstance();

  // The address of a host as lock messages carry it.
  static uint32_t hostAddress(const sockaddr_in& address) { return address.sin_addr.s_addr; }
  // The channel of an address in lock-port messages and panel notices: 0 USB, 2 a
  // host on 127.0.0.1, 1 any other.
  static uint32_t channelOf(uint32_t address) { return HubChannelOf(address); }
  // An address in dotted form, as the log lines write owners.
  static std::string dotted(uint32_t address);

  // Creates (when missing) and opens the queue: 32 messages of 20 bytes, 0660 with
  // the programs' group. A queue that exists with other sizes is refused. 0 or an
  // errno value, with a line.
  [[nodiscard]] int openQueue();
  // Closes the queue and unlinks its name.
  void closeQueue();
  // The open queue, -1 when none.
  mqd_t queueDescriptor() const { return m_queue.load(); }

  // The USB agent the links use, when not the WrenUsbDevice singleton (tests give one
  // that opens); only before the first start.
  void setUsbAgent(CommunicationAgent* agent) { m_usbAgent = agent; }

  // Builds the links (once), opens the queue and starts the thread.
  virtual void start();
  // Ends the thread (joined), the lock ports, tubes and agents; closes and unlinks the
  // queue.
  virtual void stop();

  // Sends the message when the reader runs; otherwise logs and drops it. Waits while
  // 32 messages are pending.
  void postMessage(const TubeMasterMsg& message) override;
  // A tube's block: 0x10F folded (ActivityFold.h).
  void postDataActivity() override;
  // The fold's state; a test that reads the queue itself stands in for TubeMaster with it.
  ActivityFold& dataActivity() { return m_activity; }
  // How long TubeMaster leaves a taken 0x10F pending before it looks again.
  static constexpr int kActivityLookMs = 50;
  void postMessage(uint32_t msgId, uint32_t word0 = 0, uint32_t word1 = 0, uint32_t word2 = 0, uint32_t word3 = 0);

  // Whether the queue's reader runs; the thread sets it, tests set it for their reader.
  void setRunning(bool running) { m_running.store(running); }
  bool isRunning() const { return m_running.load(); }
  // TubeMaster's level and its scanner lock timer's.
  virtual void setLogLevel(int level);
  int logLevel() const { return m_log.getLogLevel(); }
  virtual const char* stateName() const;

  // What the console and tests read; each is one word written by the thread.
  int state() const { return m_state.load(); }
  uint32_t lockOwner() const { return m_owner.load(); }
  uint32_t lockId() const { return m_lockId.load(); }
  int currentUsbConfig() const { return m_currentUsbCfg.load(); }

  // The console's level commands ('a' agents, 't' tubes, 'l' lock ports), one target
  // letter each; false for a letter that names nothing (or before the first start).
  bool setTargetLogLevel(char command, char target, int level);

  // Splits command at blanks, tabs and line feeds into at most 9 words and runs it
  // through the search path without a shell, waiting for it; executeSystemCmd copies at
  // most 99 characters first and closes descriptors 3 to 99 in the child. The
  // child's exit status, or -1 when it could not run.
  int shellSystemCmd(const char* command, int logLevel);
  int executeSystemCmd(const char* command, int logLevel);

  virtual ~TubeMaster();

 protected:
  TubeMaster();

  // The machine, on the thread (tests of the self-posts call them in place of it).
  void handleMessage(const TubeMasterMsg& message);
  // A network connected or disconnected message whose connection is no longer its slot's.
  bool namesAGoneConnection(const TubeMasterMsg& message);
  // Posts to the thread's own FIFO, which is drained before the next receive.
  void postSelf(uint32_t msgId, uint32_t word0 = 0, uint32_t word1 = 0);
  size_t selfPending() const { return m_selfPosts.size(); }

 private:
  TubeMaster(const TubeMaster&) = delete;
  TubeMaster& operator=(const TubeMaster&) = delete;

  static void* threadEntry(void* master);
  void tubeMasterThread();
  [[nodiscard]] bool buildParts();

  void setLockOwner(uint32_t address);
  void startScannerLockTimer(uint32_t seconds);
  void restartScannerLockTimer();
  void stopScannerLockTimer();
  void startUsbBounceTimer(int seconds);
  void restartUsbBounceTimer();
  void stopUsbBounceTimer();
  void sendLockGrant(uint32_t status);
  void sendLockRelease(uint32_t status);
  void postToLockPort(uint32_t msgId, uint32_t word0, uint32_t status, uint32_t channel, uint32_t word3,
                      uint32_t word4);
  // The messages every state handles first: a table of handlers by message id.
  bool handleCommonMessage();
  struct CommonHandler {
    uint32_t id;
    bool (TubeMaster::*handle)();  // true: consumed, the state does not see it
  };
  static const CommonHandler kCommonHandlers[];
  bool commonEngineLinkLost();
  void releaseOwnerOfLostLink();
  void stopNetworkLockPorts();
  bool commonUsbConfigured();
  void reconfigureOutOfOrder(int current, uint32_t wanted);
  [[nodiscard]] bool openUsbLinks();
  void startBridge();
  bool commonUsbUnconfigured();
  LockingPort* networkLockPortOf(const char* what);
  bool commonNetLockConnected();
  bool commonNetLockDisconnected();
  bool commonUsbBounceTimerExpired();
  bool commonLockTest();
  bool commonBounceUsb();

  int enterState(int state);
  void entryInitializing();
  void entryUnlocked();
  void entryWaitingForNetworkDataConnection();
  void entryLocked();
  void entryWaitingForScannerConnection();
  int dispatch();
  int initializingState();
  int unlockedState();
  int waitingForNetworkDataConnectionState();
  int lockedState();
  int waitingForScannerConnectionState();
  void exitState(int state);
  void transition(int state);
  void ignored();

  void grantPolicy();
  uint32_t nextLockId();
  void resetDownstreamScannerCommunication(uint32_t channel);
  void wakeDownstreamScanner();
  void cycleAttachedScannerVbus();
  void startWakeStopWatch();

  // The steps the handlers share.
  void usbTeardown();
  void detachOwnerTubes();
  void detachNetworkDataTubes();
  void closeDataConnection();
  void stopEventTubes();
  void releaseOnMatch(bool networkOnlyRefusesUsb);
  void lockReset(const char* line);
  void setTimeoutFromMessage();

  // Mailbox messages.
  void sendActivity();
  // Asks the engine for the scanner state; meanwhile runs between the question and
  // the wait for the answer (also when the question could not be sent).
  bool askScannerState(uint32_t* state, const std::function<void()>& meanwhile);
  void sendVersionNotice(uint32_t version);
  void sendClearEvent();
  void sendBroadcast(uint32_t value);
  void sendLockReleased(uint32_t channel);
  // Posts the message (postMessage); false when it reached no queue.
  bool enqueue(const TubeMasterMsg& message);
  // The look at the tubes' activity when it is due (TubeMaster's thread).
  void lookAtActivity();

  pthread_t m_thread;
  DebugLog m_log;
  std::atomic<uint32_t> m_owner;
  std::atomic<uint32_t> m_lockId;
  StopWatch m_wakeWatch;
  std::atomic<int> m_state;
  std::map<uint32_t, uint32_t> m_versions;
  bool m_waking;
  std::atomic<bool> m_running;
  std::unique_ptr<TubeMasterParts> m_parts;
  std::atomic<mqd_t> m_queue;
  TubeMasterMsg m_msg;
  std::atomic<int> m_currentUsbCfg;
  // Not in the original list: the thread's own FIFO of self-posts (the queue is
  // blocking, and TubeMaster is its only reader), whether a thread is to be joined, and
  // the stop request.
  std::deque<TubeMasterMsg> m_selfPosts;
  // The tubes' 0x10F posts, and when TubeMaster's thread looks at them again (armed by a
  // taken 0x10F; that thread only).
  ActivityFold m_activity;
  bool m_activityLookArmed = false;
  std::chrono::steady_clock::time_point m_activityLook;
  bool m_threadExists;
  std::atomic<bool> m_stopRequested;
  CommunicationAgent* m_usbAgent;
};
