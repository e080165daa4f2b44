// In-tubes, out-tubes and ensembles over a fake agent: blocks cross whole and in
// order, activity is posted once per block, attach and detach, stop and read endings.
#include "wren/Tubes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/wren/namespace/wren_test_support.h"
#include "wren/TubeMaster.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kBig = 2U << 20;

bool WaitUntil(const std::function<bool()>& done, milliseconds limit = milliseconds(10000)) {
  const auto until = Clock::now() + limit;
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
  return done();
}

class TubesTest : public ::testing::Test {
 protected:
  SockLogCapture log;
  QueueFixture queue;
  FakeAgent source;
  FakeAgent sink;
};

// The activity posts of blocks read while one waits unread fold into it (TubeMaster's
// handling of it comes after them); once it is taken, the next block posts again.
TEST_F(TubesTest, BlocksReachEveryOutTubeWholeAndInOrderAndEachIsFollowedByAnActivity) {
  ASSERT_TRUE(queue.ok);
  InTube in(kBig, &source, CommunicationAgent::DataPort, kBig, "UsbSlaveDataIn", DebugLog::LEVEL_NOTICE, true);
  OutTube ipc(&sink, CommunicationAgent::IpcPort, "IpcDataOut", DebugLog::LEVEL_NOTICE);
  OutTube usb(&sink, CommunicationAgent::EventPort, "SecondOut", DebugLog::LEVEL_NOTICE);
  ASSERT_TRUE(in.attachOutTube(&ipc, false));
  ASSERT_TRUE(in.attachOutTube(&usb, true));
  const std::vector<std::string> blocks{RandomBlock(1, 1), RandomBlock(64 << 10, 2), RandomBlock(kBig, 3),
                                        RandomBlock(7, 4)};
  source.Feed(blocks);
  ASSERT_TRUE(WaitUntil([&] { return sink.Written(CommunicationAgent::EventPort).size() == blocks.size(); }));
  EXPECT_TRUE(sink.Written(CommunicationAgent::IpcPort) == blocks);
  EXPECT_TRUE(sink.Written(CommunicationAgent::EventPort) == blocks);
  const auto messages = queue.Drain();
  ASSERT_EQ(messages.size(), 1U) << "one unread activity stands for every block";
  EXPECT_EQ(QueueFixture::CountOf(messages, TUBEMASTER_MSG_DATA_ACTIVITY), 1U);
  for (int round = 0; round < 3; ++round) {
    source.Feed({RandomBlock(100, 5 + round)});
    ASSERT_TRUE(WaitUntil([&] { return queue.Pending() == 1; })) << "a block after the taken one posts again";
    EXPECT_EQ(QueueFixture::CountOf(queue.Drain(), TUBEMASTER_MSG_DATA_ACTIVITY), 1U);
  }
  EXPECT_EQ(sink.Written(CommunicationAgent::IpcPort).size(), blocks.size() + 3);
  source.CloseFeed();
  ASSERT_TRUE(WaitUntil([&] { return !in.isRunning(); }));
  EXPECT_EQ(log.Count("killing the thread"), 0U) << "a peer that went away ends the thread silently";
}

TEST_F(TubesTest, WithoutOutTubesTheBlockIsDroppedAndWithoutActivityNothingIsPosted) {
  ASSERT_TRUE(queue.ok);
  InTube in(64 << 10, &source, CommunicationAgent::EventRequestPort, 64 << 10, "UsbSlaveEventIn",
            DebugLog::LEVEL_NOTICE, false);
  OutTube out(&sink, CommunicationAgent::EventRequestPort, "WirewebEventOut", DebugLog::LEVEL_NOTICE);
  ASSERT_TRUE(in.start());
  source.Feed({"dropped"});
  ASSERT_TRUE(WaitUntil([&] { return log.Count("UsbSlaveEventIn: No OutTubes connected") == 1; })) << log.All();
  ASSERT_TRUE(in.attachOutTube(&out, true));
  source.Feed({"kept"});
  ASSERT_TRUE(WaitUntil([&] { return sink.Written(CommunicationAgent::EventRequestPort).size() == 1; }));
  EXPECT_EQ(sink.Written(CommunicationAgent::EventRequestPort)[0], "kept");
  ASSERT_TRUE(in.detachOutTube(&out));
  EXPECT_FALSE(in.detachOutTube(&out));
  EXPECT_FALSE(in.attachOutTube(nullptr, true));
  EXPECT_EQ(log.Count("Can't detach WirewebEventOut OutTube from UsbSlaveEventIn"), 1U);
  EXPECT_EQ(log.Count("Can't attach NULL OutTube to UsbSlaveEventIn"), 1U);
  EXPECT_TRUE(queue.Drain(milliseconds(50)).empty());
  in.stop();
  source.CloseFeed();  // ends the read the stopped thread still waits in
}

