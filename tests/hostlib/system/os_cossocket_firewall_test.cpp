// The firewall step over the in-memory firewall, and over Linux, which has none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hostlib/port/firewall_fake.h"
#include "hostlib/port/module.h"
#include "hostlib/system/os_coslocale.h"
#include "hostlib/system/os_cossocket.h"
#include "tests/hostlib/core/cfg_fixture.h"

namespace {

// The rules hold UTF-16 text, so expected values built from UTF-8 strings are converted here. The
// check does not stop the test: after a failed conversion the caller still gets whatever the
// zeroed buffer holds.
std::u16string Utf16(const std::string& text) {
  char16_t out[1024] = {};
  EXPECT_GT(CopyStringFromUtf8(out, 1024, text.c_str()), 0);
  return out;
}

// A null module asks for the running program itself, the path the firewall step is expected to
// fall back on when it is given none.
std::string OwnFile() {
  char own[4096] = {};
  EXPECT_GT(OsPortModuleFileName(nullptr, own, sizeof own), 0u);
  return own;
}

using Rule = OsPortFirewallFake::Rule;

class FirewallTest : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    // The variable outranks the setting, so it is cleared here; otherwise a value left in the
    // environment could decide the outcome of each test.
    m_layout.Set("NVQ_FORCEFIREWALL", nullptr);
    Make();
  }

  bool Run(const char* program = "/opt/scan/prog") {
    return OsSocketFirewall(program, "Scanner", "Scanner discovery", "Scanners");
  }
};

// The first call has to add both rules and log each of its steps once; the second has to recognise
// them and add nothing.
TEST_F(FirewallTest, AddsAnInAndAnOutRuleForTheProgram) {
  OsPortFirewallFake fake;
  EXPECT_TRUE(Run());
  const auto rules = fake.Rules();
  ASSERT_EQ(rules.size(), 2u);
  // The order matters: the in-bound rule is added first. Direction is checked as i + 1, so index 0
  // (in) must hold 1 and index 1 (out) must hold 2.
  const char16_t* names[2] = {u"Scanner (in)", u"Scanner (out)"};
  const char16_t* descriptions[2] = {u"Scanner discovery (in)", u"Scanner discovery (out)"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rules[i].name, names[i]);
    EXPECT_EQ(rules[i].description, descriptions[i]);
    EXPECT_EQ(rules[i].application, u"/opt/scan/prog");
    EXPECT_EQ(rules[i].protocol, 256);
    EXPECT_EQ(rules[i].direction, i + 1);
    EXPECT_EQ(rules[i].localAddresses, u"*");
    EXPECT_EQ(rules[i].localPorts, u"5353");
    EXPECT_EQ(rules[i].grouping, u"Scanners");
    // The same 2 that the log reports below as forcefirewallprofile; the current profiles play no
    // part while that setting is not 0.
    EXPECT_EQ(rules[i].profiles, 2);
    EXPECT_EQ(rules[i].action, 1);
    EXPECT_EQ(rules[i].interfaceTypes, u"LAN");
    EXPECT_TRUE(rules[i].enabled);
  }
  for (const char* line :
       {"usbpnp>>> firewall binary.............../opt/scan/prog",
        "usbpnp>>> firewall FriendlyName.........Scanner (in)/Scanner (out)",
        "usbpnp>>> firewall RuleGroup............Scanners", "usbpnp>>> firewall RuleLPorts...........5353",
        "usbpnp>>> firewall RuleLocalAddresses...*", "usbpnp>>> firewall RuleInterfaceType....LAN",
        "usbpnp>>> firewall looking for </opt/scan/prog>", "usbpnp>>> firewall not found </opt/scan/prog>",
        "usbpnp>>> firewall forcefirewallprofile=2", "usbpnp>>> firewall In-Bound Rule Add succeeded...",
        "usbpnp>>> firewall Out-Bound Rule Add succeeded..."}) {
    EXPECT_EQ(m_capture.Count(line), 1u) << line;
  }
  // Checked before the second call, whose own calls go to the same fake and could add to the
  // count.
  EXPECT_EQ(fake.CountCalls("CoUninitialize"), 1u);
  EXPECT_EQ(fake.Outstanding(), 0);
  // The second call finds the rules it added.
  EXPECT_TRUE(Run());
  EXPECT_EQ(fake.Rules().size(), 2u);
  EXPECT_EQ(m_capture.Count("usbpnp>>> firewall found </opt/scan/prog>"), 1u);
}

