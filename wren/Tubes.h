#pragma once
// Tubes move blocks between the hub's links. An InTube is a reader thread on one port
// of an agent that forwards every block it reads, whole, to the OutTubes attached to
// it, in attach order; an OutTube writes a block to one port of an agent. A
// TubeEnsemble is a fixed list of (InTube, OutTube) pairs attached or detached in one
// step.
//
// Attach and detach run on TubeMaster's thread while the InTube's thread walks the
// same list: one lock per InTube is held while one block is forwarded and while the
// list changes.
//
// `stop` never cancels the thread (a cancelled thread would unwind through the
// agent's locks): it asks the thread to end. A thread forwarding a block ends after
// that block, and stop waits for it; a thread waiting in the agent's read or in the
// activity post (whose reader may be the caller) ends when that wait ends, dropping
// what it read meanwhile, and stop does not wait for it. A `start` before then lets
// the same thread carry on, so there is never more than one reader. The destructor
// joins the thread: an agent's read must have ended (the link closed) before its
// tube goes.
//
// The out-tubes' intake (OutTube::Intake) decides how a block crosses. Where the
// in-tube's agent and its one out-tube's agent both move blocks through a BlockPipe, a
// block travels through the kernel's pipes, never copied by the hub, and the reader
// writes it itself. A block for out-tubes that take it from a buffer is read into the
// buffer and written by the reader too: one thread per direction, no hand-over per block.
//
// A block for an out-tube whose write is a slow copy of its own (a USB endpoint), one of
// kOverlappedBlock or more in the buffer, and a block in the pipes of a tube with
// read-ahead buffers (addReadAheadBuffers) from a sender that streams, go to a forwarding
// thread of the tube's own, started by the first such block, while the reader reads on
// into a second buffer: one copy per thread, as over one connection, not two on one
// thread, and a sender whose socket holds less than the block does not wait for its
// whole write. Blocks still cross whole, one read to one write per out-tube, in
// order. The reader waits for the forwarder before it hands over the next block (and
// before it writes a block itself), and a block it read while the previous one was
// written is dropped when the tube is stopped meanwhile, as a block read during a stop
// is; a stop waits for the block being written. Without the second buffer or the thread
// the reader forwards each block itself. With four processors or more, the reader and
// the forwarder spin for a moment (kHandSpin) before they sleep waiting for each other.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/libtracelog/DebugLog.h"
#include "platform/libwreniface/CommunicationAgent.h"
#include "wren/BlockPipe.h"
#include "wren/CountdownTimer.h"

class OutTube {
 public:
  OutTube(CommunicationAgent* agent, CommunicationAgent::ReadPortType writeType, const char* name, int logLevel);
  virtual ~OutTube();
  OutTube(const OutTube&) = delete;
  OutTube& operator=(const OutTube&) = delete;

  virtual const char* getName() const;
  // The agent's write on the tube's port, connection 0: 0 or an errno value.
  [[nodiscard]] virtual int write(const void* data, uint32_t size, uint32_t* written);
  // Writes what block holds as one block (block holds nothing afterwards); ENOTSUP,
  // with nothing taken, when the agent cannot.
  [[nodiscard]] virtual int writeFromPipe(BlockPipe& block, uint32_t* written);
  // How a block reaches the out-tube from an in-tube's reader: moved through pipes (its
  // agent splices them out; the hub never copies the bytes), or read into the in-tube's
  // buffer and written from it by the reader itself, or by the in-tube's forwarding thread
  // while the reader reads the next block (a write that is itself a slow copy, a USB
  // endpoint's). By default the first when the agent moves blocks from pipes, else the last.
  enum class Intake { FromPipes, FromBuffer, FromBufferOverlapped };
  void setIntake(Intake intake) { m_intake = intake; }  // before the tube is attached
  Intake intake() const { return m_intake; }
  virtual void dump();
  void setLogLevel(int level) { m_log.setLogLevel(level); }
  // The watchdog's time-out and what runs when a write takes longer.
  virtual void setWriteWatchdog(int seconds, CountdownTimer::Callback callback);
  virtual void beginWrite();
  virtual void endWrite();