// An agent whose every write is answered at once on another agent's feed, as the engine
// echoes a host's block.
class EchoingAgent : public FakeAgent {
 public:
  explicit EchoingAgent(FakeAgent& answers) : m_answers(answers) {}
  int write(ReadPortType port, const void* data, uint32_t size, uint32_t* written, uint16_t connection) override {
    const int result = FakeAgent::write(port, data, size, written, connection);
    m_answers.Feed({"echo of " + std::string(static_cast<const char*>(data), size)});
    return result;
  }

 private:
  FakeAgent& m_answers;
};

// A lock owner's ensemble: its in-tube to the engine and the engine's in-tube back. The
// owner's first block is waiting when the ensemble attaches, and the engine answers it at
// once: the answer must find its out-tube attached, so no in-tube starts reading before
// every pair is attached (here the attaching thread is held after the first pair).
TEST_F(TubesTest, AnEnsembleStartsItsReadersOnlyOnceEveryPairIsAttached) {
  ASSERT_TRUE(queue.ok);
  FakeAgent engineSide;
  EchoingAgent engine(engineSide);
  InTube hostIn(1024, &source, CommunicationAgent::DataPort, 1024, "NetworkDataIn", DebugLog::LEVEL_NOTICE, false);
  InTube engineIn(1024, &engineSide, CommunicationAgent::IpcPort, 1024, "IpcDataIn", DebugLog::LEVEL_NOTICE, false);
  OutTube toEngine(&engine, CommunicationAgent::IpcPort, "IpcDataOut", DebugLog::LEVEL_NOTICE);
  OutTube toHost(&sink, CommunicationAgent::DataPort, "NetworkDataOut", DebugLog::LEVEL_NOTICE);
  TubeEnsemble ensemble;
  ASSERT_TRUE(ensemble.addPair(&hostIn, &toEngine));
  ASSERT_TRUE(ensemble.addPair(&engineIn, &toHost));
  ASSERT_TRUE(engineIn.start()) << "the engine link is read whether a host holds the lock or not";
  source.Feed({"first"});
  log.HoldAfter("Attaching IpcDataOut to NetworkDataIn");
  std::thread attacher([&] { ensemble.attach(); });
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Attaching IpcDataOut to NetworkDataIn") == 1; }));
  // Held between the pairs: an in-tube started already would read, and its answer would
  // be dropped with nowhere to go.
  EXPECT_FALSE(WaitUntil([&] { return log.Count("IpcDataIn: No OutTubes connected") > 0; }, milliseconds(300)))
      << log.All();
  log.Release();
  attacher.join();
  ASSERT_TRUE(WaitUntil([&] { return sink.Written(CommunicationAgent::DataPort).size() == 1; })) << log.All();
  EXPECT_EQ(sink.Written(CommunicationAgent::DataPort)[0], "echo of first");
  EXPECT_EQ(engine.Written(CommunicationAgent::IpcPort), std::vector<std::string>{"first"});
  hostIn.stop();
  engineIn.stop();
  source.CloseFeed();
  engineSide.CloseFeed();
}

