#pragma once
// A lock port: the lock task protocol on one lock link, the USB lock pipe ("Usb") or
// one network Lock connection ("Network_0" to "Network_2"). Its thread reads one
// request at a time from the agent, runs the matching lock command, waits on the
// port's own queue for TubeMaster's answer and reads again.
//
// The thread is made by the first `start` and serves the port's connections in turn
// (a start is a message on its queue, so a grant waits for no thread to be made). It is
// never cancelled: `stop` ends the connection's service (a flag and a wake-up message
// on its queue), a service waiting in the agent's read ends when the read ends, which
// closing the connection brings about; the destructor ends the thread and joins it.
#include <mqueue.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/libsettingsstore/SettingsCache.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "platform/libtracelog/DebugLog.h"
#include "platform/libwreniface/CommunicationAgent.h"
#include "wren/CountdownTimer.h"
#include "wren/LockTask.h"

class LockingPort;

class LockCmd {
 public:
  explicit LockCmd(LockingPort* port, const char* name = "Base");
  virtual ~LockCmd();
  LockCmd(const LockCmd&) = delete;
  LockCmd& operator=(const LockCmd&) = delete;

  // Both return the port state to continue in: ' ' or '!', or 0 when the port was
  // stopped meanwhile and its thread ends.
  virtual char Execute();
  virtual char ExecuteResponse(const LockingPortMsg& message);
  // The base refuses with the fail reply formatted in the port's reply buffer.
  virtual bool IsValid();
  virtual void SetLogLevel(int level);
  virtual const char* GetName() const;
  virtual void PatchReplyLength(char* text);
  // 0, or 13 when the write fails.
  virtual int SendLockNotification(const LockNotification& notice);
  virtual bool OpenPanelMailbox();
  virtual void ClosePanelMailbox();

 protected:
  // Formats the reply for status into the port's reply buffer and writes it.
  void writeReply(const char* who, uint32_t status, uint32_t wakingCount, uint32_t wakingMax, bool withInquiry);
  // Opens the panel mailbox, sends the notice and closes it; the result of the write,
  // or 0 when the mailbox cannot be opened (nothing is rescinded then).
  int notifyPanel(uint8_t type, uint8_t channel, const std::string& userId, const char* cannotConnect);
  char finishRefused(const char* line);

  LockingPort* m_port;
  DebugLog m_log;
  UnixCommHost m_panel;
  std::string m_name;
};

class LockCmdGetScannerLock : public LockCmd {
 public:
  explicit LockCmdGetScannerLock(LockingPort* port);
  char Execute() override;
  char ExecuteResponse(const LockingPortMsg& message) override;
  bool IsValid() override;

 private:
  // False, with nothing posted, when the port no longer serves its request.
  bool postRequest();

  int m_retries;
  std::string m_skipNotification;
  std::string m_userId;
  uint32_t m_lockId;
};

class LockCmdReleaseScannerLock : public LockCmd {
 public:
  explicit LockCmdReleaseScannerLock(LockingPort* port);
  char Execute() override;
  char ExecuteResponse(const LockingPortMsg& message) override;
  bool IsValid() override;
};

class LockingPort {
 public:
  static constexpr char kReceivingCommand = ' ';
  static constexpr char kWaitingForResponse = '!';
  static constexpr long kQueueMessages = 10;
  static constexpr mode_t kQueueMode = 0600;  // only the hub posts to a lock port
  static constexpr uint32_t kFirstRequestTimeoutMs = 3000;
  static constexpr int kUsbWatchdogSeconds = 30;

  // tick: the write watchdog's tick (one second; tests shorten it).
  LockingPort(CommunicationAgent* agent, const char* name,
              std::chrono::milliseconds tick = CountdownTimer::kDefaultTick);
  virtual ~LockingPort();
  LockingPort(const LockingPort&) = delete;
  LockingPort& operator=(const LockingPort&) = delete;

  virtual void start(uint32_t address, uint16_t connection);
  virtual void stop();
  virtual void postMessage(const LockingPortMsg& message);
  virtual void setLogLevel(int level);
  virtual const char* stateName() const;
  virtual const char* getName() const;
  virtual const char* getPcid() const;
  virtual void startWriteWatchdog();
  virtual void stopWriteWatchdog();

  bool isRunning() const { return m_running.load(); }
  // On the port's thread: false once the port was stopped or started again since this
  // thread began; a command then posts nothing more and writes no reply.
  bool serving() const { return !m_stopRequested.load() && m_generation.load() == m_runGeneration; }
  mqd_t queueDescriptor() const { return m_queue; }
  // For the commands.
  CommunicationAgent* agent() const { return m_agent; }
  uint32_t address() const { return m_address.load(); }
  uint16_t connection() const { return m_connection; }
  uint32_t portIndex() const { return m_index; }
  bool isUsb() const { return m_index == 0; }
  const char* request() const { return m_request; }
  char* replyBuffer() { return m_reply; }
  uint32_t nextReplyCount() { return m_replyCount++; }
  uint32_t taskId() const { return m_taskId; }
  void setPcid(const std::string& pcid);
  char state() const { return m_state; }
  // The settings store as the port's thread reads it for its replies (that thread only).
  SettingsCache& settings() { return m_settings; }

 private:
  static void* threadWrapper(void* port);
  void run();
  // Serves one connection, from its start message to its end.
  void serve(const LockingPortMsg& begin);
  char dispatch(const LockingPortMsg& message);
  char receivingCommand(const LockingPortMsg& message);
  char waitingForResponse(const LockingPortMsg& message);
  void enterReceivingCommand();
  bool lockControl();
  void startLocked(uint32_t address, uint16_t connection);
  void stopLocked();
  void unlockControl();

  std::string m_name;
  pthread_t m_thread;
  DebugLog m_log;
  CommunicationAgent* m_agent;
  char m_request[kLockRequestMax + 1];  // a 4096-byte request and its terminator
  char m_reply[kLockReplyBufferSize];
  uint32_t m_taskId;
  uint32_t m_replyCount;
  LockCmd m_base;
  LockCmdGetScannerLock m_lock;
  LockCmdReleaseScannerLock m_release;
  LockCmd* m_command;
  std::atomic<uint32_t> m_address;
  uint16_t m_connection;
  char m_pcid[64];
  CountdownTimer m_watchdog;
  SettingsCache m_settings;
  std::atomic<int> m_watchdogSeconds;  // set by start, read by the thread
  char m_state;
  std::string m_queueName;
  std::atomic<bool> m_running;
  mqd_t m_queue;
  // Error-checking: a start or stop re-entered on the thread that holds it is a line,
  // never a deadlock.
  pthread_mutex_t m_control;
  bool m_controlReady;
  // Not in the original list: the port's index in TubeMaster's table, whether a thread
  // is to be joined, the stop request, whether a connection's service was started and
  // has not ended, the end of the port and of its thread.
  uint32_t m_index;
  bool m_threadExists;
  std::atomic<bool> m_stopRequested;
  std::atomic<bool> m_threadAlive;
  std::atomic<bool> m_quit;
  std::atomic<bool> m_threadGone;  // the thread left its loop (the port going, a failing queue)
  // Counts starts and stops; m_runGeneration is the one the running thread serves.
  std::atomic<uint32_t> m_generation;
  uint32_t m_runGeneration;
};

// The process-wide lock record shared by every port's commands.
struct LockRecord {
  std::atomic<uint32_t> lastGrantedLockId{0};
  std::atomic<bool> lockHeld{false};
  std::atomic<bool> panelShowsNotice{false};
};
LockRecord& TheLockRecord();
