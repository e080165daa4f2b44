// Interrupt objects on the simulated GPIO lines, with the actors' first pieces as
// owners: what reaches an owner shows as its drop record or, for the feeder's edges, its own records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mov/gen/CIsr.h"
#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/CHwiFpga.h"
#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "sim/spcsim/lib/spcsim.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"
#include "tests/support/test_text.h"

namespace {

// The feeder builds its hardware interfaces: the FPGA simulator with the program's
// register map answers them, and the semaphore the configuring process would have made
// is there.
class IsrTest : public MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    ASSERT_TRUE(pinsim::Init());
    sem_t* const s = sem_open(m_settings.Settings().fpgaSemaphore.c_str(), O_CREAT | O_EXCL, 0600, 1U);
    ASSERT_NE(s, SEM_FAILED);
    sem_close(s);
    ASSERT_TRUE(m_fpga.Open());
  }
  void TearDown() override {
    EXPECT_TRUE(m_fpga.Violations().empty()) << "an access outside the register map";
    m_fpga.Close();
    (void)sem_unlink(m_settings.Settings().fpgaSemaphore.c_str());  // made by SetUp
    g_pAFeed = nullptr;
    g_pATaskOne = nullptr;
    g_pAPaper = nullptr;
    MailboxTest::TearDown();
  }
  // The signals the actor named dropped so far, in order.
  std::vector<uint32_t> Dropped(const std::string& name) {
    std::vector<uint32_t> sigs;
    for (const std::string& line : Records("Dropped Message " + name)) {
      // The stamp, then the two numbers (the actor id, the signal), then the labels.
      const size_t id = line.find("0x", line.find("0x") + 2U);
      const size_t at = id == std::string::npos ? id : line.find("0x", id + 2U);
      if (at != std::string::npos) sigs.push_back(static_cast<uint32_t>(std::stoul(line.substr(at), nullptr, 16)));
    }
    return sigs;
  }
  bool WaitDropped(const std::string& name, size_t count) {
    return WaitFor([&] { return Dropped(name).size() >= count; });
  }
  // The edge signals the feeder took so far, in order, read from its records: the tray
  // edges (its debounce and its report of an empty tray), the front camera sensor's
  // edges and whatever it dropped.
  std::vector<uint32_t> FeedSaw() {
    std::vector<uint32_t> sigs;
    for (const std::string& line : Records("")) {
      if (line.find("Delay for Tray Not Empty") != std::string::npos) sigs.push_back(0x3110U);
      if (line.find("Tray Empty") != std::string::npos && line.find("Tray Empty Confirmed") == std::string::npos)
        sigs.push_back(0x3111U);
      if (line.find("At Front camera sensor") != std::string::npos) sigs.push_back(0x3143U);
      if (line.find("Depart Front camera sensor") != std::string::npos) sigs.push_back(0x3144U);
      if (line.find("Dropped Message Feed") != std::string::npos) {
        const size_t id = line.find("0x", line.find("0x") + 2U);
        const size_t at = id == std::string::npos ? id : line.find("0x", id + 2U);
        if (at != std::string::npos) sigs.push_back(static_cast<uint32_t>(std::stoul(line.substr(at), nullptr, 16)));
      }
    }
    return sigs;
  }
  bool WaitFeedSaw(size_t count) {
    return WaitFor([&] { return FeedSaw().size() >= count; });
  }
  // Before the actors go: no interrupt thread reaches them any more, and they stop.
  void StopFeed(AFeed& feed, ATaskOne& taskOne) {
    g_pAFeed = nullptr;
    g_pATaskOne = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a handler that read a pointer ends
    ASSERT_TRUE(QF_waitIdle(5000U));
    feed.stop();
    taskOne.stop();
  }
  void StartFeed(AFeed& feed, ATaskOne& taskOne) {
    g_pAFeed = &feed;
    g_pATaskOne = &taskOne;
    feed.startWithQueue(5U, 32U);
    taskOne.startWithQueue(6U, 32U);
    ASSERT_TRUE(QF_waitIdle(5000U));
    // The feeder's start reports the tray's level (empty) as a change; the cases count
    // from here.
    ASSERT_TRUE(WaitFor([&] { return !Records("Now Tray Empty").empty(); }));
    DebugLogClear();
  }

  fpgasim::Fpga m_fpga;
};

