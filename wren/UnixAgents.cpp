#include "wren/UnixAgents.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Shared/signalplan/SharedSignals.h"
#include "wren/BlockHeader.h"
#include "wren/ControlProcessor.h"
#include "wren/HubQueue.h"

namespace {

// Data dumps in the logs show at most this many bytes.
constexpr size_t kDumpBytes = 20;

// The engine link's send buffer holds the largest block: the hub hands a block over
// in one go instead of in pieces of the system's default (about 200 KiB), each waiting
// for the engine to read the one before.
constexpr uint32_t kEngineSendBuffer = kBlockMaxTotal;

void Dump(DebugLog& log, const void* data, uint32_t size) {
  log.logData(DebugLog::LEVEL_DEBUG, __LINE__, data, std::min<size_t>(size, kDumpBytes));
}

}  // namespace

// ---- UnixHostAgent ----

UnixHostAgent::UnixHostAgent(const char* socketName)
    : m_log("UnixHostAgent", DebugLog::LEVEL_NOTICE),
      m_connected(false),
      m_threadRunning(false),
      m_thread(),
      m_name(socketName != nullptr ? socketName : ""),
      m_threadExists(false),
      m_stopRequested(false),
      m_generation(0),
      m_reading(0) {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "UnixHostAgent()");
  m_client.setSendBuffer(kEngineSendBuffer);
}

UnixHostAgent::~UnixHostAgent() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "~UnixHostAgent()");
  disconnect();
}

bool UnixHostAgent::init() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "init");
  return true;
}

bool UnixHostAgent::connect() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "connect(%s)", m_name.c_str());
  bool running = false;
  {
    // The thread decides to end under this lock (see connectionThread).
    std::lock_guard<std::mutex> lock(m_stopLock);
    running = m_threadRunning.load();
  }
  if (running) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "duplicate connect()");
    return false;
  }
  if (m_threadExists) {
    (void)pthread_join(m_thread, nullptr);  // it has ended; joining our own thread cannot fail
    m_threadExists = false;
  }
  if (!m_client.connect(m_name)) return false;
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    m_stopRequested = false;
  }
  m_threadRunning.store(true);
  // Joinable: disconnect ends and joins it rather than cancelling it.
  const int error = pthread_create(&m_thread, nullptr, &UnixHostAgent::connectionThreadWrapper, this);
  if (error != 0) {
    m_threadRunning.store(false);
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "pthread_create(connectionThreadWrapper) = %d", error);
    m_client.disconnect();
    return false;
  }
  m_threadExists = true;
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "pthread_created connectionThreadWrapper");
  return true;
}

void UnixHostAgent::disconnect() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "disconnect()");
  if (m_threadExists) {
    {
      std::lock_guard<std::mutex> lock(m_stopLock);
      m_stopRequested = true;
    }
    m_stopWake.notify_all();
    {
      // A greeting read in progress ends now rather than at its time-out; a connection
      // opened after this sees the stop request. The connection is opened and closed
      // only under this lock, so the shutdown finds it as it is.
      std::lock_guard<std::mutex> lock(m_readLock);
      m_client.shutdown();
    }
    (void)pthread_join(m_thread, nullptr);  // our own joinable thread: cannot fail
    m_threadExists = false;
    m_threadRunning.store(false);
  }
  (void)close(0);  // always true
  m_client.disconnect();
}

bool UnixHostAgent::open(uint32_t lockId, uint16_t connection) {
  (void)connection;  // one stream only
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "open(0x%08X)", lockId);
  return m_connected.load();
}

bool UnixHostAgent::close(uint16_t connection) {
  (void)connection;  // one stream only
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "close()");
  // Not connected first: the read this ends is no lost link. The shutdown wakes a tube
  // reader waiting on the link and lets the engine see the end at once.
  m_generation.fetch_add(1);
  m_connected.store(false);
  // The reads (a greeting's too) end at once now; the descriptor is closed only after
  // them, so no read can find its number given to another descriptor. A read begun
  // meanwhile finds the link closed.
  std::unique_lock<std::mutex> lock(m_readLock);
  m_client.shutdown();
  m_readDone.wait(lock, [this] { return m_reading == 0; });
  m_client.close();
  return true;
}

