// USB pipe transfers: the one transfer routine of a USB connection (LocalDeviceIoControl)
// on the host USB transport's driver level, the pipe resets and the time-outs, and the
// per-pipe records of the device record.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/thread.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbopen_usb.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

using scanner_cfg::Cfg;
using scanner_cfg::CfgNumber;

// The transfers of one connection running on this thread (a callback inside a transfer
// may close its connection): the connection and their number.
thread_local const COsUsbImpl* t_transferOwner = nullptr;
// Goes up only while the thread's owner is unset or is the same connection. A transfer on a second
// connection, started from a callback of the first, still counts in that connection's
// m_lTransfersInFlight but not here.
thread_local int32_t t_transfersHere = 0;
// The pipe-record uses of one connection held on this thread.
thread_local const COsUsbImpl* t_pipeUser = nullptr;
thread_local int32_t t_pipeUsesHere = 0;

// Clock of the stand-by check when m_pfnStandbyClockMs is not set. Transfer time-outs use the
// monotonic clock instead, so the two readings must not be compared with each other.
int64_t BootClockMs() { return static_cast<int64_t>(OsPortBootTimeNs() / 1000000u); }

// The endpoint list the driver hands out holds at most this many entries; the transport
// is asked for more so the rest can be logged.
constexpr uint32_t kAskedEndpoints = 32;

// What one started operation ran on, so its result and cancel go to the same handle
// (on the control handle, to the same operation of the several that may run there).
struct Running {
  // A start sets either device or pipe, not both. With neither set, Cancel does nothing and Result
  // answers an invalid handle.
  OsPortUsbDevice* device = nullptr;
  OsPortUsbPipe* pipe = nullptr;
  OsPortUsbOverlapped* overlapped = nullptr;
  // The device cancel names the overlapped record, so other operations on the control handle go
  // on. The pipe cancel takes no record and addresses the pipe as a whole.
  void Cancel() const {
    if (device != nullptr) OsPortUsbDeviceCancelIo(device, overlapped);
    if (pipe != nullptr) OsPortUsbPipeCancelIo(pipe);
  }
  uint32_t Result(size_t* count) const {
    if (device != nullptr) return OsPortUsbDeviceResult(device, overlapped, count);
    if (pipe != nullptr) return OsPortUsbPipeIoResult(pipe, overlapped, count);
    return OS_PORT_USBERR_INVALID_HANDLE;
  }
};

// The overlapped record of one operation of the control handle, with an event of its
// own: several operations may run there at once (a reset or a time-out while a vendor
// request waits), so none may share the pipe record's. The event goes when the call
// ends, after its operation has.
struct OwnOverlapped {
  OsPortUsbOverlapped record{};
  // made is false for a transfer on an endpoint, which waits on the pipe record's own event. If
  // the event is wanted but comes back null, TransferRetryPoint ends the call as cancelled before
  // anything starts.
  explicit OwnOverlapped(bool made) {
    if (made) record.event = OsPortEventCreate(false);
  }
  ~OwnOverlapped() { OsPortEventClose(record.event); }
  // Not copyable, since two copies would close the same event twice.
  OwnOverlapped(const OwnOverlapped&) = delete;
  OwnOverlapped& operator=(const OwnOverlapped&) = delete;
};

// Waits ms on the pipe's cancel event: true when the cancel came (it is consumed).
bool CancelledDuring(OsUsbPipeRecord* record, int32_t ms, const char* name) {
  // Without a cancel event the full time is slept and nothing can cut it short.
  if (record->poseventCancel == nullptr) {
    OsPortSleepMs(static_cast<uint32_t>(ms));
    return false;
  }
  // Anything but a signalled event, a failed wait included, counts as "no cancel", so the caller
  // goes on with its retry.
  if (OsPortEventWait(record->poseventCancel, ms) != OS_PORT_WAIT_SIGNALLED) return false;
  OS_LOG(8, "usb>>> Cancel received...pipe:%s", name);
  (void)OsPortEventReset(record->poseventCancel);  // a local event cannot fail once made
  return true;
}

}  // namespace

// The names are indexed by the pipe's number, so the table has to keep the order of the constants.
// A number outside the range gets a placeholder name, which lets log lines pass unchecked values.
const char* OsUsbPipeConstantName(int32_t pipe) {
  static const char* const kNames[] = {
      "OS_USBPIPE_UNDEFINED",        "OS_USBPIPE_BULKIN",    "OS_USBPIPE_BULKOUT",   "OS_USBPIPE_CONTROL",
      "OS_USBPIPE_IMAGEFRONT",       "OS_USBPIPE_IMAGEREAR", "OS_USBPIPE_INTERRUPT", "OS_USBPIPE_BULKINTERRUPT",
      "OS_USBPIPE_LOCKIN",           "OS_USBPIPE_LOCKOUT",   "OS_USBPIPE_MGRIN",     "OS_USBPIPE_MGROUT",
      "OS_USBPIPE_BULKOUTINTERRUPT", "OS_USBPIPE_LAST"};
  return pipe >= 0 && pipe <= OS_USBPIPE_LAST ? kNames[pipe] : "OS_USBPIPE_???";
}

// Retired handles do not count: once FailedInvalidHandle has moved a record's handle aside, the
// pipe reads as closed although that handle is still to be freed.
bool OsUsbPipeIsOpen(const OsUsbPipeRecord* record) {
  return record != nullptr && (record->posdevice != nullptr || record->pospipe != nullptr);
}

// Packs the handles that exist into the front of aWait, the completion event first. TransferWait
// relies on that order when it replaces entry 0. With completion, cancel and alternate events but
// no pause event, the count is 3 and the alternate sits at index 2. Call it again after a change
// to any of these handles, as the set holds copies of their values.
void OsUsbPipeWaitSetBuild(OsUsbPipeRecord* record) {
  uint32_t n = 0;
  if (record->overlapped.event != nullptr) {
    record->aWait[n++] = {OS_PORT_WAITITEM_FD, OsPortEventFd(record->overlapped.event)};
  }
  if (record->poseventCancel != nullptr) {
    record->aWait[n++] = {OS_PORT_WAITITEM_FD, OsPortEventFd(record->poseventCancel)};
  }
  if (record->u32PauseEvent != 0) record->aWait[n++] = {OS_PORT_WAITITEM_SYNC, record->u32PauseEvent};
  if (record->u32AlternateEvent != 0) record->aWait[n++] = {OS_PORT_WAITITEM_SYNC, record->u32AlternateEvent};
  record->u32WaitCount = n;
}

// Closes live and retired handles alike, and does so ahead of the events that their operations
// signal. No transfer may be using the records by then; PipeUse is what a close waits on. The info
// block itself stays allocated.
void OsUsbPipeRecordsFree(OsUsbInfo* info) {
  if (info == nullptr) return;
  for (OsUsbPipeRecord& record : info->apipe) {
    OsPortUsbPipeClose(record.pospipe);
    OsPortUsbPipeClose(record.pospipeRetired);
    OsPortUsbDeviceClose(record.posdevice);
    OsPortUsbDeviceClose(record.posdeviceRetired);
    OsPortEventClose(record.overlapped.event);
    OsPortEventClose(record.poseventCancel);
    if (record.u32PauseEvent != 0) OsPortSyncClose(record.u32PauseEvent);
    if (record.u32AlternateEvent != 0) OsPortSyncClose(record.u32AlternateEvent);
    if (record.u32Mutex != 0) OsPortSyncClose(record.u32Mutex);
    // Zeroing drops every stale handle and the wait count, so a second call sees an empty record
    // and OsUsbPipeIsOpen answers false.
    memset(&record, 0, sizeof record);
  }
}

