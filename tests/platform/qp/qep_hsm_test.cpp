/*
 * Checks hierarchical state machine behaviour by comparing text logs. The HsmTree handlers append
 * their entries, exits and initial transitions to one string; a test sends signals and compares
 * that string and the final state with the expected result. Send dispatches synchronously, so the
 * log is complete when it returns. init() must come before the first Send, since it runs the
 * topmost initial transition that gives the machine a state. HsmTest fails if a test leaves an
 * assertion report behind, so the depth-limit test, which expects one, stays outside that fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qp/qpcpp.h"
#include "tests/platform/qp/support/assert_recorder.h"

namespace {

// Starts at Q_USER_SIG because the values below it belong to the framework. The same handlers
// receive entry, exit and init signals, so a test signal in that range would be taken for one of
// them.
enum Signals : QP::QSignal {
  A_SIG = QP::Q_USER_SIG,
  B_SIG,
  C_SIG,
  D_SIG,
  E_SIG,
  F_SIG,
  G_SIG,
  H_SIG,
  I_SIG,
  J_SIG,
  K_SIG,
  L_SIG,
  M_SIG,
  N_SIG
};

// top
//  +- S (initial: S1)                  D: -> T     J: -> S     H: logs "S-H"
//  |   +- S1 (initial: S11)            B: -> S11   H: guard fails (unhandled)
//  |   |   +- S11                      A: -> S11   C: -> S1    F: -> S21   K: -> S   L: -> S12
//  |   |   +- S12                      M: -> S11
//  |   +- S2 (no initial transition)   I: -> S2
//  |       +- S21                      N: -> S2
//  +- T                                E: -> S
class HsmTree : public QP::QHsm {
 public:
  HsmTree() : QHsm(Q_STATE_CAST(&HsmTree::initial)) {}
  std::string log;

  static QP::QState initial(void* const me, QP::QEvt const* const e) {
    // e is null when init() is called without an event, so it is tested before sig is read.
    Q_ME(HsmTree)->log += e == nullptr ? "INIT;" : "INIT(" + std::to_string(e->sig) + ");";
    return Q_TRAN(&HsmTree::S);
  }

  // Logs entry and exit; returns true for them.
  static bool Trace(void* const me, const char* name, QP::QEvt const* const e) {
    std::string& log = Q_ME(HsmTree)->log;
    if (e->sig == QP::Q_ENTRY_SIG) log += std::string(name) + "-ENTRY;";
    if (e->sig == QP::Q_EXIT_SIG) log += std::string(name) + "-EXIT;";
    return e->sig == QP::Q_ENTRY_SIG || e->sig == QP::Q_EXIT_SIG;
  }

  // The return value carries the whole hierarchy: Q_HANDLED ends the search, Q_TRAN requests a
  // transition, and Q_SUPER names the parent to try next. A wrong parent in a Q_SUPER changes the
  // exit and entry paths of the states below it.
  static QP::QState S(void* const me, QP::QEvt const* const e) {
    if (Trace(me, "S", e)) return Q_HANDLED();
    switch (e->sig) {
      case QP::Q_INIT_SIG: Q_ME(HsmTree)->log += "S-INIT;"; return Q_TRAN(&HsmTree::S1);
      case D_SIG: return Q_TRAN(&HsmTree::T);
      case J_SIG: return Q_TRAN(&HsmTree::S);
      // Handled without a transition, so the log gains S-H and no exit or entry.
      case H_SIG: Q_ME(HsmTree)->log += "S-H;"; return Q_HANDLED();
    }
    return Q_SUPER(&QHsm::top);
  }
  static QP::QState S1(void* const me, QP::QEvt const* const e) {
    if (Trace(me, "S1", e)) return Q_HANDLED();
    switch (e->sig) {
      case QP::Q_INIT_SIG: Q_ME(HsmTree)->log += "S1-INIT;"; return Q_TRAN(&HsmTree::S11);
      // S1 handles this while S11 is active. S11 is left and entered again, but S1 itself is not,
      // as it contains the target.
      case B_SIG: return Q_TRAN(&HsmTree::S11);
      // Stands for a guard that evaluates to false. The event still travels on to S, whose handler
      // logs S-H.
      case H_SIG: return Q_UNHANDLED();
    }
    return Q_SUPER(&HsmTree::S);
  }
  static QP::QState S11(void* const me, QP::QEvt const* const e) {
    if (Trace(me, "S11", e)) return Q_HANDLED();
    switch (e->sig) {
      case A_SIG: return Q_TRAN(&HsmTree::S11);
      case C_SIG: return Q_TRAN(&HsmTree::S1);
      case F_SIG: return Q_TRAN(&HsmTree::S21);
      case K_SIG: return Q_TRAN(&HsmTree::S);
      case L_SIG: return Q_TRAN(&HsmTree::S12);
    }
    return Q_SUPER(&HsmTree::S1);
  }
  static QP::QState S12(void* const me, QP::QEvt const* const e) {
    if (Trace(me, "S12", e)) return Q_HANDLED();
    if (e->sig == M_SIG) return Q_TRAN(&HsmTree::S11);
    return Q_SUPER(&HsmTree::S1);
  }
  static QP::QState S2(void* const me, QP::QEvt const* const e) {
    if (Trace(me, "S2", e)) return Q_HANDLED();
    if (e->sig == I_SIG) return Q_TRAN(&HsmTree::S2);
    return Q_SUPER(&HsmTree::S);
  }
  static QP::QState S21(void* const me, QP::QEvt const* const e) {
    if (Trace(me, "S21", e)) return Q_HANDLED();
    if (e->sig == N_SIG) return Q_TRAN(&HsmTree::S2);
    return Q_SUPER(&HsmTree::S2);
  }
  static QP::QState T(void* const me, QP::QEvt const* const e) {
    if (Trace(me, "T", e)) return Q_HANDLED();
    if (e->sig == E_SIG) return Q_TRAN(&HsmTree::S);
    return Q_SUPER(&QHsm::top);
  }

  void Send(QP::QSignal sig) {
    // A local event is enough because dispatch has finished with it on return. The two zeros mark
    // it as not taken from a pool.
    const QP::QEvt e{sig, 0U, 0U};
    dispatch(&e);
  }
};

class HsmTest : public ::testing::Test {
 protected:
  void SetUp() override { assert_recorder::Clear(); }
  void TearDown() override { EXPECT_TRUE(assert_recorder::Reports().empty()); }
};

TEST_F(HsmTest, InitDrillsThroughNestedInitialTransitions) {
  HsmTree m;
  m.init();
  EXPECT_EQ(m.log, "INIT;S-ENTRY;S-INIT;S1-ENTRY;S1-INIT;S11-ENTRY;");
  // state() names the active leaf, while isIn also accepts the states around it: with S11 active,
  // S and top are true and the neighbouring S2 is false.
  EXPECT_EQ(m.state(), Q_STATE_CAST(&HsmTree::S11));
  EXPECT_TRUE(m.isIn(Q_STATE_CAST(&HsmTree::S)));
  EXPECT_TRUE(m.isIn(Q_STATE_CAST(&QP::QHsm::top)));
  EXPECT_FALSE(m.isIn(Q_STATE_CAST(&HsmTree::S2)));
}

TEST_F(HsmTest, InitHandsTheInitialEventToTheInitialTransition) {
  HsmTree m;
  const QP::QEvt start{H_SIG, 0U, 0U};
  m.init(&start);
  // The length 8 fits a two-digit signal: with Q_USER_SIG at 4, H_SIG is 4 + 7 = 11 and the text
  // is INIT(11).
  EXPECT_EQ(m.log.substr(0, 8), "INIT(" + std::to_string(H_SIG) + ")");
}

TEST_F(HsmTest, TransitionsRunEntryExitAndInitInOrder) {
  struct Row {
    const char* name;
    std::vector<QP::QSignal> setup;  // after init, to reach the starting state
    QP::QSignal sig;
    const char* expected;
    QP::QStateHandler end;
  };
  // Exits run from the active leaf up to the common ancestor, then entries run down to the target.
  // For F from S11 that ancestor is S, so S is neither left nor entered. K ends in S without
  // leaving it and then takes its initial transition, whereas J, a self-transition, leaves and
  // enters S as well.
  const Row rows[] = {
      {"self-transition of the leaf", {}, A_SIG, "S11-EXIT;S11-ENTRY;", Q_STATE_CAST(&HsmTree::S11)},
      {"superstate to the active leaf", {}, B_SIG, "S11-EXIT;S11-ENTRY;", Q_STATE_CAST(&HsmTree::S11)},
      {"leaf to direct superstate without initial", {F_SIG}, N_SIG, "S21-EXIT;", Q_STATE_CAST(&HsmTree::S2)},
      {"leaf to direct superstate with initial", {}, C_SIG, "S11-EXIT;S1-INIT;S11-ENTRY;", Q_STATE_CAST(&HsmTree::S11)},
      {"leaf to grand-superstate",
       {},
       K_SIG,
       "S11-EXIT;S1-EXIT;S-INIT;S1-ENTRY;S1-INIT;S11-ENTRY;",
       Q_STATE_CAST(&HsmTree::S11)},
      {"sibling leaves", {}, L_SIG, "S11-EXIT;S12-ENTRY;", Q_STATE_CAST(&HsmTree::S12)},
      {"across the common ancestor", {}, F_SIG, "S11-EXIT;S1-EXIT;S2-ENTRY;S21-ENTRY;", Q_STATE_CAST(&HsmTree::S21)},
      {"superstate handler leaves the tree", {}, D_SIG, "S11-EXIT;S1-EXIT;S-EXIT;T-ENTRY;", Q_STATE_CAST(&HsmTree::T)},
      {"into a composite drills down",
       {D_SIG},
       E_SIG,
       "T-EXIT;S-ENTRY;S-INIT;S1-ENTRY;S1-INIT;S11-ENTRY;",
       Q_STATE_CAST(&HsmTree::S11)},
      {"self-transition of a composite", {F_SIG}, I_SIG, "S21-EXIT;S2-EXIT;S2-ENTRY;", Q_STATE_CAST(&HsmTree::S2)},
      {"self-transition of the outer state",
       {},
       J_SIG,
       "S11-EXIT;S1-EXIT;S-EXIT;S-ENTRY;S-INIT;S1-ENTRY;S1-INIT;S11-ENTRY;",
       Q_STATE_CAST(&HsmTree::S11)},
      {"guard fails and the superstate handles", {}, H_SIG, "S-H;", Q_STATE_CAST(&HsmTree::S11)},
      {"unhandled everywhere reaches top", {}, G_SIG, "", Q_STATE_CAST(&HsmTree::S11)},
      {"unhandled outside S", {D_SIG}, B_SIG, "", Q_STATE_CAST(&HsmTree::T)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HsmTree m;
    m.init();
    for (QP::QSignal sig : row.setup) m.Send(sig);
    // Drops what init and the setup signals logged, so that the expected text covers only the
    // signal under test.
    m.log.clear();
    m.Send(row.sig);
    EXPECT_EQ(m.log, row.expected);
    EXPECT_EQ(m.state(), row.end);
  }
}

// A chain deeper than the layer supports is reported, and the machine stays put.
class Deep : public QP::QHsm {
 public:
  Deep() : QHsm(Q_STATE_CAST(&Deep::initial)) {}
  // Level<9> has Level<8> as parent and so on down to Level<1>, which sits directly below top:
  // nine nested states.
  static QP::QState initial(void* const me, QP::QEvt const* const) { return Q_TRAN(&Deep::Level<9>); }
  template <int N>
  static QP::QState Level(void* const me, QP::QEvt const* const) {
    // Must be if constexpr: a plain if would also instantiate Level<0>, Level<-1> and so on
    // without end.
    if constexpr (N == 1) {
      return Q_SUPER(&QHsm::top);
    } else {
      return Q_SUPER(&Deep::Level<N - 1>);
    }
  }
};

TEST(HsmLimitTest, NestingDeeperThanTheLimitIsReported) {
  assert_recorder::Clear();
  Deep m;
  m.init();
  const auto reports = assert_recorder::Reports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].first, "qep_hsm");
  // The refused initial transition leaves the machine at top, where it was before init.
  EXPECT_EQ(m.state(), Q_STATE_CAST(&QP::QHsm::top));
  assert_recorder::Clear();
}

}  // namespace
