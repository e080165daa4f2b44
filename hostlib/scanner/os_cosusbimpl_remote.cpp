// Remote control between processes that share one USB scanner: the requesting side
// (pause, resume, alternate data) and the named objects of a pipe. The owning side runs
// inside the transfer routine's wait.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/port/waitset.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cosfile.h"

static_assert(offsetof(OsUsbAlternate, lVid) == 0, "lVid leads the record");
static_assert(offsetof(OsUsbAlternate, lPid) == 4, "lPid follows lVid");
static_assert(offsetof(OsUsbAlternate, szSerialNumber) == 8, "the serial number follows the ids");
static_assert(offsetof(OsUsbAlternate, sizetData) == 136, "the data size follows the serial number");
static_assert(sizeof(OsUsbAlternate) == OS_USBALTERNATE_HEAD, "the record's head is 140 bytes");

namespace {

constexpr int32_t kMutexWaitMs = 1000;
constexpr uint32_t kPollMs = 100;
constexpr int32_t kAlternateWaitMs = 5000;
// How long a claim the other side is giving up is asked for, and how often.
constexpr int32_t kClaimWaitMs = 2000;
constexpr int32_t kClaimPollMs = 20;

const OsPortAccessProfile* ProfileOf(OsSecurityAttributes* attributes) {
  return attributes != nullptr && attributes->lpSecurityDescriptor != nullptr
             ? &attributes->lpSecurityDescriptor->access
             : nullptr;
}

// "Global\" and the pipe's object name with the suffix; false for a pipe outside 1 to 12.
bool KernelName(char* out, size_t size, int32_t vid, int32_t pid, const char* serial, int32_t pipe,
                const char* suffix) {
  char name[400];
  OsUsbNamedObjectName(name, sizeof name, vid, pid, serial, pipe, suffix);
  if (name[0] == '\0') return false;
  (void)SStrPrintf(out, size, "Global\\%s", name);  // 400 bytes of name fit the callers' buffers
  return true;
}

// A manual-reset event still set: a look that takes nothing.
OsPortWaitResult Peek(uint32_t event) {
  const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, event};
  size_t index = 0;
  return OsPortWaitAny(&item, 1, 0, &index);
}

int32_t PauseTimeoutMs() {
  const char* text = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPAUSETIMEOUT) : nullptr;
  char* end = nullptr;
  const long value = strtol(text != nullptr ? text : "", &end, 0);
  if (text == nullptr || end == text) return 5000;
  return value < 0 ? 0 : value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(value);
}

}  // namespace

bool OsUsbAlternatePath(char* out, size_t size, int32_t vid, int32_t pid, const char* serial, int32_t pipe) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  char name[400];
  OsUsbNamedObjectName(name, sizeof name, vid, pid, serial, pipe, "alternate.shm");
  char file[256];
  // The same one-component file name the named objects get: a serial from the device
  // never names a file elsewhere.
  if (name[0] == '\0' || !OsPortSyncFileName(name, file, sizeof file)) return false;
  const char* root = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY) : nullptr;
  if (root == nullptr || root[0] == '\0') return false;
  return SStrPrintf(out, size, "%s/%s", root, file) > 0 && strlen(out) + 1 < size;
}

bool OsUsbAlternateRead(const void* block, uint64_t mapped, void* data, uint32_t dataSize, OsUsbAlternateTaken* out) {
  *out = OsUsbAlternateTaken{};
  if (block == nullptr || mapped < OS_USBALTERNATE_HEAD) return false;
  // Another process writes the block: every field is read once, into a copy.
  OsUsbAlternate head;
  memcpy(&head, block, sizeof head);
  out->lVid = head.lVid;
  out->lPid = head.lPid;
  memcpy(out->szSerialNumber, head.szSerialNumber, sizeof out->szSerialNumber);
  out->szSerialNumber[sizeof out->szSerialNumber - 1] = '\0';
  out->u32Announced = head.sizetData;
  const uint64_t room = mapped - OS_USBALTERNATE_HEAD;
  uint64_t available = head.sizetData;
  if (available > room) {
    available = room;
    out->blClamped = true;
  }
  uint64_t copy = available;
  if (data == nullptr) copy = 0;
  if (copy > dataSize) {
    copy = dataSize;
    out->blCut = true;
  }
  if (copy != 0) memcpy(data, static_cast<const uint8_t*>(block) + OS_USBALTERNATE_HEAD, static_cast<size_t>(copy));
  out->u32Copied = static_cast<uint32_t>(copy);
  return true;
}

