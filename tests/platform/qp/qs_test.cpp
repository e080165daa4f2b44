/*
 * Checks tracing from the writing macros to the rendered text. Records go into a ring buffer,
 * Drain takes them out in blocks, QSPY_parse turns the bytes into lines, and Collect stores the
 * lines for comparison. SetUp must give the writer a ring and the renderer matching field sizes
 * before a record is written. Writer and renderer keep global state, so the fixture sets both up
 * anew for each test and detaches the line output afterwards.
 */
#include "platform/qp/qs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qp/qpcpp.h"
#include "platform/qp/qspy.h"
#include "tests/platform/qp/support/assert_recorder.h"

namespace {

// Global because the output callback is a plain function pointer with no room for a context
// argument.
std::vector<std::string> g_lines;
void Collect(char const* line) { g_lines.emplace_back(line); }

// A trace on its own ring with every record type on and a renderer configured
// for this build.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    g_lines.clear();
    QP::QS::initBuf(m_ring.data(), m_ring.size());
    QP::QS::filterOn(QP::QS_ALL_RECORDS);
    // The pointer sizes come from the build itself, since the renderer has to read object and
    // function fields at the width in which they were written.
    QSPY_config(593U, QP::QS_OBJ_PTR_SIZE, QP::QS_FUN_PTR_SIZE, 4U, 2U, 4U, 4U, 4U, 4U, 4U, nullptr, nullptr, nullptr);
    QSPY_setLineOutput(&Collect);
  }
  void TearDown() override {
    // The ring is a member of the fixture. Switching the records off here keeps later trace calls
    // from writing into memory that is gone.
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
    QSPY_setLineOutput(nullptr);
  }

  static void User(uint8_t rec, uint32_t value, char const* text) {
    // The fields must stand between QS_BEGIN and QS_END, in the order they are to be printed. The
    // first argument of QS_U32 is the column width: with 10, the value 42 is printed after eight
    // blanks; with 0 there is no padding.
    QS_BEGIN(rec, nullptr)
    QS_U32(10, value);
    QS_STR(text);
    QS_END()
  }
  // Takes what is pending in blocks of up to n bytes and renders it.
  static void Drain(uint16_t n) {
    for (;;) {
      // Goes in as the most bytes wanted and comes back as the number delivered, so it is set
      // again for each block.
      uint16_t count = n;
      uint8_t const* block;
      std::vector<uint8_t> copy;
      {
        QP::QFCritSect cs;
        block = QP::QS::getBlock(&count);
        if (block == nullptr) return;
        // The block points into the ring, where a writer may overwrite it once the critical
        // section ends. Copying inside it and parsing outside keeps the locked part short.
        copy.assign(block, block + count);
      }
      QSPY_parse(copy.data(), copy.size());
    }
  }

  std::vector<uint8_t> m_ring = std::vector<uint8_t>(4096U);
};

TEST_F(TraceTest, UserRecordsRenderWhateverTheBlockSize) {
  // With blocks of 1, 3 or 7 bytes a record is spread over several QSPY_parse calls, so the parser
  // has to carry its state from one call to the next.
  for (uint16_t block : {1, 3, 7, 64, 2048}) {
    SCOPED_TRACE(block);
    g_lines.clear();
    User(70U, 42U, "100% of ~}~} text");  // '%' copied, framing bytes escaped
    User(73U, 7U, "");
    Drain(block);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"0000000000 USER+000         42 100% of ~}~} text",
                                                 "0000000000 USER+003          7 "}));
  }
}

TEST_F(TraceTest, FiltersAndTheObjectFilterGateRecords) {
  QP::QS::filterOff(QP::QS_ALL_RECORDS);
  QP::QS::filterOn(71U);
  EXPECT_TRUE(QP::QS::isEnabled(71U));
  EXPECT_FALSE(QP::QS::isEnabled(70U));
  User(70U, 1U, "off");
  User(71U, 2U, "on");
  int const object = 0;
  // From here on only records about this object pass. User passes a null object, so its record 3
  // is dropped, while the record with value 4 is written.
  QP::QS::filterApObj(&object);
  User(71U, 3U, "no object");
  QS_BEGIN(71U, &object)
  QS_U32(0, 4U);
  QS_END()
  QP::QS::filterApObj(nullptr);
  Drain(2048U);
  EXPECT_EQ(g_lines, (std::vector<std::string>{"0000000000 USER+001          2 on", "0000000000 USER+001 4"}));
}

