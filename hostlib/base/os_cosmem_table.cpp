// The manager's table of 2,048 slots: registration, look-ups and the dump.
#include <cstdio>
#include <cstring>

#include "hostlib/base/os_cosmemimpl.h"

namespace {

// Dump indexes this by the record's eosmemtype, so the order has to follow that enum's values; a
// value past the end is printed as "?" and its number instead.
const char* const kDumpNames[] = {"undefined", "malloc", "globalalloc", "virtual", "memorymap", "external", "dsm", "last"};

// Only the first byte of the name is cleared. That is enough because the look-ups and the dump
// read szName as terminated text, though older characters stay behind the terminator.
void ClearRecord(OsMemRecord* record) {
  record->eosmemtype = OS_MEMTYPE_UNDEFINED;
  record->pvAddress = nullptr;
  record->u64Size = 0;
  record->u32Offset = 0;
  record->u32View = 0;
  record->szName[0] = '\0';
  record->hFile = nullptr;
  record->hMapping = nullptr;
  record->u32Flags = 0;
  record->pvBase = nullptr;
  record->u64MapLength = 0;
}

// The slot is tested along with the record, so Dump still prints a row where just one of the two
// is filled in.
bool RecordIsEmpty(const OsMemRecord& record, const void* slot) {
  return record.eosmemtype == OS_MEMTYPE_UNDEFINED && !record.pvAddress && !slot && record.u64Size == 0 &&
         record.u32Offset == 0 && record.u32View == 0 && !record.hFile && !record.hMapping && record.szName[0] == '\0';
}

}  // namespace

OsMemRecord* COsMemImpl::Remove(OsMemTrack& track) {
  OsMemRecord* record = track.record;
  // A caller that already has the record saves the linear search; otherwise track.address decides.
  if (!record) record = Track(OS_MEMTRACKER_FINDADDRESS, track);
  if (!record) {
    OS_MEM_LOG(0x40, "mem>>> Failed to find address...");
    return nullptr;
  }
  // Nulling the slot is what makes it free again, since ADD takes the first null one. SlotOf works
  // from the record's position in the array, not from its contents.
  m_apvSlots[SlotOf(record)] = nullptr;
  // The record is blank by the time it is returned, so a caller that needs its size, kind or name
  // must read them before the removal.
  ClearRecord(record);
  return record;
}

OsMemRecord* COsMemImpl::Move(OsMemTrack& track) {
  OsMemRecord* record = track.record;
  if (!record) record = Track(OS_MEMTRACKER_FINDADDRESS, track);
  if (!record) {
    OS_MEM_LOG(0x40, "mem>>> Failed to find address...");
    return nullptr;
  }
  // The address is held twice and both copies must change together: FINDADDRESS compares the slot,
  // while CopySettings reports the record's copy.
  m_apvSlots[SlotOf(record)] = track.newAddress;
  record->pvAddress = track.newAddress;
  return record;
}

// The search starts at track.index and leaves the matching slot there. To continue after a hit in
// slot 7 the caller must set index to 8, or the same record is found again; a miss leaves index as
// it was.
OsMemRecord* COsMemImpl::FindNamePart(OsMemTrack& track) {
  if (!track.name) return nullptr;
  for (uint32_t i = track.index; i < OS_MEM_SLOTS; ++i) {
    if (m_apvSlots[i] && strstr(m_aRecords[i].szName, track.name)) {
      track.index = i;
      return &m_aRecords[i];
    }
  }
  return nullptr;
}

// Look-ups scan the slots upward, so the lowest match wins. REMOVE and MOVE return straight from
// their helpers and skip the address refresh at the end, as those have already settled both slot
// and record.
OsMemRecord* COsMemImpl::Track(EOSMEMTRACKER operation, OsMemTrack& track) {
  OsMemRecord* found = nullptr;
  switch (operation) {
    case OS_MEMTRACKER_ADD:
      for (uint32_t i = 0; i < OS_MEM_SLOTS && !found; ++i) {
        if (!m_apvSlots[i]) {
          // ADD stores the address and nothing more; kind, size and name are left to the caller.
          m_apvSlots[i] = const_cast<void*>(track.address);
          found = &m_aRecords[i];
        }
      }
      if (!found) OS_MEM_LOG(0x40, "mem>>> No free slots...");
      break;
    case OS_MEMTRACKER_REMOVE:
      return Remove(track);
    case OS_MEMTRACKER_FINDADDRESS:
      for (uint32_t i = 0; i < OS_MEM_SLOTS && !found; ++i) {
        // Free slots hold null, so without the test a null address would "find" the first free
        // slot.
        if (track.address && m_apvSlots[i] == track.address) found = &m_aRecords[i];
      }
      break;
    case OS_MEMTRACKER_FINDNAME:
      for (uint32_t i = 0; i < OS_MEM_SLOTS && !found && track.name; ++i) {
        if (m_apvSlots[i] && strcmp(m_aRecords[i].szName, track.name) == 0) found = &m_aRecords[i];
      }
      break;
    case OS_MEMTRACKER_FINDNAMEPART:
      found = FindNamePart(track);
      break;
    case OS_MEMTRACKER_MOVE:
      return Move(track);
    default:
      OS_MEM_LOG(0x40, "mem>>> Unrecognized a_eosmemtracker...%d", operation);
      return nullptr;
  }
  // Every successful find or add refreshes the record's copy of the address.
  if (found) found->pvAddress = m_apvSlots[SlotOf(found)];
  return found;
}

