// The mDNS record cache: refresh and expiry by TTL, a PTR's expiry taking its instance
// on its adapter, entries only for complete instances, the entry's fields, the TXT key
// rules, the lock held across calls, and damaged record sequences.
#include "hostlib/scanner/os_cosdnsrecordmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/clock.h"
#include "tests/hostlib/scanner/dns_record_sequence.h"
#include "tests/hostlib/scanner/scanner_fixture.h"
#include "tests/support/damaged_input.h"
#include "tests/support/test_text.h"

namespace {

constexpr int64_t kStart = 1700000000;
const char* const kService = "_scanner._tcp.local";
const char* const kMyScan = "MyScan._scanner._tcp.local";
const char* const kMyHost = "myscan.local";

using Record = std::unique_ptr<OsDnsRecord>;

Record Make(uint16_t type, uint32_t adapter, const char* owner, uint32_t ttl) {
  Record r = std::make_unique<OsDnsRecord>();
  memset(r.get(), 0, sizeof *r);
  r->usType = type;
  r->ulTtl = ttl;
  strcpy(r->szOwner, owner);
  OsNicAddress& nic = r->osnicaddress;
  nic.ulFamily = OS_INET_FAMILY_IPV4;
  nic.ulAdapterIndex = adapter;
  nic.eosusbwire = adapter == 2 ? 4 : 2;
  strcpy(nic.szDnsSuffix, "office.example");
  strcpy(nic.szAdapterDescription, ("Adapter " + std::to_string(adapter)).c_str());
  strcpy(nic.szNicFriendlyName, "Ethernet");
  strcpy(nic.szNicGuid, "{0A1B2C3D-0000-1111-2222-333344445555}");
  strcpy(nic.ossid.szSsid, adapter == 2 ? "Office WLAN" : "");
  nic.ulMtu = 1500;
  return r;
}
Record A(uint32_t adapter, const char* host, uint8_t last, uint32_t ttl = 120) {
  Record r = Make(OS_DNS_TYPE_A, adapter, host, ttl);
  const uint8_t address[4] = {192, 0, 2, last};
  memcpy(r->data.abIpv4, address, 4);
  return r;
}
Record Aaaa(uint32_t adapter, const char* host, uint32_t ttl = 120) {
  Record r = Make(OS_DNS_TYPE_AAAA, adapter, host, ttl);
  r->data.abIpv6[0] = 0xfe;
  r->data.abIpv6[1] = 0x80;
  return r;
}
Record Ptr(uint32_t adapter, const char* instance, uint32_t ttl = 120) {
  Record r = Make(OS_DNS_TYPE_PTR, adapter, kService, ttl);
  strcpy(r->data.szPtr, instance);
  return r;
}
Record Srv(uint32_t adapter, const char* instance, const char* host, uint16_t port = 5000, uint32_t ttl = 120) {
  Record r = Make(OS_DNS_TYPE_SRV, adapter, instance, ttl);
  strcpy(r->data.srv.szTarget, host);
  r->data.srv.usPort = port;
  r->data.srv.usPriority = 7;
  r->data.srv.usWeight = 9;
  return r;
}
Record Txt(uint32_t adapter, const char* instance, const std::vector<std::string>& strings, uint32_t ttl = 120) {
  Record r = Make(OS_DNS_TYPE_TXT, adapter, instance, ttl);
  r->data.txt.ulCount = static_cast<uint32_t>(strings.size());
  for (size_t i = 0; i < strings.size(); ++i) {
    strncpy(r->data.txt.aszText[i], strings[i].c_str(), 255);
  }
  return r;
}

// The four records of a complete instance and the host's IPv6 address.
std::vector<Record> Instance(uint32_t adapter, const char* instance, const char* host, uint8_t last,
                             uint32_t ptrTtl = 120) {
  std::vector<Record> records;
  records.push_back(Ptr(adapter, instance, ptrTtl));
  records.push_back(Srv(adapter, instance, host));
  records.push_back(Txt(adapter, instance, {"vid=04A9", "mdl=QX-4400"}));
  records.push_back(A(adapter, host, last));
  records.push_back(Aaaa(adapter, host));
  return records;
}

// Adds the records of one reply under one hold of the lock (taken by the first),
// without an expiry pass; the lock stays held.
void Hold(COsDnsRecordMgr& cache, const std::vector<Record>& records) {
  bool first = true;
  for (const Record& r : records) {
    cache.Update(r.get(), first ? 1 : 0, 1);
    first = false;
  }
}

class DnsRecordTest : public ScannerTest {
 protected:
  DnsRecordTest() { At(kStart); }
  ~DnsRecordTest() override { OsPortRealtimeUnfix(); }
  void At(int64_t seconds) { OsPortRealtimeFix(seconds * 1000000000); }
  // Adds the records of one reply under one hold of the lock, no expiry pass.
  void Add(const std::vector<Record>& records) {
    Hold(m_cache, records);
    m_cache.UpdateAndUnlock();
  }
  void Add(const Record& r) {
    m_cache.Update(r.get(), 1, 1);
    m_cache.UpdateAndUnlock();
  }
  // The instance names of every entry, in the cache's order, with the entry of each.
  std::vector<std::string> Entries(std::vector<OsUsbFind>* entries = nullptr) {
    std::vector<std::string> names;
    auto entry = std::make_unique<OsUsbFind>();
    for (OsDnsRecord* srv = m_cache.EntryFirst("test", __FILE__, __LINE__, entry.get(), 1); srv != nullptr;
         srv = m_cache.EntryNext(srv, entry.get())) {
      names.push_back(entry->szMdnsName + std::string("@") + std::to_string(entry->ulAdapterIndex));
      if (entries) entries->push_back(*entry);
    }
    m_cache.Unlock();
    return names;
  }
  // The state of the SRV record of instance on adapter, -1 when it is not there.
  int SrvState(const char* instance, uint32_t adapter) {
    int state = -1;
    // Every SRV record is an entry here: each test gives them their A, PTR and TXT.
    for (OsDnsRecord* srv = m_cache.EntryFirst("test", __FILE__, __LINE__, nullptr, 0); srv != nullptr;
         srv = m_cache.EntryNext(srv, nullptr)) {
      if (strcmp(srv->szOwner, instance) == 0 && srv->osnicaddress.ulAdapterIndex == adapter) {
        state = static_cast<int>(srv->ulState);
      }
    }
    return state;
  }

