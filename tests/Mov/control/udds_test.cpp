// The double-feed sensor's actor in the scenario runner on the lockstep clock: the codec
// program at start-up, the calibration record the controller keeps for it, the
// controller's status and configuration requests, the full calibration on fpgasim's
// double-feed block and the back-shell commands. The fake controller sends the records
// and keeps what the actor sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Mov/gen/MotionActors.h"
#include "tests/Mov/control/support/feed_fixture.h"

namespace {

using mov_test::Count;
using mov_test::FeedRunnerTest;
using mov_test::Find;
using mov_test::Joined;
using mov_test::Lines;
using mov_test::kSetSensitivity, mov_test::kUddsControl, mov_test::kUddsStatus, mov_test::kTransmitLevel;

// Signals and registers written down apart from the program.
constexpr uint32_t kBackShell = 0x3C03U, kStartCal = 0x3C06U, kStopCal = 0x3C07U, kPagesFed = 0x3C09U;
constexpr uint32_t kHalt = 0x3C12U;
constexpr uint32_t kCalRecord = 0x342U, kConfigRq = 0x344U, kStatusRq = 0x345U;
constexpr uint32_t kCodecStatus = 1297U;

// The bytes of a "shown HEX" answer.
std::vector<uint8_t> Bytes(const std::string& shown) {
  std::vector<uint8_t> bytes;
  if (shown.rfind("shown ", 0) != 0) return bytes;
  for (size_t at = 6U; at + 2U <= shown.size(); at += 2U) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(shown.substr(at, 2U), nullptr, 16)));
  }
  return bytes;
}

uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4U > b.size()) return 0xFFFFFFFFU;
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1U]) << 8 |
         static_cast<uint32_t>(b[at + 2U]) << 16 | static_cast<uint32_t>(b[at + 3U]) << 24;
}

class UddsTest : public FeedRunnerTest {
 protected:
  void Start(int build = 1) { StartFeed(build, {}, false); }
  void PostUdds(uint32_t sig, uint32_t w0 = 0U) { Post("udds", sig, w0); }
  int Traced(const std::string& module, const std::string& text) {
    int n = -1;
    (void)sscanf(Do("count " + module + " " + text).c_str(), "verdict count %d", &n);
    return n;
  }
  bool UddsTraced(int count, const std::string& text) {
    return Do("waitin AUdds " + std::to_string(count) + " " + text) == "verdict seen";
  }
  // The controller's calibration record: length word, then the words.
  void SendRecord(uint32_t length, const std::vector<uint32_t>& words) {
    std::ostringstream c;
    c << "record " << kCalRecord << " " << 8U + 4U * words.size() << " 4=" << length;
    for (size_t i = 0U; i < words.size(); ++i) c << " " << 8U + 4U * i << "=" << words[i];
    ASSERT_EQ(m_controller->Command(c.str()), "ok") << c.str();
  }
  std::vector<uint8_t> Shown(uint32_t sig) { return Bytes(m_controller->Command("show " + std::to_string(sig))); }
  // Console lines from the first that holds from, up to the next verdict.
  Lines ConsoleAfter(size_t mark) { return Lines(m_lines.begin() + static_cast<long>(mark), m_lines.end()); }
  Lines m_seen;
};

// The codec program reaches the codec burst by burst before the actor answers the main
// actor; a codec status of 0 is reported and start-up goes on.
class UddsCodecTest : public UddsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UddsCodecTest, TheCodecIsProgrammedAtStartUpAndAFailureReported) {
  const bool failing = GetParam();
  if (failing) m_fpga.SetRegister(kCodecStatus, 0U);
  Start();
  EXPECT_EQ(Do("codec"), "verdict codec 54 0");
  EXPECT_EQ(Count(m_lines, "ERROR: UDDS Codec failure"), failing ? 1 : 0) << Joined(m_lines);
  EXPECT_EQ(Traced("CHwiCodec", "Codec Program Complete"), 1);
  EXPECT_EQ(Traced("AUdds", "Codec failure "), failing ? 1 : 0);
  const Lines trace = End();
  // The codec's completion comes before the actor's reply, which the main actor takes
  // to start the next actor.
  const int complete = Find(trace, "Codec Program Complete");
  EXPECT_GE(complete, 0) << Joined(trace);
  int reply = -1;
  for (int at = Find(trace, " Data 0 "); at >= 0; at = Find(trace, " Data 0 ", at + 1)) {
    if (trace[static_cast<size_t>(at)].find("AMain") != std::string::npos &&
        trace[static_cast<size_t>(at)].find(" 172 ") != std::string::npos) {
      reply = at;
      break;
    }
  }
  EXPECT_GT(reply, complete) << Joined(trace);
  EXPECT_GE(Find(trace, "Enter:Idle "), 0) << Joined(trace);
  EXPECT_EQ(Count(trace, "Dropped Message Udds"), 0) << Joined(trace);
}

