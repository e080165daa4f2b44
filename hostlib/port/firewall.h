#pragma once
// A per-application firewall, as the library's firewall step uses it: the universal
// (network) form of a program's path, a single-threaded apartment for the calling
// thread, the firewall policy with its rule collection and current profiles, and new
// rules built setter by setter. Statuses are the platform's 32-bit results: 0 or 1
// (S_FALSE) succeed, a negative value fails.
//
// Linux has no per-application firewall: the system's layer finds no universal name,
// starts the apartment trivially and answers "not supported" when the policy is made,
// so no rule is ever reported present or added.
#include <cstddef>
#include <cstdint>

constexpr int32_t OS_PORT_S_OK = 0;
constexpr int32_t OS_PORT_S_FALSE = 1;
// The thread already lives in another apartment.
constexpr int32_t OS_PORT_RPC_E_CHANGED_MODE = static_cast<int32_t>(0x80010106u);
// The platform's result for a call that is not supported.
constexpr int32_t OS_PORT_E_NOT_SUPPORTED = static_cast<int32_t>(0x80070032u);

// Rule values.
constexpr int32_t OS_PORT_FW_PROTOCOL_ANY = 256;
constexpr int32_t OS_PORT_FW_DIRECTION_IN = 1;
constexpr int32_t OS_PORT_FW_DIRECTION_OUT = 2;
constexpr int32_t OS_PORT_FW_ACTION_ALLOW = 1;

// Objects are given back with Release.
class OsPortFwRule {
 public:
  // The rule's application, valid until Release; null when it has none.
  virtual int32_t GetApplicationName(const char16_t** name) = 0;
  virtual int32_t PutName(const char16_t* value) = 0;
  virtual int32_t PutDescription(const char16_t* value) = 0;
  virtual int32_t PutApplicationName(const char16_t* value) = 0;
  virtual int32_t PutProtocol(int32_t value) = 0;
  virtual int32_t PutDirection(int32_t value) = 0;
  virtual int32_t PutLocalAddresses(const char16_t* value) = 0;
  virtual int32_t PutLocalPorts(const char16_t* value) = 0;
  virtual int32_t PutGrouping(const char16_t* value) = 0;
  virtual int32_t PutProfiles(int32_t value) = 0;
  virtual int32_t PutAction(int32_t value) = 0;
  virtual int32_t PutInterfaceTypes(const char16_t* value) = 0;
  virtual int32_t PutEnabled(bool value) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~OsPortFwRule() = default;
};

class OsPortFwRuleEnum {
 public:
  // The next rule (fetched, converted and asked for its rule interface): 0 with *rule,
  // 1 at the end, a failure otherwise.
  virtual int32_t Next(OsPortFwRule** rule) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~OsPortFwRuleEnum() = default;
};

class OsPortFwRules {
 public:
  virtual int32_t NewEnum(OsPortFwRuleEnum** rules) = 0;
  virtual int32_t Add(OsPortFwRule* rule) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~OsPortFwRules() = default;
};

class OsPortFwPolicy {
 public:
  virtual int32_t GetRules(OsPortFwRules** rules) = 0;
  // The current profiles: 1 domain, 2 private, 4 public.
  virtual int32_t GetCurrentProfileTypes(int32_t* profiles) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~OsPortFwPolicy() = default;
};

class OsPortFirewall {
 public:
  virtual ~OsPortFirewall() = default;
  // Whether the service that gives universal names is there at all.
  virtual bool UniversalNameService() = 0;
  // The universal form of path (size in UTF-16 units): true with out set, false when
  // the path has none.
  virtual bool UniversalName(const char16_t* path, char16_t* out, size_t size) = 0;
  // The calling thread joins a single-threaded apartment; ApartmentEnd leaves it
  // after a start that succeeded.
  virtual int32_t ApartmentStart() = 0;
  virtual void ApartmentEnd() = 0;
  virtual int32_t CreatePolicy(OsPortFwPolicy** policy) = 0;
  virtual int32_t CreateRule(OsPortFwRule** rule) = 0;
};

// The layer in use: the installed one, else the system's.
OsPortFirewall* OsPortFirewallGet();
// Installs a layer (it must outlive its use); null gives the system's back.
void OsPortFirewallSet(OsPortFirewall* firewall);
