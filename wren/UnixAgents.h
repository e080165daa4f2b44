#pragma once
// The hub's links to other scanner processes over named local sockets: the
// "HostComm" client to the scanner engine and the "Wireweb" server for the web-API
// bridge. Both ignore the port type and the connection number and read partially:
// they feed byte relays, so a message longer than a tube's read size arrives over
// several reads and nothing is lost.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/libsockbridge/UnixCommDevice.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "platform/libtracelog/DebugLog.h"
#include "platform/libwreniface/CommunicationAgent.h"
#include "wren/BlockPipe.h"

// The engine link. Posts 0x101 once the 8-byte greeting arrived and 0x102 (word 0 the
// error) when a read or write fails. The connection thread keeps trying once a second
// (open, then the greeting) until the link is up or `disconnect` ends it, so an engine
// that starts after the hub is still reached. Blocks also move through a BlockPipe
// (PipeAgent) without a copy through the hub, unless a read time-out is set or the log
// shows data (debug level).
class UnixHostAgent : public CommunicationAgent, public PipeAgent {
 public:
  static constexpr uint32_t kGreetingBytes = 8;
  static constexpr uint32_t kGreetingTimeoutMs = 2000;
  static constexpr uint32_t kRetryMs = 1000;

  explicit UnixHostAgent(const char* socketName);
  ~UnixHostAgent() override;

  bool init() override;
  bool connect() override;
  void disconnect() override;
  bool open(uint32_t lockId, uint16_t connection) override;
  bool close(uint16_t connection) override;
  int read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) override;
  int write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) override;
  int setReadTimeout(ReadPortType port, uint32_t milliseconds, uint16_t connection) override;
  int readToPipe(ReadPortType port, BlockPipe& block, uint32_t size, uint32_t* length, uint16_t connection) override;
  int writeFromPipe(ReadPortType port, BlockPipe& block, uint32_t* written, uint16_t connection) override;

  bool isConnected() const { return m_connected.load(); }
  void setLogLevel(int level) { m_log.setLogLevel(level); }

 private:
  static void* connectionThreadWrapper(void* agent);
  void connectionThread();
  // A read or write of link generation failed: 0x102, unless the link is already closed
  // (or a later one is up).
  void lost(int error, uint32_t generation);
  // The logging and loss report of a read or write that has finished.
  int readDone(ReadPortType port, int result, const void* buffer, uint32_t got, uint32_t generation);
  int writeDone(ReadPortType port, int result, const void* data, uint32_t sent, uint32_t generation);
  // Sleeps up to ms; false when disconnect asked the thread to end.
  bool pause(uint32_t ms);
  bool stopRequested();
  // Connection thread: opens the link, its greeting read counted as a read in progress,
  // and closes it after a failed attempt; both under the read lock, as close does.
  bool openForGreeting();
  void closeClient();
  // Marks a read on the link as begun or ended.
  void beginRead();
  void endRead();

  DebugLog m_log;
  UnixCommHost m_client;
  std::atomic<bool> m_connected;
  std::atomic<bool> m_threadRunning;
  pthread_t m_thread;
  std::string m_name;
  // Not in the original list: whether a thread is to be joined, and the stop request
  // with its wake-up (the thread is never cancelled).
  bool m_threadExists;
  std::mutex m_stopLock;
  std::condition_variable m_stopWake;
  bool m_stopRequested;
  // Counts closes: a reader still finishing on a closed link never takes down the next.
  std::atomic<uint32_t> m_generation;
  // Reads in progress on the link: close shuts the link down, waits for them to return
  // and only then closes the descriptor, which they may still be using.
  std::mutex m_readLock;
  std::condition_variable m_readDone;
  int m_reading;
};

// The bridge's link: a server for one client at a time. Posts 0x112 when a client is
// taken and 0x113 (word 0 the error) when a read or write fails; the connection stays
// open until TubeMaster closes it.
class UnixDeviceAgent : public CommunicationAgent {
 public:
  // How long `open` waits for the client, in seconds.
  static constexpr int kOpenTimeoutSeconds = 3;

  explicit UnixDeviceAgent(const char* socketName);
  ~UnixDeviceAgent() override;

  bool init() override;
  bool connect() override;
  void disconnect() override;
  bool open(uint32_t lockId, uint16_t connection) override;
  bool close(uint16_t connection) override;
  int read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) override;
  int write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) override;
  int setReadTimeout(ReadPortType port, uint32_t milliseconds, uint16_t connection) override;

  void setLogLevel(int level) { m_log.setLogLevel(level); }

 private:
  void failed(int error);

  DebugLog m_log;
  UnixCommDevice m_server;
  std::string m_name;
  std::atomic<int> m_client;
};
