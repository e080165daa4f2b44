// The codec's program through the real I2C actor and the simulated bus's codec
// model: one write outstanding at a time, each completion asking for the next piece.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "Mov/hwi/CHwiCodec.h"
#include "Shared/common/src/I2cCodecModel.h"
#include "Shared/gen/src/AI2c.h"
#include "Shared/gen/src/MainReply.h"
#include "tests/Mov/hwi/hwi_fixture.h"
#include "tests/support/test_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The double-feed actor's part: the next step on every completion until the last.
class Owner : public ABaseActor {
 public:
  explicit Owner(CHwiCodec& codec) : ABaseActor(Q_STATE_CAST(&Owner::Initial)), m_codec(codec) {}
  ~Owner() override { stop(); }
  std::atomic<int> completions{0};
  std::atomic<bool> finished{false};

 private:
  static QP::QState Initial(void* const me, QP::QEvt const*) { return Q_TRAN(&Owner::Active); }
  static QP::QState Active(void* const me, QP::QEvt const* e) {
    Owner* const self = Q_ME(Owner);
    if (e->sig == I2C_WRITE_DONE_SIG) {
      ++self->completions;
      if (!self->m_codec.program(0U, false)) self->finished = true;
      return Q_HANDLED();
    }
    return Q_SUPER(&QP::QHsm::top);
  }
  CHwiCodec& m_codec;
};

class CodecTest : public HwiTest {
 protected:
  void SetUp() override {
    HwiTest::SetUp();
    if (IsSkipped()) return;
    i2c_model::Reset();
    m_codec = new CHwiCodec();
    m_main.start(3U);
    g_pAMain = &m_main;
    m_i2c = new AI2c();
    g_pAI2c = m_i2c;
    m_i2c->start(static_cast<uint8_t>(AI2c::kPriority));
    m_owner = new Owner(*m_codec);
    m_owner->start(5U);
    ASSERT_TRUE(QF_waitIdle(5000U));
    m_codec->setOwner(m_owner);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_TRUE(QF_waitIdle(5000U));
      delete m_owner;
      m_i2c->stop();
      g_pAI2c = nullptr;
      delete m_i2c;
      m_main.stop();
      g_pAMain = nullptr;
      CHwiCodec::setProgramTable(nullptr, 0U);
      delete m_codec;
    }
    HwiTest::TearDown();
  }
  // Runs the program in mode to its end; the bus writes it made.
  std::vector<Bytes> Run(uint8_t mode) {
    i2c_model::Reset();
    m_owner->finished = false;
    EXPECT_TRUE(m_codec->program(mode, true));
    EXPECT_TRUE(m_codec->program(mode, false));  // the first piece; the owner sends the rest
    EXPECT_TRUE(WaitFor([&] { return m_owner->finished.load(); }, 20000));
    std::vector<Bytes> writes;
    for (const i2c_model::Transfer& t : i2c_model::Transfers()) {
      if (t.write) writes.push_back(t.bytes);
    }
    return writes;
  }

  // A main actor's place: AI2c reports its start to it.
  class Main : public ABaseActor {
   public:
    Main() : ABaseActor(Q_STATE_CAST(&Main::Initial)) {}
    ~Main() override { stop(); }

   private:
    static QP::QState Initial(void* const me, QP::QEvt const*) { return Q_TRAN(&Main::Active); }
    static QP::QState Active(void* const me, QP::QEvt const* e) {
      if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
      return Q_HANDLED();
    }
  };

  CHwiCodec* m_codec = nullptr;
  AI2c* m_i2c = nullptr;
  Owner* m_owner = nullptr;
  Main m_main;
};

TEST_F(CodecTest, TheResetPulseHoldsTheCodecAndLetsItRun) {
  EXPECT_EQ(Log(), (std::vector<std::string>{"r1296=0x0", "w1296=0x0", "w1296=0x1"}));
  Forget();
  EXPECT_EQ(m_codec->readStatus(false), 0U);
  EXPECT_EQ(m_codec->readStatus(true), 1U);  // the simulator's status of a running codec
  m_codec->setRun(0U, false);
  EXPECT_EQ(m_codec->readStatus(true), 0U);
  EXPECT_EQ(Log(), (std::vector<std::string>{"r1297=0x1", "w1296=0x0", "r1297=0x0"}));
}

