#include "wren/Tubes.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <new>

#include "wren/ControlProcessor.h"
#include "wren/HubQueue.h"

namespace {

uintptr_t Address(const void* object) { return reinterpret_cast<uintptr_t>(object); }

// The reader and its forwarder spin a while before they sleep waiting for each other: in
// a stream each waits only for the other's next system call, while a sleep costs the
// waker a futex call and the sleeper tens of microseconds to wake on a virtual machine
// (tests/bench/README.md). Only where processors are to spare: the two threads and the
// peers on both links each keep one busy.
constexpr std::chrono::microseconds kHandSpin{30};
constexpr int kSpinProcessors = 4;

bool SpinPays() {
  static const bool pays = [] {
    cpu_set_t all;
    CPU_ZERO(&all);
    return sched_getaffinity(0, sizeof all, &all) == 0 && CPU_COUNT(&all) >= kSpinProcessors;
  }();
  return pays;
}

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Waits on changed until ready (which reads only atomics) holds; hand is locked on entry
// and on return.
template <typename Ready>
void AwaitHand(std::condition_variable& changed, std::unique_lock<std::mutex>& hand, Ready ready) {
  if (ready()) return;
  if (SpinPays()) {
    hand.unlock();
    const auto until = std::chrono::steady_clock::now() + kHandSpin;
    for (unsigned turn = 1; !ready(); ++turn) {
      Relax();
      if (turn % 64U == 0 && std::chrono::steady_clock::now() > until) break;
    }
    hand.lock();
  }
  changed.wait(hand, ready);
}

}  // namespace

// ---- OutTube ----

OutTube::OutTube(CommunicationAgent* agent, CommunicationAgent::ReadPortType writeType, const char* name, int logLevel)
    : m_name(name != nullptr ? name : ""),
      m_agent(agent),
      m_writeType(writeType),
      m_log("OutTube", logLevel),
      m_watchdog(m_name.c_str(), logLevel),
      m_watchdogSeconds(0),
      m_pipeAgent(dynamic_cast<PipeAgent*>(agent)),
      m_intake(m_pipeAgent != nullptr ? Intake::FromPipes : Intake::FromBufferOverlapped) {
  dump();
}

OutTube::~OutTube() = default;

const char* OutTube::getName() const { return m_name.c_str(); }

int OutTube::write(const void* data, uint32_t size, uint32_t* written) {
  uint32_t sent = 0;
  const int result = m_agent != nullptr ? m_agent->write(m_writeType, data, size, &sent, 0) : ENODEV;
  if (written != nullptr) *written = sent;
  if (result != 0) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Failure %d to write %d bytes to %s", result,
                    static_cast<int>(size), m_name.c_str());
  } else {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Sent %d bytes to %s requested %d", static_cast<int>(sent),
                    m_name.c_str(), static_cast<int>(size));
  }
  return result;
}

int OutTube::writeFromPipe(BlockPipe& block, uint32_t* written) {
  *written = 0;
  if (m_pipeAgent == nullptr) return ENOTSUP;
  const uint32_t size = block.size();
  const int result = m_pipeAgent->writeFromPipe(m_writeType, block, written, 0);
  if (result == ENOTSUP) return result;
  if (result != 0) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Failure %d to write %d bytes to %s", result,
                    static_cast<int>(size), m_name.c_str());
  } else {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Sent %d bytes to %s requested %d", static_cast<int>(*written),
                    m_name.c_str(), static_cast<int>(size));
  }
  return result;
}

void OutTube::dump() {
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "%s: CommAgent = 0x%016" PRIXPTR " WriteType = %d LogLevel = %d",
                  m_name.c_str(), Address(m_agent), static_cast<int>(m_writeType), m_log.getLogLevel());
}

void OutTube::setWriteWatchdog(int seconds, CountdownTimer::Callback callback) {
  m_watchdogSeconds = seconds;
  m_watchdog.setCallback(callback);
}

void OutTube::beginWrite() { m_watchdog.start(m_watchdogSeconds, nullptr); }

void OutTube::endWrite() { m_watchdog.pause(); }

// ---- InTube ----