// Runs on the caller's thread and hands back the callback's own result. A closing connection
// answers disconnected before the pipe and kind are looked at; a bad index or an unset callback
// answers a plain failure.
EOSSTS COsUsbImpl::InvokeCallback(int32_t pipe, int32_t kind, OsUsbCallbackInfo* info) {
  if (m_vblIsClosing) return OS_STS_DISCONNECTED;
  if (pipe < 0 || pipe > OS_USBPIPE_LAST || kind < 0 || kind >= OS_USBCALLBACK_KINDS) return OS_STS_FAIL;
  OsUsbCallbackFn callback = m_apfncallback[pipe][kind];
  if (callback == nullptr) return OS_STS_FAIL;
  OS_LOG(4, "usb>>> InvokeCallback begin (%d %d)", pipe, kind);
  const EOSSTS result = callback(info);
  OS_LOG(4, "usb>>> InvokeCallback end   (%d %d) returned=%d", pipe, kind, result);
  return result;
}

// Must run with no pipe record held by the calling transfer, because the owner's answer to the
// loss may be to close the connection. The flag is passed on inverted: true becomes 0, false
// becomes 1.
EOSSTS COsUsbImpl::UsbLost(bool takeSpinLock) {
  // The transfer ends lost whatever the owner answers.
  (void)OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 0, 0, takeSpinLock ? 0 : 1);
  return OS_STS_DISCONNECTED;
}

// Fills the callback record and runs the pipe's transfer callback, if one is set. The caller's
// record is reused when there is one, so its fields are overwritten; otherwise a zeroed local one
// serves for the length of the call.
void COsUsbImpl::TransferDone(int32_t pipe, uint32_t count, OsUsbCallbackInfo* info) {
  OS_LOG(128, "USBXFR: %d", static_cast<int32_t>(count));
  if (pipe < 0 || pipe > OS_USBPIPE_LAST || m_apfncallback[pipe][OS_USBCALLBACK_TRANSFER] == nullptr) return;
  OsUsbCallbackInfo local{};
  OsUsbCallbackInfo* record = info != nullptr ? info : &local;
  record->lSize = sizeof(OsUsbCallbackInfo);
  record->eosusbpipe = pipe;
  record->eosusbcallback = OS_USBCALLBACK_TRANSFER;
  record->pvContext =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_apvcallbackarg[pipe][OS_USBCALLBACK_TRANSFER]));
  // m_alTimeout is read only for pipes up to 12; the last number the check above lets through
  // reports 0.
  record->lTimeout = pipe <= 12 ? m_alTimeout[pipe] : 0;
  record->lReserved = 0;
  record->lEnded = 0;
  // The byte count travels in the four bytes at offset 28 of the interrupt data, and only in a
  // record the caller supplied.
  if (info != nullptr) memcpy(record->abInterrupt + 28, &count, sizeof count);
  record->ulDevice = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_posusb));
  (void)InvokeCallback(pipe, OS_USBCALLBACK_TRANSFER, record);  // its result is not looked at
}

// Stands in for the driver: turns the pipe into a channel number, sorts the control code, then
// calls the handler registered for the pipe. It touches no pipe record, which is why
// LocalDeviceIoControlBody calls it without a PipeUse.
EOSSTS COsUsbImpl::SimulateIoControl(int32_t pipe, uint32_t ioctl, void* in, uint32_t inSize, void* data,
                                     uint32_t dataSize, uint32_t* count, int32_t timeout, OsUsbCallbackInfo* info,
                                     COsThread* thread) {
  // Channel 9 remains for a pipe with no mapping. That is logged, but the request still goes on to
  // the handler lookup.
  int32_t channel = 9;
  // Pipes in this range use their own number as the channel. The interrupt pipe is number 6, so it
  // shares its channel with the bulk interrupt pipe mapped below.
  if (pipe >= OS_USBPIPE_BULKIN && pipe <= OS_USBPIPE_INTERRUPT) {
    channel = pipe;
  } else {
    switch (pipe) {
      case OS_USBPIPE_BULKINTERRUPT: channel = 6; break;
      case OS_USBPIPE_LOCKIN: channel = 44; break;
      case OS_USBPIPE_LOCKOUT: channel = 45; break;
      case OS_USBPIPE_MGRIN: channel = 46; break;
      case OS_USBPIPE_MGROUT: channel = 47; break;
      case OS_USBPIPE_BULKOUTINTERRUPT: channel = 52; break;
      default: OS_LOG(64, "unsupported pipe for io...%s", OsUsbPipeConstantName(pipe)); break;
    }
  }
  bool cancel = false;
  // Reads, writes and requests reach the handler as they are, and a cancel reaches it with the
  // flag set. Resets and time-outs succeed at once with a count of 0, without the handler and
  // without a transfer callback.
  switch (ioctl) {
    case 0:
    case OS_IOCTL_SCANNER_CLASS_REQUEST:
    case OS_IOCTL_WAIT_ON_DEVICE_EVENT:
    case OS_IOCTL_SEND_USB_REQUEST: break;
    case OS_IOCTL_CANCEL_IO: cancel = true; break;
    case OS_IOCTL_RESET_PIPE:
    case OS_IOCTL_SET_TIMEOUT: *count = 0; return OS_STS_SUCCESS;
    default:
      OS_LOG(1, "usb>>> unexpected IOCTL...%d on pipe %d", static_cast<int32_t>(ioctl), pipe);
      return OS_STS_FAIL;
  }
  // A pipe number out of range falls back to slot 0, which keeps both table lookups in bounds.
  const int32_t slot = pipe >= 0 && pipe <= OS_USBPIPE_LAST ? pipe : 0;
  OsUsbSimulationFn handler = m_apfnsimulation[slot];
  if (handler == nullptr) {
    OS_LOG(1, "usb>>> no simulation handler...pipe:%s", OsUsbPipeConstantName(pipe));
    return OS_STS_FAIL;
  }
  const EOSSTS status = handler(m_apvcallbackarg[slot][OS_USBCALLBACK_SIMULATION], channel, cancel, in, inSize, data,
                                dataSize, count, timeout, info, thread);
  // The transfer callback follows a success only, as with real transfers; here it comes after a
  // successful cancel too.
  if (status == OS_STS_SUCCESS) TransferDone(pipe, *count, info);
  return status;
}

// Lets a close made from inside a callback tell its own thread's transfers from the others. Those
// cannot end until the callback returns, so waiting for them would never finish.
int32_t COsUsbImpl::TransfersOnThisThread() const { return t_transferOwner == this ? t_transfersHere : 0; }

COsUsbImpl::PipeUse::PipeUse(COsUsbImpl* impl) : m_impl(impl) {
  // Counted first, then the mark looked at: a close marks first, then counts (both in
  // one total order), so either the close waits for this use or this use sees the mark.
  __atomic_add_fetch(&m_impl->m_lPipeUsers, 1, __ATOMIC_SEQ_CST);
  m_counted = true;
  // The thread keeps one owner at a time. A use of another connection while the first is held is
  // counted in the shared number only, and m_mine remembers this for the release.
  m_mine = t_pipeUser == nullptr || t_pipeUser == impl;
  if (m_mine) {
    t_pipeUser = impl;
    ++t_pipeUsesHere;
  }
  // The closing thread still gets its uses, so transfers it makes during the close can run on the
  // records. Any other thread is refused as soon as the mark is up.
  m_held = !__atomic_load_n(&m_impl->m_vblPipesClosing, __ATOMIC_SEQ_CST) ||
           __atomic_load_n(&m_impl->m_uPipesCloser, __ATOMIC_ACQUIRE) == OsPortThreadId();
  // A refused use gives its count back at once, otherwise the close would wait for a user that
  // will not touch the records.
  if (!m_held) Release();
}

// May be called more than once, since m_counted lets only the first call take the counts down. It
// must run on the thread that made the use, because the per-thread count is changed here too.
void COsUsbImpl::PipeUse::Release() {
  if (!m_counted) return;
  m_counted = false;
  // The owner is cleared with the last use, so that the thread can then be counted for another
  // connection.
  if (m_mine && --t_pipeUsesHere == 0) t_pipeUser = nullptr;
  __atomic_sub_fetch(&m_impl->m_lPipeUsers, 1, __ATOMIC_SEQ_CST);
}