  COsDnsRecordMgr m_cache;
};

TEST_F(DnsRecordTest, EntriesCarryTheRecordsOfOneInstance) {
  EXPECT_TRUE(m_cache.IsEmpty());
  EXPECT_TRUE(Entries().empty());
  std::vector<Record> records = Instance(2, kMyScan, kMyHost, 20);
  records[0]->ulTtl = 90;   // PTR
  records[2]->ulTtl = 60;   // TXT: the smallest of the four
  records[4]->ulTtl = 10;   // AAAA does not count
  Add(records);
  EXPECT_FALSE(m_cache.IsEmpty());
  std::vector<OsUsbFind> entries;
  ASSERT_EQ(Entries(&entries), std::vector<std::string>{std::string(kMyScan) + "@2"});
  const OsUsbFind& e = entries[0];
  EXPECT_EQ(e.ulTtl, 60u);
  EXPECT_EQ(e.eosusbwire, 4);
  EXPECT_STREQ(e.szDnsSuffix, "office.example");
  EXPECT_STREQ(e.szAdapterDescription, "Adapter 2");
  EXPECT_STREQ(e.szNicFriendlyName, "Ethernet");
  EXPECT_STREQ(e.szNicGuid, "{0A1B2C3D-0000-1111-2222-333344445555}");
  EXPECT_STREQ(e.ossid.szSsid, "Office WLAN");
  const uint8_t address[4] = {192, 0, 2, 20};
  EXPECT_EQ(memcmp(e.abIpv4, address, 4), 0);
  EXPECT_STREQ(e.szService, kService);
  EXPECT_STREQ(e.szMdnsName, kMyScan);
  EXPECT_STREQ(e.szHost, kMyHost);
  EXPECT_STREQ(e.szLockPortOut, "5000");
  EXPECT_EQ(e.usPriority, 7);
  EXPECT_EQ(e.usWeight, 9);
  EXPECT_EQ(e.lVid, 0x4A9);
  EXPECT_STREQ(e.szMdl, "QX-4400");
  EXPECT_EQ(std::string(e.achText, 21), std::string("vid=04A9\0mdl=QX-4400\0", 21));
  // The TTL of an entry is capped, and a port is written in decimal.
  for (Record& r : records) r->ulTtl = UINT32_MAX;
  records[1] = Srv(2, kMyScan, kMyHost, 65535, UINT32_MAX);
  Add(records);
  entries.clear();
  ASSERT_EQ(Entries(&entries).size(), 1u);
  EXPECT_EQ(entries[0].ulTtl, 2147483647u);
  EXPECT_STREQ(entries[0].szLockPortOut, "65535");
  // The list is made once, at the first record.
  size_t made = 0;
  for (const LoggedLine& line : m_log.Lines()) {
    const std::string& t = line.text;
    if (t.size() >= 11 && t.compare(t.size() - 11, 11, " new COsLnk") == 0) ++made;
  }
  EXPECT_EQ(made, 1u);
}

TEST_F(DnsRecordTest, TxtStringsFillTheirFieldsByKey) {
  struct Row {
    std::vector<std::string> strings;
    int32_t vid;
    int32_t pid;
    std::string friendly;
    const char* serial;
    const char* lockIn;
    const char* eventIn;
    const char* mfg;
  };
  const std::string longName = "displayname=" + std::string(70, 'n');
  const std::vector<Row> rows = {
      {{"vid=04A9"}, 0x4A9, 0, "", "", "", "", ""},
      {{"vid=0x4a9"}, 0x4A9, 0, "", "", "", "", ""},
      {{"VID=04a9"}, 0x4A9, 0, "", "", "", "", ""},
      {{"Pid=0x1A2B", "vid=", "note=vid=1"}, 0, 0x1A2B, "", "", "", "", ""},
      {{"DisplayName=Office scanner", "sn=SN0002", "LOCKPORTIN=5001", "eventportin=5002", "mfg=Maker"}, 0, 0,
       "Office scanner", "SN0002", "5001", "5002", "Maker"},
      {{longName}, 0, 0, std::string(63, 'n'), "", "", "", ""},
      {{"lockportin=123456789012345678"}, 0, 0, "", "", "123456789012345", "", ""},
      {{"displayname", "vid 04a9", "=sn"}, 0, 0, "", "", "", "", ""},  // no key without its '='
  };
  uint8_t last = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.strings[0]);
    COsDnsRecordMgr cache;
    std::vector<Record> records = Instance(1, kMyScan, kMyHost, last++);
    records[2] = Txt(1, kMyScan, row.strings);
    Hold(cache, records);
    auto e = std::make_unique<OsUsbFind>();
    ASSERT_NE(cache.EntryFirst("test", __FILE__, __LINE__, e.get(), 0), nullptr);
    cache.UpdateAndUnlock();
    EXPECT_EQ(e->lVid, row.vid);
    EXPECT_EQ(e->lPid, row.pid);
    EXPECT_EQ(std::string(e->szDeviceFriendlyName), row.friendly);
    EXPECT_STREQ(e->szSerialNumber, row.serial);
    EXPECT_STREQ(e->szNetSerialNumber, row.serial);
    EXPECT_STREQ(e->szLockPortIn, row.lockIn);
    EXPECT_STREQ(e->szEventPortIn, row.eventIn);
    EXPECT_STREQ(e->szMfg, row.mfg);
    // Every string is kept in order, NUL-separated.
    std::string kept;
    for (const std::string& s : row.strings) kept += s + '\0';
    EXPECT_EQ(std::string(e->achText, kept.size() + 1), kept + '\0');
  }
  EXPECT_EQ(m_log.Count("Data overflow!!!"), 0u);
}