InTube::InTube(uint32_t bufferSize, CommunicationAgent* agent, CommunicationAgent::ReadPortType readType,
               uint32_t readSize, const char* name, int logLevel, bool activity)
    : m_name(name != nullptr ? name : ""),
      m_running(false),
      m_thread(),
      m_readBuf(nullptr),
      m_agent(agent),
      m_readType(readType),
      m_readSize(std::min(readSize, bufferSize)),
      m_log("InTube", logLevel),
      m_activity(activity),
      m_threadExists(false),
      m_threadAlive(false),
      m_stopRequested(false),
      m_waitingOutside(false),
      m_generation(0),
      m_spareBuf(nullptr),
      m_forwarder(),
      m_forwarderEnd(false),
      m_pipeAgent(dynamic_cast<PipeAgent*>(agent)) {
  if (bufferSize != 0) {
    m_readBuf = new (std::nothrow) char[bufferSize];
    if (m_readBuf == nullptr) {
      m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Can't allocate readBuf for %s", m_name.c_str());
      m_readSize = 0;
    } else {
      // Without it the reader forwards each block itself, one after the other.
      m_spareBuf = new (std::nothrow) char[bufferSize];
      m_bufferSize = bufferSize;
      m_slots = m_spareBuf != nullptr ? 2 : 1;
      // A block copied rather than spliced (BlockPipe::fillCopied) lands in its slot's buffer.
      m_blockPipes[0].lendBuffer(m_readBuf, bufferSize);
      m_blockPipes[1].lendBuffer(m_spareBuf, bufferSize);
      if (m_spareBuf == nullptr) {
        m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s reads and writes in turn: no second buffer",
                        m_name.c_str());
      }
    }
  }
}

InTube::~InTube() {
  stop();
  // A reader left waiting in the agent is joined here: its agent must be closed (its
  // read ended) before the tube goes.
  std::lock_guard<std::mutex> control(m_controlLock);
  if (m_threadExists) (void)pthread_join(m_thread, nullptr);  // our own joinable thread: cannot fail
  delete[] m_readBuf;
  delete[] m_spareBuf;
  for (char* buffer : m_aheadBufs) delete[] buffer;
}

bool InTube::addReadAheadBuffers() {
  std::lock_guard<std::mutex> control(m_controlLock);
  if (readsAhead()) return true;
  if (m_slots != 2 || m_threadExists) return false;
  for (char*& buffer : m_aheadBufs) {
    buffer = new (std::nothrow) char[m_bufferSize];
    if (buffer != nullptr) continue;
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s: no read-ahead buffers", m_name.c_str());
    for (char*& made : m_aheadBufs) {
      delete[] made;
      made = nullptr;
    }
    return false;
  }
  for (int slot = 2; slot < kMaxSlots; ++slot) m_blockPipes[slot].lendBuffer(slotBuffer(slot), m_bufferSize);
  // A streaming sender's blocks go to the forwarder, a block alone from the reader.
  for (BlockPipe& block : m_blockPipes) block.noteFollowing(true, &m_handedCount);
  m_slots = kMaxSlots;
  return true;
}

const char* InTube::getName() const { return m_name.c_str(); }

// Control lock held: joins a reader that has ended.
void InTube::reapEndedThread() {
  std::unique_lock<std::mutex> state(m_stateLock);
  if (!m_threadExists || m_threadAlive) return;
  state.unlock();
  (void)pthread_join(m_thread, nullptr);  // it has ended; joining our own joinable thread cannot fail
  m_threadExists = false;
}

bool InTube::start() {
  std::lock_guard<std::mutex> control(m_controlLock);
  {
    std::unique_lock<std::mutex> state(m_stateLock);
    if (m_threadExists && m_threadAlive) {
      if (!m_stopRequested) return true;
      if (m_waitingOutside) {
        // Stopped while it waited in the agent or the queue: it carries on, dropping what
        // that wait brings (the link it read was closed), and reads the link as it is now.
        ++m_generation;
        m_stopRequested = false;
        m_running.store(true);
        return true;
      }
      // Stopped while forwarding: it ends after this block.
      m_changed.wait(state, [this] { return !m_threadAlive; });
    }
  }
  reapEndedThread();
  return startThread(&InTube::threadEntry);
}

// Control lock held, no thread.
bool InTube::startThread(ThreadFunction function) {
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "Starting %s thread", m_name.c_str());
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    m_stopRequested = false;
    m_threadAlive = true;
    m_waitingOutside = false;
  }
  m_running.store(true);
  // Joinable rather than detached: the tube waits for its thread, so the thread never
  // reads into a buffer that is gone.
  const int error = pthread_create(&m_thread, nullptr, function, this);
  if (error != 0) {
    {
      std::lock_guard<std::mutex> state(m_stateLock);
      m_threadAlive = false;
    }
    m_running.store(false);
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "Failure to create %s thread: 0x%x", m_name.c_str(),
                    static_cast<unsigned>(error));
    return false;
  }
  m_threadExists = true;
  return true;
}

