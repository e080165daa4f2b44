// The socket unit's firewall step; its lines carry the unit's source name.
#include "hostlib/system/os_cossocket.h"

#include <cstdlib>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/firewall.h"
#include "hostlib/port/module.h"
#include "hostlib/system/os_coslocale.h"

// Finds or adds the firewall rules for one program. OsSocketFirewall checks the switch, turns the
// program's path and the rule texts into UTF-16, then searches the existing rules for that path
// and adds an inbound and an outbound rule only when none matches. One FirewallSession holds the
// interface pointers of a call, and Find and AddRule share its rule slot. The order matters: the
// apartment starts before the policy is created, the policy gives the rule set, and both Find and
// AddRule need that set.
#define OS_SOCKET_LOG(level, ...) OS_LOG_AT("os_cossocket.cpp", level, __VA_ARGS__)
// The arguments are evaluated only when logging is on, so they must have no side effects the code
// relies on.
#define OS_SOCKET_TRACE(...)                                 \
  do {                                                       \
    if (OsLogGetLevel() != 0) OS_SOCKET_LOG(4, __VA_ARGS__); \
  } while (0)

namespace {

// Counts UTF-16 units with the terminator: text and suffix together may take 259. With " (out)", 6
// units, a name may have 253; one of 254 is refused.
constexpr size_t kText = 260;
// The universal-name buffer: 2,048 bytes.
constexpr size_t kUniversal = 2048 / sizeof(char16_t);

// A number setting of section 1; default when there is no store.
long Setting(uint32_t tag, long defaultValue) {
  const char* text = OsCfgValue(1, tag, nullptr);
  // Base 0 also accepts hexadecimal and octal, so "0x10" gives 16. The default stands in only for
  // a missing value; a text without digits gives 0.
  return text ? strtol(text, OsCfgEndPtr(), 0) : defaultValue;
}

// text (null counts as empty) and suffix as UTF-16 in out; false when they do not fit.
bool RuleText(char16_t* out, const char* text, const char16_t* suffix) {
  size_t suffixLength = 0;
  while (suffix[suffixLength]) ++suffixLength;
  const int length = StrUtf8WcsLen(text ? text : "");
  if (length < 0 || static_cast<size_t>(length) + suffixLength >= kText) return false;
  // SWcsCat needs a terminated string to append to, and an empty text skips the copy below, whose
  // result of 0 counts as failure.
  out[0] = 0;
  if (length > 0 && CopyStringFromUtf8(out, kText, text) == 0) return false;
  SWcsCat(out, kText, suffix);
  return true;
}

// Letter case folded for the comparison of paths: ASCII, Latin-1, basic Greek and Cyrillic.
char16_t Fold(char16_t c) {
  // 0xD7 is the multiplication sign, not a letter; folding it would make it equal to the division
  // sign at 0xF7.
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
  // These Cyrillic capitals lie 0x50 below their small letters, not 0x20: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  return c;
}

bool SameIgnoringCase(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (Fold(*a) != Fold(*b)) return false;
  }
  // Equal only when both texts end together, so a path that is merely the start of the other does
  // not match.
  return *a == *b;
}

// Going through 32 bits keeps a negative status from being sign-extended where long has 64 bits,
// so the log shows eight digits.
unsigned long Hr(int32_t status) { return static_cast<uint32_t>(status); }

// The objects of one call, released on every way out.
struct FirewallSession {
  OsPortFirewall* firewall = OsPortFirewallGet();
  // True only when this call's ApartmentStart succeeded, since only then is there a start to
  // balance.
  bool apartment = false;
  OsPortFwPolicy* policy = nullptr;
  OsPortFwRules* rules = nullptr;
  OsPortFwRuleEnum* enumerator = nullptr;
  OsPortFwRule* rule = nullptr;

  // Releases in the reverse order of acquisition; the apartment ends last because the interfaces
  // must be gone before it.
  ~FirewallSession() {
    if (rule) rule->Release();
    if (enumerator) enumerator->Release();
    if (rules) rules->Release();
    if (policy) policy->Release();
    if (apartment) firewall->ApartmentEnd();
  }