TEST_F(TubesTest, EnsembleAttachedTwiceChangesNothing) {
  ASSERT_TRUE(queue.ok);
  FakeAgent otherSource;
  // At level 4, where "already attached" is written.
  InTube usbIn(kBig, &source, CommunicationAgent::DataPort, kBig, "UsbSlaveDataIn", DebugLog::LEVEL_INFO, false);
  InTube ipcIn(kBig, &otherSource, CommunicationAgent::IpcPort, kBig, "IpcDataIn", DebugLog::LEVEL_INFO, false);
  OutTube ipcOut(&sink, CommunicationAgent::IpcPort, "IpcDataOut", DebugLog::LEVEL_NOTICE);
  OutTube usbOut(&sink, CommunicationAgent::DataPort, "UsbSlaveDataOut", DebugLog::LEVEL_NOTICE);
  TubeEnsemble ensemble;
  ASSERT_TRUE(ensemble.addPair(&usbIn, &ipcOut));
  ASSERT_TRUE(ensemble.addPair(&ipcIn, &usbOut));
  EXPECT_FALSE(ensemble.addPair(&ipcIn, &usbOut));
  EXPECT_FALSE(ensemble.addPair(nullptr, &usbOut));
  EXPECT_EQ(log.Count("Ignoring duplicate TubeEnsemble add"), 1U);
  ensemble.attach();
  EXPECT_TRUE(usbIn.isRunning() && ipcIn.isRunning()) << "attaching starts idle in-tubes";
  ensemble.attach();
  EXPECT_EQ(log.Count("IpcDataOut OutTube already attached to UsbSlaveDataIn"), 1U) << log.All();
  EXPECT_EQ(log.Count("UsbSlaveDataOut OutTube already attached to IpcDataIn"), 1U);
  source.Feed({"to the engine"});
  otherSource.Feed({"to the host"});
  ASSERT_TRUE(WaitUntil([&] {
    return sink.Written(CommunicationAgent::IpcPort).size() == 1 &&
           sink.Written(CommunicationAgent::DataPort).size() == 1;
  }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(sink.Written(CommunicationAgent::IpcPort), std::vector<std::string>{"to the engine"}) << "written once";
  EXPECT_EQ(sink.Written(CommunicationAgent::DataPort), std::vector<std::string>{"to the host"});
  ensemble.detach();
  source.Feed({"after detach"});
  ASSERT_TRUE(WaitUntil([&] { return log.Count("UsbSlaveDataIn: No OutTubes connected") == 1; }));
  EXPECT_TRUE(usbIn.isRunning()) << "detaching leaves the in-tubes reading";
  EXPECT_TRUE(ensemble.removePair(&usbIn, &ipcOut));
  EXPECT_FALSE(ensemble.removePair(&usbIn, &ipcOut));
  usbIn.stop();
  ipcIn.stop();
  source.CloseFeed();
  otherSource.CloseFeed();
}

// An agent on a local socket pair that moves blocks through a block pipe as the hub's
// socket agents do: each block is a 4-byte length and its bytes; what is written is
// recorded with the way it came (pipe or buffer).
class PipeFakeAgent : public CommunicationAgent, public PipeAgent {
 public:
  PipeFakeAgent() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_ends) != 0) m_ends[0] = m_ends[1] = -1;
  }
  ~PipeFakeAgent() override {
    if (m_feeder.joinable()) m_feeder.join();
    for (const int end : m_ends) {
      if (end >= 0) ::close(end);
    }
  }
  void Feed(const std::vector<std::string>& blocks) {
    if (m_feeder.joinable()) m_feeder.join();
    m_feeder = std::thread([this, blocks] {
      for (const std::string& block : blocks) {
        const uint32_t length = static_cast<uint32_t>(block.size());
        if (!Send(&length, sizeof length) || !Send(block.data(), block.size())) return;
      }
    });
  }
  // Every block fed is in the socket.
  void WaitFed() {
    if (m_feeder.joinable()) m_feeder.join();
  }
  void EndFeed() {
    if (m_feeder.joinable()) m_feeder.join();
    (void)shutdown(m_ends[0], SHUT_WR);  // the reader sees the end
  }
  std::vector<std::string> Written(bool throughPipe) {
    std::lock_guard<std::mutex> lock(m_lock);
    return throughPipe ? m_piped : m_buffered;
  }
  // The thread of each write (in order, both ways), and of the last read.
  std::vector<pid_t> Writers() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_writers;
  }
  pid_t Reader() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reader;
  }

  bool init() override { return true; }
  bool connect() override { return true; }
  void disconnect() override {}
  bool open(uint32_t, uint16_t) override { return true; }
  bool close(uint16_t) override { return true; }
  int read(ReadPortType, void* buffer, uint32_t size, uint32_t* length, uint16_t) override {
    NoteReader();
    uint32_t header = 0;
    if (!Receive(&header, sizeof header)) return EHOSTDOWN;
    if (header > size || !Receive(buffer, header)) return EMSGSIZE;
    *length = header;
    return 0;
  }
  int readToPipe(ReadPortType, BlockPipe& block, uint32_t size, uint32_t* length, uint16_t) override {
    NoteReader();
    uint32_t header = 0;
    if (!Receive(&header, sizeof header)) return EHOSTDOWN;
    uint32_t moved = 0;
    if (header > size || block.fill(m_ends[1], header, &moved) != 0) return EMSGSIZE;
    *length = moved;
    return 0;
  }
  int write(ReadPortType, const void* data, uint32_t size, uint32_t* written, uint16_t) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_buffered.emplace_back(static_cast<const char*>(data), size);
    m_writers.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    *written = size;
    return 0;
  }
  int writeFromPipe(ReadPortType, BlockPipe& block, uint32_t* written, uint16_t) override {
    std::string bytes(block.size(), '\0');
    if (block.copyOut(&bytes[0]) != 0) return EIO;
    std::lock_guard<std::mutex> lock(m_lock);
    m_piped.push_back(bytes);
    m_writers.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    *written = static_cast<uint32_t>(bytes.size());
    return 0;
  }

 private:
  bool Send(const void* data, size_t size) {
    for (size_t at = 0; at < size;) {
      const ssize_t put = send(m_ends[0], static_cast<const char*>(data) + at, size - at, MSG_NOSIGNAL);
      if (put <= 0) return false;
      at += static_cast<size_t>(put);
    }
    return true;
  }
  bool Receive(void* data, size_t size) {
    return recv(m_ends[1], data, size, MSG_WAITALL) == static_cast<ssize_t>(size);
  }
  void NoteReader() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_reader = static_cast<pid_t>(syscall(SYS_gettid));
  }
  int m_ends[2];
  std::thread m_feeder;
  std::mutex m_lock;
  std::vector<std::string> m_piped;
  std::vector<std::string> m_buffered;
  std::vector<pid_t> m_writers;
  pid_t m_reader = 0;
};

