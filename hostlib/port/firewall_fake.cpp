/*
 * Keeps a scripted firewall in memory, so that a caller can be run without a real one. The policy,
 * rule collection, enumerator and rule objects hold a pointer to the fake that made them and pass
 * their getters, setters and steps through Call, which logs the name and picks the status; only a
 * status of 0 or more changes anything or hands out an object. A caller goes from CreatePolicy to
 * the collection, then enumerates it or adds a rule from CreateRule. One mutex guards the rules,
 * log, counts and live-object total. Release calls back into the fake, so it must outlive its
 * objects.
 */
#include "hostlib/port/firewall_fake.h"

#include <algorithm>

namespace {

// Works on its own copy of a rule. Setters on a rule that came from the enumerator therefore leave
// the fake's list as it was; a value enters the list through FakeRules::Add.
class FakeRule : public OsPortFwRule {
 public:
  FakeRule(OsPortFirewallFake* owner, const OsPortFirewallFake::Rule& rule) : m_owner(owner), m_rule(rule) {
    m_owner->Made();
  }
  const OsPortFirewallFake::Rule& Value() const { return m_rule; }

  // *name stays null on a failure and for a rule without an application, so the status alone does
  // not tell whether there is a name. The pointer leads into m_rule and is good until Release or
  // the next successful PutApplicationName.
  int32_t GetApplicationName(const char16_t** name) override {
    *name = nullptr;
    const int32_t status = m_owner->Call("get_ApplicationName");
    if (status >= 0 && m_rule.hasApplication) *name = m_rule.application.c_str();
    return status;
  }
  int32_t PutName(const char16_t* v) override { return Text("put_Name", &m_rule.name, v); }
  int32_t PutDescription(const char16_t* v) override { return Text("put_Description", &m_rule.description, v); }
  int32_t PutApplicationName(const char16_t* v) override { return Text("put_ApplicationName", &m_rule.application, v); }
  int32_t PutProtocol(int32_t v) override { return Number("put_Protocol", &m_rule.protocol, v); }
  int32_t PutDirection(int32_t v) override { return Number("put_Direction", &m_rule.direction, v); }
  int32_t PutLocalAddresses(const char16_t* v) override {
    return Text("put_LocalAddresses", &m_rule.localAddresses, v);
  }
  int32_t PutLocalPorts(const char16_t* v) override { return Text("put_LocalPorts", &m_rule.localPorts, v); }
  int32_t PutGrouping(const char16_t* v) override { return Text("put_Grouping", &m_rule.grouping, v); }
  int32_t PutProfiles(int32_t v) override { return Number("put_Profiles", &m_rule.profiles, v); }
  int32_t PutAction(int32_t v) override { return Number("put_Action", &m_rule.action, v); }
  int32_t PutInterfaceTypes(const char16_t* v) override {
    return Text("put_InterfaceTypes", &m_rule.interfaceTypes, v);
  }
  int32_t PutEnabled(bool v) override {
    const int32_t status = m_owner->Call("put_Enabled");
    if (status >= 0) m_rule.enabled = v;
    return status;
  }
  void Release() override {
    // The count must drop before the delete, which takes m_owner with it.
    m_owner->Released();
    delete this;
  }

 private:
  // A failed call leaves the field at its earlier value. Null is stored as an empty string, since
  // a std::u16string cannot be built from a null pointer.
  int32_t Text(const char* call, std::u16string* field, const char16_t* value) {
    const int32_t status = m_owner->Call(call);
    if (status >= 0) *field = value ? value : u"";
    return status;
  }
  int32_t Number(const char* call, int32_t* field, int32_t value) {
    const int32_t status = m_owner->Call(call);
    if (status >= 0) *field = value;
    return status;
  }
  OsPortFirewallFake* m_owner;
  OsPortFirewallFake::Rule m_rule;
};

// Walks a snapshot of the rules taken at NewEnum, so a rule added during the walk does not turn up
// in it.
class FakeEnum : public OsPortFwRuleEnum {
 public:
  FakeEnum(OsPortFirewallFake* owner, std::vector<OsPortFirewallFake::Rule> rules)
      : m_owner(owner), m_rules(std::move(rules)) {
    m_owner->Made();
  }
  int32_t Next(OsPortFwRule** rule) override {
    *rule = nullptr;
    const int32_t status = m_owner->Call("Next");
    // A failure leaves m_next where it was, so a later successful call still gives the rule this
    // one would have given.
    if (status < 0) return status;
    // The end is found only after the call is logged: walking three rules to the end records four
    // "Next" calls.
    if (m_next == m_rules.size()) return OS_PORT_S_FALSE;
    *rule = new FakeRule(m_owner, m_rules[m_next++]);
    return OS_PORT_S_OK;
  }
  void Release() override {
    m_owner->Released();
    delete this;
  }