INSTANTIATE_TEST_SUITE_P(Status, UddsCodecTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "zero" : "good"; });

// With the bus holding the codec program's first write, the sensor's actor queues no
// second burst at the I2C actor; once the bus lets go the whole program goes out.
class UddsCodecHeldTest : public UddsTest, public ::testing::WithParamInterface<int> {};

TEST_P(UddsCodecHeldTest, NoSecondBurstIsSentBeforeTheFirstIsAnswered) {
  StartFeed(GetParam(), {}, false, "codec-held");
  EXPECT_EQ(Count(m_lines, "codec held 1 queued at most 1 written 0"), 1) << Joined(m_lines);
  EXPECT_EQ(Do("codec"), "verdict codec 54 0");
  EXPECT_EQ(Traced("CHwiCodec", "Codec Program Complete"), 1);
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "Dropped Message Udds"), 0) << Joined(trace);
}

INSTANTIATE_TEST_SUITE_P(Builds, UddsCodecHeldTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "mover" + std::to_string(info.param); });

// The controller sends back the record it was sent: it reaches the block, a mini
// calibration starts for nobody; a record of another length leaves the one held, which
// is written again; during a calibration a record is dropped.
TEST_F(UddsTest, TheControllersRecordIsTakenAtItsLengthOnly) {
  m_fpga.SetUddsCalibration(kTransmitLevel, 1U, 0U, true);  // the mini calibration keeps running
  Start();
  const std::vector<uint32_t> record = {0x12340021U, 0x4DU, 0x800005ACU, 0x3CU};
  SendRecord(16U, record);
  ASSERT_TRUE(UddsTraced(1, "UDDS CalData configured"));
  EXPECT_EQ(Traced("CPersistentRemoteDat", "has been retrieved"), 1);
  for (uint32_t i = 0U; i < 4U; ++i) EXPECT_EQ(m_fpga.Register(772U + i), record[i]) << i;
  EXPECT_EQ(Traced("AUdds", "Mini Cal started"), 1);
  EXPECT_EQ(m_fpga.Register(kUddsControl) & 0x10U, 0x10U);  // its transmit level runs

  m_fpga.SetRegister(772U, 0xBADU);
  SendRecord(15U, {1U, 2U, 3U, 4U});
  ASSERT_TRUE(UddsTraced(2, "UDDS CalData configured"));
  EXPECT_EQ(Traced("CPersistentRemoteDat", "storage size does not match"), 1);
  for (uint32_t i = 0U; i < 4U; ++i) EXPECT_EQ(m_fpga.Register(772U + i), record[i]) << i;

  // A full calibration stops the running mini calibration first, detection staying off.
  PostUdds(kSetSensitivity, 2U);
  PostUdds(kStartCal);
  ASSERT_TRUE(UddsTraced(1, "Cal started"));
  EXPECT_EQ(m_fpga.Register(kUddsControl) & 0x1DU, 0x4U);  // full on; mini bits and detection off
  SendRecord(16U, {9U, 9U, 9U, 9U});
  ASSERT_TRUE(UddsTraced(1, "BAD state for calibration Data - Calibrationg"));
  EXPECT_EQ(m_fpga.Register(772U), record[0]);
  PostUdds(kStopCal);
  ASSERT_TRUE(UddsTraced(1, "Stop Cal"));
  EXPECT_EQ(m_fpga.Register(kUddsControl) & 0x5U, 0x1U);  // full off, detection on (sensitivity 2)
  EXPECT_EQ(Do("settle"), "verdict settled");
  EXPECT_EQ(Traced("APaper", "UDDS ready"), 0) << "the record's calibration answers nobody";
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "Dropped Message Udds"), 0) << Joined(trace);
}

