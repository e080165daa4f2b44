// The system's WLAN layer: there is no WLAN service this library speaks to on Linux, so
// no session is ever opened and the callers keep their wireless side off.
#include "hostlib/port/wlan.h"

#include <atomic>

namespace {

constexpr uint32_t kServiceNotThere = 1062;  // "the service has not been started"

uint32_t Open(void** session) {
  *session = nullptr;
  return kServiceNotThere;
}

const OsPortWlanOps kSystem = {Open,    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::atomic<const OsPortWlanOps*> g_ops{nullptr};

}  // namespace

const OsPortWlanOps* OsPortWlan() {
  const OsPortWlanOps* ops = g_ops.load();
  return ops != nullptr ? ops : &kSystem;
}

void OsPortWlanSetOps(const OsPortWlanOps* ops) { g_ops.store(ops); }
