// Named globals of the memory manager: a directory of pointers with destroy
// functions, made when the services start and emptied first when they stop.
#include <cstring>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmemimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"

namespace {

struct OsMemGlobal {
  // The name is held by value, while pvValue is only the caller's pointer.
  char szName[128];
  void* pvValue;
  OsMemGlobalDestroy pfnDestroy;
};

constexpr uint32_t kGlobalsPerChunk = 8;

}  // namespace

#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_MEM_SOURCE, m_posmemimpl, 0x40, "impl is null...", fallback)

EOSSTS COsMem::GlobalsCreate() {
  IMPL_CHECK(OS_STS_FAIL);
  // A repeated call keeps the existing list and its entries.
  if (m_posmemimpl->m_poslnkGlobals) return OS_STS_SUCCESS;
  m_posmemimpl->m_poslnkGlobals = OsNewTraced<COsLnk>(
      OS_MEM_SOURCE, __LINE__, "COsLnk", static_cast<uint32_t>(sizeof(OsMemGlobal)), kGlobalsPerChunk, nullptr);
  if (m_posmemimpl->m_poslnkGlobals) return OS_STS_SUCCESS;
  OS_MEM_LOG(0x40, "OsMemNew failed...");
  return OS_STS_FAIL;
}

void COsMem::GlobalsDestroy() {
  IMPL_CHECK();
  COsLnk* list = m_posmemimpl->m_poslnkGlobals;
  if (!list) return;
  // Destroy functions run in the order the globals were added, with the list locked and the
  // entries still in it.
  for (auto* global = static_cast<OsMemGlobal*>(list->LockFirst("COsMemImpl::~COsMemImpl()", __FILE__, __LINE__, true));
       global; global = static_cast<OsMemGlobal*>(list->Next(global))) {
    if (global->pfnDestroy) global->pfnDestroy(global->pvValue);
  }
  // The lock argument is false because LockFirst already took the lock, which it keeps even when
  // the list is empty.
  list->Remove(nullptr, true, false);
  // Must come before the delete, as the list's destructor takes the lock itself.
  list->Unlock();
  // From here GlobalSet and GlobalGet find no list and return false and null.
  m_posmemimpl->m_poslnkGlobals = nullptr;
  OsDeleteTraced(OS_MEM_SOURCE, __LINE__, list);
}

bool COsMem::GlobalSet(const char* name, void* value, OsMemGlobalDestroy destroy) {
  IMPL_CHECK(false);
  COsLnk* list = m_posmemimpl->m_poslnkGlobals;
  if (!list) return false;
  // Zeroed first, so a null name is stored as the empty name.
  OsMemGlobal entry{};
  if (name) SStrCpy(entry.szName, sizeof entry.szName, name);
  entry.pvValue = value;
  entry.pfnDestroy = destroy;
  // The look-up and the addition are one locked section, so that two threads
  // can never both add the same name.
  bool duplicate = false;
  for (auto* global = static_cast<OsMemGlobal*>(list->LockFirst("COsMemImpl::GlobalSet", __FILE__, __LINE__, true));
       global && !duplicate; global = static_cast<OsMemGlobal*>(list->Next(global))) {
    // Compares with the stored copy of the name, not the caller's text, so entries are unique as
    // they are kept.
    duplicate = strcmp(global->szName, entry.szName) == 0;
  }
  // Appends at the tail under the lock already held. A failed addition returns null and leaves
  // that lock to the Unlock below.
  void* stored = duplicate ? nullptr : list->AddAndLock(&entry, nullptr, false, false);
  list->Unlock();
  if (duplicate) OS_MEM_LOG(0x40, "duplicate global name...<%s>", name);
  return stored != nullptr;
}

// Null means no list, no such name or a stored null value. The pointer is used after the lock is
// released, so it is good only until GlobalsDestroy runs its destroy function.
void* COsMem::GlobalGet(const char* name) {
  IMPL_CHECK(nullptr);
  COsLnk* list = m_posmemimpl->m_poslnkGlobals;
  if (!list || !name) return nullptr;
  void* value = nullptr;
  for (auto* global = static_cast<OsMemGlobal*>(list->LockFirst("COsMemImpl::GlobalGet", __FILE__, __LINE__, true));
       global; global = static_cast<OsMemGlobal*>(list->Next(global))) {
    if (strcmp(global->szName, name) == 0) {
      value = global->pvValue;
      // Leaves the loop rather than the method, so that a hit also reaches Unlock.
      break;
    }
  }
  list->Unlock();
  return value;
}