void UnixHostAgent::beginRead() {
  std::lock_guard<std::mutex> lock(m_readLock);
  ++m_reading;
}

void UnixHostAgent::endRead() {
  {
    std::lock_guard<std::mutex> lock(m_readLock);
    --m_reading;
  }
  m_readDone.notify_all();
}

void UnixHostAgent::lost(int error, uint32_t generation) {
  // A failure on a link that is already closed (or never came up) is no news.
  if (generation != m_generation.load() || !m_connected.exchange(false)) return;
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "sendDisconnectMessage(msgId = 0x%X)",
                  static_cast<unsigned>(TUBEMASTER_MSG_ENGINE_LINK_LOST));
  TheHubQueue().post(TUBEMASTER_MSG_ENGINE_LINK_LOST, static_cast<uint32_t>(error));
}

int UnixHostAgent::read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) {
  (void)connection;  // one stream only
  const uint32_t generation = m_generation.load();
  uint32_t got = 0;
  beginRead();
  const int result = m_client.read(buffer, size, got);
  endRead();
  *length = result == 0 ? got : 0;
  return readDone(port, result, buffer, got, generation);
}

int UnixHostAgent::readDone(ReadPortType port, int result, const void* buffer, uint32_t got, uint32_t generation) {
  if (result == 0) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "read(type=%d, bytes=%d) ", static_cast<int>(port),
                    static_cast<int>(got));
    if (buffer != nullptr) Dump(m_log, buffer, got);
    return 0;
  }
  m_log.logString(result == EHOSTDOWN ? DebugLog::LEVEL_DEBUG : DebugLog::LEVEL_ERROR, __LINE__, "read() error %d",
                  result);
  lost(result, generation);
  return result;
}

int UnixHostAgent::readToPipe(ReadPortType port, BlockPipe& block, uint32_t size, uint32_t* length,
                              uint16_t connection) {
  (void)connection;  // one stream only
  *length = 0;
  if (m_log.getLogLevel() >= DebugLog::LEVEL_DEBUG) return ENOTSUP;  // the dumps need the bytes here
  const uint32_t generation = m_generation.load();
  uint32_t got = 0;
  beginRead();
  // The engine's blocks for a host's TCP connection are copied once into the tube's
  // buffer and leave with their header in one send (a USB endpoint takes only a buffer:
  // its tube reads with read). Spliced through pipes they moved slower at every size:
  // a splice into a TCP socket took about 33 us per 64 KiB where a send from a buffer
  // takes about 20 (tests/bench/README.md).
  // The next block's length prefix comes with this block when the engine streams.
  const int result =
      m_client.readWith(size, got, [&block](int fd, uint32_t count, uint32_t& moved, sockbridge::Ahead& ahead) {
        return block.fillCopied(fd, count, &moved, &ahead);
      });
  endRead();
  if (result == sockbridge::kNotSupported) return ENOTSUP;
  *length = result == 0 ? got : 0;
  return readDone(port, result, nullptr, got, generation);
}

int UnixHostAgent::writeFromPipe(ReadPortType port, BlockPipe& block, uint32_t* written, uint16_t connection) {
  (void)connection;  // one stream only
  *written = 0;
  if (m_log.getLogLevel() >= DebugLog::LEVEL_DEBUG) return ENOTSUP;  // the dumps need the bytes here
  const uint32_t generation = m_generation.load();
  const uint32_t size = block.size();
  const int result = m_client.writeWith(size, [&block](int fd) {
    const int error = block.empty(fd);
    return error == EPIPE || error == ECONNRESET ? sockbridge::kPeerGone : error;
  });
  block.clear();  // a block refused before it went is dropped as a failed write's is
  *written = result == 0 ? size : 0;
  return writeDone(port, result, nullptr, size, generation);
}