// Every prefix of the controller's record, cut anywhere after its header, is dropped
// whole by the mailbox before the actor sees it: the record and its registers stay;
// the whole record is then taken.
TEST_F(UddsTest, EveryPrefixOfTheControllersRecordLeavesTheRecordHeld) {
  Start();
  const std::vector<uint32_t> record = {0x12340021U, 0x4DU, 0x800005ACU, 0x3CU};
  std::vector<uint8_t> body = {16U, 0U, 0U, 0U};  // the length word, then the record
  for (const uint32_t w : record) {
    for (int k = 0; k < 4; ++k) body.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  std::vector<uint32_t> held(4U);
  for (uint32_t i = 0U; i < 4U; ++i) held[i] = m_fpga.Register(772U + i);
  const auto send = [this, &body](size_t size) {
    std::string escaped;
    char hex[8];
    for (size_t i = 4U; i < body.size(); ++i) {  // the length word goes as the command's own
      (void)snprintf(hex, sizeof hex, "\\x%02x", body[i]);
      escaped += hex;
    }
    ASSERT_EQ(m_controller->Command("counted " + std::to_string(kCalRecord) + " 16 " + std::to_string(size) + " " +
                                    escaped),
              "ok");
  };
  int dropped = 0;
  for (size_t size = 4U; size < 4U + body.size(); ++size) {
    SCOPED_TRACE("size " + std::to_string(size));
    send(size);
    ++dropped;
    ASSERT_EQ(Do("waitin AMailbox " + std::to_string(dropped) + " MAILBOX - Short message dropped"), "verdict seen");
    for (uint32_t i = 0U; i < 4U; ++i) EXPECT_EQ(m_fpga.Register(772U + i), held[i]) << i;
  }
  EXPECT_EQ(Traced("AUdds", "UDDS CalData configured"), 0);
  EXPECT_EQ(Traced("CPersistentRemoteDat", "has been retrieved"), 0);
  EXPECT_EQ(Traced("CPersistentRemoteDat", "storage size does not match"), 0);
  send(4U + body.size());
  ASSERT_TRUE(UddsTraced(1, "UDDS CalData configured"));
  EXPECT_EQ(Traced("CPersistentRemoteDat", "has been retrieved"), 1);
  for (uint32_t i = 0U; i < 4U; ++i) EXPECT_EQ(m_fpga.Register(772U + i), record[i]) << i;
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "Dropped Message Udds"), 0) << Joined(trace);
}

// The status request is answered with 14 bytes, the configuration request with the
// 32-line text and its length; during a calibration neither is answered.
TEST_F(UddsTest, TheControllersRequestsAreAnsweredOutsideACalibration) {
  Start();
  for (const uint32_t covered : {0U, 1U}) {
    m_fpga.SetRegister(kUddsStatus, covered);
    ASSERT_EQ(m_controller->Command("mark"), "ok");
    ASSERT_EQ(m_controller->Command("send " + std::to_string(kStatusRq) + " 7 7 7"), "ok");
    ASSERT_TRUE(ControllerGets("0x12B")) << Joined(m_controller->Seen());
    const std::vector<uint8_t> status = Shown(0x12BU);
    ASSERT_EQ(status.size(), 14U);
    EXPECT_EQ(status[0] | status[1] << 8, 0x12B);
    EXPECT_EQ(status[4], 1U);
    EXPECT_EQ(status[5], covered);
    EXPECT_EQ(std::vector<uint8_t>(status.begin() + 6, status.end()), std::vector<uint8_t>(8U, 0U));
  }
  m_fpga.SetRegister(kUddsStatus, 0U);
  ASSERT_EQ(m_controller->Command("send " + std::to_string(kConfigRq) + " 0 0 0"), "ok");
  ASSERT_TRUE(ControllerGets("0x11E")) << Joined(m_controller->Seen());
  const std::vector<uint8_t> config = Shown(0x11EU);
  ASSERT_EQ(config.size(), 1032U);
  const std::string text(config.begin() + 8, config.end());
  const size_t length = text.find('\0');
  EXPECT_EQ(Word(config, 4U), length);
  EXPECT_EQ(std::count(text.begin(), text.begin() + static_cast<long>(length), '\n'), 32);
  EXPECT_EQ(std::string(config.begin() + 8 + static_cast<long>(length), config.end()),
            std::string(1024U - length, '\0'));

  m_fpga.SetUddsCalibration(kTransmitLevel, 1U, 0U, true);
  PostUdds(kStartCal);
  ASSERT_TRUE(UddsTraced(1, "Cal started"));
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  ASSERT_EQ(m_controller->Command("send " + std::to_string(kStatusRq) + " 0 0 0"), "ok");
  ASSERT_EQ(m_controller->Command("send " + std::to_string(kConfigRq) + " 0 0 0"), "ok");
  ASSERT_TRUE(UddsTraced(1, "Config request BAD"));
  EXPECT_EQ(Traced("AUdds", "Sensor request BAD"), 1);
  EXPECT_EQ(m_controller->Command("count 0x12B"), "count 0");
  EXPECT_EQ(m_controller->Command("count 0x11E"), "count 0");
  PostUdds(kHalt);
  ASSERT_TRUE(UddsTraced(1, "Halt Cal"));
  (void)End();
}