TEST_F(DnsRecordTest, TxtStringsStopBeforeTheOneThatWouldOverflow) {
  const std::string s255(255, 'x');
  struct Row {
    const char* what;
    std::vector<std::string> strings;
    size_t kept;  // strings kept
    size_t overflows;
  };
  // Three strings of 255 use 768 bytes; a fourth fits while it leaves the 1,024th byte free.
  const std::vector<Row> rows = {
      {"exactly 1,023", {s255, s255, s255, std::string(254, 'y')}, 4, 0},
      {"one more", {s255, s255, s255, s255, "vid=04A9", "sn=late"}, 3, 1},
      {"empty strings cost nothing", {s255, "", s255, "", s255, "", "", std::string(254, 'y')}, 8, 0},
      {"field-long string", {s255, s255, s255, std::string(300, 'z')}, 3, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture log;
    COsDnsRecordMgr cache;
    std::vector<Record> records = Instance(1, kMyScan, kMyHost, 5);
    records[2] = Txt(1, kMyScan, row.strings);
    Hold(cache, records);
    auto e = std::make_unique<OsUsbFind>();
    ASSERT_NE(cache.EntryFirst("test", __FILE__, __LINE__, e.get(), 0), nullptr);
    cache.UpdateAndUnlock();
    std::string kept;
    for (size_t i = 0; i < row.kept; ++i) {
      if (!row.strings[i].empty()) kept += row.strings[i] + '\0';
    }
    ASSERT_LE(kept.size(), 1023u);
    EXPECT_EQ(std::string(e->achText, kept.size() + 1), kept + '\0');
    EXPECT_EQ(e->achText[1023], 0);
    EXPECT_EQ(e->lVid, 0);  // strings after the overflow are not read
    EXPECT_STREQ(e->szSerialNumber, "");
    EXPECT_EQ(log.Count("Data overflow!!!"), row.overflows);
  }
}

TEST_F(DnsRecordTest, AnExpiredPtrTakesItsInstanceOnItsAdapterOnly) {
  Add(Instance(1, kMyScan, kMyHost, 20, 10));
  Add(Instance(2, kMyScan, kMyHost, 21));  // the same names on another adapter
  Add(Instance(1, "Other._scanner._tcp.local", "other.local", 30));
  ASSERT_EQ(Entries().size(), 3u);
  At(kStart + 10);  // not later than seen + TTL yet
  m_cache.Update(nullptr, 1, 0);
  EXPECT_EQ(SrvState(kMyScan, 1), 0);
  m_cache.UpdateAndUnlock();
  At(kStart + 11);
  m_cache.Update(nullptr, 1, 0);
  EXPECT_EQ(SrvState(kMyScan, 1), 2);
  EXPECT_EQ(SrvState(kMyScan, 2), 0);
  EXPECT_EQ(SrvState("Other._scanner._tcp.local", 1), 0);
  m_cache.UpdateAndUnlock();
  EXPECT_EQ(Entries(), (std::vector<std::string>{std::string(kMyScan) + "@2", "Other._scanner._tcp.local@1"}));
  // Its TXT, A and AAAA records went too: a new PTR and SRV alone make no entry.
  Add(Ptr(1, kMyScan));
  Add(Srv(1, kMyScan, kMyHost));
  EXPECT_EQ(Entries().size(), 2u);
  Add(Txt(1, kMyScan, {"vid=1"}));
  EXPECT_EQ(Entries().size(), 2u);
  Add(A(1, kMyHost, 22));
  EXPECT_EQ(Entries().size(), 3u);
  // Alone on its adapter, the instance leaves nothing behind, its host's AAAA included.
  COsDnsRecordMgr alone;
  Hold(alone, Instance(1, kMyScan, kMyHost, 20, 0));
  alone.UpdateAndUnlock();
  alone.Update(nullptr, 1, 0);
  alone.UpdateAndUnlock();
  EXPECT_TRUE(alone.IsEmpty());
}

TEST_F(DnsRecordTest, RecordsExpireByTheirTtl) {
  struct Row {
    uint32_t ttl;
    int64_t after;  // seconds after the record was seen
    bool expired;
  };
  const std::vector<Row> rows = {{0, 0, true}, {10, 10, false}, {10, 11, true}, {UINT32_MAX, 1000000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.ttl) + " " + std::to_string(row.after));
    COsDnsRecordMgr cache;
    At(kStart);
    std::vector<Record> records = Instance(1, kMyScan, kMyHost, 20);
    for (Record& r : records) r->ulTtl = UINT32_MAX;
    records[1]->ulTtl = row.ttl;  // the SRV record, alone with a TTL that can end
    Hold(cache, records);
    cache.UpdateAndUnlock();
    At(kStart + row.after);
    cache.Update(nullptr, 1, 0);  // the next pass
    OsDnsRecord* srv = cache.EntryFirst("test", __FILE__, __LINE__, nullptr, 0);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->ulState, row.expired ? 2u : 0u);
    cache.UpdateAndUnlock();
    EXPECT_EQ(cache.EntryFirst("test", __FILE__, __LINE__, nullptr, 1) == nullptr, row.expired);
    cache.Unlock();
  }
  // A record alone with TTL 0 leaves the cache empty after the next pass.
  m_cache.Update(A(1, kMyHost, 1, 0).get(), 1, 1);
  m_cache.UpdateAndUnlock();
  EXPECT_FALSE(m_cache.IsEmpty());
  m_cache.Update(nullptr, 1, 0);
  m_cache.UpdateAndUnlock();
  EXPECT_TRUE(m_cache.IsEmpty());
}

