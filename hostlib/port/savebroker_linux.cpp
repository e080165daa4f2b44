// No browser here runs its pages in a sandbox with a save broker.
#include <atomic>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/savebroker.h"

namespace {

// A result saying the call is not implemented, as the platform reports it.
constexpr uint32_t kNotImplemented = 0x80004001u;

class SystemSaveBroker : public OsPortSaveBroker {
 public:
  bool ModulePresent() override { return OsSetLastError(OS_ERROR_MOD_NOT_FOUND), false; }
  bool FunctionsPresent() override { return OsSetLastError(OS_ERROR_PROC_NOT_FOUND), false; }
  // No window system is needed to find out that there is no broker: the owner is a
  // token, so a copy still reaches the module check and falls back to a plain copy.
  void* CreateOwner(const char16_t*, void*) override { return &m_owner; }
  void DestroyOwner(void*) override {}
  uint32_t ShowSaveDialog(void*, const char16_t*, const char16_t*, const char16_t*, const char16_t*, uint32_t, uint32_t,
                          char16_t**, void**) override {
    return kNotImplemented;
  }
  void FreeChosen(char16_t*) override {}
  void Cancel(void*) override {}
  uint32_t Save(void*, const char16_t*) override { return kNotImplemented; }

 private:
  int m_owner = 0;
};

SystemSaveBroker g_system;
std::atomic<OsPortSaveBroker*> g_installed{nullptr};

}  // namespace

OsPortSaveBroker* OsPortSaveBrokerGet() {
  OsPortSaveBroker* installed = g_installed.load();
  return installed ? installed : &g_system;
}

void OsPortSaveBrokerSet(OsPortSaveBroker* broker) { g_installed.store(broker); }