// Variable and setting are tried separately, each being enough to stop the step before it makes a
// single firewall call or logs a line.
TEST_F(FirewallTest, SwitchedOffDoesNothingAndSaysNothing) {
  OsPortFirewallFake fake;
  m_capture.Clear();
  m_layout.Set("NVQ_FORCEFIREWALL", "0");
  EXPECT_FALSE(Run());
  // With the variable gone, only the setting written next can switch the step off.
  m_layout.Set("NVQ_FORCEFIREWALL", nullptr);
  ASSERT_EQ(g_poscfg->Set(1, OS_CFGTAG_FORCEFIREWALL, "0"), OS_STS_SUCCESS);
  EXPECT_FALSE(Run());
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_TRUE(m_capture.Lines().empty());
  // The variable wins over the setting.
  m_layout.Set("NVQ_FORCEFIREWALL", "1");
  // The setting is still "0" here, so success can only come from the variable.
  EXPECT_TRUE(Run());
}

// Null and empty must resolve to the same path: the first call adds two rules for it, and the
// second finds them, which keeps the count at two.
TEST_F(FirewallTest, NullOrEmptyPathIsTheProgramsOwnFile) {
  OsPortFirewallFake fake;
  EXPECT_TRUE(OsSocketFirewall(nullptr, "Scanner", "d", "g"));
  const auto rules = fake.Rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].application, Utf16(OwnFile()));
  EXPECT_TRUE(OsSocketFirewall("", "Scanner", "d", "g"));
  EXPECT_EQ(fake.Rules().size(), 2u);  // found this time
}

TEST_F(FirewallTest, MappedPathIsUsedInItsUniversalForm) {
  OsPortFirewallFake fake;
  // Stands for a mapped drive: the fake answers this path with \\server\share\prog, and the rules,
  // the search and the log must all use that form.
  fake.universalNames[u"/mnt/share/prog"] = u"\\\\server\\share\\prog";
  EXPECT_TRUE(Run("/mnt/share/prog"));
  for (const Rule& rule : fake.Rules()) EXPECT_EQ(rule.application, u"\\\\server\\share\\prog");
  EXPECT_EQ(m_capture.Count("usbpnp>>> firewall mapped binary........\\\\server\\share\\prog"), 1u);
  EXPECT_EQ(m_capture.Count("usbpnp>>> firewall looking for <\\\\server\\share\\prog>"), 1u);
  // Without the service that knows universal names, nothing happens.
  OsPortFirewallFake none;
  // The fake built last receives the calls although the first is still alive. Its call list must
  // end at LoadLibrary, so the step gives up before it starts COM or reads a rule.
  none.nameService = false;
  EXPECT_FALSE(Run());
  EXPECT_EQ(none.Calls(), std::vector<std::string>{"LoadLibrary"});
}

// The match stands last on purpose. The search has to pass a rule without an application and one
// for another program before it reaches /OPT/Scan/PROG, and neither may end it early.
TEST_F(FirewallTest, RuleDifferingOnlyInCaseCountsAsFound) {
  OsPortFirewallFake fake;
  Rule without;
  without.hasApplication = false;
  fake.AddExistingRule(without);
  Rule other;
  other.application = u"/opt/other";
  fake.AddExistingRule(other);
  Rule existing;
  existing.application = u"/OPT/Scan/PROG";
  fake.AddExistingRule(existing);
  EXPECT_TRUE(Run());
  // Only the three rules put there beforehand; a missed match would have made it five.
  EXPECT_EQ(fake.Rules().size(), 3u);
  EXPECT_EQ(fake.CountCalls("Add"), 0u);
  EXPECT_EQ(m_capture.Count("usbpnp>>> firewall test </opt/other>"), 1u);
  EXPECT_EQ(m_capture.Count("usbpnp>>> firewall found </opt/scan/prog>"), 1u);
  EXPECT_EQ(fake.Outstanding(), 0);
}