TEST_F(DnsRecordTest, RefreshedRecordsReplaceTheirOldCopy) {
  Add(Instance(1, kMyScan, kMyHost, 20));
  // A refresh: the stored copy takes the new data and seen time, state 3.
  At(kStart + 100);
  m_cache.Update(Srv(1, kMyScan, kMyHost, 5001).get(), 1, 1);
  auto e = std::make_unique<OsUsbFind>();
  OsDnsRecord* srv = m_cache.EntryFirst("test", __FILE__, __LINE__, e.get(), 0);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->ulState, 3u);
  EXPECT_EQ(srv->llSeenTime, kStart + 100);
  EXPECT_STREQ(e->szLockPortOut, "5001");
  EXPECT_EQ(m_cache.EntryNext(srv, nullptr), nullptr);  // still one SRV record, not two
  // The same names on another adapter are a record of their own, new; the next update
  // set the refreshed one back to 0.
  m_cache.Update(Srv(2, kMyScan, kMyHost, 6000).get(), 0, 1);
  srv = m_cache.EntryFirst("test", __FILE__, __LINE__, e.get(), 0);
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->ulState, 0u);
  EXPECT_STREQ(e->szLockPortOut, "5001");
  // UpdateAndUnlock resets a refreshed record too.
  m_cache.Update(Srv(1, kMyScan, kMyHost, 5002).get(), 0, 1);
  EXPECT_EQ(SrvState(kMyScan, 1), 3);
  m_cache.UpdateAndUnlock();
  m_cache.Update(nullptr, 1, 1);
  EXPECT_EQ(SrvState(kMyScan, 1), 0);
  // A new record is state 1 until the next update or UpdateAndUnlock.
  m_cache.Update(Ptr(1, "New._scanner._tcp.local").get(), 0, 1);
  m_cache.Update(Txt(1, "New._scanner._tcp.local", {}).get(), 0, 1);
  m_cache.Update(Srv(1, "New._scanner._tcp.local", kMyHost).get(), 0, 1);
  EXPECT_EQ(SrvState("New._scanner._tcp.local", 1), 1);
  EXPECT_EQ(SrvState(kMyScan, 1), 0);
  m_cache.UpdateAndUnlock();
  m_cache.Update(nullptr, 1, 1);
  EXPECT_EQ(SrvState("New._scanner._tcp.local", 1), 0);
  m_cache.UpdateAndUnlock();
}