// Who writes a block: the reader itself for a block in the pipes (whatever its size: it
// only hands the kernel pages) and for a block in the buffer that its out-tube takes so,
// unless the block is large (its sender's socket holds less: the forwarding thread
// writes it while the next is read); the forwarding thread for an out-tube that writes
// with a slow copy of its own (a tube that reads ahead: below). Every block still
// arrives whole, in order, once.
TEST_F(TubesTest, EachBlockIsWrittenByTheThreadItsOutTubesIntakeChooses) {
  ASSERT_TRUE(queue.ok);
  const uint32_t large = InTube::kOverlappedBlock;
  const struct {
    const char* name;
    OutTube::Intake intake;
    std::vector<size_t> sizes;
    bool throughPipes;
    std::vector<bool> byReader;
  } cases[] = {
      {"through the pipes", OutTube::Intake::FromPipes, {1, kBig, 64 << 10, large}, true, {true, true, true, true}},
      {"from the buffer", OutTube::Intake::FromBuffer, {64 << 10, 1, kBig, 3}, false, {true, true, false, true}},
      {"from the buffer, overlapped", OutTube::Intake::FromBufferOverlapped, {64 << 10, 1}, false, {false, false}},
  };
  unsigned seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFakeAgent pipeSource;
    PipeFakeAgent pipeSink;
    InTube in(kBig, &pipeSource, CommunicationAgent::DataPort, kBig, "NetworkDataIn", DebugLog::LEVEL_NOTICE, false);
    OutTube out(&pipeSink, CommunicationAgent::IpcPort, "IpcDataOut", DebugLog::LEVEL_NOTICE);
    out.setIntake(c.intake);
    ASSERT_TRUE(in.attachOutTube(&out, true));
    std::vector<std::string> blocks;
    for (const size_t size : c.sizes) blocks.push_back(RandomBlock(size, seed++));
    pipeSource.Feed(blocks);
    ASSERT_TRUE(WaitUntil([&] { return pipeSink.Written(c.throughPipes).size() == blocks.size(); }));
    EXPECT_TRUE(pipeSink.Written(c.throughPipes) == blocks) << "whole and in order";
    EXPECT_TRUE(pipeSink.Written(!c.throughPipes).empty());
    const std::vector<pid_t> writers = pipeSink.Writers();
    ASSERT_EQ(writers.size(), c.byReader.size());
    for (size_t i = 0; i < writers.size(); ++i) {
      EXPECT_EQ(writers[i] == pipeSource.Reader(), c.byReader[i]) << "block " << i << " of " << c.sizes[i] << " bytes";
    }
    pipeSource.EndFeed();
    ASSERT_TRUE(WaitUntil([&] { return !in.isRunning(); }));
  }
}