TEST_F(TraceTest, APartialFirstRecordIsDropped) {
  User(70U, 1U, "first");
  User(70U, 2U, "second");
  // These five bytes are taken and thrown away. What is left of the first record cannot be
  // rendered and is counted as one rejection; the second record comes through whole.
  uint16_t skip = 5U;
  {
    QP::QFCritSect cs;
    QP::QS::getBlock(&skip);  // a reader that starts inside the first record
  }
  Drain(16U);
  EXPECT_EQ(g_lines, std::vector<std::string>{"0000000000 USER+000          2 second"});
  EXPECT_EQ(QSPY_rejected(), 1U);
}

TEST_F(TraceTest, OverrunDropsWholeOldRecordsAndResynchronises) {
  // The reader has taken half of a record when the writers overrun the ring.
  User(70U, 0U, "a record the reader starts on");
  uint16_t half = 10U;
  std::vector<uint8_t> head;
  {
    QP::QFCritSect cs;
    uint8_t const* const block = QP::QS::getBlock(&half);
    head.assign(block, block + half);
  }
  // Leaves the parser in the middle of a record whose remaining bytes are about to be overwritten.
  QSPY_parse(head.data(), head.size());
  // The text alone is 31 characters, so 400 records need over 12400 bytes and the ring of 4096
  // overflows several times.
  for (uint32_t i = 1U; i <= 400U; ++i) User(70U, i, "filler text to overrun the ring");
  EXPECT_GT(QP::QS::droppedRecords(), 0U);
  Drain(100U);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.back(), "0000000000 USER+000        400 filler text to overrun the ring");
  // How many records survive depends on their size, so the first expected number is derived from
  // the line count: 100 lines would have to run from 301 to 400.
  for (size_t i = 0U; i < g_lines.size(); ++i) {
    char expected[80];
    snprintf(expected, sizeof expected, "0000000000 USER+000 %10u filler text to overrun the ring",
             static_cast<unsigned>(400U - g_lines.size() + 1U + i));
    EXPECT_EQ(g_lines[i], expected);  // consecutive newest records, none cut
  }
}

TEST_F(TraceTest, TooSmallBufferIsAnAssertion) {
  uint8_t tiny[8];
  QP::QS::initBuf(tiny, sizeof tiny);
  EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"qs", 100}}));
}

TEST_F(TraceTest, SizesTheRingCannotIndexAreAnAssertionAndKeepTheRing) {
  // Sizes past 32 bits would wrap to a 0- or 64-byte ring; the store is never touched.
  uint8_t tiny[8];
  // Cut to 32 bits, the first size becomes 0 and the second 64, while tiny has 8 bytes.
  uint64_t const sizes[] = {uint64_t{1} << 32, (uint64_t{1} << 32) + 64U, UINT64_MAX};
  for (uint64_t const size : sizes) {
    assert_recorder::Clear();
    g_lines.clear();
    QP::QS::initBuf(tiny, static_cast<uint_fast32_t>(size));
    EXPECT_EQ(assert_recorder::Reports(), (std::vector<assert_recorder::Report>{{"qs", 100}})) << size;
    // This record can be written and read only if the refused call left the ring from SetUp in
    // place.
    User(70U, 5U, "still here");
    Drain(64U);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"0000000000 USER+000          5 still here"})) << size;
  }
}

TEST_F(TraceTest, FieldSizesTheRendererCannotReadAreRefusedWithALine) {
  const struct {
    uint8_t obj, fun, time;
  } rows[] = {{16U, 4U, 4U}, {4U, 9U, 4U}, {3U, 4U, 4U}, {4U, 4U, 255U}, {0U, 4U, 4U}};
  for (const auto& r : rows) {
    g_lines.clear();
    QSPY_config(593U, r.obj, r.fun, r.time, 2U, 4U, 4U, 4U, 4U, 4U, nullptr, nullptr, nullptr);
    ASSERT_EQ(g_lines.size(), 1U);
    EXPECT_NE(g_lines[0].find("unsupported field size"), std::string::npos) << g_lines[0];
    g_lines.clear();
    User(70U, 9U, "kept");  // the earlier configuration still renders
    Drain(64U);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"0000000000 USER+000          9 kept"}));
  }
}