 private:
  std::string m_name;
  CommunicationAgent* m_agent;
  CommunicationAgent::ReadPortType m_writeType;
  DebugLog m_log;
  CountdownTimer m_watchdog;
  int m_watchdogSeconds;
  PipeAgent* m_pipeAgent;  // the agent, when it takes blocks from a pipe
  Intake m_intake;
};

class InTube {
 public:
  typedef void* (*ThreadFunction)(void* tube);
  // From this size on a block read into the buffer is written by the forwarding thread
  // while the reader reads the next one.
  static constexpr uint32_t kOverlappedBlock = 256U * 1024U;

  // readSize is cut to bufferSize. With activity set, every block read posts the
  // data-activity message to TubeMaster.
  InTube(uint32_t bufferSize, CommunicationAgent* agent, CommunicationAgent::ReadPortType readType, uint32_t readSize,
         const char* name, int logLevel, bool activity);
  virtual ~InTube();
  InTube(const InTube&) = delete;
  InTube& operator=(const InTube&) = delete;

  [[nodiscard]] virtual bool start();
  [[nodiscard]] virtual bool startThread(ThreadFunction function);
  virtual void inTubeThread();
  virtual void stop();
  // False for null or an OutTube already attached; starts an idle thread when asked.
  [[nodiscard]] virtual bool attachOutTube(OutTube* outTube, bool startWhenIdle);
  [[nodiscard]] virtual bool detachOutTube(OutTube* outTube);
  virtual const char* getName() const;
  virtual void dump();
  void setLogLevel(int level) { m_log.setLogLevel(level); }
  // A USB endpoint's read of 0 bytes (a zero-length packet after a full read) ends a
  // transfer and is no block: with this set, nothing is posted or forwarded for it.
  // Before start.
  void setZeroLengthEndsTransfer(bool ends) { m_zeroLengthEndsTransfer = ends; }
  // kReadAheadBuffers more buffers: the reader reads on while up to kReadAheadBuffers + 1
  // blocks wait for (or are in) the forwarder's write, so a write slowed for a moment
  // does not stop the reads; a block taken through a BlockPipe goes to the forwarder as
  // well, whatever its size, when bytes wait behind it or blocks wait for the forwarder
  // (a block alone, an answer, the reader writes at once). For a link whose sender holds
  // much less than a block and waits on every read (the engine's local socket). False
  // when they cannot be had (the tube keeps two). Before the first start.
  static constexpr int kReadAheadBuffers = 4;
  bool addReadAheadBuffers();

  bool isRunning() const { return m_running.load(); }

 private:
  static void* threadEntry(void* tube);
  // Joins a thread that ended by itself; control lock held.
  void reapEndedThread();
  // A wait outside the tube begins: false when the tube was stopped; *generation is the
  // tube's start count then.
  [[nodiscard]] bool enterOutsideWait(uint32_t* generation);
  // It ended: false when the tube is stopped; *restarted when it was stopped and started
  // again meanwhile (what the wait brought belongs to the link of before).
  [[nodiscard]] bool leaveOutsideWait(uint32_t generation, bool* restarted);
  // Writes one block to every attached out-tube, under the list lock: from held when
  // it holds the block (buffer then has room for it), else from buffer.
  void forwardBlock(char* buffer, BlockPipe* held, uint32_t length);
  // A read that a stop and start overtook: dropped with a line.
  void dropRead(BlockPipe& held, uint32_t length);
  // Reads the next block into held (when asked and its agent permits) or buffer; *inPipe
  // says where.
  int readBlock(bool intoPipes, char* buffer, BlockPipe& held, uint32_t* length, bool* inPipe);
  // The forwarding thread: started and ended by the reader thread around its loop.
  static void* forwarderEntry(void* tube);
  void forwarderLoop();
  [[nodiscard]] bool startForwarder();
  void endForwarder();
  void waitForwarderIdle();
  bool forwarderBusy();
  // Waits until the forwarder is free, then gives it the block; false (nothing handed)
  // when the tube was stopped meanwhile.
  [[nodiscard]] bool handOver(int slot, uint32_t length, bool inPipe);
  // How the next blocks cross (Route), from the out-tube list; list lock held.
  void noteRoute();
  enum Route { kThroughPipes, kBufferByReader, kBufferByForwarder };