// A setting other than "0" is taken as it is: current 5 with "7" gives 7. With "0" the current
// bits are used, but bit 4 is dropped when a lower one is set: 5 gives 1, 6 gives 2 and 7 gives 3,
// while 4 alone stays 4.
TEST_F(FirewallTest, ProfilesFollowTheCurrentOnesOrTheSetting) {
  struct Case {
    int32_t current;
    const char* forced;
    int32_t expected;
  } cases[] = {{5, "0", 1}, {4, "0", 4}, {6, "0", 2}, {3, "0", 3}, {7, "0", 3}, {5, "7", 7}, {4, "2", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " " << c.forced);
    ASSERT_EQ(g_poscfg->Set(1, OS_CFGTAG_FORCEFIREWALLPROFILE, c.forced), OS_STS_SUCCESS);
    // A new fake for each case, since rules left from the case before would be found and none
    // would be added with the new profiles.
    OsPortFirewallFake fake;
    fake.currentProfiles = c.current;
    EXPECT_TRUE(Run());
    for (const Rule& rule : fake.Rules()) EXPECT_EQ(rule.profiles, c.expected);
  }
}

// COM wants one CoUninitialize for each successful CoInitializeEx, and S_FALSE counts as success.
// RPC_E_CHANGED_MODE means the thread already has an apartment of another kind: the rules are
// still added, but that apartment must not be left here. Other failures stop the step.
TEST_F(FirewallTest, ApartmentIsLeftOnlyWhenThisCallEnteredIt) {
  struct Case {
    int32_t started;
    bool result;
    size_t uninitialised;
  } cases[] = {
      {OS_PORT_S_OK, true, 1},
      {OS_PORT_S_FALSE, true, 1},
      {OS_PORT_RPC_E_CHANGED_MODE, true, 0},
      {static_cast<int32_t>(0x8007000Eu), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started);
    m_capture.Clear();
    OsPortFirewallFake fake;
    fake.apartmentResult = c.started;
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(fake.Rules().size(), c.result ? 2u : 0u);
    EXPECT_EQ(fake.CountCalls("CoUninitialize"), c.uninitialised);
    EXPECT_EQ(m_capture.Count("usbpnp>>> firewall CoInitializeEx failed: 0x8007000e"), c.result ? 0u : 1u);
  }
}

