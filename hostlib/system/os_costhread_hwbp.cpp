// Hardware breakpoints: an editing thread suspends the target, edits its debug
// registers and resumes it, while the caller waits.
#include "hostlib/base/os_handle.h"
#include "hostlib/port/debugregs.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costhreadimpl.h"

namespace {

constexpr int kRegisters = 4;
// Access kinds of the conditions (execution, read or write, write) and lengths of the
// sizes (1, 2, 4, 8 bytes) as the debug-control word encodes them.
constexpr uint64_t kAccess[3] = {0, 3, 1};
constexpr uint64_t kLength[4] = {0, 1, 3, 2};

// What the editing thread works on: the record and the real thread it stands for.
struct Edit {
  OsHwBp* record;
  uint64_t threadId;
};

void Resume(OsPortDebugRegs* layer, uint64_t threadId) {
  if (!layer->Resume(threadId)) OS_THREAD_LOG(1, "ResumeThread failed...");
}

void* EditingThread(void* argument) {
  Edit* edit = static_cast<Edit*>(argument);
  OsHwBp* record = edit->record;
  OsPortDebugRegs* layer = OsPortDebugRegsGet();
  record->u8Success = 0;
  if (!OsThreadIsAlive(edit->threadId) || !layer->Suspend(edit->threadId)) {
    OS_THREAD_LOG(1, "SuspendThread failed...");
    return nullptr;
  }
  OsPortDebugRegisters registers{};
  if (!layer->Read(edit->threadId, &registers)) {
    OS_THREAD_LOG(1, "GetThreadContext failed...");
    Resume(layer, edit->threadId);
    return nullptr;
  }
  if (record->u8Operation == 1) {
    int n = 0;
    while (n < kRegisters && (registers.dr7 >> (2 * n)) & 1) ++n;
    if (n == kRegisters) {
      Resume(layer, edit->threadId);
      return nullptr;
    }
    registers.dr[n] = reinterpret_cast<uintptr_t>(record->pvAddress);
    registers.dr6 = 0;
    registers.dr7 = OsHwBpSetBits(registers.dr7, 16 + 4 * n, 2, kAccess[record->u32Condition]);
    registers.dr7 = OsHwBpSetBits(registers.dr7, 18 + 4 * n, 2, kLength[record->u32Size]);
    registers.dr7 = OsHwBpSetBits(registers.dr7, 2 * n, 1, 1);
    record->u32Register = static_cast<uint32_t>(n);
  } else {
    const int n = static_cast<int>(record->u32Register);
    registers.dr[n] = 0;
    registers.dr7 = OsHwBpSetBits(registers.dr7, 2 * n, 1, 0);
  }
  const bool written = layer->Write(edit->threadId, registers);
  if (!written) OS_THREAD_LOG(1, "SetThreadContext failed...");
  const bool resumed = layer->Resume(edit->threadId);
  if (!resumed) OS_THREAD_LOG(1, "ResumeThread failed...");
  record->u8Success = written && resumed ? 1 : 0;
  return nullptr;
}

// Runs the editing thread on the record and waits for it; false when it cannot start.
bool RunEdit(OsHwBp* record, uint8_t operation) {
  Edit edit{record, record->u64Thread == OS_THREAD_CURRENT ? OsThreadGetId() : record->u64Thread};
  record->u8Operation = operation;
  OsPortThreadHandle handle = 0;
  uint64_t threadId = 0;
  if (!OsPortThreadCreate(EditingThread, &edit, &handle, &threadId)) return false;
  OsPortThreadJoin(handle);
  return true;
}

}  // namespace

uint64_t OsHwBpSetBits(uint64_t word, int shift, int bits, uint64_t value) {
  const uint64_t mask = ((uint64_t{1} << bits) - 1) << shift;
  return (value << shift) | (word & ~mask);
}

OsHwBp* OsHwBp::Set(uint64_t thread, uint32_t condition, uint32_t size, void* address) {
  if (condition > 2 || size > 3) {
    OS_THREAD_LOG(1, "Bad argument...");
    return nullptr;
  }
  OsHwBp* record = OsNewTraced<OsHwBp>(OS_THREAD_SOURCE, __LINE__, "OsHwBp");
  if (!record) return nullptr;
  record->pvAddress = address;
  record->u32Size = size;
  record->u32Condition = condition;
  record->u64Thread = thread;
  if (RunEdit(record, 1) && record->u8Success) return record;
  OsDeleteTraced(OS_THREAD_SOURCE, __LINE__, record);
  return nullptr;
}

void OsHwBp::Remove(OsHwBp** pointer) {
  if (!pointer || !*pointer) return;
  OsHwBp* record = *pointer;
  if (record->u32Register >= kRegisters) return;  // not a record Set made
  if (!RunEdit(record, 0)) {
    OS_THREAD_LOG(1, "CreateThread failed...");
    return;
  }
  if (!record->u8Success) return;
  OsDeleteTraced(OS_THREAD_SOURCE, __LINE__, *pointer);
}