  std::string m_name;
  std::vector<OutTube*> m_outTubes;
  std::atomic<bool> m_running;
  pthread_t m_thread;
  char* m_readBuf;
  CommunicationAgent* m_agent;
  CommunicationAgent::ReadPortType m_readType;
  uint32_t m_readSize;
  DebugLog m_log;
  bool m_activity;
  bool m_zeroLengthEndsTransfer = false;
  // Not in the original list: the out-tube list's lock; the lock of start and stop with
  // whether a thread exists to be joined; the thread's state and its change.
  std::mutex m_listLock;
  std::mutex m_controlLock;
  bool m_threadExists;  // control lock
  std::mutex m_stateLock;
  std::condition_variable m_changed;
  bool m_threadAlive;     // state lock: the thread has not finished its body
  bool m_stopRequested;   // state lock
  bool m_waitingOutside;  // state lock: in the agent's read or the activity post
  uint32_t m_generation;  // state lock: starts of a thread that was waiting outside
  // The block hand-over between the reader and its forwarding thread.
  // The reader fills the slots in turn; the blocks handed over are the m_handedCount
  // slots from m_handedFirst on, written in that order.
  static constexpr int kMaxSlots = 2 + kReadAheadBuffers;
  char* slotBuffer(int slot) const { return slot == 0 ? m_readBuf : slot == 1 ? m_spareBuf : m_aheadBufs[slot - 2]; }
  bool readsAhead() const { return m_slots > 2; }
  char* m_spareBuf;                           // the reader's second buffer
  char* m_aheadBufs[kReadAheadBuffers] = {};  // the ones beyond (addReadAheadBuffers)
  uint32_t m_bufferSize = 0;
  int m_slots = 1;  // buffers the reader uses (set before the first start)
  pthread_t m_forwarder;
  std::mutex m_handLock;
  std::condition_variable m_handChanged;
  int m_handedFirst = 0;  // hand lock: the slot being (or next to be) written
  // Changed under the hand lock; atomic for a waiter that spins before it takes the lock.
  std::atomic<int> m_handedCount{0};        // hand lock: handed and not yet written
  uint32_t m_handedLength[kMaxSlots] = {};  // hand lock
  bool m_handedInPipe[kMaxSlots] = {};      // hand lock
  bool m_handedBehind[kMaxSlots] = {};      // hand lock: handed while another waited for its write
  std::atomic<bool> m_forwarderEnd;  // hand lock (as m_handedCount): the reader ended; write what is in hand and end
  // The agent, when it reads blocks into a pipe, and a block pipe for each buffer.
  PipeAgent* m_pipeAgent;
  BlockPipe m_blockPipes[kMaxSlots];
  // The Route of the out-tube list: read under no lock, so the reader never waits for the
  // forwarder's write to choose where it reads.
  std::atomic<int> m_route{kBufferByReader};
};

class TubeEnsemble {
 public:
  TubeEnsemble();
  virtual ~TubeEnsemble();
  TubeEnsemble(const TubeEnsemble&) = delete;
  TubeEnsemble& operator=(const TubeEnsemble&) = delete;

  [[nodiscard]] virtual bool addPair(InTube* inTube, OutTube* outTube);
  [[nodiscard]] virtual bool removePair(InTube* inTube, OutTube* outTube);
  // Attaches every pair, then starts each idle in-tube, unless the caller starts them
  // itself: no block is read while a pair is still to be attached, so none is dropped with
  // nowhere to go.
  virtual void attach(bool startWhenIdle = true);
  virtual void detach();
  virtual void setLogLevel(int level);

 private:
  std::vector<std::pair<InTube*, OutTube*>> m_pairs;
  DebugLog m_log;
};
