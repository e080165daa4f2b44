/*
 * Starts and stops a do-nothing actor with its console output captured, and checks that the base
 * class prints no construction or queue-length reports while the framework port still prints its
 * task banner.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/gen/src/ABaseActor.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

class Quiet : public ABaseActor {
 public:
  Quiet() : ABaseActor(Q_STATE_CAST(&Quiet::Initial)) { setName("ADash "); }
  ~Quiet() override { stop(); }
  static QP::QState Initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&Quiet::Idle); }
  static QP::QState Idle(void* const me, QP::QEvt const* const) { return Q_SUPER(&QP::QHsm::top); }
};

class PanelActorTest : public FrameworkTest {};

TEST_F(PanelActorTest, PanelBuildConstructsAndStartsWithoutReports) {
  std::string text;
  {
    StdoutCapture capture;
    {
      Quiet actor;
      actor.start(37U);
      actor.postStd(QP::Q_USER_SIG);
      (void)QF_waitIdle(5000U);
    }
    // Read after the inner scope has destroyed the actor, so output from stopping it is covered
    // too.
    text = capture.Text();
  }
  EXPECT_EQ(text.find("Construct Base"), std::string::npos) << text;
  EXPECT_EQ(text.find("has queue len"), std::string::npos) << text;
  EXPECT_NE(text.find("QP Task(37)\n"), std::string::npos) << text;  // the port's banner stays
}

}  // namespace