void InTube::stop() {
  std::lock_guard<std::mutex> control(m_controlLock);
  std::unique_lock<std::mutex> state(m_stateLock);
  if (!m_threadExists) return;
  if (m_threadAlive && !m_stopRequested) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Cancelling %s thread", m_name.c_str());
    m_stopRequested = true;
  }
  m_running.store(false);
  // A reader waiting in the agent's read or in the queue ends when that wait ends; one
  // forwarding a block ends after the block, so nothing is cut in the middle.
  if (m_threadAlive && m_waitingOutside) {
    state.unlock();
    waitForwarderIdle();  // the block its forwarder writes meanwhile goes whole first
    return;
  }
  m_changed.wait(state, [this] { return !m_threadAlive; });
  state.unlock();
  (void)pthread_join(m_thread, nullptr);  // it has ended; joining our own joinable thread cannot fail
  m_threadExists = false;
}

// Waits outside the tube (the agent's read, the queue) are marked, so stop does not
// wait for them; false when the tube was stopped meanwhile.
bool InTube::enterOutsideWait(uint32_t* generation) {
  std::lock_guard<std::mutex> state(m_stateLock);
  if (m_stopRequested) return false;
  m_waitingOutside = true;
  *generation = m_generation;
  return true;
}

bool InTube::leaveOutsideWait(uint32_t generation, bool* restarted) {
  std::lock_guard<std::mutex> state(m_stateLock);
  m_waitingOutside = false;
  *restarted = m_generation != generation;
  return !m_stopRequested;
}

bool InTube::attachOutTube(OutTube* outTube, bool startWhenIdle) {
  if (outTube == nullptr) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Can't attach NULL OutTube to %s", m_name.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> list(m_listLock);
    if (std::find(m_outTubes.begin(), m_outTubes.end(), outTube) != m_outTubes.end()) {
      m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "%s OutTube already attached to %s", outTube->getName(),
                      m_name.c_str());
      return false;
    }
    m_outTubes.push_back(outTube);
    noteRoute();
  }
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "attachOutTube(%s) to %s", outTube->getName(), m_name.c_str());
  if (startWhenIdle && !m_running.load()) {
    if (!start()) return true;  // attached; the failure to start is logged
  }
  return true;
}

bool InTube::detachOutTube(OutTube* outTube) {
  if (outTube == nullptr) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Can't detach NULL OutTube from %s", m_name.c_str());
    return false;
  }
  std::lock_guard<std::mutex> list(m_listLock);
  const auto found = std::find(m_outTubes.begin(), m_outTubes.end(), outTube);
  if (found == m_outTubes.end()) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Can't detach %s OutTube from %s", outTube->getName(),
                    m_name.c_str());
    return false;
  }
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "detachOutTube(%s) from %s", outTube->getName(), m_name.c_str());
  m_outTubes.erase(found);
  noteRoute();
  return true;
}

// List lock held.
void InTube::noteRoute() {
  Route route = kBufferByReader;  // also with no out-tube: the block is dropped
  if (m_outTubes.size() == 1 && m_pipeAgent != nullptr && m_outTubes.front()->intake() == OutTube::Intake::FromPipes) {
    route = kThroughPipes;
  } else {
    for (const OutTube* outTube : m_outTubes) {
      if (outTube->intake() != OutTube::Intake::FromBuffer) route = kBufferByForwarder;
    }
  }
  m_route.store(route);
}

void InTube::dump() {
  size_t count;
  {
    std::lock_guard<std::mutex> list(m_listLock);
    count = m_outTubes.size();
  }
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__,
                  "%s: commAgent = 0x%016" PRIXPTR " ReadType = %d ReadSize = %d NumOutTubes = %d LogLevel = %d",
                  m_name.c_str(), Address(m_agent), static_cast<int>(m_readType), static_cast<int>(m_readSize),
                  static_cast<int>(count), m_log.getLogLevel());
}

void* InTube::threadEntry(void* tube) {
  ControlProcessor::Leave();  // started by TubeMaster's attach: the data path keeps every processor
  static_cast<InTube*>(tube)->inTubeThread();
  return nullptr;
}