uint32_t COsUsbImpl::OpenPipeMutex(int32_t pipe, int32_t vid, int32_t pid, const char* serial) {
  if (m_ahPipeMutex[pipe] != 0 && OsPortSyncIsOpen(static_cast<uint32_t>(m_ahPipeMutex[pipe])))
    return static_cast<uint32_t>(m_ahPipeMutex[pipe]);
  char name[512];
  if (!KernelName(name, sizeof name, vid, pid, serial, pipe, "mutex")) return 0;
  OS_LOG(8, "rc>>> opening mutex...<%s>", name);
  uint32_t handle = OsPortSyncOpen(name, true);
  if (handle == 0) {
    OS_LOG(8, "rc>>> open failed, creating mutex...<%s>", name);
    handle = OsPortSyncCreate(name, OS_PORT_SYNC_MUTEX, ProfileOf(OsCfgSecurityAttributesMutex()), nullptr);
  }
  m_ahPipeMutex[pipe] = handle;
  return handle;
}

void COsUsbImpl::ClosePipeMutexes() {
  if (m_lPaused != 0) {
    // A pause nobody resumes would keep the owner waiting after this connection (or its
    // process) has gone: the close resumes it, the claim first, as the resume does. The
    // mutex is the pausing thread's; from another thread the release fails and the
    // owner resumes when that thread ends (the named objects keep a held mutex mapped).
    OS_LOG(8, "rc>>> closing with a pause held, resuming...");
    ReleaseClaimAfterPause();
    for (const intptr_t handle : m_ahPipeMutex)
      if (handle != 0) (void)OsPortSyncRelease(static_cast<uint32_t>(handle));  // only the held one is ours
  }
  for (intptr_t& handle : m_ahPipeMutex) {
    if (handle != 0) OsPortSyncClose(static_cast<uint32_t>(handle));
    handle = 0;
  }
  m_lPaused = 0;
}

EOSSTS COsUsbImpl::RemoteControl(int32_t a_lVid, int32_t a_lPid, const char* a_szSerialNumber, int32_t a_eosusbpipe,
                                 int32_t a_eosusbremotecontrol, uint32_t a_u32DataSize, const void* a_pvData) {
  const char* serial = a_szSerialNumber != nullptr ? a_szSerialNumber : "";
  if (a_eosusbpipe < OS_USBPIPE_BULKIN || a_eosusbpipe > OS_USBPIPE_BULKOUTINTERRUPT) {
    OS_LOG(1, "usb>>> unrecognized pipe...%d", a_eosusbpipe);
    return OS_STS_FAIL;
  }
  const int32_t op = a_eosusbremotecontrol;
  if ((op == OS_USBREMOTECONTROL_PAUSE || op == OS_USBREMOTECONTROL_ALTERNATE) && a_lVid != 0 &&
      OpenPipeMutex(a_eosusbpipe, a_lVid, a_lPid, serial) == 0) {
    OS_LOG(1, "rc>>> CreateMutex failed...");
    return OS_STS_FAIL;
  }
  const uint32_t mutex = static_cast<uint32_t>(m_ahPipeMutex[a_eosusbpipe]);
  switch (op) {
    case OS_USBREMOTECONTROL_PAUSE: return RemotePause(a_lVid, a_lPid, serial, a_eosusbpipe, mutex);
    case OS_USBREMOTECONTROL_RESUME:
      if (m_osusbopen.bStillImage != 0) {
        OS_LOG(8, "rc>>> WIA can't do resumes (but we'll let it slide)...");
        return OS_STS_SUCCESS;
      }
      if (m_lPaused == 0) return OS_STS_SUCCESS;
      if (a_lVid == 0) {
        OS_LOG(1, "rc>>> We don't do Self Resume anymore...");
        return OS_STS_FAIL;
      }
      // The interface goes back first, so the owner finds it free once it holds the mutex.
      ReleaseClaimAfterPause();
      if (mutex != 0 && !OsPortSyncRelease(mutex)) OS_LOG(1, "rc>>> ReleaseMutex failed...%u", OsGetLastError());
      m_lPaused = 0;
      OS_LOG(8, "rc>>> Remote Resume success...");
      return OS_STS_SUCCESS;
    case OS_USBREMOTECONTROL_ALTERNATE:
      return RemoteAlternate(a_lVid, a_lPid, serial, a_eosusbpipe, mutex, a_u32DataSize, a_pvData);
    default: OS_LOG(1, "rc>>> Unrecognized a_eosusbremotecontrol...%d", op); return OS_STS_FAIL;
  }
}