// Fails one call at a time. A null line means that no error may be logged, which holds for the
// ignored failures and also for the policy object, whose failure still returns false.
TEST_F(FirewallTest, EachFailingStepGivesItsLineAndFalse) {
  struct Case {
    const char* call;
    int after;  // calls of that name that succeed first
    const char* line;
    bool result;
    // Rules added by the call, not counting the one already there. With put_Name after 1, the
    // in-bound rule passes and the out-bound one fails, so the total is 1 + 1 = 2.
    size_t rules;
  } cases[] = {
      {"CoCreateInstance(NetFwPolicy2)", 0, nullptr, false, 0},
      {"get_Rules", 0, "usbpnp>>> firewall get_Rules failed: 0x80004005", false, 0},
      {"get_CurrentProfileTypes", 0, "usbpnp>>> firewall get_CurrentProfileTypes failed: 0x80004005", false, 0},
      {"CoCreateInstance(NetFwRule)", 0, "usbpnp>>> firewall CoCreateInstance for Firewall Rule failed: 0x80004005",
       false, 0},
      {"put_Name", 0, "usbpnp>>> firewall put_Name failed: 0x80004005", false, 0},
      {"put_Description", 0, "usbpnp>>> firewall put_Description failed: 0x80004005", false, 0},
      {"put_ApplicationName", 0, "usbpnp>>> firewall put_ApplicationName failed: 0x80004005", false, 0},
      {"put_Protocol", 0, "usbpnp>>> firewall put_Protocol failed: 0x80004005", false, 0},
      {"put_Direction", 0, "usbpnp>>> firewall put_Direction failed: 0x80004005", false, 0},
      {"put_LocalAddresses", 0, "usbpnp>>> firewall put_LocalAddresses failed: 0x80004005", false, 0},
      {"put_Grouping", 0, "usbpnp>>> firewall put_Grouping failed: 0x80004005", false, 0},
      {"put_Profiles", 0, "usbpnp>>> firewall put_Profiles failed: 0x80004005", false, 0},
      {"put_Action", 0, "usbpnp>>> firewall put_Action failed: 0x80004005", false, 0},
      {"put_InterfaceTypes", 0, "usbpnp>>> firewall put_InterfaceTypes failed: 0x80004005", false, 0},
      {"put_Enabled", 0, "usbpnp>>> firewall put_Enabled failed: 0x80004005", false, 0},
      {"Add", 0, "usbpnp>>> firewall Rule Add failed: 0x80004005", false, 0},
      // The out-bound rule fails: the in-bound one stays.
      {"put_Name", 1, "usbpnp>>> firewall put_Name failed: 0x80004005", false, 1},
      {"Add", 1, "usbpnp>>> firewall Rule Add failed: 0x80004005", false, 1},
      // Ignored, and a failing search adds the rules.
      {"put_LocalPorts", 0, nullptr, true, 2},
      {"get__NewEnum", 0, nullptr, true, 2},
      {"Next", 0, nullptr, true, 2},
      {"get_ApplicationName", 0, nullptr, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.call << " after " << c.after);
    m_capture.Clear();
    OsPortFirewallFake fake;
    // An unrelated rule gives the search something to enumerate, so that the failure of
    // get_ApplicationName is really reached.
    Rule other;
    other.application = u"/opt/other";
    fake.AddExistingRule(other);
    fake.failures[c.call] = static_cast<int32_t>(0x80004005u);
    fake.failAfter[c.call] = c.after;
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(fake.Rules().size(), 1 + c.rules);
    size_t errors = 0;
    // The comparison adds 1 for a line of level 1 and 0 otherwise, so a second, unexpected error
    // line is caught as well.
    for (const LoggedLine& line : m_capture.Lines()) errors += line.level == 1;
    EXPECT_EQ(errors, c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(m_capture.Count(c.line), 1u);
    }
    EXPECT_EQ(fake.Outstanding(), 0);
    // Holds for each case: a failure after the apartment was entered must still leave it exactly
    // once.
    EXPECT_EQ(fake.CountCalls("CoUninitialize"), 1u);
  }
}

// The limit is 259 units plus the terminator. The suffix " (in)" would still fit a name of 254
// (259 in all), but " (out)" makes 260, and the call must fail before the in-bound rule is added.
TEST_F(FirewallTest, TextThatDoesNotFitGivesFalseBeforeTheFirewall) {
  OsPortFirewallFake fake;
  const std::string fits(254, 'n');  // with " (out)" 260 units: one too many
  EXPECT_FALSE(OsSocketFirewall("/opt/p", fits.c_str(), "d", "g"));
  EXPECT_FALSE(OsSocketFirewall("/opt/p", "n", fits.c_str(), "g"));
  EXPECT_FALSE(OsSocketFirewall("/opt/p", "n", "d", std::string(260, 'g').c_str()));
  EXPECT_FALSE(OsSocketFirewall(("/" + std::string(259, 'p')).c_str(), "n", "d", "g"));
  EXPECT_TRUE(fake.Calls().empty());
  const std::string justFits(253, 'n');
  // 253 + 6 = 259 units, the longest name that passes; it must arrive uncut.
  EXPECT_TRUE(OsSocketFirewall("/opt/p", justFits.c_str(), "d", "g"));
  EXPECT_EQ(fake.Rules().at(1).name, Utf16(justFits + " (out)"));
}

// No fake is installed here. The path is still resolved and logged, but the result is false
// without any line about a failure.
TEST_F(FirewallTest, LinuxNeverReportsARule) {
  EXPECT_FALSE(OsSocketFirewall(nullptr, "Scanner", "d", "g"));
  EXPECT_EQ(m_capture.Count("usbpnp>>> firewall binary..............." + OwnFile()), 1u);
  EXPECT_EQ(m_capture.CountContaining("failed"), 0u);
  EXPECT_FALSE(Run());
}

}  // namespace