// The engine's tube as the hub builds it: reading ahead, its one out-tube taking blocks
// through the pipes, both agents on local socket pairs.
struct ReadAheadRelay {
  PipeFakeAgent source;
  PipeFakeAgent sink;
  InTube in{kBig, &source, CommunicationAgent::IpcPort, kBig, "IpcDataIn", DebugLog::LEVEL_NOTICE, false};
  OutTube out{&sink, CommunicationAgent::DataPort, "NetworkDataOut", DebugLog::LEVEL_NOTICE};
  bool Attach(bool start) {
    out.setIntake(OutTube::Intake::FromPipes);
    return in.addReadAheadBuffers() && in.attachOutTube(&out, start);
  }
  bool Ended() {
    source.EndFeed();
    return WaitUntil([&] { return !in.isRunning(); });
  }
};

// A tube that reads ahead (the engine's, whose sender holds much less than a block)
// hands a block in the pipes to its forwarding thread when the sender streams, bytes
// waiting behind it: the next read overlaps the write. A block alone (an answer) the
// reader writes at once, without a hand-over's wake-up, unless it is large. Blocks
// still arrive whole and in order.
TEST_F(TubesTest, ATubeReadingAheadHandsAStreamToItsForwarderAndWritesABlockAloneItself) {
  ASSERT_TRUE(queue.ok);
  unsigned seed = 60;
  {
    SCOPED_TRACE("a stream");
    ReadAheadRelay relay;
    ASSERT_TRUE(relay.Attach(false));
    // The whole stream waits in the socket before the reader starts; the last block has
    // nothing behind it, so either thread may write it.
    std::vector<std::string> stream;
    for (const size_t size : {size_t{1}, size_t{4096}, size_t{3}, size_t{1000}, size_t{64} << 10, size_t{5}}) {
      stream.push_back(RandomBlock(size, seed++));
    }
    relay.source.Feed(stream);
    relay.source.WaitFed();
    ASSERT_TRUE(relay.in.start());
    ASSERT_TRUE(WaitUntil([&] { return relay.sink.Written(true).size() == stream.size(); }));
    EXPECT_TRUE(relay.sink.Written(true) == stream) << "whole and in order";
    const std::vector<pid_t> writers = relay.sink.Writers();
    ASSERT_EQ(writers.size(), stream.size());
    for (size_t i = 0; i + 1 < stream.size(); ++i) {
      EXPECT_NE(writers[i], relay.source.Reader()) << "block " << i << " of " << stream[i].size() << " bytes";
    }
    ASSERT_TRUE(relay.Ended());
  }
  {
    SCOPED_TRACE("blocks alone");
    ReadAheadRelay relay;
    ASSERT_TRUE(relay.Attach(true));
    // Each fed once the one before was written; the large one, which goes to the
    // forwarder, last.
    const struct {
      size_t size;
      bool byReader;
    } alone[] = {{3, true}, {64 << 10, true}, {4096, true}, {InTube::kOverlappedBlock, false}};
    std::vector<std::string> all;
    for (const auto& block : alone) {
      SCOPED_TRACE(block.size);
      all.push_back(RandomBlock(block.size, seed++));
      relay.source.Feed({all.back()});
      ASSERT_TRUE(WaitUntil([&] { return relay.sink.Written(true).size() == all.size(); }));
      EXPECT_EQ(relay.sink.Writers().back() == relay.source.Reader(), block.byReader);
    }
    EXPECT_TRUE(relay.sink.Written(true) == all) << "whole and in order";
    ASSERT_TRUE(relay.Ended());
  }
}