EOSSTS COsUsbImpl::RemotePause(int32_t vid, int32_t pid, const char* serial, int32_t pipe, uint32_t mutex) {
  if (m_osusbopen.bStillImage != 0) {
    OS_LOG(8, "rc>>> WIA can't do pauses (but we'll let it slide)...");
    return OS_STS_SUCCESS;
  }
  if (m_lPaused != 0) return OS_STS_LOCKED;
  if (vid == 0) {
    OS_LOG(1, "rc>>> We don't do Self Pause anymore...");
    return OS_STS_FAIL;
  }
  const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, mutex};
  size_t index = 0;
  switch (OsPortWaitAny(&item, 1, kMutexWaitMs, &index)) {
    case OS_PORT_WAITANY_SIGNALLED: break;
    case OS_PORT_WAITANY_ABANDONED:
      // The previous requester died holding it: the layer made it consistent, it is ours.
      OS_LOG(4, "rc>>> owner mutex abandoned by its holder, taken...");
      break;
    case OS_PORT_WAITANY_TIMEOUT: OS_LOG(8, "rc>>> Remote Pause denied (busy)..."); return OS_STS_BUSY;
    default:
      // Without the mutex a later resume would release what this process does not hold.
      OS_LOG(1, "rc>>> WaitForSingleObject failed...%d", static_cast<int32_t>(OsGetLastError()));
      return OS_STS_FAIL;
  }
  if (!AnotherProcessClaims()) {
    OS_LOG(8, "rc>>> Remote Pause success (WIA service not running)...");
    m_lPaused = 1;
    return OS_STS_SUCCESS;
  }
  char name[512];
  uint32_t event = 0;
  if (KernelName(name, sizeof name, vid, pid, serial, pipe, "pause_event")) event = OsPortSyncOpen(name, false);
  if (event == 0) {
    OS_LOG(8, "rc>>> open event failed, continuing");
    (void)TakeClaimAfterPause();  // its failure is logged there; the pause holds either way
    m_lPaused = 1;
    return OS_STS_SUCCESS;
  }
  if (!OsPortSyncSet(event)) OS_LOG(1, "rc>>> SetEvent failed...%u", OsGetLastError());
  const uint64_t start = OsPortMonotonicNs();
  for (;;) {
    const OsPortWaitResult state = Peek(event);
    if (state == OS_PORT_WAITANY_TIMEOUT) {
      OS_LOG(8, "rc>>> Remote Pause success...");
      break;
    }
    if (state != OS_PORT_WAITANY_SIGNALLED) {
      OS_LOG(8, "rc>>> Remote Pause success (fail)...");
      break;
    }
    if ((OsPortMonotonicNs() - start) / 1000000 >= static_cast<uint64_t>(PauseTimeoutMs())) {
      OS_LOG(8, "rc>>> Remote Pause success (timeout)...");
      if (!OsPortSyncReset(event)) OS_LOG(1, "rc>>> ResetEvent failed...%u", OsGetLastError());
      break;
    }
    OsPortSleepMs(kPollMs);
  }
  OsPortSyncClose(event);
  (void)TakeClaimAfterPause();  // its failure is logged there; the pause holds either way
  // The owner gave its claim up: what this process holds of the interface at the resume
  // (taken just now, or by an open in between) goes back to it then.
  m_blPauseClaim = true;
  m_lPaused = 1;
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::RemoteAlternate(int32_t vid, int32_t pid, const char* serial, int32_t pipe, uint32_t mutex,
                                   uint32_t dataSize, const void* data) {
  if (mutex == 0) {
    OS_LOG(1, "rc>>> WaitForSingleObject failed...%d", 6);
    return OS_STS_FAIL;
  }
  const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, mutex};
  size_t index = 0;
  switch (OsPortWaitAny(&item, 1, kMutexWaitMs, &index)) {
    case OS_PORT_WAITANY_SIGNALLED:
    case OS_PORT_WAITANY_ABANDONED:  // made consistent by the layer: ours now
      break;
    case OS_PORT_WAITANY_TIMEOUT: OS_LOG(8, "rc>>> Remote Pause denied (busy)..."); return OS_STS_BUSY;
    default:
      OS_LOG(1, "rc>>> WaitForSingleObject failed...%d", static_cast<int32_t>(OsGetLastError()));
      return OS_STS_FAIL;
  }
  auto release = [mutex] {
    if (!OsPortSyncRelease(mutex)) OS_LOG(1, "rc>>> ReleaseMutex failed...%u", OsGetLastError());
  };
  if (dataSize != 0 && data == nullptr) {
    OS_LOG(1, "rc>>> alternate data missing...%u", dataSize);
    release();
    return OS_STS_FAIL;
  }
  if (dataSize > static_cast<uint32_t>(INT32_MAX) - OS_USBALTERNATE_BLOCKEXTRA) {
    OS_LOG(1, "rc>>> alternate data too large...%u", dataSize);
    release();
    return OS_STS_FAIL;
  }
  const char* root = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY) : nullptr;
  if (root != nullptr && root[0] != '\0')
    (void)OsFileCreateDirectory(root, OsCfgSecurityAttributes());  // 261 when present; a failure shows at the block
  char path[1024];
  if (!OsUsbAlternatePath(path, sizeof path, vid, pid, serial, pipe)) {
    OS_LOG(1, "usb>>> OsMemSharedAlloc failed...<%s>", path);
    release();
    return OS_STS_FAIL;
  }
  OS_LOG(8, "rc>>> creating shared memory...<%s>", path);
  const int32_t blockSize = static_cast<int32_t>(dataSize + OS_USBALTERNATE_BLOCKEXTRA);
  // A block nobody holds any more (the sender died) is removed when next found.
  auto* block = static_cast<OsUsbAlternate*>(OsMemSharedAlloc(path, blockSize, OS_SHAREDALLOC_CREATETEMP));
  if (block == nullptr) {
    OS_LOG(1, "usb>>> OsMemSharedAlloc failed...<%s>", path);
    release();
    return OS_STS_FAIL;
  }
  block->lVid = vid;
  block->lPid = pid;
  memset(block->szSerialNumber, 0, sizeof block->szSerialNumber);
  if (serial[0] != '\0') SStrCpy(block->szSerialNumber, sizeof block->szSerialNumber, serial);
  block->sizetData = dataSize;
  if (dataSize != 0) memcpy(reinterpret_cast<uint8_t*>(block) + OS_USBALTERNATE_HEAD, data, dataSize);
  OS_LOG(8, "rc>>> OsUsbAlternate.lVid           = %d", block->lVid);
  OS_LOG(8, "rc>>> OsUsbAlternate.lPid           = %d", block->lPid);
  OS_LOG(8, "rc>>> OsUsbAlternate.szSerialNumber = %s", block->szSerialNumber);
  OS_LOG(8, "rc>>> OsUsbAlternate.sizetData      = %d", static_cast<int32_t>(block->sizetData));

  char name[512];
  uint32_t event = 0;
  if (KernelName(name, sizeof name, vid, pid, serial, pipe, "alternate_event")) {
    OS_LOG(8, "rc>>> opening event...<%s>", name);
    event = OsPortSyncOpen(name, false);
    if (event == 0) {
      OS_LOG(8, "rc>>> open failed, creating event...<%s>", name);
      event = OsPortSyncCreate(name, OS_PORT_SYNC_EVENT_MANUAL, ProfileOf(OsCfgSecurityAttributesEvent()), nullptr);
    }
  }
  if (event == 0) {
    OS_LOG(1, "rc>>> CreateEvent failed...<%s>", name);
    OsMemFree(block, __FILE__, __LINE__, 0, true);
    release();
    return OS_STS_FAIL;
  }
  if (!OsPortSyncSet(event)) OS_LOG(1, "rc>>> SetEvent failed...%u", OsGetLastError());
  // The owner resets the event once it has copied the data; the sender waits at most 5 s.
  const uint64_t start = OsPortMonotonicNs();
  while (Peek(event) == OS_PORT_WAITANY_SIGNALLED &&
         (OsPortMonotonicNs() - start) / 1000000 < static_cast<uint64_t>(kAlternateWaitMs))
    OsPortSleepMs(kPollMs);
  OsMemFree(block, __FILE__, __LINE__, 0, true);
  if (!OsPortSyncReset(event)) OS_LOG(1, "rc>>> ResetEvent failed...%u", OsGetLastError());
  OsPortSyncClose(event);
  release();
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::PipeRemoteControl(const OsUsbInfo* a_posusbinfo, int32_t a_eosusbpipe,
                                     int32_t a_eosusbremotecontrol) {
  uint32_t flags = 0;
  for (const OsUsbOpenPipe& entry : m_osusbopen.pipe)
    if (entry.eosusbpipe == a_eosusbpipe) flags = entry.flag;
  if ((flags & OS_USBPIPEFLAGS_PAUSE) == 0 || m_osusbopen.bStillImage != 0) return OS_STS_SUCCESS;
  const OsUsbInfo* info = a_posusbinfo != nullptr ? a_posusbinfo : m_posusbinfo;
  if (info == nullptr) {
    OS_LOG(1, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  OS_LOG(8, "usb>>> RemoteControl...");
  const EOSSTS status = RemoteControl(info->osusbfind.lVid, info->osusbfind.lPid, info->osusbfind.szSerialNumber,
                                      a_eosusbpipe, a_eosusbremotecontrol, 0, nullptr);
  if (status != OS_STS_SUCCESS && a_eosusbremotecontrol == OS_USBREMOTECONTROL_RESUME)
    OS_LOG(4, "usb>>> RemoteControl(resume) failed, continuing anyways...");
  return status;
}

EOSSTS COsUsb::RemoteControl(int32_t a_lVid, int32_t a_lPid, const char* a_szSerialNumber, int32_t a_eosusbpipe,
                             int32_t a_eosusbremotecontrol, uint32_t a_u32DataSize, const void* a_pvData) {
  const Call call(this);
  if (call.Busy()) return OS_STS_BUSY;
  if (call.Impl() == nullptr) {
    OS_LOG(1, "m_posusbimpl is null...");
    return OS_STS_FAIL;
  }
  return call.Impl()->RemoteControl(a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, a_eosusbremotecontrol,
                                    a_u32DataSize, a_pvData);
}

// ---------------------------------------------------------------------------------------
// The owner's side: the pipe's named objects, and what its transfer does when another
// process asks it to pause or hands it data.

EOSSTS COsUsbImpl::OpenPipeRemoteObjects(int32_t pipe, uint32_t flags) {
  if (m_posusbinfo == nullptr || pipe < OS_USBPIPE_BULKIN || pipe > OS_USBPIPE_BULKOUTINTERRUPT) return OS_STS_FAIL;
  if ((flags & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE)) == 0) return OS_STS_SUCCESS;
  const OsUsbFind& e = m_posusbinfo->osusbfind;
  OsUsbPipeRecord* record = &m_posusbinfo->apipe[pipe];
  char name[512];
  if (record->u32Mutex == 0) {
    if (!KernelName(name, sizeof name, e.lVid, e.lPid, e.szSerialNumber, pipe, "mutex")) return OS_STS_FAIL;
    OS_LOG(8, "rc>>> opening mutex...<%s>", name);
    record->u32Mutex = OsPortSyncOpen(name, true);
    if (record->u32Mutex == 0) {
      OS_LOG(8, "rc>>> open failed, creating mutex...<%s>", name);
      record->u32Mutex = OsPortSyncCreate(name, OS_PORT_SYNC_MUTEX, ProfileOf(OsCfgSecurityAttributesMutex()), nullptr);
    }
    if (record->u32Mutex == 0) {
      OS_LOG(1, "rc>>> create mutex failed...<%s>", name);
      return OS_STS_FAIL;
    }
  }
  struct Event {
    uint32_t flag;
    const char* suffix;
    uint32_t* handle;
    const char* failed;
  };
  const Event events[] = {
      {OS_USBPIPEFLAGS_PAUSE, "pause_event", &record->u32PauseEvent, "rc>>> CreateEvent (pause) pipe %d failed...<%s>"},
      {OS_USBPIPEFLAGS_ALTERNATE, "alternate_event", &record->u32AlternateEvent,
       "usb>>> CreateEvent (alternate) pipe %d failed...<%s>"}};
  for (const Event& ev : events) {
    if ((flags & ev.flag) == 0 || *ev.handle != 0) continue;
    if (!KernelName(name, sizeof name, e.lVid, e.lPid, e.szSerialNumber, pipe, ev.suffix)) return OS_STS_FAIL;
    OS_LOG(8, "rc>>> opening event...<%s>", name);
    *ev.handle = OsPortSyncOpen(name, false);
    if (*ev.handle == 0) {
      OS_LOG(8, "rc>>> open failed, creating event...<%s>", name);
      *ev.handle =
          OsPortSyncCreate(name, OS_PORT_SYNC_EVENT_MANUAL, ProfileOf(OsCfgSecurityAttributesEvent()), nullptr);
    }
    if (*ev.handle == 0) {
      OS_LOG(1, ev.failed, pipe, name);
      return OS_STS_FAIL;
    }
  }
  OsUsbPipeWaitSetBuild(record);
  return OS_STS_SUCCESS;
}

OsPortUsbDevice* COsUsbImpl::ClaimDevice() {
  return m_posusbinfo != nullptr ? m_posusbinfo->apipe[OS_USBPIPE_CONTROL].posdevice : nullptr;
}

bool COsUsbImpl::AnotherProcessClaims() {
  // The control handle is used only while no close on another thread takes it down.
  const PipeUse use(this);
  OsPortUsbDevice* device = use.Held() ? ClaimDevice() : nullptr;
  // Without a USB device of this connection nobody's claim can be seen: the owner is
  // asked through its pause event, and a missing event counts as success.
  if (device == nullptr) return true;
  const uint32_t error = OsPortUsbDeviceClaim(device);
  if (error == OS_PORT_USBERR_SUCCESS) return false;
  if (error != OS_PORT_USBERR_ACCESS_DENIED)
    OS_LOG(1, "rc>>> the interface claim could not be asked...%s", OsPortUsbErrorName(error));
  return true;
}

bool COsUsbImpl::ClaimWithin(OsPortUsbDevice* device, int32_t ms) {
  // The holder gives the claim up just before it lets go of the event or the mutex; the
  // device may take a moment to see it (or to see a dead holder's connection end).
  for (int32_t waited = 0;; waited += kClaimPollMs) {
    const uint32_t error = OsPortUsbDeviceClaim(device);
    if (error == OS_PORT_USBERR_SUCCESS) return true;
    if (error != OS_PORT_USBERR_ACCESS_DENIED || waited >= ms) {
      OS_LOG(1, "rc>>> the interface claim was not given...%s", OsPortUsbErrorName(error));
      return false;
    }
    OsPortSleepMs(kClaimPollMs);
  }
}

bool COsUsbImpl::TakeClaimAfterPause() {
  const PipeUse use(this);  // as above
  OsPortUsbDevice* device = use.Held() ? ClaimDevice() : nullptr;
  if (device == nullptr) return true;
  m_blPauseClaim = ClaimWithin(device, kClaimWaitMs);
  return m_blPauseClaim;
}

void COsUsbImpl::ReleaseClaimAfterPause() {
  const PipeUse use(this);  // as above
  OsPortUsbDevice* device = use.Held() ? ClaimDevice() : nullptr;
  if (device != nullptr && m_blPauseClaim) OsPortUsbDeviceRelease(device);
  m_blPauseClaim = false;
}

EOSSTS COsUsbImpl::OwnerRemoteEvent(int32_t pipe, uint32_t handle, void* data, uint32_t dataSize, uint32_t* moved,
                                    OsUsbCallbackInfo* info) {
  *moved = 0;
  OsUsbPipeRecord* record = &m_posusbinfo->apipe[pipe];
  const char* name = OsUsbPipeConstantName(pipe);
  if (handle == record->u32PauseEvent) {
    OS_LOG(8, "rc>>> Pause received...pipe:%s", name);
    // The transfer was cancelled by the caller; its end is not wanted any more.
    (void)OsPortEventReset(record->overlapped.event);  // a local event cannot fail once made
    OsPortUsbDevice* device = ClaimDevice();
    if (device != nullptr) OsPortUsbDeviceRelease(device);
    // The acknowledgement: the requester may take the interface now.
    if (!OsPortSyncReset(handle)) OS_LOG(1, "rc>>> ResetEvent failed...%u pipe:%s", OsGetLastError(), name);
    OsPortWaitItem items[2];
    size_t n = 0;
    if (record->poseventCancel != nullptr) items[n++] = {OS_PORT_WAITITEM_FD, OsPortEventFd(record->poseventCancel)};
    const size_t mutexAt = n;
    if (record->u32Mutex != 0) items[n++] = {OS_PORT_WAITITEM_SYNC, record->u32Mutex};
    if (record->u32Mutex == 0) {
      // Without the owner mutex no resume can be waited for: the pause cannot be held.
      OS_LOG(1, "rc>>> no owner mutex, the pause is not held...pipe:%s", name);
      if (device != nullptr) (void)ClaimWithin(device, kClaimWaitMs);  // a refusal shows at the transfer's start
      return OS_STS_RETRY;
    }
    size_t index = 0;
    const OsPortWaitResult waited = OsPortWaitAny(items, n, -1, &index);
    if (waited == OS_PORT_WAITANY_FAILED) {
      OS_LOG(1, "rc>>> WaitForMultipleObjects failed during pause...%d pipe:%s", static_cast<int32_t>(OsGetLastError()),
             name);
      if (device != nullptr) (void)ClaimWithin(device, 0);  // whatever it gives: the device is reported lost
      return OS_STS_DISCONNECTED;
    }
    if (index != mutexAt) {
      OS_LOG(8, "rc>>> canceled during pause...%d pipe:%s", static_cast<int32_t>(index), name);
      (void)OsPortEventReset(record->poseventCancel);  // a local event cannot fail once made
      // The claim comes back when the requester has given it up; the next transfer asks.
      if (device != nullptr) (void)ClaimWithin(device, 0);
      return OS_STS_CANCELLED;
    }
    // Released by the requester's resume, or left by a requester that ended.
    OS_LOG(8, "rc>>> remote died during pause, auto-resuming...%d pipe:%s", static_cast<int32_t>(waited), name);
    if (!OsPortSyncReset(handle)) OS_LOG(1, "rc>>> ResetEvent failed...%u pipe:%s", OsGetLastError(), name);
    if (device != nullptr) (void)ClaimWithin(device, kClaimWaitMs);  // a refusal shows at the transfer's start
    if (!OsPortSyncRelease(record->u32Mutex))
      OS_LOG(1, "rc>>> ReleaseMutex failed...%u pipe:%s", OsGetLastError(), name);
    return OS_STS_RETRY;
  }

  OS_LOG(8, "rc>>> Alternate data received...pipe:%s", name);
  const OsUsbFind& e = m_posusbinfo->osusbfind;
  char path[1024] = "";
  const bool named = OsUsbAlternatePath(path, sizeof path, e.lVid, e.lPid, e.szSerialNumber, pipe);
  OS_LOG(8, "rc>>> opening shared memory...<%s> pipe:%s", path, name);
  uint64_t mapped = 0;
  // A missing block is no failure of the memory manager (which would write its dumps).
  void* block = named && OsFileExists(path) ? OsMemSharedAlloc(path, 0, OS_SHAREDALLOC_OPEN, &mapped) : nullptr;
  OsUsbAlternateTaken taken;
  const bool read = block != nullptr && OsUsbAlternateRead(block, mapped, data, dataSize, &taken);
  if (block != nullptr) OsMemFree(block, __FILE__, __LINE__, 0, true);
  if (!read) {
    OS_LOG(1, "usb>>> OsMemSharedAlloc failed...<%s> pipe:%s", path, name);
    if (!OsPortSyncReset(handle)) OS_LOG(1, "rc>>> ResetEvent failed...%u pipe:%s", OsGetLastError(), name);
    return OS_STS_RETRY;
  }
  if (taken.blClamped)
    OS_LOG(1, "usb>>> alternate data past its block...%u %u pipe:%s", taken.u32Announced,
           static_cast<uint32_t>(mapped - OS_USBALTERNATE_HEAD), name);
  if (taken.blCut)
    OS_LOG(1, "usb>>> we're losing data...sorry...%d %d pipe:%s", static_cast<int32_t>(taken.u32Announced),
           static_cast<int32_t>(dataSize), name);
  if (info != nullptr) {
    info->lVid = taken.lVid;
    info->lPid = taken.lPid;
    SStrCpy(info->szSerialNumber, sizeof info->szSerialNumber, taken.szSerialNumber);
  }
  if (!OsPortSyncReset(handle)) OS_LOG(1, "rc>>> ResetEvent failed...%u pipe:%s", OsGetLastError(), name);
  OS_LOG(8, "rc>>> Alternate complete...pipe:%s", name);
  *moved = taken.u32Copied;
  return OS_STS_SUCCESS;
}