int UnixHostAgent::write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) {
  (void)connection;  // one stream only
  const uint32_t generation = m_generation.load();
  uint32_t sent = 0;
  const int result = m_client.write(data, size, sent);
  *written = result == 0 ? sent : 0;
  return writeDone(port, result, data, sent, generation);
}

int UnixHostAgent::writeDone(ReadPortType port, int result, const void* data, uint32_t sent, uint32_t generation) {
  if (result == 0) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "write(type=%d, bytes=%d) ", static_cast<int>(port),
                    static_cast<int>(sent));
    if (data != nullptr) Dump(m_log, data, sent);
    return 0;
  }
  m_log.logString(result == EHOSTDOWN ? DebugLog::LEVEL_DEBUG : DebugLog::LEVEL_ERROR, __LINE__, "write() error %d",
                  result);
  lost(result, generation);
  return result;
}

int UnixHostAgent::setReadTimeout(ReadPortType port, uint32_t milliseconds, uint16_t connection) {
  (void)port;        // one stream only
  (void)connection;  // one stream only
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "setReadTimeout(%u)", milliseconds);
  const int result = m_client.setReadTimeout(milliseconds);
  if (result != 0) m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "setReadTimeout() error %d", result);
  return result;
}

void* UnixHostAgent::connectionThreadWrapper(void* agent) {
  ControlProcessor::Leave();  // a control thread may have started it
  static_cast<UnixHostAgent*>(agent)->connectionThread();
  return nullptr;
}

bool UnixHostAgent::stopRequested() {
  std::lock_guard<std::mutex> lock(m_stopLock);
  return m_stopRequested;
}

bool UnixHostAgent::openForGreeting() {
  std::lock_guard<std::mutex> lock(m_readLock);
  if (!m_client.open()) return false;
  ++m_reading;
  return true;
}

void UnixHostAgent::closeClient() {
  std::lock_guard<std::mutex> lock(m_readLock);
  m_client.close();
}

bool UnixHostAgent::pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_stopLock);
  return !m_stopWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopRequested; });
}

void UnixHostAgent::connectionThread() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "connectionThread(%s) running", m_name.c_str());
  bool first = true;
  for (;;) {
    while (!m_connected.load()) {
      if (!first && !pause(kRetryMs)) break;
      first = false;
      if (!openForGreeting()) continue;
      // The greeting is one whole message of exactly 8 bytes; its content is not examined.
      const bool stopping = stopRequested();
      char greeting[kGreetingBytes];
      uint32_t got = 0;
      int result = sockbridge::kNotConnected;
      if (!stopping) {
        m_client.setPartialReads(false);
        (void)m_client.setReadTimeout(kGreetingTimeoutMs);  // always 0
        result = m_client.read(greeting, sizeof greeting, got);
        (void)m_client.setReadTimeout(sockbridge::kBlock);  // always 0
        m_client.setPartialReads(true);
      }
      endRead();
      if (result != 0 || got != kGreetingBytes) {
        // One ended by disconnect is no failed attempt of the engine's.
        if (stopping || stopRequested()) {
          closeClient();
          break;
        }
        m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "Timeout in connection phase");
        closeClient();
        continue;
      }
      m_connected.store(true);
      m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "sendConnectMessage(msgId = 0x%X)",
                      static_cast<unsigned>(TUBEMASTER_MSG_ENGINE_CONNECTED));
      TheHubQueue().post(TUBEMASTER_MSG_ENGINE_CONNECTED);
    }
    // It ends only while the link is up (or when asked to), decided under the lock connect
    // reads the running flag by: a close that came between the connected message and here
    // has the thread try again rather than leave a connect that was refused with no thread
    // to bring the link (a loaded machine's timing).
    std::lock_guard<std::mutex> lock(m_stopLock);
    if (!m_connected.load() && !m_stopRequested) continue;
    if (!m_connected.load()) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "connectionThread(%s) exiting", m_name.c_str());
    }
    m_threadRunning.store(false);
    return;
  }
}