TEST_F(TubesTest, BlocksGoThroughThePipesToOneOutTubeAndAreCopiedForSeveral) {
  ASSERT_TRUE(queue.ok);
  PipeFakeAgent pipeSource;
  PipeFakeAgent pipeSink;
  InTube in(kBig, &pipeSource, CommunicationAgent::DataPort, kBig, "NetworkDataIn", DebugLog::LEVEL_NOTICE, false);
  OutTube ipc(&pipeSink, CommunicationAgent::IpcPort, "IpcDataOut", DebugLog::LEVEL_NOTICE);
  OutTube plain(&sink, CommunicationAgent::IpcPort, "PlainOut", DebugLog::LEVEL_NOTICE);
  ASSERT_TRUE(in.attachOutTube(&ipc, true));
  const std::vector<std::string> first{RandomBlock(1, 5), RandomBlock(kBig, 6), RandomBlock(64 << 10, 7)};
  pipeSource.Feed(first);
  ASSERT_TRUE(WaitUntil([&] { return pipeSink.Written(true).size() == first.size(); }));
  EXPECT_TRUE(pipeSink.Written(true) == first) << "through the pipes, whole and in order";
  EXPECT_TRUE(pipeSink.Written(false).empty());
  // A second out-tube that takes no pipe: every block is copied out once for both.
  ASSERT_TRUE(in.attachOutTube(&plain, false));
  const std::vector<std::string> second{RandomBlock(kBig, 8), RandomBlock(3, 9)};
  pipeSource.Feed(second);
  ASSERT_TRUE(WaitUntil([&] { return sink.Written(CommunicationAgent::IpcPort).size() == second.size(); }));
  EXPECT_TRUE(sink.Written(CommunicationAgent::IpcPort) == second);
  EXPECT_TRUE(pipeSink.Written(false) == second);
  EXPECT_EQ(pipeSink.Written(true).size(), first.size());
  pipeSource.EndFeed();
  ASSERT_TRUE(WaitUntil([&] { return !in.isRunning(); }));
}

TEST_F(TubesTest, StoppingWhileForwardingThenAttachingAgainDoesNotHang) {
  ASSERT_TRUE(queue.ok);
  InTube in(1024, &source, CommunicationAgent::DataPort, 1024, "NetworkDataIn", DebugLog::LEVEL_NOTICE, true);
  OutTube out(&sink, CommunicationAgent::IpcPort, "IpcDataOut", DebugLog::LEVEL_NOTICE);
  sink.SetWriteDelay(milliseconds(200));
  ASSERT_TRUE(in.attachOutTube(&out, true));
  source.Feed({"first", "second", "third"});
  ASSERT_TRUE(WaitUntil([&] { return sink.writesBegun.load() == 1; }));
  const auto begin = Clock::now();
  in.stop();  // waits for the block being written, never cancels inside it
  EXPECT_LT(Clock::now() - begin, milliseconds(5000));
  EXPECT_FALSE(in.isRunning());
  EXPECT_EQ(sink.Written(CommunicationAgent::IpcPort), std::vector<std::string>{"first"}) << "the block went whole";
  sink.SetWriteDelay(milliseconds(0));
  ASSERT_FALSE(in.attachOutTube(&out, true)) << "still attached";
  ASSERT_TRUE(in.start());
  // The reader carries on; "second" is dropped when it was read ahead during the stop.
  ASSERT_TRUE(WaitUntil([&] { return sink.Written(CommunicationAgent::IpcPort).back() == "third"; }));
  const std::vector<std::string> written = sink.Written(CommunicationAgent::IpcPort);
  EXPECT_TRUE(written == (std::vector<std::string>{"first", "third"}) ||
              written == (std::vector<std::string>{"first", "second", "third"}));
  in.stop();
  in.stop();
  (void)queue.Drain(milliseconds(50));  // activity messages are not this test's matter
  source.CloseFeed();
}