 private:
  OsPortFirewallFake* m_owner;
  std::vector<OsPortFirewallFake::Rule> m_rules;
  size_t m_next = 0;
};

class FakeRules : public OsPortFwRules {
 public:
  explicit FakeRules(OsPortFirewallFake* owner) : m_owner(owner) { m_owner->Made(); }
  int32_t NewEnum(OsPortFwRuleEnum** rules) override {
    *rules = nullptr;
    const int32_t status = m_owner->Call("get__NewEnum");
    // Rules() returns a copy and has dropped the mutex by then; the FakeEnum constructor takes the
    // same non-recursive mutex in Made.
    if (status >= 0) *rules = new FakeEnum(m_owner, m_owner->Rules());
    return status;
  }
  int32_t Add(OsPortFwRule* rule) override {
    const int32_t status = m_owner->Call("Add");
    // The cast holds only for rules made by this layer's CreateRule or enumerator. The value is
    // copied, so the caller still owns the rule, must release it, and can change it later without
    // touching the list.
    if (status >= 0) m_owner->Added(static_cast<FakeRule*>(rule)->Value());
    return status;
  }
  void Release() override {
    m_owner->Released();
    delete this;
  }

 private:
  OsPortFirewallFake* m_owner;
};

class FakePolicy : public OsPortFwPolicy {
 public:
  explicit FakePolicy(OsPortFirewallFake* owner) : m_owner(owner) { m_owner->Made(); }
  int32_t GetRules(OsPortFwRules** rules) override {
    *rules = nullptr;
    const int32_t status = m_owner->Call("get_Rules");
    if (status >= 0) *rules = new FakeRules(m_owner);
    return status;
  }
  int32_t GetCurrentProfileTypes(int32_t* profiles) override {
    const int32_t status = m_owner->Call("get_CurrentProfileTypes");
    // On a failure *profiles is left untouched, unlike the object getters, which null their result
    // first.
    if (status >= 0) *profiles = m_owner->currentProfiles;
    return status;
  }
  void Release() override {
    m_owner->Released();
    delete this;
  }

 private:
  OsPortFirewallFake* m_owner;
};

}  // namespace

OsPortFirewallFake::OsPortFirewallFake() { OsPortFirewallSet(this); }

OsPortFirewallFake::~OsPortFirewallFake() { OsPortFirewallSet(nullptr); }

// Seeds the list without going through Call, so the log and the counts show only what the caller
// under test did.
void OsPortFirewallFake::AddExistingRule(const Rule& rule) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules.push_back(rule);
}

std::vector<OsPortFirewallFake::Rule> OsPortFirewallFake::Rules() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_rules;
}

std::vector<std::string> OsPortFirewallFake::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

size_t OsPortFirewallFake::CountCalls(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), name));
}

int OsPortFirewallFake::Outstanding() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_outstanding;
}

int32_t OsPortFirewallFake::Call(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back(name);
  // Calls are counted from construction, failed ones included. With failAfter 2, the calls that
  // see 0 and 1 earlier ones succeed and the third, which sees 2, gets the scripted status. A
  // failAfter entry without one in failures has no effect.
  const int earlier = m_counts[name]++;
  auto it = failures.find(name);
  if (it == failures.end()) return OS_PORT_S_OK;
  auto after = failAfter.find(name);
  return after != failAfter.end() && earlier < after->second ? OS_PORT_S_OK : it->second;
}

void OsPortFirewallFake::Made() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_outstanding;
}

void OsPortFirewallFake::Released() {
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_outstanding;
}

void OsPortFirewallFake::Added(const Rule& rule) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules.push_back(rule);
}

bool OsPortFirewallFake::UniversalNameService() {
  (void)Call("LoadLibrary");  // recorded only; the script's nameService answers
  return nameService;
}

bool OsPortFirewallFake::UniversalName(const char16_t* path, char16_t* out, size_t size) {
  (void)Call("WNetGetUniversalNameW");  // recorded only; the map answers
  auto it = universalNames.find(path);
  // The terminator needs a unit of its own: a name of 10 units fits a size of 11 but not of 10. On
  // false, out is not written.
  if (it == universalNames.end() || it->second.size() >= size) return false;
  std::copy(it->second.begin(), it->second.end(), out);
  out[it->second.size()] = 0;
  return true;
}

int32_t OsPortFirewallFake::ApartmentStart() {
  const int32_t status = Call("CoInitializeEx");
  // Any scripted status other than 0 wins, S_FALSE included; otherwise apartmentResult answers.
  return status != OS_PORT_S_OK ? status : apartmentResult;
}

void OsPortFirewallFake::ApartmentEnd() { (void)Call("CoUninitialize"); }  // recorded only

int32_t OsPortFirewallFake::CreatePolicy(OsPortFwPolicy** policy) {
  *policy = nullptr;
  const int32_t status = Call("CoCreateInstance(NetFwPolicy2)");
  if (status >= 0) *policy = new FakePolicy(this);
  return status;
}

int32_t OsPortFirewallFake::CreateRule(OsPortFwRule** rule) {
  *rule = nullptr;
  const int32_t status = Call("CoCreateInstance(NetFwRule)");
  // The new rule starts from Rule's defaults: hasApplication is true, so before PutApplicationName
  // it reports an empty name rather than null.
  if (status >= 0) *rule = new FakeRule(this, Rule{});
  return status;
}