void InTube::inTubeThread() {
  m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "PID[%u] inTubeThread(%s)",
                  static_cast<unsigned>(syscall(SYS_gettid)), m_name.c_str());
  dump();
  int result = 0;
  bool stopped = false;
  // The reader empties the blocks' pipes itself: held for good, SIGPIPE costs no
  // signal-mask calls per block (a peer that went is a failed write).
  BlockPipe::holdPipeSignal();
  bool pipelined = false;  // the forwarding thread runs (started by the first block it is to write)
  bool noForwarder = m_slots < 2;
  int slot = 0;  // the buffer (and block pipe) read into
  while (!stopped) {
    uint32_t length = 0;
    bool inPipe = false;
    if (m_agent == nullptr || m_readBuf == nullptr) {
      result = ENODEV;
      break;
    }
    char* const buffer = slotBuffer(slot);
    BlockPipe& held = m_blockPipes[slot];
    uint32_t generation = 0;
    bool restarted = false;
    const int route = m_route.load();
    if (!enterOutsideWait(&generation)) break;
    result = readBlock(route == kThroughPipes, buffer, held, &length, &inPipe);
    stopped = !leaveOutsideWait(generation, &restarted);
    if (restarted && !stopped) {
      // Stopped and started again during the read: its block or its failure belongs to
      // the link that was closed; the next read is on the link as it is now.
      dropRead(held, length);
      continue;
    }
    if (result != 0) {
      held.clear();  // a block cut short by the failure
      break;
    }
    if (length > m_readSize) length = m_readSize;  // an agent never reports more than it was given room for
    if (length == 0 && m_zeroLengthEndsTransfer) {
      held.clear();  // the end of a transfer of whole packets: read on
      continue;
    }
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "Rcvd %d bytes from %s", static_cast<int>(length), m_name.c_str());
    if (m_activity && !stopped) {
      // Outside the list lock and marked as a wait outside: the post waits while the
      // queue is full, and TubeMaster, its reader, may be stopping this tube.
      stopped = !enterOutsideWait(&generation);
      if (!stopped) TheHubQueue().postDataActivity();
      stopped = stopped || !leaveOutsideWait(generation, &restarted);
      if (restarted && !stopped) {
        dropRead(held, length);
        continue;
      }
    }
    // The reader writes a block itself (a hand-over to another thread costs two wake-ups
    // per block): one in the pipes, whose write only hands the kernel pages, and one in
    // the buffer for out-tubes that take it so. A block for an out-tube whose write is a
    // slow copy of its own, and a large one in the buffer, go to the forwarding thread,
    // which writes it while the next one is read into the other slot: a sender whose
    // socket holds less than a large block (the engine's holds about 200 KiB) would
    // otherwise wait for the whole write before it could send on. So does a block in
    // the pipes of a tube read ahead (its sender holds so little) when its sender
    // streams (bytes wait behind it, or blocks wait for the forwarder): the read of one
    // block and the write of the one before then overlap at any size. A block alone (an
    // answer) goes out at once from the reader, without a hand-over's wake-up.
    const bool large = length >= kOverlappedBlock;
    const bool overlapped =
        inPipe ? readsAhead() && (large || forwarderBusy() || held.followed()) : route == kBufferByForwarder || large;
    if (overlapped && !pipelined && !noForwarder) {
      pipelined = startForwarder();
      noForwarder = !pipelined;
    }
    const bool handed = pipelined && overlapped;
    if (!stopped && handed) stopped = !handOver(slot, length, inPipe);
    if (stopped) {
      m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "%s stopped: %d bytes read meanwhile dropped", m_name.c_str(),
                      static_cast<int>(length));
      held.clear();
      break;
    }
    if (!handed) {
      if (pipelined) waitForwarderIdle();  // blocks keep their order
      forwardBlock(buffer, inPipe ? &held : nullptr, length);
      continue;
    }
    slot = (slot + 1) % m_slots;
  }
  if (pipelined) endForwarder();  // the block in hand is written whole first
  if (result != 0 && result != EHOSTDOWN) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Failure %d to read from %s: killing the thread", result,
                    m_name.c_str());
  }
  std::lock_guard<std::mutex> state(m_stateLock);
  m_threadAlive = false;
  if (!m_stopRequested) m_running.store(false);
  m_changed.notify_all();
}