// The full calibration: each row in its own runner, the block scripted in fpgasim.
// (fpgasim's full step completes only after its transmit-level step.)
struct FullCalRow {
  const char* name;
  bool transmitNever;
  uint32_t transmitError;
  bool fullNever;
  uint32_t transmitFailure;  // event 1057's datum for the transmit-level step, 0 for none
  bool saved;                // the full step succeeds (else 1057 with 2)
};

class FullCalTest : public UddsTest, public ::testing::WithParamInterface<FullCalRow> {};

TEST_P(FullCalTest, TheCalibrationEndsAsTheBlockAllows) {
  const FullCalRow& r = GetParam();
  m_fpga.SetUddsCalibration(kTransmitLevel, 1U, r.transmitError, r.transmitNever);
  m_fpga.SetUddsFullCalibration(0U, r.fullNever);
  m_fpga.SetRegister(800U, 0xABCD0000U | 1500U);
  m_fpga.SetRegister(801U, 0x1F3U);
  m_fpga.SetRegister(802U, 0xF5A5U);
  m_fpga.SetRegister(803U, 0x27BU);
  Start();
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  PostUdds(kStartCal);
  const bool transmitFails = r.transmitFailure != 0U;
  if (transmitFails) {
    ASSERT_TRUE(ControllerGets("0x160:1057:" + std::to_string(r.transmitFailure))) << Joined(m_controller->Seen());
    EXPECT_EQ(Traced("AUdds", "Waiting for Document"), 0);
  } else {
    ASSERT_TRUE(UddsTraced(1, "Waiting for Document to feed done with FPGA Transmit Level"));
  }
  // The pages come (later, after a failed transmit level): the full step starts.
  PostUdds(kPagesFed, 2U);
  ASSERT_TRUE(UddsTraced(1, "Full Cal Complete Begin"));
  if (r.saved) {
    ASSERT_TRUE(ControllerGets("0x160:1056:0")) << Joined(m_controller->Seen());
    ASSERT_TRUE(ControllerGets("0x130")) << Joined(m_controller->Seen());
    const std::vector<uint8_t> saved = Shown(0x130U);
    ASSERT_EQ(saved.size(), 1032U);
    EXPECT_EQ(Word(saved, 4U), 16U);
    EXPECT_EQ(Word(saved, 8U), 32U);
    EXPECT_EQ(Word(saved, 12U), 0xF3U);
    EXPECT_EQ(Word(saved, 16U), 0x5A5U);
    EXPECT_EQ(Word(saved, 20U), 0x7BU);
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 24, saved.end()), std::vector<uint8_t>(1008U, 0U));
    EXPECT_EQ(m_fpga.Register(772U), 32U);
    EXPECT_EQ(m_fpga.Register(774U), 0x5A5U);
  } else {
    ASSERT_TRUE(ControllerGets("0x160:1057:2")) << Joined(m_controller->Seen());
    EXPECT_EQ(m_controller->Command("count 0x130"), "count 0");
    EXPECT_EQ(m_fpga.Register(774U), 1452U);  // the record held before, written again
  }
  const int failures = (transmitFails ? 1 : 0) + (r.saved ? 0 : 1);
  EXPECT_EQ(m_controller->Command("count 0x160:1057"), "count " + std::to_string(failures));
  EXPECT_EQ(m_controller->Command("count 0x160:1056"), r.saved ? "count 1" : "count 0");
  PostUdds(kStopCal);
  ASSERT_TRUE(UddsTraced(1, "Stop Cal"));
  EXPECT_EQ(m_fpga.Register(kUddsControl) & 0x4U, 0U);
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "Dropped Message Udds"), 0) << Joined(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FullCalTest,
    ::testing::Values(FullCalRow{"success", false, 0U, false, 0U, true},
                      FullCalRow{"transmitTimeout", true, 0U, false, 0x40000001U, false},
                      FullCalRow{"transmitError1", false, 1U, false, 0x40000002U, true},
                      FullCalRow{"transmitError3", false, 3U, false, 0x40000004U, true},
                      FullCalRow{"fullTimeout", false, 0U, true, 0U, false}),
    [](const ::testing::TestParamInfo<FullCalRow>& info) { return std::string(info.param.name); });