// top
//  +- Idle   A: -> Busy   B: guard fails
//  +- Busy   A: handled here
class Machine : public QP::QHsm {
 public:
  Machine() : QHsm(Q_STATE_CAST(&Machine::initial)) {}
  static QP::QState initial(void* const me, QP::QEvt const*) { return Q_TRAN(&Machine::Idle); }
  static QP::QState Idle(void* const me, QP::QEvt const* const e) {
    switch (e->sig) {
      // Handling entry is what yields the ENTRY record for Idle. Busy leaves the signal to its
      // parent, so no such record follows the transition into it.
      case QP::Q_ENTRY_SIG: return Q_HANDLED();
      case QP::Q_USER_SIG: return Q_TRAN(&Machine::Busy);
      // Produces two records: UNHANDLED for the failed guard, then IGNORED because top does not
      // take the event either.
      case QP::Q_USER_SIG + 1: return Q_UNHANDLED();
    }
    return Q_SUPER(&QP::QHsm::top);
  }
  static QP::QState Busy(void* const me, QP::QEvt const* const e) {
    switch (e->sig) {
      case QP::Q_USER_SIG: return Q_HANDLED();
    }
    return Q_SUPER(&QP::QHsm::top);
  }
};

TEST_F(TraceTest, StateMachineRecordsUseTheDictionaries) {
  Machine machine;
  // The dictionaries come first because the renderer works in stream order and can replace an
  // address by a name only after reading its entry.
  QS_OBJ_DICTIONARY(&machine);
  QS_FUN_DICTIONARY(&Machine::Idle);
  QS_FUN_DICTIONARY(&Machine::Busy);
  QS_FUN_DICTIONARY(&QP::QHsm::top);
  QS_SIG_DICTIONARY(QP::Q_USER_SIG, &machine);
  machine.init();
  QP::QEvt const a{QP::Q_USER_SIG, 0U, 0U};
  // This signal gets no dictionary entry, so it is printed as the number 0x0005.
  QP::QEvt const b{QP::Q_USER_SIG + 1, 0U, 0U};
  machine.dispatch(&b);
  machine.dispatch(&a);
  // The same event again: Idle answered the first with a transition, and Busy handles this one
  // without leaving.
  machine.dispatch(&a);
  Drain(2048U);
  ASSERT_EQ(g_lines.size(), 15U);
  // Skips the five dictionary lines: one object, three functions and one signal. Ten records
  // follow, 15 lines in all.
  std::vector<std::string> const tail(g_lines.begin() + 5, g_lines.end());
  // Compares only the beginning, because the address after it differs from run to run.
  EXPECT_EQ(g_lines[0].rfind("OBJ_DICT &machine=0x", 0), 0U) << g_lines[0];
  EXPECT_EQ(g_lines[4], "SIG_DICT QP::Q_USER_SIG=0x0004 obj=&machine");
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "0000000000 INIT obj=&machine source=&QP::QHsm::top target=&Machine::Idle",
                      "0000000000 ENTRY obj=&machine state=&Machine::Idle",
                      "0000000000 INIT_TRAN obj=&machine state=&Machine::Idle",
                      "0000000000 DISPATCH obj=&machine sig=0x0005 state=&Machine::Idle",
                      "0000000000 UNHANDLED obj=&machine sig=0x0005 state=&Machine::Idle",
                      "0000000000 IGNORED obj=&machine sig=0x0005 state=&Machine::Idle",
                      "0000000000 DISPATCH obj=&machine sig=QP::Q_USER_SIG state=&Machine::Idle",
                      "0000000000 TRAN obj=&machine sig=QP::Q_USER_SIG source=&Machine::Idle target=&Machine::Busy",
                      "0000000000 DISPATCH obj=&machine sig=QP::Q_USER_SIG state=&Machine::Busy",
                      "0000000000 INTERN_TRAN obj=&machine sig=QP::Q_USER_SIG state=&Machine::Busy",
                  }));
}

}  // namespace