void InTube::dropRead(BlockPipe& held, uint32_t length) {
  m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "%s restarted: %d bytes read meanwhile dropped", m_name.c_str(),
                  static_cast<int>(length));
  held.clear();
}

int InTube::readBlock(bool intoPipes, char* buffer, BlockPipe& held, uint32_t* length, bool* inPipe) {
  *inPipe = false;
  if (intoPipes && m_pipeAgent != nullptr) {
    const int result = m_pipeAgent->readToPipe(m_readType, held, m_readSize, length, 0);
    if (result != ENOTSUP) {
      *inPipe = result == 0;
      return result;
    }
  }
  return m_agent->read(m_readType, buffer, m_readSize, length, 0);
}

void InTube::forwardBlock(char* buffer, BlockPipe* held, uint32_t length) {
  std::lock_guard<std::mutex> list(m_listLock);
  if (m_outTubes.empty()) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "%s: No OutTubes connected", m_name.c_str());
    if (held != nullptr) held->clear();
    return;
  }
  if (held != nullptr && m_outTubes.size() == 1) {
    OutTube* const outTube = m_outTubes.front();
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s writing %d byte(s) to %s of %d OutTube(s)", m_name.c_str(),
                    static_cast<int>(length), outTube->getName(), 1);
    outTube->beginWrite();
    uint32_t written = 0;
    const int result = outTube->writeFromPipe(*held, &written);  // a failure is logged by the out-tube
    outTube->endWrite();
    if (result != ENOTSUP) return;
  }
  // Every out-tube needs the bytes: out of the pipes into the buffer, once.
  if (held != nullptr && held->copyOut(buffer) != 0) {
    m_log.logString(DebugLog::LEVEL_ERROR, __LINE__, "%s: a block of %d bytes lost in its pipe", m_name.c_str(),
                    static_cast<int>(length));
    return;
  }
  for (OutTube* outTube : m_outTubes) {
    m_log.logString(DebugLog::LEVEL_DEBUG, __LINE__, "%s writing %d byte(s) to %s of %d OutTube(s)", m_name.c_str(),
                    static_cast<int>(length), outTube->getName(), static_cast<int>(m_outTubes.size()));
    outTube->beginWrite();
    uint32_t written = 0;
    (void)outTube->write(buffer, length, &written);  // the out-tube logs a failure; blocks are not retried
    outTube->endWrite();
  }
}

// Reader thread, at its first block for the forwarder: false when there is no second
// buffer or no thread, and the reader forwards each block itself.
bool InTube::startForwarder() {
  if (m_slots < 2) return false;
  {
    std::lock_guard<std::mutex> hand(m_handLock);
    m_handedFirst = 0;
    m_handedCount = 0;
    m_forwarderEnd = false;
  }
  const int error = pthread_create(&m_forwarder, nullptr, &InTube::forwarderEntry, this);
  if (error != 0) {
    m_log.logString(DebugLog::LEVEL_WARN, __LINE__, "%s reads and writes in turn: no forwarding thread (0x%x)",
                    m_name.c_str(), static_cast<unsigned>(error));
    return false;
  }
  return true;
}

// Blocks are in the forwarder's hand (false without a forwarder).
bool InTube::forwarderBusy() { return m_handedCount.load() > 0; }

// The blocks in the forwarder's hand, if any, have been written.
void InTube::waitForwarderIdle() {
  std::unique_lock<std::mutex> hand(m_handLock);
  m_handChanged.wait(hand, [this] { return m_handedCount == 0; });
}

// Reader thread, after its loop: the block in hand is written, then the forwarder ends.
void InTube::endForwarder() {
  {
    std::lock_guard<std::mutex> hand(m_handLock);
    m_forwarderEnd = true;
  }
  m_handChanged.notify_all();
  (void)pthread_join(m_forwarder, nullptr);  // our own joinable thread: cannot fail
}

bool InTube::handOver(int slot, uint32_t length, bool inPipe) {
  {
    // The slot read next must not be one still to be written.
    std::unique_lock<std::mutex> hand(m_handLock);
    AwaitHand(m_handChanged, hand, [this] { return m_handedCount.load() < m_slots - 1; });
  }
  {
    // Read while the previous block was written: a stop meanwhile drops it.
    std::lock_guard<std::mutex> state(m_stateLock);
    if (m_stopRequested) return false;
  }
  {
    std::lock_guard<std::mutex> hand(m_handLock);
    if (m_handedCount == 0) m_handedFirst = slot;
    m_handedLength[slot] = length;
    m_handedInPipe[slot] = inPipe;
    m_handedBehind[slot] = m_handedCount > 0;
    ++m_handedCount;
  }
  m_handChanged.notify_all();
  return true;
}