TEST_F(CodecTest, BurstModeSendsRunsOfConsecutiveRegistersAndOtherModesPairs) {
  static const CHwiCodec::Pair table[] = {{2U, 0x12U}, {3U, 0x13U}, {4U, 0x14U}, {0U, 0x10U}, {1U, 0x11U}};
  CHwiCodec::setProgramTable(table, 5U);
  EXPECT_EQ(Run(CHwiCodec::kBurstMode), (std::vector<Bytes>{{2U, 0x12U, 0x13U, 0x14U}, {0U, 0x10U, 0x11U}}));
  EXPECT_EQ(m_owner->completions.load(), 2);
  EXPECT_EQ(Run(0U), (std::vector<Bytes>{{2U, 0x12U}, {3U, 0x13U}, {4U, 0x14U}, {0U, 0x10U}, {1U, 0x11U}}));
  EXPECT_EQ(m_owner->completions.load(), 2 + 5);
  EXPECT_EQ(Records("Codec Program Start ").size(), 2U);
  EXPECT_EQ(Records("Codec Program Complete (deltatime, 0) ").size(), 2U);
  // A step after the end: false again, and the completion traced again.
  EXPECT_FALSE(m_codec->program(CHwiCodec::kBurstMode, false));
  EXPECT_EQ(Records("Codec Program Complete (deltatime, 0) ").size(), 3U);
  EXPECT_EQ(m_owner->completions.load(), 7);
}

// Without the I2C actor no write could ever be answered: the program ends at its first
// step, so its owner goes on at once instead of waiting for ever.
TEST_F(CodecTest, WithoutTheI2cActorTheProgramEndsAtItsFirstStep) {
  i2c_model::Reset();
  g_pAI2c = nullptr;
  EXPECT_TRUE(m_codec->program(CHwiCodec::kBurstMode, true));
  EXPECT_FALSE(m_codec->program(CHwiCodec::kBurstMode, false));
  EXPECT_FALSE(m_codec->program(CHwiCodec::kBurstMode, false));  // and stays ended
  g_pAI2c = m_i2c;
  EXPECT_EQ(Records("No I2C actor (pos,0) ").size(), 1U);
  EXPECT_EQ(Records("Codec Program Complete (deltatime, 0) ").size(), 1U);
  EXPECT_TRUE(i2c_model::Transfers().empty());
  EXPECT_EQ(m_owner->completions.load(), 0);
}

TEST_F(CodecTest, OurProgramGoesOutIn54WritesAndLeavesEachRegisterWithItsLastValue) {
  ASSERT_EQ(CHwiCodec::kProgramPairs, 1733U);
  const CHwiCodec::Pair first[] = {{0U, 0U},  {0U, 47U}, {95U, 0U}, {96U, 0U},  {97U, 0U},
                                   {0U, 4U},  {2U, 0U},  {3U, 184U}, {4U, 126U}, {5U, 145U}};
  int zeros = 0;
  for (uint32_t i = 0U; i < CHwiCodec::kProgramPairs; ++i) {
    if (i < 10U) {
      EXPECT_EQ(CHwiCodec::kProgram[i].reg, first[i].reg) << i;
      EXPECT_EQ(CHwiCodec::kProgram[i].value, first[i].value) << i;
    }
    zeros += CHwiCodec::kProgram[i].reg == 0U ? 1 : 0;
  }
  EXPECT_EQ(zeros, 23);
  const std::vector<Bytes> writes = Run(CHwiCodec::kBurstMode);
  EXPECT_EQ(writes.size(), 54U);
  size_t longest = 0U;
  size_t pairs = 0U;
  for (const Bytes& w : writes) {
    longest = w.size() > longest ? w.size() : longest;
    pairs += w.size() - 1U;
  }
  EXPECT_EQ(longest, 127U);
  EXPECT_EQ(pairs, 1733U);
  EXPECT_EQ(m_owner->completions.load(), 54);
  int last[256];
  for (int& v : last) v = -1;
  for (uint32_t i = 0U; i < CHwiCodec::kProgramPairs; ++i) last[CHwiCodec::kProgram[i].reg] = CHwiCodec::kProgram[i].value;
  for (int reg = 0; reg < 256; ++reg) {
    if (last[reg] >= 0) {
      EXPECT_EQ(i2c_model::Register(static_cast<uint8_t>(reg)), last[reg]) << reg;
    }
  }
  EXPECT_TRUE(Records("I2C Write").empty());  // no write failed
}

}  // namespace