// Read-ahead buffers let the reader read on while blocks wait for a slow write, as far as
// its buffers reach: blocks still cross whole and in order (buffered and through the
// pipes), and a stop drops the blocks read ahead behind the one being written, which goes
// whole.
TEST_F(TubesTest, AReadAheadBufferKeepsBlocksWholeInOrderAndAStopDropsWhatWasReadAhead) {
  ASSERT_TRUE(queue.ok);
  {
    SCOPED_TRACE("buffered, slow writes");
    InTube in(kBig, &source, CommunicationAgent::IpcPort, kBig, "IpcDataIn", DebugLog::LEVEL_NOTICE, true);
    ASSERT_TRUE(in.addReadAheadBuffers());
    ASSERT_TRUE(in.addReadAheadBuffers()) << "a second call keeps the buffers";
    OutTube out(&sink, CommunicationAgent::DataPort, "NetworkDataOut", DebugLog::LEVEL_NOTICE);
    sink.SetWriteDelay(milliseconds(20));
    ASSERT_TRUE(in.attachOutTube(&out, true));
    std::vector<std::string> blocks;
    for (unsigned i = 0; i < 9; ++i) blocks.push_back(RandomBlock(i % 3 == 0 ? kBig : (i + 1) * 1000, 20 + i));
    source.Feed(blocks);
    ASSERT_TRUE(WaitUntil([&] { return sink.Written(CommunicationAgent::DataPort).size() == blocks.size(); }));
    EXPECT_TRUE(sink.Written(CommunicationAgent::DataPort) == blocks);
    EXPECT_EQ(QueueFixture::CountOf(queue.Drain(), TUBEMASTER_MSG_DATA_ACTIVITY), 1U) << "folded while unread";
    in.stop();
    source.CloseFeed();
    FakeAgent lateSource;
    InTube late(64, &lateSource, CommunicationAgent::IpcPort, 64, "IpcDataIn", DebugLog::LEVEL_NOTICE, false);
    ASSERT_TRUE(late.start());
    EXPECT_FALSE(late.addReadAheadBuffers()) << "only before the first start";
    late.stop();
    lateSource.CloseFeed();
  }
  {
    SCOPED_TRACE("through the pipes");
    PipeFakeAgent pipeSource;
    PipeFakeAgent pipeSink;
    InTube in(kBig, &pipeSource, CommunicationAgent::DataPort, kBig, "NetworkDataIn", DebugLog::LEVEL_NOTICE, false);
    ASSERT_TRUE(in.addReadAheadBuffers());
    OutTube ipc(&pipeSink, CommunicationAgent::IpcPort, "IpcDataOut", DebugLog::LEVEL_NOTICE);
    ASSERT_TRUE(in.attachOutTube(&ipc, true));
    std::vector<std::string> blocks;
    for (unsigned i = 0; i < 7; ++i) blocks.push_back(RandomBlock(i % 2 == 0 ? kBig : 300U << 10, 40 + i));
    pipeSource.Feed(blocks);
    ASSERT_TRUE(WaitUntil([&] { return pipeSink.Written(true).size() == blocks.size(); }));
    EXPECT_TRUE(pipeSink.Written(true) == blocks);
    pipeSource.EndFeed();
    ASSERT_TRUE(WaitUntil([&] { return !in.isRunning(); }));
  }
  {
    SCOPED_TRACE("a stop while blocks wait");
    FakeAgent slowSource;
    FakeAgent slowSink;
    InTube in(1024, &slowSource, CommunicationAgent::IpcPort, 1024, "IpcDataIn", DebugLog::LEVEL_NOTICE, false);
    ASSERT_TRUE(in.addReadAheadBuffers());
    OutTube out(&slowSink, CommunicationAgent::DataPort, "NetworkDataOut", DebugLog::LEVEL_NOTICE);
    slowSink.SetWriteDelay(milliseconds(300));
    ASSERT_TRUE(in.attachOutTube(&out, true));
    std::vector<std::string> fed;
    for (int i = 0; i < InTube::kReadAheadBuffers + 4; ++i) fed.push_back("block " + std::to_string(i));
    slowSource.Feed(fed);
    // The first block is being written, one more for each read-ahead buffer waits behind
    // it, and the reader, one block further, waits for a slot: it reads no further.
    const int reads = InTube::kReadAheadBuffers + 2;
    ASSERT_TRUE(WaitUntil([&] { return slowSink.writesBegun.load() == 1 && slowSource.readsBegun.load() >= reads; }));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(slowSource.readsBegun.load(), reads) << "read ahead as far as the buffers reach";
    in.stop();  // waits for the block being written
    EXPECT_FALSE(in.isRunning());
    EXPECT_EQ(slowSink.Written(CommunicationAgent::DataPort), std::vector<std::string>{"block 0"})
        << "the block went whole, the blocks read ahead were dropped";
    EXPECT_EQ(slowSink.writesBegun.load(), 1);
    slowSource.CloseFeed();
  }
}