  // Whether a rule's application is path; a failing search finds nothing.
  bool Find(const char16_t* path) {
    int32_t status = rules->NewEnum(&enumerator);
    if (status < 0) enumerator = nullptr;
    OS_SOCKET_TRACE("usbpnp>>> firewall looking for <%S>", path);
    while (enumerator && status >= 0 && status != OS_PORT_S_FALSE) {
      // The slot is emptied before Next overwrites it, or the previous rule would leak. A match
      // stays in the slot until AddRule or the destructor releases it.
      if (rule) rule->Release();
      rule = nullptr;
      status = enumerator->Next(&rule);
      if (status != OS_PORT_S_OK || !rule) break;
      const char16_t* application = nullptr;
      // A rule without a readable application is skipped; status still holds Next's success, so
      // the loop goes on.
      if (rule->GetApplicationName(&application) < 0 || !application) continue;
      OS_SOCKET_TRACE("usbpnp>>> firewall test <%S>", application);
      if (SameIgnoringCase(application, path)) {
        OS_SOCKET_TRACE("usbpnp>>> firewall found <%S>", path);
        return true;
      }
    }
    return false;
  }

  // Builds and adds one rule; false after the failing step's line.
  bool AddRule(int32_t direction, const char16_t* name, const char16_t* description, const char16_t* application,
               const char16_t* group, int32_t profiles) {
    if (rule) rule->Release();
    rule = nullptr;
    int32_t status = firewall->CreateRule(&rule);
    if (status < 0 || !rule) {
      rule = nullptr;
      OS_SOCKET_LOG(1, "usbpnp>>> firewall CoCreateInstance for Firewall Rule failed: 0x%08lx", Hr(status));
      return false;
    }
    // Each setter runs only after the one before it succeeded.
    auto run = [&](const char* line, int32_t result) {
      // Any non-negative status counts as success, not just zero.
      if (result >= 0) return true;
      OS_SOCKET_LOG(1, line, Hr(result));
      return false;
    };
    if (!run("usbpnp>>> firewall put_Name failed: 0x%08lx", rule->PutName(name)) ||
        !run("usbpnp>>> firewall put_Description failed: 0x%08lx", rule->PutDescription(description)) ||
        !run("usbpnp>>> firewall put_ApplicationName failed: 0x%08lx", rule->PutApplicationName(application)) ||
        !run("usbpnp>>> firewall put_Protocol failed: 0x%08lx", rule->PutProtocol(OS_PORT_FW_PROTOCOL_ANY)) ||
        !run("usbpnp>>> firewall put_Direction failed: 0x%08lx", rule->PutDirection(direction)) ||
        !run("usbpnp>>> firewall put_LocalAddresses failed: 0x%08lx", rule->PutLocalAddresses(u"*"))) {
      return false;
    }
    (void)rule->PutLocalPorts(u"5353");  // a rule without the port still lets the program through
    // Add comes last in the chain, so a setter that fails here leaves the rule set unchanged.
    if (!run("usbpnp>>> firewall put_Grouping failed: 0x%08lx", rule->PutGrouping(group)) ||
        !run("usbpnp>>> firewall put_Profiles failed: 0x%08lx", rule->PutProfiles(profiles)) ||
        !run("usbpnp>>> firewall put_Action failed: 0x%08lx", rule->PutAction(OS_PORT_FW_ACTION_ALLOW)) ||
        !run("usbpnp>>> firewall put_InterfaceTypes failed: 0x%08lx", rule->PutInterfaceTypes(u"LAN")) ||
        !run("usbpnp>>> firewall put_Enabled failed: 0x%08lx", rule->PutEnabled(true)) ||
        !run("usbpnp>>> firewall Rule Add failed: 0x%08lx", rules->Add(rule))) {
      return false;
    }
    rule->Release();
    // Cleared so that neither the next AddRule nor the destructor releases the rule a second time.
    rule = nullptr;
    return true;
  }
};

}  // namespace