// ---- UnixDeviceAgent ----

UnixDeviceAgent::UnixDeviceAgent(const char* socketName)
    : m_log("UnixDeviceAgent", DebugLog::LEVEL_NOTICE), m_name(socketName != nullptr ? socketName : ""), m_client(-1) {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "UnixDeviceAgent()");
  m_server.setPartialReads(true);
}

UnixDeviceAgent::~UnixDeviceAgent() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "~UnixDeviceAgent()");
  disconnect();
}

bool UnixDeviceAgent::init() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "init");
  return true;
}

bool UnixDeviceAgent::connect() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "connect");
  m_server.setPartialReads(true);
  return m_server.connect(m_name);
}

void UnixDeviceAgent::disconnect() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "disconnect");
  (void)close(0);  // always true
  m_server.disconnect();
}

bool UnixDeviceAgent::open(uint32_t lockId, uint16_t connection) {
  (void)connection;  // one client only
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "open(0x%08X)", lockId);
  if (m_client.load() != -1) return false;
  const int client = m_server.open(kOpenTimeoutSeconds);
  if (client == -1) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "Cannot open(%s)", m_name.c_str());
    return false;
  }
  m_client.store(client);
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "sendConnectedMessage(msgId = 0x%X, connection=%u)",
                  static_cast<unsigned>(TUBEMASTER_MSG_WIREWEB_CONNECTED), static_cast<unsigned>(client));
  TheHubQueue().post(TUBEMASTER_MSG_WIREWEB_CONNECTED);
  return true;
}

bool UnixDeviceAgent::close(uint16_t connection) {
  (void)connection;  // one client only
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "close()");
  // Shut down before it is closed (in the server's close): a tube reader waiting on the
  // bridge returns, and the bridge sees the end at once.
  const int client = m_client.exchange(-1);
  if (client != -1) m_server.close(client);
  return true;
}

void UnixDeviceAgent::failed(int error) {
  m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "sendDisconnectMessage(msgId = 0x%X, connection=%u)",
                  static_cast<unsigned>(TUBEMASTER_MSG_WIREWEB_ERROR), static_cast<unsigned>(m_client.load()));
  TheHubQueue().post(TUBEMASTER_MSG_WIREWEB_ERROR, static_cast<uint32_t>(error));
}

int UnixDeviceAgent::read(ReadPortType port, void* buffer, uint32_t size, uint32_t* length, uint16_t connection) {
  (void)connection;  // one client only
  uint32_t got = 0;
  const int result = m_server.read(m_client.load(), buffer, size, got);
  *length = result == 0 ? got : 0;
  if (result == 0) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "read(type=%d, bytes=%d) ", static_cast<int>(port),
                    static_cast<int>(got));
    Dump(m_log, buffer, got);
    return 0;
  }
  if (result != EHOSTDOWN) m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "read() error %d", result);
  failed(result);
  return result;
}

int UnixDeviceAgent::write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) {
  (void)connection;  // one client only
  uint32_t sent = 0;
  const int result = m_server.write(m_client.load(), data, size, sent);
  *written = result == 0 ? sent : 0;
  if (result == 0) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "write(type=%d, bytes=%d) ", static_cast<int>(port),
                    static_cast<int>(sent));
    Dump(m_log, data, sent);
    return 0;
  }
  if (result != EHOSTDOWN) m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "write() error %d", result);
  failed(result);
  return result;
}

int UnixDeviceAgent::setReadTimeout(ReadPortType port, uint32_t milliseconds, uint16_t connection) {
  (void)port;        // one client only
  (void)connection;  // one client only
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "setReadTimeout(%u)", milliseconds);
  return m_server.setReadTimeout(m_client.load(), milliseconds);
}