TEST_F(TubesTest, ReadEndingsAndAStoppedIdleReader) {
  ASSERT_TRUE(queue.ok);
  struct Case {
    int error;
    size_t lines;
  };
  const Case cases[] = {{EHOSTDOWN, 0}, {EIO, 1}, {ECONNRESET, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeAgent agent;
    InTube in(64, &agent, CommunicationAgent::IpcPort, 64, "IpcDataIn", DebugLog::LEVEL_NOTICE, false);
    ASSERT_TRUE(in.start());
    agent.FeedError(c.error);
    ASSERT_TRUE(WaitUntil([&] { return !in.isRunning(); }));
    const std::string line = "Failure " + std::to_string(c.error) + " to read from IpcDataIn: killing the thread";
    EXPECT_EQ(log.Count(line), c.lines) << log.All();
    // An ended reader starts again with the next start.
    agent.Feed({"again"});
    OutTube out(&sink, CommunicationAgent::IpcPort, "IpcDataOut", DebugLog::LEVEL_NOTICE);
    ASSERT_TRUE(in.attachOutTube(&out, true));
    ASSERT_TRUE(WaitUntil([&] { return !sink.Written(CommunicationAgent::IpcPort).empty(); }));
    EXPECT_EQ(sink.Written(CommunicationAgent::IpcPort).back(), "again");
    const auto begin = Clock::now();
    in.stop();  // the thread waits in the agent's read: stop does not wait for it
    EXPECT_LT(Clock::now() - begin, milliseconds(1000));
    EXPECT_FALSE(in.isRunning());
    agent.CloseFeed();  // the read ends, and the thread with it
  }
}

// A stop and a start while the reader waits in the agent (a link closed and the next one
// opened): what that read brings, a block or the closed link's failure, is dropped, and
// the same reader goes on with the link as it is now.
TEST_F(TubesTest, AStopAndStartDuringAReadDropWhatItBroughtAndReadOn) {
  ASSERT_TRUE(queue.ok);
  struct Case {
    const char* name;
    int error;  // 0: the overtaken read brings a block
  };
  for (const Case c : {Case{"block", 0}, Case{"closed link", EHOSTDOWN}, Case{"reset link", ECONNRESET}}) {
    SCOPED_TRACE(c.name);
    FakeAgent agent;
    FakeAgent out;
    InTube in(64, &agent, CommunicationAgent::EventPort, 64, "WirewebEventIn", DebugLog::LEVEL_NOTICE, false);
    OutTube usb(&out, CommunicationAgent::EventPort, "UsbSlaveEventOut", DebugLog::LEVEL_NOTICE);
    ASSERT_TRUE(in.attachOutTube(&usb, true));
    ASSERT_TRUE(WaitUntil([&] { return agent.readsBegun.load() == 1; }));
    in.stop();  // waiting in the agent's read: not waited for
    ASSERT_TRUE(in.start());
    if (c.error == 0) {
      agent.Feed({"old link"});
    } else {
      agent.FeedError(c.error);
    }
    agent.Feed({"new link"});
    ASSERT_TRUE(WaitUntil([&] { return !out.Written(CommunicationAgent::EventPort).empty(); })) << log.All();
    EXPECT_EQ(out.Written(CommunicationAgent::EventPort), std::vector<std::string>{"new link"});
    EXPECT_TRUE(in.isRunning());
    in.stop();
    agent.CloseFeed();
  }
}

}  // namespace
