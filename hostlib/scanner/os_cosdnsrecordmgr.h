#pragma once
// The cache of DNS resource records received over multicast DNS, with TTL expiry, and
// the device entries derived from it: one entry for each service instance whose SRV,
// A, PTR and TXT records have all been seen on one adapter.
//
// Locking: the cache's list has its own lock word, which no thread can take twice.
// Update with the lock request takes it and returns with it held, so that the records
// of one reply are added under one hold and entries derived (EntryFirst/EntryNext with
// no lock request) before UpdateAndUnlock or Unlock releases it. A call without the
// lock request expects the caller to hold it. IsEmpty takes the lock itself: never call
// it while holding it.
#include <cstddef>
#include <cstdint>

#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosusbtypes.h"

class COsLnk;

// Record types the cache keeps.
constexpr uint16_t OS_DNS_TYPE_A = 1;
constexpr uint16_t OS_DNS_TYPE_PTR = 12;
constexpr uint16_t OS_DNS_TYPE_TXT = 16;
constexpr uint16_t OS_DNS_TYPE_AAAA = 28;
constexpr uint16_t OS_DNS_TYPE_SRV = 33;
// A record of a reply's table that was discarded.
constexpr uint16_t OS_DNS_TYPE_DISCARDED = 0xFFFF;

// Record states.
constexpr uint32_t OS_DNS_STATE_UNCHANGED = 0;
constexpr uint32_t OS_DNS_STATE_NEW = 1;
constexpr uint32_t OS_DNS_STATE_EXPIRED = 2;
constexpr uint32_t OS_DNS_STATE_REFRESHED = 3;

constexpr uint32_t OS_DNS_TXT_STRINGS = 256;
// Records one adapter may hold: any host on the link can make up names.
constexpr size_t OS_DNS_RECORDS_PER_ADAPTER = 512;
constexpr size_t OS_DNS_NAME = 256;

// The type data, read by the record's type. Texts are as received: a reader bounds them
// by their field.
union OsDnsRecordData {
  uint8_t abIpv4[4];   // A, network order
  uint8_t abIpv6[16];  // AAAA, network order
  char szPtr[OS_DNS_NAME];  // PTR: the instance name
  struct {
    char szTarget[OS_DNS_NAME];  // the host name
    uint16_t usPort;             // host order, as the priority and the weight
    uint16_t usPriority;
    uint16_t usWeight;
  } srv;
  struct {
    uint32_t ulCount;  // strings kept, at most OS_DNS_TXT_STRINGS
    char aszText[OS_DNS_TXT_STRINGS][256];  // each cut to 255 characters
  } txt;
  uint8_t ab[65540];
};
static_assert(sizeof(OsDnsRecordData) == 65540, "the type data is 65,540 bytes");

// One cached record; also the element of a reply's record table.
struct OsDnsRecord {
  uint16_t usType;
  uint32_t ulTtl;  // seconds
  char szOwner[OS_DNS_NAME];
  OsDnsRecordData data;
  OsNicAddress osnicaddress;  // the adapter address whose socket received the reply
  int64_t llSeenTime;         // seconds since 1970, set when the cache adds or refreshes it
  uint32_t ulState;           // OS_DNS_STATE_*
};

// The TXT key rules, shared by everything that turns TXT strings into an entry: appends
// text (at most length bytes, cut at a NUL) to entry->achText after the *used bytes
// already there and fills the field its key names. An empty text is skipped (true).
// false, with "Data overflow!!!" logged, when it does not fit the 1,024 bytes: the
// caller ignores the strings after it.
[[nodiscard]] bool OsDnsTxtAppend(OsUsbFind* entry, size_t* used, const char* text, size_t length);
// The key matching alone: fills the field the key of text (at most length bytes, at
// most 1,023 of them read) names; achText is not touched.
void OsDnsTxtKey(OsUsbFind* entry, const char* text, size_t length);

class COsDnsRecordMgr {
 public:
  COsDnsRecordMgr() = default;
  ~COsDnsRecordMgr();
  COsDnsRecordMgr(const COsDnsRecordMgr&) = delete;
  COsDnsRecordMgr& operator=(const COsDnsRecordMgr&) = delete;

  // Stores (record new, state 1) or refreshes (same adapter, type and owner name, and
  // for a PTR record the same target: state 3) a record of type A, PTR, TXT, AAAA or SRV, after setting every state to 0; then,
  // unless skipExpiry, the expiry pass. record may be null (only the states and the
  // pass). lock asks the list lock to be taken; it stays held on return.
  void Update(const OsDnsRecord* record, uint8_t lock, uint8_t skipExpiry);
  // Deletes the expired records, sets every other state to 0 and releases the lock.
  void UpdateAndUnlock();
  // The first complete SRV record (its A, PTR and TXT records on its adapter exist),
  // entry filled from them (zeroed first; may be null); null when there is none. owner,
  // file and line label the lock's holder; lock asks the lock to be taken (held on
  // return).
  OsDnsRecord* EntryFirst(const char* owner, const char* file, int line, OsUsbFind* entry, uint8_t lock);
  // The next complete SRV record after the SRV record after.
  OsDnsRecord* EntryNext(OsDnsRecord* after, OsUsbFind* entry);
  bool IsEmpty();
  void Unlock();

 private:
  // The first complete SRV record from start on; first is the list's head.
  OsDnsRecord* EntryGet(OsDnsRecord* first, OsDnsRecord* start, OsUsbFind* entry);
  void Expire(OsDnsRecord* first, int64_t now);
  COsLnk* m_poslnk = nullptr;
};