TEST_F(IsrTest, TrayAndImageSensorEdgesReachTheFeederInOrder) {
  AFeed feed;
  ATaskOne taskOne;
  StartFeed(feed, taskOne);
  // The tray: empty, then holding paper.
  ASSERT_TRUE(pinsim::Set(191U, true));
  ASSERT_TRUE(WaitFeedSaw(1U));
  ASSERT_TRUE(pinsim::Set(191U, false));
  ASSERT_TRUE(WaitFeedSaw(2U));
  ASSERT_TRUE(pinsim::Set(191U, true));
  ASSERT_TRUE(WaitFeedSaw(3U));
  EXPECT_EQ(FeedSaw(), (std::vector<uint32_t>{0x3110U, 0x3111U, 0x3110U}));
  // The front image sensor: high, low, high gives three events and no notice.
  DebugLogClear();
  for (bool level : {true, false, true}) {
    const size_t before = FeedSaw().size();
    ASSERT_TRUE(pinsim::Set(136U, level));
    ASSERT_TRUE(WaitFeedSaw(before + 1U));
  }
  EXPECT_EQ(FeedSaw(), (std::vector<uint32_t>{0x3143U, 0x3144U, 0x3143U}));
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_TRUE(Dropped("TaskOne").empty());
  // A pulse the thread sees only after it ended: high reported again, and the notice.
  ASSERT_TRUE(pinsim::Pulse(136U));
  ASSERT_TRUE(WaitDropped("TaskOne", 1U));
  EXPECT_EQ(Dropped("TaskOne")[0], 0xF0BEU);
  StopFeed(feed, taskOne);
}

TEST_F(IsrTest, SecondCoreWordsAndASecondThreadStart) {
  AFeed feed;
  ATaskOne taskOne;
  StartFeed(feed, taskOne);
  CSpcIsr::Receive(nullptr, 256U);  // the acoustic jam: the feeder reports it
  ASSERT_TRUE(WaitFor([&] { return Records("SND Bird dog (fed, docid) ").size() == 1U; }));
  EXPECT_TRUE(Dropped("Feed").empty());
  CSpcIsr::Receive(nullptr, 257U);
  const std::vector<std::string> unknown = Records("Unknown SPC Cmd Type");
  ASSERT_EQ(unknown.size(), 1U);
  EXPECT_NE(unknown[0].find("0x00000101        257"), std::string::npos) << unknown[0];
  // The tray's thread runs already: a second start starts nothing, one edge is one event.
  EXPECT_TRUE(feed.m_TrayIsr.threadRunning());
  feed.m_TrayIsr.StartThread();
  DebugLogClear();
  ASSERT_TRUE(pinsim::Set(191U, true));
  ASSERT_TRUE(WaitFeedSaw(1U));
  ASSERT_TRUE(QF_waitIdle(5000U));
  EXPECT_EQ(FeedSaw().size(), 1U);
  // The ultrasonic line waits for its owner's start.
  EXPECT_TRUE(feed.m_UddsIsr.opened());
  EXPECT_FALSE(feed.m_UddsIsr.threadRunning());
  StopFeed(feed, taskOne);
}

TEST_F(IsrTest, AFailingWaitEndsTheThreadWithItsLine) {
  AFeed feed;
  ATaskOne taskOne;
  StartFeed(feed, taskOne);
  std::string console;
  {
    StdoutCapture out;
    ASSERT_TRUE(pinsim::FailWaits(155U, true));
    EXPECT_TRUE(WaitFor([&] { return out.Text().find("(irqId=155) is terminating") != std::string::npos; }));
    console = out.Text();
    EXPECT_FALSE(feed.m_UrgingIsr.threadRunning());
    StopFeed(feed, taskOne);
  }
  EXPECT_NE(console.find("ERROR: InterruptHandlerThread(irqId=155) is terminating\n"), std::string::npos) << console;
}

