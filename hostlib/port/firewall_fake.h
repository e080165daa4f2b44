#pragma once
// An in-memory firewall for tests (firewall_fake.cpp, linked into tests only): rules
// live in a list, every call is recorded by its name ("CoInitializeEx", "put_Name",
// "Add", ...), and any call fails with a chosen status.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/port/firewall.h"

class OsPortFirewallFake : public OsPortFirewall {
 public:
  // Installs itself; the destructor gives the system's layer back.
  OsPortFirewallFake();
  ~OsPortFirewallFake() override;
  OsPortFirewallFake(const OsPortFirewallFake&) = delete;
  OsPortFirewallFake& operator=(const OsPortFirewallFake&) = delete;

  struct Rule {
    bool hasApplication = true;
    std::u16string name, description, application, localAddresses, localPorts, grouping, interfaceTypes;
    int32_t protocol = 0, direction = 0, profiles = 0, action = 0;
    bool enabled = false;
  };

  // The script: a call's name and the status it fails with; universal names by path;
  // the apartment's answer; the current profiles; whether the name service is there.
  std::map<std::string, int32_t> failures;
  // Calls of that name that succeed before its failure starts (none when absent).
  std::map<std::string, int> failAfter;
  std::map<std::u16string, std::u16string> universalNames;
  bool nameService = true;
  int32_t apartmentResult = OS_PORT_S_OK;
  int32_t currentProfiles = 2;

  void AddExistingRule(const Rule& rule);
  std::vector<Rule> Rules() const;
  std::vector<std::string> Calls() const;
  size_t CountCalls(const std::string& name) const;
  // Objects handed out and not yet released.
  int Outstanding() const;

  bool UniversalNameService() override;
  bool UniversalName(const char16_t* path, char16_t* out, size_t size) override;
  int32_t ApartmentStart() override;
  void ApartmentEnd() override;
  int32_t CreatePolicy(OsPortFwPolicy** policy) override;
  int32_t CreateRule(OsPortFwRule** rule) override;

  // Used by the fake's objects.
  int32_t Call(const std::string& name);
  void Made();
  void Released();
  void Added(const Rule& rule);

 private:
  mutable std::mutex m_mutex;
  std::vector<Rule> m_rules;
  std::vector<std::string> m_calls;
  std::map<std::string, int> m_counts;
  int m_outstanding = 0;
};