void* InTube::forwarderEntry(void* tube) {
  ControlProcessor::Leave();  // as the reader that starts it
  static_cast<InTube*>(tube)->forwarderLoop();
  return nullptr;
}

void InTube::forwarderLoop() {
  BlockPipe::holdPipeSignal();  // a peer that went is a failed write, never a signal
  std::unique_lock<std::mutex> hand(m_handLock);
  for (;;) {
    AwaitHand(m_handChanged, hand, [this] { return m_handedCount.load() > 0 || m_forwarderEnd.load(); });
    if (m_handedCount == 0) return;  // ended with nothing in hand
    const int slot = m_handedFirst;
    const uint32_t length = m_handedLength[slot];
    const bool inPipe = m_handedInPipe[slot];
    const bool behind = m_handedBehind[slot];
    hand.unlock();
    bool drop = false;
    if (behind) {
      // Handed while the block before it was written: a stop since drops it, as one
      // handed after that write would have been.
      std::lock_guard<std::mutex> state(m_stateLock);
      drop = m_stopRequested;
    }
    if (drop) {
      m_log.logString(DebugLog::LEVEL_INFO, __LINE__, "%s stopped: %d bytes read meanwhile dropped", m_name.c_str(),
                      static_cast<int>(length));
      m_blockPipes[slot].clear();
    } else {
      forwardBlock(slotBuffer(slot), inPipe ? &m_blockPipes[slot] : nullptr, length);
    }
    hand.lock();
    m_handedFirst = (slot + 1) % m_slots;
    --m_handedCount;
    m_handChanged.notify_all();
  }
}

// ---- TubeEnsemble ----

TubeEnsemble::TubeEnsemble() : m_log("TubeEnsemble", DebugLog::LEVEL_NOTICE) {}

TubeEnsemble::~TubeEnsemble() = default;

bool TubeEnsemble::addPair(InTube* inTube, OutTube* outTube) {
  if (inTube == nullptr || outTube == nullptr) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Can't add NULL In/OutTube to TubeEnsemble");
    return false;
  }
  const std::pair<InTube*, OutTube*> pair(inTube, outTube);
  if (std::find(m_pairs.begin(), m_pairs.end(), pair) != m_pairs.end()) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                    "Ignoring duplicate TubeEnsemble add: InTube 0x%016" PRIXPTR " OutTube 0x%016" PRIXPTR,
                    Address(inTube), Address(outTube));
    return false;
  }
  m_pairs.push_back(pair);
  return true;
}

bool TubeEnsemble::removePair(InTube* inTube, OutTube* outTube) {
  const auto found = std::find(m_pairs.begin(), m_pairs.end(), std::pair<InTube*, OutTube*>(inTube, outTube));
  if (found == m_pairs.end()) {
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__,
                    "TubePair InTube 0x%016" PRIXPTR " OutTube 0x%016" PRIXPTR " not a part of TubeEnsemble",
                    Address(inTube), Address(outTube));
    return false;
  }
  m_pairs.erase(found);
  return true;
}

void TubeEnsemble::attach(bool startWhenIdle) {
  for (const auto& pair : m_pairs) {
    (void)pair.first->attachOutTube(pair.second, false);  // "already attached" is logged by the tube
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Attaching %s to %s", pair.second->getName(),
                    pair.first->getName());
  }
  if (!startWhenIdle) return;
  // Started once every pair is attached: a reader started with the first pair would pass
  // the host's first block on at once, and the engine's answer, read before the second
  // pair is attached, would be dropped with nowhere to go.
  for (const auto& pair : m_pairs) {
    if (!pair.first->isRunning()) (void)pair.first->start();  // a failure to start is logged by the tube
  }
}

void TubeEnsemble::detach() {
  for (const auto& pair : m_pairs) {
    (void)pair.first->detachOutTube(pair.second);  // a pair not attached is logged by the tube
    m_log.logString(DebugLog::LEVEL_NOTICE, __LINE__, "Detaching %s from %s", pair.second->getName(),
                    pair.first->getName());
  }
}

void TubeEnsemble::setLogLevel(int level) { m_log.setLogLevel(level); }