TEST_F(DnsRecordTest, IncompleteInstancesGiveNoEntry) {
  // SRV records missing their A, PTR or TXT record, or having them on another adapter,
  // before and after a complete one.
  Add(Srv(1, "NoA._scanner._tcp.local", "noa.local"));
  Add(Ptr(1, "NoA._scanner._tcp.local"));
  Add(Txt(1, "NoA._scanner._tcp.local", {}));
  Add(Instance(1, kMyScan, kMyHost, 20));
  Add(Srv(1, "NoPtr._scanner._tcp.local", kMyHost));
  Add(Txt(1, "NoPtr._scanner._tcp.local", {}));
  Add(Srv(1, "NoTxt._scanner._tcp.local", kMyHost));
  Add(Ptr(1, "NoTxt._scanner._tcp.local"));
  Add(Srv(1, "Split._scanner._tcp.local", "split.local"));
  Add(Ptr(1, "Split._scanner._tcp.local"));
  Add(Txt(1, "Split._scanner._tcp.local", {}));
  Add(A(2, "split.local", 3));
  // A PTR record whose owner, not its target, is the instance does not count.
  Add(Srv(1, "Owner._scanner._tcp.local", kMyHost));
  Add(Txt(1, "Owner._scanner._tcp.local", {}));
  Record byOwner = Ptr(1, kService);
  strcpy(byOwner->szOwner, "Owner._scanner._tcp.local");
  Add(byOwner);
  EXPECT_EQ(Entries(), std::vector<std::string>{std::string(kMyScan) + "@1"});
  // Records of other types are not kept.
  COsDnsRecordMgr cache;
  for (uint16_t type : {OS_DNS_TYPE_DISCARDED, uint16_t(5), uint16_t(0)}) {
    cache.Update(Make(type, 1, kMyHost, 120).get(), 1, 1);
    cache.UpdateAndUnlock();
  }
  EXPECT_TRUE(cache.IsEmpty());
}