TEST_F(IsrTest, AnEdgeBeforeItsOwnerStartsIsDropped) {
  AFeed feed;  // not started, no pointer
  ASSERT_TRUE(pinsim::Set(191U, true));
  ASSERT_TRUE(WaitFor([&] { return !Records("Early edge dropped (irqId,level)").empty(); }));
  const std::vector<std::string> early = Records("Early edge dropped (irqId,level)");
  EXPECT_NE(early[0].find("0x000000BF        191"), std::string::npos) << early[0];
  EXPECT_TRUE(Dropped("Feed").empty());
}

TEST_F(IsrTest, AnFpgaErrorAlreadyPresentIsMarkedAtOnceWithoutAThread) {
  ASSERT_TRUE(pinsim::Set(134U, true));
  EXPECT_FALSE(CHwiFpga::getInstance().internalErrorReported());
  APaper paper;
  EXPECT_TRUE(CHwiFpga::getInstance().internalErrorReported());
  EXPECT_TRUE(paper.m_fpgaErrorIsr.opened());
  EXPECT_FALSE(paper.m_fpgaErrorIsr.threadRunning());
}

TEST_F(IsrTest, WithoutTheLineTableEveryLineIsReported) {
  ASSERT_EQ(unlink((m_settings.Settings().deviceDir + "/gpiolines").c_str()), 0);
  std::string console;
  {
    StdoutCapture out;
    AShutter shutter;
    EXPECT_FALSE(shutter.m_frontStartIsr.opened());
    console = out.Text();
  }
  for (int line : {131, 140, 128, 130}) {
    EXPECT_NE(console.find("m_gpio.open(" + std::to_string(line) + ") failed\n"), std::string::npos) << console;
  }
}

}  // namespace

namespace {

// An interrupt object fed by a hardware mailbox of its own, on the simulated
// mailbox the second-core simulator serves.
class RecordingMboxIsr : public CHwMboxIsr {
 public:
  void Handler(uint32_t word) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_words.push_back(word);
  }
  std::vector<uint32_t> Words() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_words;
  }

 private:
  std::mutex m_lock;
  std::vector<uint32_t> m_words;
};

TEST_F(IsrTest, AMailboxFedObjectGetsEachWordAndReportsItsEnd) {
  auto core = std::make_unique<spcsim::Core>();
  ASSERT_TRUE(core->Open());
  std::string console;
  {
    StdoutCapture out;
    {
      RecordingMboxIsr isr;
      ASSERT_TRUE(isr.Open(spcsim::kMailbox));
      ASSERT_TRUE(core->Accept(5000));
      // Words are dropped until the thread runs; a second start starts nothing.
      isr.StartThread();
      isr.StartThread();
      ASSERT_TRUE(core->Ring(300U));
      ASSERT_TRUE(core->Ring(0xFFFFFFFFU));
      ASSERT_TRUE(WaitFor([&] { return isr.Words().size() >= 2U; }));
      EXPECT_EQ(isr.Words(), (std::vector<uint32_t>{300U, 0xFFFFFFFFU}));
    }
    // The object is gone, its thread still reads: a word now reaches nobody.
    ASSERT_TRUE(core->Ring(301U));
    // The device's peer goes away: the thread ends with its report.
    core.reset();
    EXPECT_TRUE(WaitFor([&] { return out.Text().find("(mboxNum=5) is terminating") != std::string::npos; }));
    console = out.Text();
  }
  EXPECT_NE(console.find("ERROR: InterruptHandlerThread(mboxNum=5) is terminating\n"), std::string::npos) << console;
}

}  // namespace
