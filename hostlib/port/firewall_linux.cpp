// Linux has no per-application firewall: no rule is ever found or added.
#include <atomic>

#include "hostlib/port/firewall.h"
#include "hostlib/port/lasterror.h"

namespace {

class SystemFirewall : public OsPortFirewall {
 public:
  bool UniversalNameService() override { return true; }
  bool UniversalName(const char16_t*, char16_t*, size_t) override {
    // The bool carries no reason, so the cause goes into the last error.
    OsSetLastError(OS_ERROR_NOT_SUPPORTED);
    return false;
  }
  int32_t ApartmentStart() override { return OS_PORT_S_OK; }
  void ApartmentEnd() override {}
  int32_t CreatePolicy(OsPortFwPolicy** policy) override {
    *policy = nullptr;
    return OS_PORT_E_NOT_SUPPORTED;
  }
  int32_t CreateRule(OsPortFwRule** rule) override {
    *rule = nullptr;
    return OS_PORT_E_NOT_SUPPORTED;
  }
};

SystemFirewall g_system;
// Not owned. Atomic, so a layer can be installed while other threads ask for the current one.
std::atomic<OsPortFirewall*> g_installed{nullptr};

}  // namespace

OsPortFirewall* OsPortFirewallGet() {
  // Loaded once, so the pointer tested is the one returned even if OsPortFirewallSet runs in
  // between.
  OsPortFirewall* installed = g_installed.load();
  return installed ? installed : &g_system;
}

void OsPortFirewallSet(OsPortFirewall* firewall) { g_installed.store(firewall); }