void COsMemImpl::Dump(const void* address) {
  OS_MEM_LOG(4, "mem>>> OsMemDump begin...");
  for (uint32_t i = 0; i < OS_MEM_SLOTS; ++i) {
    // A null address dumps the whole table, any other just the slots holding it.
    if (address && m_apvSlots[i] != address) continue;
    const OsMemRecord& record = m_aRecords[i];
    if (RecordIsEmpty(record, m_apvSlots[i])) continue;
    char unknown[16];
    const char* name = unknown;
    if (record.eosmemtype < sizeof kDumpNames / sizeof kDumpNames[0]) {
      name = kDumpNames[record.eosmemtype];
    } else {
      snprintf(unknown, sizeof unknown, "?%d", static_cast<int>(record.eosmemtype));
    }
    OS_MEM_LOG(4, "mem>>> %04d %12s %p(%p) s:%llu o:%u v:%u f:%p m:%p <%s>", static_cast<int>(i), name,
               record.pvAddress, m_apvSlots[i], static_cast<unsigned long long>(record.u64Size), record.u32Offset, record.u32View, record.hFile,
               record.hMapping, record.szName);
  }
  OS_MEM_LOG(4, "mem>>> OsMemDump end...");
}

namespace {

void CopySettings(const COsMemImpl& impl, uint32_t slot, OsMemSettings* settings) {
  const OsMemRecord& record = impl.m_aRecords[slot];
  settings->u32Slot = slot;
  settings->pvAddress = record.pvAddress;
  settings->eosmemtype = record.eosmemtype;
  // The settings field has 32 bits, so larger sizes are capped rather than wrapped: 5,368,709,120
  // bytes are reported as 4,294,967,295.
  settings->u32Size = record.u64Size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(record.u64Size);
  settings->u32Offset = record.u32Offset;
  settings->u32View = record.u32View;
  // The length is that of the destination, so the settings' name array must not grow beyond the
  // record's 512 bytes.
  memcpy(settings->szName, record.szName, sizeof settings->szName);
}

}  // namespace

EOSSTS COsMem::GetSettings(const void* address, OsMemSettings* settings, bool quiet) {
  if (!m_posmemimpl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    return OS_STS_FAIL;
  }
  if (!address || !settings) {
    OS_MEM_LOG(0x40, !address ? "mem>>> a_pvMem is NULL..." : "mem>>> a_posmemsettings is NULL...");
    return OS_STS_FAIL;
  }
  // Cleared before the search, so a miss leaves zeros behind; refused arguments return earlier and
  // leave the caller's structure untouched.
  memset(settings, 0, sizeof *settings);
  m_posmemimpl->Acquire(true);
  OsMemTrack track;
  track.address = address;
  const OsMemRecord* record = m_posmemimpl->Track(OS_MEMTRACKER_FINDADDRESS, track);
  // The copy has to be made before Release, because afterwards another thread may change or reuse
  // the record.
  if (record) CopySettings(*m_posmemimpl, m_posmemimpl->SlotOf(record), settings);
  m_posmemimpl->Release(true);
  // From here on the pointer serves as a yes or no only; what it points to is no longer protected.
  if (record) return OS_STS_SUCCESS;
  if (!quiet) {
    OS_MEM_LOG(0x40, "mem>>> Manage didn't find mapping...%p", address);
  } else if (OsLogGetLevel() != 0) {
    OS_MEM_LOG(4, "mem>>> Manage didn't find mapping (this is okay)...%p", address);
  }
  return OS_STS_FAIL;
}

EOSSTS COsMem::GetSettingsByName(const char* name, OsMemSettings* settings, bool quiet) {
  if (!m_posmemimpl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    return OS_STS_FAIL;
  }
  if (!name || !settings) {
    OS_MEM_LOG(0x40, !name ? "mem>>> a_szFile is NULL..." : "mem>>> a_posmemsettings is NULL...");
    return OS_STS_FAIL;
  }
  memset(settings, 0, sizeof *settings);
  m_posmemimpl->Acquire(true);
  OsMemTrack track;
  track.name = name;
  // The whole name must match, case included; with several blocks of one name the lowest slot is
  // reported.
  const OsMemRecord* record = m_posmemimpl->Track(OS_MEMTRACKER_FINDNAME, track);
  if (record) CopySettings(*m_posmemimpl, m_posmemimpl->SlotOf(record), settings);
  m_posmemimpl->Release(true);
  if (record) return OS_STS_SUCCESS;
  if (!quiet) {
    OS_MEM_LOG(0x40, "mem>>> Manage didn't find mapping...<%s>", name);
  } else if (OsLogGetLevel() != 0) {
    OS_MEM_LOG(4, "mem>>> Manage didn't find mapping (this is okay)...<%s>", name);
  }
  return OS_STS_FAIL;
}