// The 2-page multiplier of an average: 32 around the nominal average, 48000 / average
// elsewhere, and 255 (wrapped) where that would not fit the record's 8 bits.
TEST(UddsMultiplierTest, TheMultiplierFitsEightBits) {
  const struct {
    uint32_t average;
    uint32_t multiplier;
    bool wrapped;
  } rows[] = {{1500U, 32U, false}, {1404U, 32U, false}, {1588U, 32U, false}, {1403U, 34U, false},
              {1589U, 30U, false}, {0U, 255U, true},    {65U, 255U, true},    {100U, 255U, true},
              {187U, 255U, true},  {188U, 255U, false}, {65535U, 0U, false}};
  for (const auto& r : rows) {
    bool wrapped = !r.wrapped;
    EXPECT_EQ(AUdds::TwoPageMultiplier(r.average, wrapped), r.multiplier) << r.average;
    EXPECT_EQ(wrapped, r.wrapped) << r.average;
  }
}

// Back-shell commands 1, 5 and 7, sent through the feeder's debug relay (word 0 the
// command signal), print on the console.
TEST_F(UddsTest, BackShellCommandsPrintTheBlock) {
  Start();
  m_fpga.SetRegister(kUddsStatus, 1U);
  const auto command = [this](uint32_t n) {
    const size_t mark = m_lines.size();
    ASSERT_EQ(m_controller->Command("send 0x310 " + std::to_string(kBackShell) + " " + std::to_string(n) + " 0"),
              "ok");
    EXPECT_EQ(Do("settle"), "verdict settled");
    m_seen = ConsoleAfter(mark);
  };
  command(5U);
  const int relay = Find(m_seen, "AFeed Debug -- not for product use (0x310) DATA (0x3c03,0x5,0x0)");
  ASSERT_GE(relay, 0) << Joined(m_seen);
  ASSERT_LT(static_cast<size_t>(relay) + 1U, m_seen.size());
  EXPECT_EQ(m_seen[static_cast<size_t>(relay) + 1U], "1") << Joined(m_seen);
  command(7U);
  const int at = Find(m_seen, "Setting CalibrationData");
  ASSERT_GE(at, 0) << Joined(m_seen);
  ASSERT_LT(static_cast<size_t>(at) + 1U, m_seen.size());
  EXPECT_EQ(m_seen[static_cast<size_t>(at) + 1U].rfind("20 00 00 00 4D 00 00 00 AC 05 00 00 3C 00 00 00 ", 0), 0U)
      << Joined(m_seen);
  command(1U);
  // The dump: a line per register, in the block's order.
  EXPECT_EQ(Count(m_seen, "]: "), 20) << Joined(m_seen);
  int last = -1;
  for (const char* name : {"[0x300]: 1PageUpperThresholdReg", "[0x309]: ControlReg", "[0x320]: CalcTwoPageDcAveReg",
                           "[0x327]: StatusReg =                 0x1"}) {
    const int line = Find(m_seen, name, last + 1);
    EXPECT_GT(line, last) << name << "\n" << Joined(m_seen);
    if (line > last) last = line;
  }
  EXPECT_EQ(Traced("AUdds", "Dropped Message"), 0);
  (void)End();
}

// Back-shell command 6 reads one key from the console. The back shell's own loop would
// take that key, so the runner starts without it and types on its console: the row of
// the key reaches the thresholds, the stored sensitivity and detection stay.
TEST_F(UddsTest, BackShellCommandSixTakesTheSensitivityFromTheConsole) {
  StartFeed(1, {}, false, "feed-keys");
  const std::string before = Do("parm");
  const uint32_t control = m_fpga.Register(kUddsControl);
  ASSERT_NE(m_fpga.Register(770U), 200U);  // the high row's thresholds are not there yet
  ASSERT_EQ(Do("key 3"), "verdict keyed");
  const size_t mark = m_lines.size();
  PostUdds(kBackShell, 6U);
  EXPECT_EQ(Do("settle"), "verdict settled");
  m_seen = ConsoleAfter(mark);
  EXPECT_GE(Find(m_seen, "Sensitivity ?3"), 0) << Joined(m_seen);
  EXPECT_EQ(m_fpga.Register(770U), 200U);
  EXPECT_EQ(m_fpga.Register(771U), 25U);
  EXPECT_EQ(m_fpga.Register(kUddsControl) & 0x1U, control & 0x1U) << "detection unchanged";
  EXPECT_EQ(Do("parm"), before) << "the stored sensitivity unchanged";
  EXPECT_EQ(Traced("AUdds", "Dropped Message"), 0);
  (void)End();
}

}  // namespace
