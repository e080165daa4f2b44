// The name index of a device list the network fills (the discovery cache): its entries
// by adapter and by mDNS name or host, letter case folded as DNS names compare, each with
// its place in the list's order, so that FindByName answers the first matching entry
// without walking the list. Every function here runs with the list lock held. The index
// never throws through that lock: an index that cannot be kept is dropped and built again
// at the next lookup (and until then the lookup walks the list).
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <unordered_map>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmessage.h"

struct COsDeviceListIndex {
  struct Keys {
    std::string name;
    std::string host;
    uint64_t order;
  };
  std::unordered_multimap<std::string, OsUsbFind*> entries;
  std::unordered_map<const OsUsbFind*, Keys> keys;
  uint64_t changes = 0;  // the list's count of changes the index is in step with
  uint64_t next = 0;     // the place the next entry at the list's tail gets
  bool valid = false;
};

namespace {

// The adapter, the kind of name and the name folded; empty for no name.
std::string Key(uint32_t adapter, char kind, const char* name, size_t size) {
  const size_t n = strnlen(name, size);
  if (n == 0) return std::string();
  std::string key(sizeof adapter + 1 + n, '\0');
  memcpy(&key[0], &adapter, sizeof adapter);
  key[sizeof adapter] = kind;
  for (size_t i = 0; i < n; ++i) key[sizeof adapter + 1 + i] = OsDnsNameFold(name[i]);
  return key;
}

void Insert(COsDeviceListIndex& index, OsUsbFind* e, uint64_t order) {
  COsDeviceListIndex::Keys keys{Key(e->ulAdapterIndex, 'n', e->szMdnsName, sizeof e->szMdnsName),
                                Key(e->ulAdapterIndex, 'h', e->szHost, sizeof e->szHost), order};
  if (!keys.name.empty()) index.entries.emplace(keys.name, e);
  if (!keys.host.empty()) index.entries.emplace(keys.host, e);
  index.keys[e] = std::move(keys);
}

// Takes the entry out of the index; its place in the order, or none when it was not in.
bool Erase(COsDeviceListIndex& index, const OsUsbFind* e, uint64_t* order) {
  const auto found = index.keys.find(e);
  if (found == index.keys.end()) return false;
  for (const std::string* key : {&found->second.name, &found->second.host}) {
    if (key->empty()) continue;
    const auto range = index.entries.equal_range(*key);
    for (auto i = range.first; i != range.second;) i = i->second == e ? index.entries.erase(i) : std::next(i);
  }
  if (order != nullptr) *order = found->second.order;
  index.keys.erase(found);
  return true;
}

void Drop(COsDeviceListIndex& index) {
  index.entries.clear();
  index.keys.clear();
  index.valid = false;
}

}  // namespace

void COsDeviceList::IndexCreate() { m_posindex = new (std::nothrow) COsDeviceListIndex; }  // none: lookups walk

void COsDeviceList::IndexDelete() {
  delete m_posindex;
  m_posindex = nullptr;
}

bool COsDeviceList::IndexInStep() {
  return m_posindex != nullptr && m_posindex->valid && m_posindex->changes == m_poslnk->Changes();
}

void COsDeviceList::IndexRebuild() {
  COsDeviceListIndex& index = *m_posindex;
  Drop(index);
  index.next = 0;
  try {
    for (void* item = m_poslnk->LockFirst("COsDeviceList::IndexRebuild", __FILE__, __LINE__, false); item != nullptr;
         item = m_poslnk->Next(item))
      Insert(index, static_cast<OsUsbFind*>(item), index.next++);
    index.changes = m_poslnk->Changes();
    index.valid = true;
  } catch (...) {
    Drop(index);
  }
}

void COsDeviceList::IndexAdded(OsUsbFind* entry, bool inStep) {
  if (m_posindex == nullptr) return;
  if (!inStep) {
    Drop(*m_posindex);
    return;
  }
  try {
    Insert(*m_posindex, entry, m_posindex->next++);
    m_posindex->changes = m_poslnk->Changes();
  } catch (...) {
    Drop(*m_posindex);
  }
}

void COsDeviceList::IndexRemoving(const OsUsbFind* entry, bool* inStep) {
  *inStep = IndexInStep();
  if (*inStep) (void)Erase(*m_posindex, entry, nullptr);
}

void COsDeviceList::IndexRemoved(bool inStep) {
  if (inStep) m_posindex->changes = m_poslnk->Changes();
}

void COsDeviceList::RenamedLocked(OsUsbFind* entry) {
  if (m_poslnk == nullptr || entry == nullptr || !IndexInStep()) return;
  uint64_t order = 0;
  if (!Erase(*m_posindex, entry, &order)) order = m_posindex->next++;
  try {
    Insert(*m_posindex, entry, order);
  } catch (...) {
    Drop(*m_posindex);
  }
}

bool COsDeviceList::IndexFind(const OsUsbFind* key, OsDeviceListAcceptFn accept, OsUsbFind** found) {
  *found = nullptr;
  if (m_posindex == nullptr) return false;
  if (!IndexInStep()) IndexRebuild();
  if (!m_posindex->valid) return false;
  std::string keys[2];
  try {
    keys[0] = Key(key->ulAdapterIndex, 'n', key->szMdnsName, sizeof key->szMdnsName);
    keys[1] = Key(key->ulAdapterIndex, 'h', key->szHost, sizeof key->szHost);
  } catch (...) {
    return false;
  }
  uint64_t best = UINT64_MAX;
  for (const std::string& k : keys) {
    if (k.empty()) continue;
    const auto range = m_posindex->entries.equal_range(k);
    for (auto i = range.first; i != range.second; ++i) {
      OsUsbFind* e = i->second;
      const auto place = m_posindex->keys.find(e);
      const uint64_t order = place != m_posindex->keys.end() ? place->second.order : UINT64_MAX - 1;
      if (order >= best || e->ulAdapterIndex != key->ulAdapterIndex) continue;
      // The key is the folded name: the entry's own names decide.
      const bool same =
          (key->szMdnsName[0] != '\0' && OsDnsNameEqual(e->szMdnsName, key->szMdnsName, sizeof e->szMdnsName)) ||
          (key->szHost[0] != '\0' && OsDnsNameEqual(e->szHost, key->szHost, sizeof e->szHost));
      if (!same || (accept != nullptr && !accept(e))) continue;
      best = order;
      *found = e;
    }
  }
  return true;
}