// Any host on the link can make up names, and a record takes 64 KiB: an adapter holds at
// most its fill of records, the one it saw longest ago making room for a new one, never
// at another adapter's cost.
TEST_F(DnsRecordTest, AnAdapterHoldsABoundedNumberOfRecords) {
  Add(Instance(2, kMyScan, kMyHost, 20));
  Add(Instance(1, "Old._scanner._tcp.local", "old.local", 21));
  for (size_t i = 0; i < OS_DNS_RECORDS_PER_ADAPTER; ++i) {
    At(kStart + 1 + static_cast<int64_t>(i));
    Add(A(1, ("made-up-" + std::to_string(i) + ".local").c_str(), 1, UINT32_MAX));
  }
  At(kStart + 1 + static_cast<int64_t>(OS_DNS_RECORDS_PER_ADAPTER));
  Add(Instance(1, "New._scanner._tcp.local", "new.local", 22));
  EXPECT_EQ(Entries(), (std::vector<std::string>{std::string(kMyScan) + "@2", "New._scanner._tcp.local@1"}));
  // Adapter 1 was given its fill and ten more (the two instances' five records each).
  size_t dropped = 0;
  for (const LoggedLine& line : m_log.Lines())
    if (line.text.find("usbpnp>>> mdns record cache full, oldest record dropped...if=1 ") != std::string::npos)
      ++dropped;
  EXPECT_EQ(dropped, 10u);
}

TEST_F(DnsRecordTest, TheLockStaysHeldFromUpdateToUpdateAndUnlock) {
  m_cache.Update(A(1, kMyHost, 1).get(), 1, 1);
  std::atomic<bool> answered{false};
  std::thread other([&] {
    (void)m_cache.IsEmpty();  // takes the list lock: waits for the holder
    answered = true;
  });
  // Nothing to wait for: the other thread can only be early, never late, here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered.load());
  m_cache.Update(Ptr(1, kMyScan).get(), 0, 1);  // the holder goes on without locking again
  m_cache.UpdateAndUnlock();
  EXPECT_TRUE(WaitFor([&] { return answered.load(); }, 10000));
  other.join();
  // EntryFirst with the lock request holds it until Unlock.
  answered = false;
  (void)m_cache.EntryFirst("holder", __FILE__, __LINE__, nullptr, 1);
  std::thread again([&] {
    (void)m_cache.IsEmpty();
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered.load());
  m_cache.Unlock();
  EXPECT_TRUE(WaitFor([&] { return answered.load(); }, 10000));
  again.join();
  // Unlock and UpdateAndUnlock before the first update have nothing to release.
  COsDnsRecordMgr fresh;
  fresh.Unlock();
  fresh.UpdateAndUnlock();
  EXPECT_EQ(fresh.EntryFirst("test", __FILE__, __LINE__, nullptr, 1), nullptr);
  EXPECT_TRUE(fresh.IsEmpty());
}

TEST_F(DnsRecordTest, DamagedRecordSequencesKeepEntriesSound) {
  // A sequence in the fuzz target's form: a complete instance on two adapters, a TXT
  // record with long strings, a time step and passes.
  std::string seq;
  auto rec = [&](uint8_t type, uint8_t adapter, uint8_t ttl, uint8_t owner, const std::string& data) {
    seq += std::string{'\0', static_cast<char>(type), static_cast<char>(adapter), static_cast<char>(ttl),
                       static_cast<char>(owner)};
    seq += data;
    seq += std::string(3, '\0');  // state, seen time
  };
  for (uint8_t adapter : {1, 2}) {
    rec(1, adapter, 10, 0, std::string(1, '\1'));                                           // PTR to the instance
    rec(4, adapter, 120, 1, std::string{'\3', '\x88', '\x13', '\0', '\0', '\0', '\0'});     // SRV to the host
    rec(2, adapter, 120, 1, std::string{'\2', '\x08'} + "vid=04A9" + '\xFF');               // TXT
    rec(0, adapter, 120, 3, std::string{'\xC0', '\0', '\2', '\x14'});                       // A
  }
  seq += std::string{'\x0A', '\x14', '\x09'};  // 20 seconds on, then a pass
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(seq.data());
  size_t entries = 0;
  ASSERT_TRUE(dns_record_sequence::Play(bytes, seq.size(), &entries));
  EXPECT_GE(entries, 2u);  // the instance on both adapters, at least once
  size_t unsound = 0;
  FeedDamagedInput(seq, DamagedInputEnd::kExact, [&](char* data, size_t size) {
    if (!dns_record_sequence::Play(reinterpret_cast<const uint8_t*>(data), size)) ++unsound;
  });
  EXPECT_EQ(unsound, 0u);
}

}  // namespace
