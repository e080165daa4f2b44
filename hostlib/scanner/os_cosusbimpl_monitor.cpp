// The presence monitor of an open USB connection: the "usbmonitor" thread (and its
// still-image variant "usbmonitorwia"). Its first piece: it runs until it is asked to
// stop or the connection closes; the presence checks come with the reconnection work.
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_costhread.h"

namespace {

// The pass loop both variants share: a wait of up to a second on the thread's event.
void Passes(COsThread* thread, COsUsbImpl* impl) {
  while (thread->GetRunState() == 1 && !__atomic_load_n(&impl->m_vblIsClosing, __ATOMIC_ACQUIRE)) {
    const EOSSTS woke = thread->EventWait(1000, __FILE__, __LINE__);
    if (woke != OS_STS_SUCCESS && woke != OS_STS_TIMEOUT) break;  // no event to wait on
  }
}

uint32_t Monitor(COsThread* a_posthread, const char* starting, const char* stopping) {
  COsUsbImpl* impl = static_cast<COsUsbImpl*>(a_posthread->GetArg());
  OS_LOG(4, "%s", starting);
  if (impl != nullptr) Passes(a_posthread, impl);
  OS_LOG(4, "%s", stopping);
  a_posthread->Exit();
  return 0;
}

}  // namespace

uint32_t MonitorUsbThread(COsThread* a_posthread) {
  return Monitor(a_posthread, "usb>>> MonitorUsbThread starting...", "usb>>> MonitorUsbThread being asked to stop...");
}

uint32_t MonitorUsbThreadWia(COsThread* a_posthread) {
  return Monitor(a_posthread, "usb>>> MonitorUsbThreadWia starting...",
                 "usb>>> MonitorUsbThreadWia being asked to stop...");
}