int32_t COsUsbImpl::PipeUsesOnThisThread() const { return t_pipeUser == this ? t_pipeUsesHere : 0; }

// Counts the call as in flight, runs the body, and keeps exceptions from reaching the caller. An
// exception ends as disconnected, but unlike a loss found by the steps it does not go through
// UsbLost.
EOSSTS COsUsbImpl::LocalDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_u32Ioctl, void* a_pvIn, uint32_t a_u32InSize,
                                        void* a_pvData, uint32_t a_u32DataSize, uint32_t* a_pu32Count,
                                        int32_t a_lTimeout, OsUsbCallbackInfo* a_poscallbackinfo,
                                        COsThread* a_posthread, int32_t a_lReserved, bool a_blTakeSpinLock) {
  (void)a_lReserved;  // always 0
  // Counted while it runs, whichever way it ends.
  struct InFlight {
    int32_t* count;
    bool mine;
    // The shared count goes up in every case. The thread's own count is kept only if the thread is
    // free or already working for this connection, so a nested transfer on another connection
    // cannot mix the two.
    InFlight(int32_t* c, const COsUsbImpl* impl) : count(c), mine(t_transferOwner == nullptr || t_transferOwner == impl) {
      __atomic_add_fetch(count, 1, __ATOMIC_ACQ_REL);
      if (!mine) return;
      t_transferOwner = impl;
      ++t_transfersHere;
    }
    ~InFlight() {
      // The thread's count goes down before the shared one. Lowering the shared count is the last
      // access to the connection, as a close waiting for zero may then go on and take the object
      // away.
      if (mine && --t_transfersHere == 0) t_transferOwner = nullptr;
      __atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } inFlight(&m_lTransfersInFlight, this);
  try {
    return LocalDeviceIoControlBody(a_eosusbpipe, a_u32Ioctl, a_pvIn, a_u32InSize, a_pvData, a_u32DataSize, a_pu32Count,
                                    a_lTimeout, a_poscallbackinfo, a_posthread, a_blTakeSpinLock);
  } catch (...) {
    OS_LOG(1, "usb>>> LocalDeviceIoControl exception...pipe:%s", OsUsbPipeConstantName(a_eosusbpipe));
    return OS_STS_DISCONNECTED;
  }
}

// One call of the transfer routine: its arguments and what its steps share.
struct OsUsbTransferCall {
  // The arguments (dataSize becomes the setup's length for a control request).
  int32_t pipe;
  uint32_t ioctl;
  void* in;
  uint32_t inSize;
  void* data;
  uint32_t dataSize;
  uint32_t* count;
  int32_t timeout;
  OsUsbCallbackInfo* info;
  COsThread* thread;
  bool takeSpinLock;
  // Fixed by the preparation.
  const char* name = nullptr;
  OsUsbPipeRecord* record = nullptr;
  OsUsbPipeRecord* control = nullptr;
  // Set by the pipe number alone. bulkInterrupt comes from the open flags and says that the
  // interrupt data is fetched by a plain read instead of an event wait.
  bool interrupt = false;
  bool bulkInterrupt = false;
  OsPortUsbResetRequest reset{};
  OsPortUsbRequestBlock block{};
  // False only for a control request without a data buffer. The caller's count then stays 0, while
  // doneCount still carries the number to the transfer callback.
  bool reportCount = true;
  // The control handle's operations wait on their own record (see OwnOverlapped).
  bool onControl = false;
  OsPortUsbOverlapped* overlapped = nullptr;
  int64_t started = 0;
  // A negative time-out waits without end, and 0 counts as finite.
  bool finite = false;
  // The attempt under way.
  Running running{};
  uint32_t error = OS_PORT_USBERR_SUCCESS;
  // Holds a 4-byte count and 8 bytes for each entry: 4 + 8 * 32 = 260 bytes.
  uint8_t config[4 + 8 * kAskedEndpoints] = {};
  // The result once a step ends the call.
  EOSSTS status = OS_STS_SUCCESS;
  // What follows once the pipe records are let go: the loss report, or the transfer
  // callback with the bytes moved. Either may close the connection.
  bool lost = false;
  bool done = false;
  uint32_t doneCount = 0;
};

// What a step of the transfer routine leaves to do next.
enum class OsUsbStep : int {
  kOn,     // the next step
  kRetry,  // back to the retry point
  kEnd,    // the call ends with its status
};

// Splits the call in two: the steps that need the pipe records run inside the PipeUse scope, and
// what may call the owner runs after it. Moving UsbLost or TransferDone into the scope would let a
// close wait for the very use that called it.
EOSSTS COsUsbImpl::LocalDeviceIoControlBody(int32_t pipe, uint32_t ioctl, void* in, uint32_t inSize, void* data,
                                            uint32_t dataSize, uint32_t* count, int32_t timeout,
                                            OsUsbCallbackInfo* info, COsThread* thread, bool takeSpinLock) {
  uint32_t localCount = 0;
  // The steps write through count without a null check, so it must point somewhere from here on.
  if (count == nullptr) count = &localCount;
  if (m_blSimulation) return SimulateIoControl(pipe, ioctl, in, inSize, data, dataSize, count, timeout, info, thread);
  // Fills the first eleven members in the order they are declared. A member added among them would
  // shift the arguments after it.
  OsUsbTransferCall call{pipe, ioctl, in, inSize, data, dataSize, count, timeout, info, thread, takeSpinLock};
  {
    // Another thread's close may be taking the records down: it waits for this use, or
    // this call finds them closing and ends as the close will leave it.
    PipeUse use(this);
    // Refused uses end without a loss report, since a close is already under way. A closing
    // connection answers cancelled; if only the pipes are being taken down, the answer is
    // disconnected.
    if (!use.Held()) {
      *count = 0;
      OS_LOG(1, "usb>>> the pipes are closing...pipe:%s", OsUsbPipeConstantName(pipe));
      return __atomic_load_n(&m_vblIsClosing, __ATOMIC_ACQUIRE) ? OS_STS_CANCELLED : OS_STS_DISCONNECTED;
    }
    TransferRun(call);
  }
  // The records are let go: what follows may close the connection, which waits for the
  // records' other users.
  if (call.lost) return UsbLost(call.takeSpinLock);
  // The callback's result does not change the status, which was fixed when the transfer ended.
  if (call.done) TransferDone(call.pipe, call.doneCount, call.info);
  return call.status;
}

// Prepares once, then repeats check, start, wait and completion until a step ends the call. A step
// that answers kRetry leads back to the connection check, so a connection lost during a pause is
// noticed before the next start.
void COsUsbImpl::TransferRun(OsUsbTransferCall& call) {
  if (TransferPrepare(call) == OsUsbStep::kEnd) return;
  // Made after the preparation, which decides onControl, and kept outside the loop. Each attempt
  // on the control handle thus reuses one event, which lives until no operation can signal it.
  OwnOverlapped own(call.onControl);
  call.overlapped = call.onControl ? &own.record : &call.record->overlapped;
  // Taken once, not per attempt, so FailedNotReady measures all its retries against a single
  // time-out. The wait itself gets the full time-out again on each attempt.
  call.started = static_cast<int64_t>(OsPortMonotonicNs() / 1000000u);
  call.finite = call.timeout >= 0;
  for (;;) {
    if (TransferRetryPoint(call) == OsUsbStep::kEnd) return;
    if (TransferStart(call) == OsUsbStep::kEnd) return;
    OsUsbStep step = OsUsbStep::kOn;
    // A start that succeeds at once skips the wait but still goes to TransferComplete, which
    // fetches the byte count in both cases.
    if (call.error == OS_PORT_USBERR_IO_PENDING) {
      step = TransferWait(call);
    } else if (call.error != OS_PORT_USBERR_SUCCESS) {
      step = TransferStartFailed(call);
    }
    if (step == OsUsbStep::kRetry) continue;
    if (step == OsUsbStep::kEnd) return;
    if (TransferComplete(call) == OsUsbStep::kEnd) return;
  }
}

OsUsbStep COsUsbImpl::TransferEnd(OsUsbTransferCall& call, EOSSTS status) {
  call.status = status;
  return OsUsbStep::kEnd;
}

OsUsbStep COsUsbImpl::TransferLost(OsUsbTransferCall& call) {
  // Reported once the records are let go (UsbLost answers 7 whatever the owner says).
  call.lost = true;
  return TransferEnd(call, OS_STS_DISCONNECTED);
}

// Fixes what does not change between attempts. Without an info block the call just fails, because
// there is no connection to lose; an unknown pipe number ends as a lost connection.
OsUsbStep COsUsbImpl::TransferPrepare(OsUsbTransferCall& call) {
  call.name = OsUsbPipeConstantName(call.pipe);
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call init first...");
    return TransferEnd(call, OS_STS_FAIL);
  }
  // Has to come before the record and open-flag lookups below, which use the pipe as an index
  // unchecked.
  if (call.pipe < OS_USBPIPE_BULKIN || call.pipe > OS_USBPIPE_BULKOUTINTERRUPT) {
    *call.count = 0;
    OS_LOG(1, "usb>>> unrecognized a_eosusbpipe...%d", call.pipe);
    return TransferLost(call);
  }
  call.record = &m_posusbinfo->apipe[call.pipe];
  call.control = &m_posusbinfo->apipe[OS_USBPIPE_CONTROL];
  call.interrupt = call.pipe == OS_USBPIPE_INTERRUPT;
  call.bulkInterrupt = (m_osusbopen.pipe[call.pipe].flag & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0;

  // 1. Preparation.
  if (call.ioctl == OS_IOCTL_RESET_PIPE) {
    TransferPrepareReset(call);
  } else if (call.ioctl == OS_IOCTL_SEND_USB_REQUEST && !TransferPrepareRequest(call)) {
    return TransferEnd(call, OS_STS_FAIL);
  }
  // A reset runs on the control handle even when it names an endpoint pipe; the endpoint itself is
  // told by the address in the reset block.
  call.onControl = call.ioctl == OS_IOCTL_RESET_PIPE || call.pipe == OS_USBPIPE_CONTROL;
  return OsUsbStep::kOn;
}

void COsUsbImpl::TransferPrepareReset(OsUsbTransferCall& call) {
  if (call.interrupt) {
    OS_LOG(1, "usb>>> reset...pipe:%s (it's really the bulkinterrupt)", call.name);
  } else {
    OS_LOG(1, "usb>>> reset...pipe:%s", call.name);
  }
  // Without four input bytes the type stays 0. UsbResetAll passes 1 for pipes it reads from and 2
  // for pipes it writes to.
  if (call.in != nullptr && call.inSize >= sizeof(uint32_t)) memcpy(&call.reset.u32PipeType, call.in, sizeof(uint32_t));
  call.reset.u8Address = call.record->u8Address;
}

// Turns the standard 8-byte USB setup packet into the driver's block; its 16-bit fields are
// little-endian. The bytes 80 06 00 01 00 00 12 00 give direction in, type 0, request 6, offset
// 0x0100, index 0 and length 18. A refused packet ends the call as failed, with the connection
// kept.
bool COsUsbImpl::TransferPrepareRequest(OsUsbTransferCall& call) {
  if (call.in == nullptr || call.inSize < 8) {
    OS_LOG(1, "usb>>> IOCTL_SEND_USB_REQUEST needs an 8-byte setup packet...%u pipe:%s", call.inSize, call.name);
    return false;
  }
  const uint8_t* setup = static_cast<const uint8_t*>(call.in);
  const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  // The device writes wLength bytes: a buffer shorter than that is refused.
  if (length > call.dataSize || (length != 0 && call.data == nullptr)) {
    OS_LOG(1, "usb>>> IOCTL_SEND_USB_REQUEST length exceeds the data buffer...%u > %u pipe:%s", length, call.dataSize,
           call.name);
    return false;
  }
  OsPortUsbRequestBlock& block = call.block;
  block.u32Offset = static_cast<uint32_t>(setup[2] | setup[3] << 8);
  block.u32Length = length;
  block.pbData = static_cast<uint8_t*>(call.data);
  block.u32Index = static_cast<uint32_t>(setup[4] | setup[5] << 8);
  block.u8Request = setup[1];
  // Bits 5 and 6 hold the request type and bit 7 the direction, so 0xC0 gives type 2 and direction
  // in. The low five bits, the recipient, are not passed on.
  block.u8RequestType = static_cast<uint8_t>((setup[0] >> 5) & 3);
  block.u8DirectionIn = static_cast<uint8_t>(setup[0] >> 7);
  // From here on the setup's length counts, not the buffer's: with a 64-byte buffer and a length
  // of 18, later steps see 18.
  call.dataSize = length;
  call.reportCount = call.data != nullptr;
  return true;
}

// Runs before each attempt, not just the first, because the connection state and the events can
// change during a wait. The count is cleared each time, so a failed attempt leaves no number from
// an earlier one.
OsUsbStep COsUsbImpl::TransferRetryPoint(OsUsbTransferCall& call) {
  // 2. The retry point.
  *call.count = 0;
  // A close taking the records down started meanwhile: nothing new starts on them.
  if (__atomic_load_n(&m_posusbinfo->eosusbconnection, __ATOMIC_ACQUIRE) != OS_USBCONNECTION_CONNECTED ||
      (__atomic_load_n(&m_vblPipesClosing, __ATOMIC_SEQ_CST) &&
       __atomic_load_n(&m_uPipesCloser, __ATOMIC_ACQUIRE) != OsPortThreadId())) {
    OS_LOG(1, "usb>>> device is offline...pipe:%s", call.name);
    return TransferLost(call);
  }
  if (call.pipe != OS_USBPIPE_CONTROL && !OsUsbIsReadPipe(call.pipe) && !OsUsbIsWritePipe(call.pipe) &&
      !call.interrupt) {
    OS_LOG(1, "usb>>> unrecognized a_eosusbpipe...%d", call.pipe);
    return TransferLost(call);
  }
  // A pipe without its completion event is being torn down.
  if (call.record->overlapped.event == nullptr || call.overlapped->event == nullptr) {
    OS_LOG(1, "usb>>> the thread is being cancelled...pipe:%s", call.name);
    return TransferEnd(call, OS_STS_CANCELLED);
  }
  return OsUsbStep::kOn;
}

// Clears what the previous attempt left, so that Cancel and Result cannot act on its handle and an
// endpoint list that was not filled reads as a count of 0.
OsUsbStep COsUsbImpl::TransferStart(OsUsbTransferCall& call) {
  // 3. The start, by pipe: codes go to the control handle or the pipe's own.
  call.running = Running{};
  call.running.overlapped = call.overlapped;
  call.error = OS_PORT_USBERR_SUCCESS;
  memset(call.config, 0, sizeof call.config);
  if (call.onControl) {
    call.error = StartOnControlHandle(call);
  } else if (OsUsbIsReadPipe(call.pipe) || OsUsbIsWritePipe(call.pipe) || call.interrupt) {
    call.error = StartOnEndpoint(call);
  } else {
    OS_LOG(1, "usb>>> unrecognized a_eosusbpipe...%d", call.pipe);
    return TransferLost(call);
  }
  return OsUsbStep::kOn;
}

// Looks the code up in a table that also says how its buffers are passed. An unknown code answers
// "not supported", which fails the call but keeps the connection; a missing handle answers
// "invalid handle", which loses it. The code is checked first.
uint32_t COsUsbImpl::StartOnControlHandle(OsUsbTransferCall& call) {
  // How each code's operation takes the call's buffers.
  enum class Form { kAsGiven, kEndpointList, kRequestBlock, kResetRequest };
  struct Entry {
    uint32_t ioctl;
    uint32_t op;
    Form form;
  };
  static const Entry kOperations[] = {
      {OS_IOCTL_GET_CHANNEL_ALIGN_RQST, OS_PORT_USBOP_CHANNELINFO, Form::kAsGiven},
      {OS_IOCTL_GET_USB_DESCRIPTOR, OS_PORT_USBOP_DESCRIPTOR, Form::kAsGiven},
      {OS_IOCTL_GET_PIPE_CONFIGURATION, OS_PORT_USBOP_PIPECONFIG, Form::kEndpointList},
      {OS_IOCTL_SEND_USB_REQUEST, OS_PORT_USBOP_REQUEST, Form::kRequestBlock},
      {OS_IOCTL_RESET_PIPE, OS_PORT_USBOP_RESETPIPE, Form::kResetRequest},
      {OS_IOCTL_SET_TIMEOUT, OS_PORT_USBOP_TIMEOUTS, Form::kAsGiven},
      {OS_IOCTL_SCANNER_CLASS_REQUEST, OS_PORT_USBOP_CLASSREQUEST, Form::kAsGiven},
  };
  OsUsbPipeRecord* handle = call.ioctl == OS_IOCTL_RESET_PIPE ? call.control : call.record;
  call.running.device = handle->posdevice;
  const Entry* entry = nullptr;
  for (const Entry& e : kOperations)
    if (e.ioctl == call.ioctl) entry = &e;
  if (entry == nullptr) return OS_PORT_USBERR_NOT_SUPPORTED;
  const void* in = call.in;
  size_t inSize = call.inSize;
  void* out = call.data;
  size_t outSize = call.dataSize;
  switch (entry->form) {
    case Form::kAsGiven: break;
    // The list goes to the larger internal buffer, and HandOverEndpointList later copies the
    // trimmed form to the caller.
    case Form::kEndpointList:
      out = call.config;
      outSize = sizeof call.config;
      break;
    case Form::kRequestBlock:
      in = &call.block;
      inSize = sizeof call.block;
      // No output buffer is given here, since the data pointer and length travel inside the
      // request block.
      out = nullptr;
      outSize = 0;
      break;
    case Form::kResetRequest:
      in = &call.reset;
      inSize = sizeof call.reset;
      out = nullptr;
      outSize = 0;
      break;
  }
  if (call.running.device == nullptr) return OS_PORT_USBERR_INVALID_HANDLE;
  return OsPortUsbDeviceStart(call.running.device, entry->op, in, inSize, out, outSize, call.overlapped);
}

// A plain read or write has code 0. The interrupt pipe waits for an event unless its open flags
// mark it as bulk, and then it reads. The event-wait code is accepted for the event wait only, so
// on a bulk-flagged interrupt pipe it is refused as unsupported.
uint32_t COsUsbImpl::StartOnEndpoint(OsUsbTransferCall& call) {
  call.running.pipe = call.record->pospipe;
  uint32_t op = OsUsbIsWritePipe(call.pipe) ? OS_PORT_USBIO_WRITE : OS_PORT_USBIO_READ;
  if (call.interrupt && !call.bulkInterrupt) op = OS_PORT_USBIO_WAITEVENT;
  if (call.ioctl != 0 && !(op == OS_PORT_USBIO_WAITEVENT && call.ioctl == OS_IOCTL_WAIT_ON_DEVICE_EVENT))
    return OS_PORT_USBERR_NOT_SUPPORTED;  // no other code is defined on an endpoint's handle
  if (call.running.pipe == nullptr) return OS_PORT_USBERR_INVALID_HANDLE;
  return OsPortUsbPipeIo(call.running.pipe, op, call.data, call.dataSize, call.overlapped);
}

// Each handler decides between ending, losing the connection and retrying. An error missing from
// the table counts as a loss. The handlers for an aborted operation and for lack of resources also
// serve TransferComplete, so a change to them affects both ways in.
OsUsbStep COsUsbImpl::TransferStartFailed(OsUsbTransferCall& call) {
  // 4. An immediate failure, by the driver's error.
  struct Entry {
    uint32_t error;
    OsUsbStep (COsUsbImpl::*handle)(OsUsbTransferCall&);
  };
  static const Entry kFailures[] = {
      {OS_PORT_USBERR_ACCESS_DENIED, &COsUsbImpl::FailedAccessDenied},
      {OS_PORT_USBERR_INVALID_HANDLE, &COsUsbImpl::FailedInvalidHandle},
      {OS_PORT_USBERR_NOT_READY, &COsUsbImpl::FailedNotReady},
      {OS_PORT_USBERR_GEN_FAILURE, &COsUsbImpl::FailedGeneral},
      {OS_PORT_USBERR_NOT_SUPPORTED, &COsUsbImpl::FailedNotSupported},
      {OS_PORT_USBERR_INVALID_PARAMETER, &COsUsbImpl::FailedBadParameter},
      {OS_PORT_USBERR_SEM_TIMEOUT, &COsUsbImpl::FailedSemaphoreTimeout},
      {OS_PORT_USBERR_OPERATION_ABORTED, &COsUsbImpl::TransferAborted},
      {OS_PORT_USBERR_NO_SYSTEM_RESOURCES, &COsUsbImpl::FailedNoResources},
  };
  for (const Entry& entry : kFailures)
    if (entry.error == call.error) return (this->*entry.handle)(call);
  OS_LOG(1, "usb>>> DeviceIoControl failed...pipe:%s", call.name);
  return TransferLost(call);
}

OsUsbStep COsUsbImpl::FailedAccessDenied(OsUsbTransferCall& call) {
  OS_LOG(1, "usb>>> DeviceIoControl failed...(access denied)...pipe:%s", call.name);
  return TransferLost(call);
}

OsUsbStep COsUsbImpl::FailedInvalidHandle(OsUsbTransferCall& call) {
  OS_LOG(1, "usb>>> DeviceIoControl failed...(invalid handle)...pipe:%s", call.name);
  OsUsbPipeRecord* handle = call.ioctl == OS_IOCTL_RESET_PIPE ? call.control : call.record;  // the handle that refused
  // The handle is set aside and not closed here, because another operation may still be using it;
  // OsUsbPipeRecordsFree closes it. If a retired handle is already stored, the current one stays
  // in place, since overwriting the slot would leak the older.
  if (handle->posdevice != nullptr && handle->posdeviceRetired == nullptr) {
    handle->posdeviceRetired = handle->posdevice;
    handle->posdevice = nullptr;
  }
  if (handle->pospipe != nullptr && handle->pospipeRetired == nullptr) {
    handle->pospipeRetired = handle->pospipe;
    handle->pospipe = nullptr;
  }
  return TransferLost(call);
}

// Pauses first and checks the time after, so even a time-out of 0 waits once. With a start at 5000
// ms and a time-out of 1000, the check at 6000 ends the call as timed out. An endless call retries
// until it is cancelled or the connection stops being connected.
OsUsbStep COsUsbImpl::FailedNotReady(OsUsbTransferCall& call) {
  // Waited on the cancel event, and no longer than a finite time-out allows.
  if (CancelledDuring(call.record, m_lNotReadyRetryMs, call.name)) return TransferEnd(call, OS_STS_CANCELLED);
  if (call.finite && static_cast<int64_t>(OsPortMonotonicNs() / 1000000u) - call.started >= call.timeout) {
    OS_LOG(1, "usb>>> device not ready until the time-out...pipe:%s", call.name);
    return TransferEnd(call, OS_STS_TIMEOUT);
  }
  return OsUsbStep::kRetry;
}

// Only the interrupt pipe with m_blAcqDrvLoaded set gets another attempt, after a 100 ms pause
// that a cancel can end. On any other pipe the same error is a loss.
OsUsbStep COsUsbImpl::FailedGeneral(OsUsbTransferCall& call) {
  if (call.interrupt && m_blAcqDrvLoaded) {
    OS_LOG(1, "usb>>> DeviceIoControl failed...(general failure, retrying)...pipe:%s (WHQL)", call.name);
    call.running.Cancel();
    if (CancelledDuring(call.record, 100, call.name)) return TransferEnd(call, OS_STS_CANCELLED);
    return OsUsbStep::kRetry;
  }
  OS_LOG(1, "usb>>> DeviceIoControl failed...pipe:%s", call.name);
  return TransferLost(call);
}

// Ends without a loss report, so a caller can try a code that the driver lacks and go on using the
// connection.
OsUsbStep COsUsbImpl::FailedNotSupported(OsUsbTransferCall& call) {
  OS_LOG(4, "usb>>> DeviceIoControl failed...(not supported, this is okay for 1394)...pipe:%d", call.pipe);
  return TransferEnd(call, OS_STS_FAIL);
}

OsUsbStep COsUsbImpl::FailedBadParameter(OsUsbTransferCall& call) {
  OS_LOG(1, "usb>>> DeviceIoControl failed...(bad parameter)...pipe:%s", call.name);
  const OsPortUsbOverlapped* o = call.overlapped;
  // These pipes log the control code and the input buffer as well; for the others the data buffer
  // and the overlapped fields are enough.
  if (call.pipe == OS_USBPIPE_CONTROL || call.interrupt || call.pipe == OS_USBPIPE_BULKINTERRUPT) {
    OS_LOG(1,
           "m_posusbinfo=%p handle=%p ioctl=%x in=%p insize=%u out=%p outsize=%u result=%p o.internal=%p "
           "o.internalhigh=%p o.offset=%u o.offsethigh=%u o.event=%p",
           static_cast<void*>(m_posusbinfo),
           call.running.device != nullptr ? static_cast<void*>(call.running.device)
                                          : static_cast<void*>(call.running.pipe),
           call.ioctl, call.in, call.inSize, call.data, call.dataSize, static_cast<void*>(call.count),
           reinterpret_cast<void*>(static_cast<uintptr_t>(o->u64Internal)),
           reinterpret_cast<void*>(static_cast<uintptr_t>(o->u64InternalHigh)), o->u32Offset, o->u32OffsetHigh,
           static_cast<void*>(o->event));
  } else {
    OS_LOG(1,
           "m_posusbinfo=%p handle=%p out=%p outsize=%u o.internal=%p o.internalhigh=%p o.offset=%u "
           "o.offsethigh=%u o.event=%p",
           static_cast<void*>(m_posusbinfo), static_cast<void*>(call.running.pipe), call.data, call.dataSize,
           reinterpret_cast<void*>(static_cast<uintptr_t>(o->u64Internal)),
           reinterpret_cast<void*>(static_cast<uintptr_t>(o->u64InternalHigh)), o->u32Offset, o->u32OffsetHigh,
           static_cast<void*>(o->event));
  }
  return TransferLost(call);
}

// On the interrupt pipe this is an ordinary quiet spell, so the wait is started again at once,
// without a pause. Elsewhere it means a loss.
OsUsbStep COsUsbImpl::FailedSemaphoreTimeout(OsUsbTransferCall& call) {
  if (call.interrupt) {
    OS_LOG(4, "usb>>> DeviceIoControl failed...(operation aborted, retrying)...pipe:%s", call.name);
    return OsUsbStep::kRetry;
  }
  OS_LOG(1, "usb>>> DeviceIoControl failed...(semaphore timeout)...pipe:%s", call.name);
  return TransferLost(call);
}

OsUsbStep COsUsbImpl::FailedNoResources(OsUsbTransferCall& call) {
  OS_LOG(1, "usb>>> DeviceIoControl failed...(no system resources)...pipe:%s", call.name);
  // Set before the loss is reported, so it can already be read while UsbLost tells the owner.
  m_blNoSystemResources = true;
  return TransferLost(call);
}

// An abort does not lose the connection. A read pipe reports a time-out, the interrupt pipe tries
// again after 100 ms, and the rest fail. It is reached from a failed start and from a failed
// completion.
OsUsbStep COsUsbImpl::TransferAborted(OsUsbTransferCall& call) {
  if (OsUsbIsReadPipe(call.pipe)) {
    OS_LOG(4, "usb>>> DeviceIoControl failed...(operation aborted)...we're going to treat it like a timeout...pipe:%s",
           call.name);
    call.running.Cancel();
    return TransferEnd(call, OS_STS_TIMEOUT);
  }
  if (call.interrupt) {
    OS_LOG(1, "usb>>> DeviceIoControl failed...(operation aborted, retrying)...pipe:%s%s", call.name,
           m_blAcqDrvLoaded ? " (WHQL)" : "");
    call.running.Cancel();
    if (CancelledDuring(call.record, 100, call.name)) return TransferEnd(call, OS_STS_CANCELLED);
    return OsUsbStep::kRetry;
  }
  OS_LOG(1, "usb>>> DeviceIoControl failed...(operation aborted)...pipe:%s", call.name);
  return TransferEnd(call, OS_STS_FAIL);
}

OsUsbStep COsUsbImpl::TransferWait(OsUsbTransferCall& call) {
  // The wait on the pipe's wait set; an endless interrupt wait in slices that notice a
  // stand-by and a stop request of the calling thread.
  OsUsbPipeRecord* record = call.record;
  // Only an interrupt wait without a time-out is sliced. A finite one, or an endless wait on
  // another pipe, is a single wait with the caller's value.
  const bool standby = call.interrupt && !call.finite;
  const int32_t n = record->u32WaitCount;
  OsPortWaitItem waits[OS_USBPIPE_WAITSET];
  // A private copy, because the next line may replace the completion entry; changing the shared
  // record would disturb another operation on the same pipe.
  memcpy(waits, record->aWait, sizeof waits);
  // Entry 0 is the completion event, as TransferRetryPoint has refused a record without one. The
  // control handle's operation signals its own event, so waiting on the record's would miss it.
  if (call.onControl) waits[0] = {OS_PORT_WAITITEM_FD, OsPortEventFd(call.overlapped->event)};
  for (;;) {
    // Read again for each slice, so the difference covers one slice and not the whole wait, which
    // may rightly last for hours.
    const int64_t before = m_pfnStandbyClockMs != nullptr ? m_pfnStandbyClockMs() : BootClockMs();
    size_t index = 0;
    const OsPortWaitResult waited =
        OsPortWaitAny(waits, static_cast<size_t>(n), standby ? m_lStandbySliceMs : call.timeout, &index);
    if (waited == OS_PORT_WAITANY_TIMEOUT) {
      if (!standby) {
        // The operation must be cancelled before the call returns, since the driver may still
        // write to the caller's buffer and to the overlapped record.
        call.running.Cancel();
        return TransferEnd(call, OS_STS_TIMEOUT);
      }
      if (StandbySliceEnds(call, before)) return OsUsbStep::kEnd;
      continue;
    }
    if (waited == OS_PORT_WAITANY_FAILED) {
      OS_LOG(1, "usb>>> WaitForSingleObject failed...%d pipe:%s", static_cast<int32_t>(OsGetLastError()), call.name);
      call.running.Cancel();
      return TransferLost(call);
    }
    return TransferWoken(call, waits[index], waited == OS_PORT_WAITANY_ABANDONED);
  }
}

// Called after each slice that passes without an event; true means the call ends with the status
// set here. A thread whose run state is no longer 1 is cancelled before the clock is looked at.
bool COsUsbImpl::StandbySliceEnds(OsUsbTransferCall& call, int64_t before) {
  if (call.thread != nullptr && call.thread->GetRunState() != 1) {
    OS_LOG(1, "usb>>> the thread is being cancelled...pipe:%s", call.name);
    call.running.Cancel();
    call.status = OS_STS_CANCELLED;
    return true;
  }
  const int64_t after = m_pfnStandbyClockMs != nullptr ? m_pfnStandbyClockMs() : BootClockMs();
  const int32_t limit = CfgNumber(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, 10);
  // A slice that took far longer than asked suggests the machine was asleep. With a limit of 10,
  // readings of 50000 and 62500 differ by 12500 ms, which reaches 10000, so the call ends as timed
  // out and logs 12 seconds. A limit of 0 or bStillImage turns the check off. The slice length has
  // to stay well below the limit.
  if (!m_osusbopen.bStillImage && limit != 0 && after - before >= static_cast<int64_t>(limit) * 1000) {
    OS_LOG(1, "usb>>> possible standby/hibernate: %I64d seconds...pipe:%s",
           static_cast<long long>((after - before) / 1000), call.name);
    call.running.Cancel();
    call.status = OS_STS_TIMEOUT;
    return true;
  }
  return false;
}

// Finds out which entry of the wait set fired. Whatever is neither the cancel event nor one of the
// two remote events is taken as the completion, and TransferComplete then reads the real outcome.
OsUsbStep COsUsbImpl::TransferWoken(OsUsbTransferCall& call, const OsPortWaitItem& item, bool abandoned) {
  OsUsbPipeRecord* record = call.record;
  // The kind is compared along with the value, because a descriptor and a sync handle may happen
  // to have the same number.
  const bool isCancel = record->poseventCancel != nullptr && item.kind == OS_PORT_WAITITEM_FD &&
                        item.value == OsPortEventFd(record->poseventCancel);
  const bool isRemote = item.kind == OS_PORT_WAITITEM_SYNC && item.value != 0 &&
                        (item.value == record->u32PauseEvent || item.value == record->u32AlternateEvent);
  // An abandoned cancel event is treated as a loss and an abandoned remote event as a reason to
  // start over. For the completion event the result is still asked for.
  if (abandoned) {
    if (isCancel) {
      (void)OsPortEventReset(record->poseventCancel);  // a local event cannot fail once made
      call.running.Cancel();
      return TransferLost(call);
    }
    if (isRemote) {
      call.running.Cancel();
      return OsUsbStep::kRetry;
    }
    return OsUsbStep::kOn;
  }
  if (isCancel) {
    OS_LOG(8, "usb>>> Cancel received...pipe:%s", call.name);
    // Cancel first, then reset: the cancelled operation may signal its completion event, and a
    // signal left standing would wake the next transfer at once. The cancel event is reset as
    // well, so one cancel ends one transfer.
    call.running.Cancel();
    (void)OsPortEventReset(call.overlapped->event);  // local events cannot fail once made
    (void)OsPortEventReset(record->poseventCancel);
    return TransferEnd(call, OS_STS_CANCELLED);
  }
  if (isRemote) return TransferRemoteEvent(call, static_cast<uint32_t>(item.value));
  return OsUsbStep::kOn;
}

OsUsbStep COsUsbImpl::TransferRemoteEvent(OsUsbTransferCall& call, uint32_t handle) {
  // The own transfer is stopped before the owner is asked, because both would otherwise write to
  // the same data buffer.
  call.running.Cancel();
  uint32_t moved = 0;
  const EOSSTS remote = OwnerRemoteEvent(call.pipe, handle, call.data, call.dataSize, &moved, call.info);
  if (remote == OS_STS_SUCCESS) {
    // Data another process handed over stands for the transfer's.
    if (call.reportCount) *call.count = moved;
    call.done = true;
    call.doneCount = moved;
    return TransferEnd(call, OS_STS_SUCCESS);
  }
  // Of the remaining answers, disconnected becomes a reported loss and retry starts the transfer
  // again. Any other status is handed to the caller unchanged.
  if (remote == OS_STS_DISCONNECTED) return TransferLost(call);
  if (remote != OS_STS_RETRY) return TransferEnd(call, remote);
  return OsUsbStep::kRetry;
}

// Asks the handle that ran the operation for its result. It is reached after a wake-up and also
// after a start that finished at once. Errors without a case of their own lose the connection.
OsUsbStep COsUsbImpl::TransferComplete(OsUsbTransferCall& call) {
  // 5. Completion.
  size_t moved = 0;
  const uint32_t result = call.running.Result(&moved);
  if (result == OS_PORT_USBERR_SUCCESS) return TransferSucceeded(call, moved);
  switch (result) {
    case OS_PORT_USBERR_GEN_FAILURE: return CompletedGeneralFailure(call);
    case OS_PORT_USBERR_OPERATION_ABORTED: return TransferAborted(call);
    case OS_PORT_USBERR_NO_SYSTEM_RESOURCES: return FailedNoResources(call);
    case OS_PORT_USBERR_IO_INCOMPLETE:
      call.running.Cancel();  // woken by another handle of the set while it still runs
      OS_LOG(1, "usb>>> GetOverlappedResult failed...pipe:%s", call.name);
      return TransferLost(call);
    default: OS_LOG(1, "usb>>> GetOverlappedResult failed...pipe:%s", call.name); return TransferLost(call);
  }
}

// Retries on the interrupt pipe only, and under a wider condition than FailedGeneral, as
// m_blScannerServiceProcess is enough here. Other pipes lose the connection.
OsUsbStep COsUsbImpl::CompletedGeneralFailure(OsUsbTransferCall& call) {
  if (call.interrupt && (m_blAcqDrvLoaded || m_blScannerServiceProcess)) {
    OS_LOG(4, "usb>>> DeviceIoControl failed...(general failure, retrying)...pipe:%s (WHQL)", call.name);
    call.running.Cancel();
    if (m_blAcqDrvLoaded) {
      if (CancelledDuring(call.record, 100, call.name)) return TransferEnd(call, OS_STS_CANCELLED);
    } else {
      // Up to 50 waits of 100 ms, 5 seconds in all, so that a cancel or a closing connection is
      // noticed soon. When closing ends the loop early, the retry point decides what follows.
      for (int waited = 0; waited < 5000 && !m_vblIsClosing; waited += 100) {
        if (CancelledDuring(call.record, 100, call.name)) return TransferEnd(call, OS_STS_CANCELLED);
      }
    }
    return OsUsbStep::kRetry;
  }
  OS_LOG(1, "usb>>> GetOverlappedResult failed...pipe:%s", call.name);
  return TransferLost(call);
}

OsUsbStep COsUsbImpl::TransferSucceeded(OsUsbTransferCall& call, size_t moved) {
  uint32_t n = static_cast<uint32_t>(moved);
  if (call.ioctl == OS_IOCTL_GET_PIPE_CONFIGURATION) n = HandOverEndpointList(call, moved);
  // Nine 4-byte words make 36 bytes, and the pointer follows. The input must hold all of it: 44
  // bytes with 8-byte pointers, 40 with 4-byte ones. It is copied out because offset 36 need not
  // be aligned for a pointer.
  if (call.ioctl == OS_IOCTL_SCANNER_CLASS_REQUEST && call.in != nullptr && call.inSize >= 36 + sizeof(void*)) {
    // The request's tenth word points at the byte that tells a complete answer.
    const uint8_t* flag = nullptr;
    memcpy(&flag, static_cast<const uint8_t*>(call.in) + 36, sizeof flag);
    // A nonzero flag makes the whole buffer count as filled, whatever number the driver reported.
    if (flag != nullptr && *flag != 0) n = call.dataSize;
  }
  // 6. Success.
  if (call.reportCount) *call.count = n;
  call.done = true;
  call.doneCount = n;
  return TransferEnd(call, OS_STS_SUCCESS);
}

// Trusts neither the reported count nor the bytes moved alone; the smaller one limits the copy.
// With 10 reported and 84 bytes moved, (84 - 4) / 8 = 10 entries arrived, 8 are kept and two are
// logged. With 3 reported and 20 bytes moved, only 2 are handed over.
uint32_t COsUsbImpl::HandOverEndpointList(OsUsbTransferCall& call, size_t moved) {
  // The driver's list: a count and at most 8 entries; the rest is only logged.
  uint32_t reported = 0;
  memcpy(&reported, call.config, 4);
  const uint32_t given = moved >= 4 ? static_cast<uint32_t>((moved - 4) / 8) : 0;
  const uint32_t kept = reported < kOsPortUsbMaxEndpoints ? reported : kOsPortUsbMaxEndpoints;
  OsPortUsbPipeConfig list{};
  list.u32Count = kept < given ? kept : given;
  memcpy(list.aEndpoint, call.config + 4, 8 * list.u32Count);
  for (uint32_t i = kOsPortUsbMaxEndpoints; i < reported && i < given; ++i) {
    OsPortUsbEndpoint extra;
    memcpy(&extra, call.config + 4 + 8 * i, sizeof extra);
    OS_LOG(1, "usb>>> endpoint beyond the eighth ignored...%u type=%u address=0x%02x interval=%u maxpacket=%u", i,
           extra.u32PipeType, extra.u8Address, extra.u8Interval, extra.u16MaxPacket);
  }
  // Covers entries that did not fit in the internal buffer. With 40 reported and 32 received, the
  // loop logs those it has and this line gives the total.
  if (reported > given && reported > kOsPortUsbMaxEndpoints) {
    OS_LOG(1, "usb>>> endpoints beyond the eighth ignored...%u", reported);
  }
  // A small caller buffer gets a cut-off list. The answer is the size handed over, not the bytes
  // the driver moved, and becomes the transfer's count.
  const uint32_t n = call.dataSize < sizeof list ? call.dataSize : static_cast<uint32_t>(sizeof list);
  if (call.data != nullptr) memcpy(call.data, &list, n);
  return n;
}

// Mode 1 resets only the two lock pipes, mode 2 leaves exactly those out, and any other mode takes
// both groups. The mode is stored before the checks, so it is kept even when no reset is made. A
// failed reset is logged and the next pipe tried; the answer is success either way.
EOSSTS COsUsbImpl::UsbResetAll(int32_t mode) {
  __atomic_store_n(&m_lLastUsbReset, mode, __ATOMIC_RELAXED);  // resets run on several threads
  OS_LOG(8, "usb>>> COsUsbImpl::UsbResetAll...%d", mode);
  if (m_posusbinfo == nullptr || m_posusbinfo->osusbfind.eosusbwire != OS_USBWIRE_USB) return OS_STS_SUCCESS;
  if (COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false) == 7) {
    OS_LOG(1, "usb>>> IOCTL_RESET_PIPE doesn't work on Win2K, so we skip it...");
    return OS_STS_SUCCESS;
  }
  if (CfgNumber(OS_CFGTAG_FORCEUSBRESET, 1) == 0) {
    OS_LOG(1, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
    return OS_STS_SUCCESS;
  }
  for (int32_t pipe = OS_USBPIPE_BULKIN; pipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++pipe) {
    // Pipes without a live handle are passed over, including one whose handle has been retired.
    if (!OsUsbPipeIsOpen(&m_posusbinfo->apipe[pipe])) continue;
    uint32_t type = 0;
    switch (pipe) {
      case OS_USBPIPE_BULKIN:
      case OS_USBPIPE_IMAGEFRONT:
      case OS_USBPIPE_IMAGEREAR:
      case OS_USBPIPE_MGRIN:
        if (mode != 1) type = 1;
        break;
      case OS_USBPIPE_BULKOUT:
      case OS_USBPIPE_MGROUT:
      case OS_USBPIPE_BULKOUTINTERRUPT:
        if (mode != 1) type = 2;
        break;
      case OS_USBPIPE_INTERRUPT:
        // An interrupt endpoint is reset only if it is read as a bulk pipe, and then with the type
        // of an input pipe.
        if (mode != 1 && (m_osusbopen.pipe[pipe].flag & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0) type = 1;
        break;
      case OS_USBPIPE_LOCKIN:
        if (mode != 2) type = 1;
        break;
      case OS_USBPIPE_LOCKOUT:
        if (mode != 2) type = 2;
        break;
      case OS_USBPIPE_CONTROL: break;
      default: OS_LOG(1, "usb>>> unrecognized pipe...%d", pipe); break;
    }
    // Type 0 means this mode leaves the pipe alone, or that it has no reset at all, such as the
    // control pipe.
    if (type == 0) continue;
    const EOSSTS status = LocalDeviceIoControl(pipe, OS_IOCTL_RESET_PIPE, &type, sizeof type, nullptr, 0, nullptr, 1000,
                                               nullptr, nullptr, 0, true);
    if (status != OS_STS_SUCCESS) OS_LOG(8, "usb>>> IOCTL_RESET_PIPE failed...%d", status);
  }
  return OS_STS_SUCCESS;
}

// Answers the pipe's earlier value, so a caller can put it back later; a bad pipe number answers
// 0. The new value is stored only once the driver has taken it, or where the driver is not asked.
int32_t COsUsbImpl::SetTimeout(int32_t pipe, int32_t milliseconds) {
  OS_LOG(1, "usb>>> COsUsbImpl::SetTimeout(%d,%d)", pipe, milliseconds);
  if (pipe < 0 || pipe > OS_USBPIPE_BULKOUTINTERRUPT) {
    OS_LOG(1, "usb>>> COsUsbImpl::SetTimeout: unrecognized pipe...%d", pipe);
    return 0;
  }
  const int32_t previous = m_alTimeout[pipe];
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> COsUsbImpl::SetTimeout: must call init first...");
    return previous;
  }
  // With simulation or another kind of wire there is no driver time-out to set, so only the table
  // changes.
  if (m_blSimulation || m_posusbinfo->osusbfind.eosusbwire != OS_USBWIRE_USB) {
    m_alTimeout[pipe] = milliseconds;
    return previous;
  }
  // Whole seconds, rounded down: 45500 gives 45. A negative value becomes a huge unsigned number
  // and ends at the limit of 120 below.
  uint32_t seconds = static_cast<uint32_t>(milliseconds) / 1000u;
  if (milliseconds == 0) {
    seconds = 30;
    OS_LOG(1, "USBTMO : Resetting timeout to default %d seconds...", static_cast<int32_t>(seconds));
  } else {
    OS_LOG(1, "USBTMO : Setting timeout to %d seconds...", static_cast<int32_t>(seconds));
  }
  if (seconds > 120) {
    OS_LOG(1, "USBTMO : maximum timeout exceeded...%d, max is 120 seconds...", static_cast<int32_t>(seconds));
    seconds = 120;
  }
  if (COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false) == 7) {
    OS_LOG(1, "usb>>> timeout not set because Win2K doesn't support it...");
  } else {
    // The same seconds go into the first two fields. The request names no pipe and runs on the
    // control handle, so only the table entry below is kept per pipe.
    OsPortUsbTimeouts timeouts{seconds, seconds, 0};
    const EOSSTS status = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_IOCTL_SET_TIMEOUT, &timeouts, sizeof timeouts,
                                               nullptr, 0, nullptr, 1000, nullptr, nullptr, 0, true);
    if (status != OS_STS_SUCCESS) {
      OS_LOG(1, "usb>>> IOCTL_SET_TIMEOUT failed...%d", status);
      return previous;
    }
  }
  // Stores the caller's milliseconds, not the seconds sent: 200000 is kept as given although the
  // driver got 120. TransferDone passes this value to the transfer callback.
  m_alTimeout[pipe] = milliseconds;
  return previous;
}