bool OsSocketFirewall(const char* program, const char* ruleName, const char* description, const char* ruleGroup) {
  long force = GetEnvLong("NVQ_FORCEFIREWALL", -1);
  // -1 means the environment gives no choice, and the setting decides, with 1 as its default. Any
  // other environment value wins over the setting.
  if (force == -1) force = Setting(OS_CFGTAG_FORCEFIREWALL, 1);
  if (force == 0) return false;

  char16_t path[kText] = {};
  if (!program || !*program) {
    // A UTF-16 unit needs at most three bytes in UTF-8, so 1,040 bytes hold any path that RuleText
    // can accept.
    char own[4 * kText] = {};
    if (OsPortModuleFileName(nullptr, own, sizeof own) == 0 || !RuleText(path, own, u"")) return false;
  } else if (!RuleText(path, program, u"")) {
    return false;
  }
  // A text that does not fit is refused before the firewall is touched: a cut or
  // emptied name would make a rule nobody can find again.
  char16_t inName[kText], outName[kText], inDescription[kText], outDescription[kText], group[kText];
  if (!RuleText(inName, ruleName, u" (in)") || !RuleText(outName, ruleName, u" (out)") ||
      !RuleText(inDescription, description, u" (in)") || !RuleText(outDescription, description, u" (out)") ||
      !RuleText(group, ruleGroup, u"")) {
    return false;
  }

  OsPortFirewall* firewall = OsPortFirewallGet();
  if (!firewall->UniversalNameService()) return false;
  char16_t universal[kUniversal] = {};
  const char16_t* application = path;
  // The universal form, when there is one, serves both the search and the new rules, so a later
  // call looks for the same text that was stored.
  if (firewall->UniversalName(path, universal, kUniversal)) {
    application = universal;
    OS_SOCKET_TRACE("usbpnp>>> firewall mapped binary........%S", application);
  } else {
    OS_SOCKET_TRACE("usbpnp>>> firewall binary...............%S", application);
  }
  OS_SOCKET_TRACE("usbpnp>>> firewall FriendlyName.........%S/%S", inName, outName);
  OS_SOCKET_TRACE("usbpnp>>> firewall RuleGroup............%S", group);
  OS_SOCKET_TRACE("usbpnp>>> firewall RuleLPorts...........5353");
  OS_SOCKET_TRACE("usbpnp>>> firewall RuleLocalAddresses...*");
  OS_SOCKET_TRACE("usbpnp>>> firewall RuleInterfaceType....LAN");

  FirewallSession session;
  const int32_t started = firewall->ApartmentStart();
  // A changed-mode result means the thread already runs COM in another mode, which is usable, but
  // this call must not end that apartment.
  if (started < 0 && started != OS_PORT_RPC_E_CHANGED_MODE) {
    OS_SOCKET_LOG(1, "usbpnp>>> firewall CoInitializeEx failed: 0x%08lx", Hr(started));
    return false;
  }
  session.apartment = started >= 0;
  if (firewall->CreatePolicy(&session.policy) < 0 || !session.policy) {
    session.policy = nullptr;
    return false;
  }
  int32_t status = session.policy->GetRules(&session.rules);
  if (status < 0 || !session.rules) {
    session.rules = nullptr;
    OS_SOCKET_LOG(1, "usbpnp>>> firewall get_Rules failed: 0x%08lx", Hr(status));
    return false;
  }
  // A match ends the call here, so repeated calls do not pile up rules.
  if (session.Find(application)) return true;
  OS_SOCKET_TRACE("usbpnp>>> firewall not found <%S>", application);

  int32_t profiles = 0;
  status = session.policy->GetCurrentProfileTypes(&profiles);
  if (status < 0) {
    OS_SOCKET_LOG(1, "usbpnp>>> firewall get_CurrentProfileTypes failed: 0x%08lx", Hr(status));
    return false;
  }
  const long forced = Setting(OS_CFGTAG_FORCEFIREWALLPROFILE, 0);
  // A non-zero setting replaces the current profiles as it stands, without the filter below.
  if (forced != 0) {
    profiles = static_cast<int32_t>(forced);
  } else if ((profiles & 4) && (profiles & ~4)) {
    // For example, 6 becomes 2, while 4 alone stays 4.
    profiles &= ~4;  // the public profile only when it is the only current one
  }
  OS_SOCKET_TRACE("usbpnp>>> firewall forcefirewallprofile=%d", profiles);

  if (!session.AddRule(OS_PORT_FW_DIRECTION_IN, inName, inDescription, application, group, profiles)) return false;
  OS_SOCKET_TRACE("usbpnp>>> firewall In-Bound Rule Add succeeded...");
  // Runs only after the inbound rule was added, and reuses the slot that AddRule emptied.
  if (!session.AddRule(OS_PORT_FW_DIRECTION_OUT, outName, outDescription, application, group, profiles)) return false;
  OS_SOCKET_TRACE("usbpnp>>> firewall Out-Bound Rule Add succeeded...");
  return true;
}
