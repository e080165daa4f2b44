// The discovery monitor's reply processing: replies as an adapter hands them on, into the
// record table and the device cache, with the owner's callbacks and net.list; damaged
// replies change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "tests/hostlib/mdns/dns_wire.h"
#include "tests/hostlib/mdns/dnsmonitor_fixture.h"
#include "tests/support/damaged_input.h"

namespace {

const std::vector<std::string> kTxt = {"vid=1234", "pid=101a", "sn=ABC123", "lockportin=5001"};

// A reply of the parts asked for, names written in full.
struct Parts {
  bool ptr = true, srv = true, txt = true, a = true;
  uint32_t ttl = 120;
  std::string service = "_scanner._tcp.local";
  std::string instance = "Scan1";
  std::string host = "scan1.local";
  std::vector<std::string> strings = kTxt;
  uint8_t last = 2;  // the address's last byte
  std::string srvTarget;  // empty: host
  std::string ptrTarget;  // empty: the instance's full name
  uint16_t rrclass = 0;   // every record's; 0: IN
};

std::vector<uint8_t> Reply(const Parts& p) {
  DnsWire w(0, 0x8400);
  w.recordClass = p.rrclass;
  const std::string full = p.instance + "." + p.service;
  uint16_t count = 0;
  if (p.ptr) w.NameRecord(p.service, -1, 12, p.ttl, p.ptrTarget.empty() ? full : p.ptrTarget, -1), ++count;
  if (p.srv) w.NameRecord(full, -1, 33, p.ttl, p.srvTarget.empty() ? p.host : p.srvTarget, -1, 5000), ++count;
  if (p.txt) w.Record(full, 16, p.ttl, DnsWire::Txt(p.strings)), ++count;
  if (p.a) w.Record(p.host, 1, p.ttl, {10, 63, 0, p.last}), ++count;
  w.Counts(0, count, 0, 0);
  return w.bytes;
}

class DnsMonitorReplyTest : public DnsMonitorTest {
 protected:
  void SetUp() override {
    DnsMonitorTest::SetUp();
    Set(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "1");
    m_monitor.reset(new COsDnsMonitor(&m_configuration, nullptr));
    // Started so that it has its owner and adapters; no query goes out without the
    // schedule's thread, so nothing answers on the wire and the cases below feed the
    // replies themselves.
    ASSERT_TRUE(m_monitor->MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
    m_datagram.osnicaddress.ulFamily = OS_INET_FAMILY_IPV4;
    m_datagram.osnicaddress.ulAdapterIndex = IndexOf("nvqm0");
    m_datagram.osnicaddress.eosusbwire = OS_USBWIRE_ETHER;
    SStrCpy(m_datagram.osnicaddress.szAdapterDescription, sizeof m_datagram.osnicaddress.szAdapterDescription, "veth");
  }
  void TearDown() override {
    m_monitor.reset();
    DnsMonitorTest::TearDown();
  }
  // Both steps as the discovery loop runs them; the first step's answer.
  bool Process(const std::vector<uint8_t>& bytes) {
    if (!m_monitor->FilterResourceRecords(&m_datagram, bytes.data(), bytes.size())) return false;
    m_monitor->LogRecordResources(&m_datagram, bytes.data(), bytes.size());
    return true;
  }
  std::vector<OsUsbFind> Cache() {
    std::vector<OsUsbFind> out;
    COsLnk* cache = m_monitor->Cache()->Lnk();
    for (void* i = cache->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = cache->Next(i))
      out.push_back(*static_cast<OsUsbFind*>(i));
    cache->Unlock();
    return out;
  }

  COsDeviceList m_configuration;
  std::unique_ptr<COsDnsMonitor> m_monitor;
  OsMdnsDatagram m_datagram{};
};

TEST_F(DnsMonitorReplyTest, RepliesThatConcernNoStoredService) {
  DnsWire question;
  question.Counts(1, 0, 0, 0);
  question.Question("_scanner._tcp.local", 12, 0x8001);
  Parts other;
  other.service = "_printer._tcp.local";
  const std::vector<uint8_t> cases[] = {question.bytes, Reply(other)};
  for (const auto& bytes : cases) {
    EXPECT_FALSE(Process(bytes));
    EXPECT_TRUE(Cache().empty());
  }
  // An address record of a host that no SRV record of the reply names and no live entry
  // holds is dropped; the PTR beside it is kept.
  Parts ptrAndA;
  ptrAndA.srv = ptrAndA.txt = false;
  EXPECT_TRUE(m_monitor->FilterResourceRecords(&m_datagram, Reply(ptrAndA).data(), Reply(ptrAndA).size()));
  ASSERT_EQ(m_monitor->RecordCount(), 2u);
  EXPECT_EQ(m_monitor->Record(0)->usType, 12);
  EXPECT_EQ(m_monitor->Record(1)->usType, OS_DNS_TYPE_DISCARDED);
  EXPECT_TRUE(m_calls.Get().empty());
}

TEST_F(DnsMonitorReplyTest, AScannerCompletesOnItsLastPartOnceAndGoesWithItsGoodbye) {
  // The scanner's model is installed: net.list lists complete entries with a group.
  OsUsbFind configured{};
  configured.eosusbwire = OS_USBWIRE_ETHER;
  configured.lVid = 0x1234;
  configured.lPid = 0x101a;
  SStrCpy(configured.szGroup, sizeof configured.szGroup, "models");
  SStrCpy(configured.szDeviceType, sizeof configured.szDeviceType, "adf");
  SStrCpy(configured.szModelName, sizeof configured.szModelName, "model-x");
  SStrCpy(configured.szFolder, sizeof configured.szFolder, "folder-x");
  ASSERT_TRUE(m_configuration.Lnk()->Add(&configured, nullptr, false));
  SStrCpy(m_datagram.osnicaddress.szNicGuid, sizeof m_datagram.osnicaddress.szNicGuid,
          "{0a1b2c3d-0000-1111-2222-333344445555}");
  SStrCpy(m_datagram.osnicaddress.szNicFriendlyName, sizeof m_datagram.osnicaddress.szNicFriendlyName, "nvqm0");
  Parts noTxt;
  noTxt.txt = false;
  ASSERT_TRUE(Process(Reply(noTxt)));
  EXPECT_TRUE(m_calls.Get().empty()) << "not complete before its TXT record";
  ASSERT_EQ(Cache().size(), 1u);
  Parts txtOnly;
  txtOnly.ptr = txtOnly.srv = txtOnly.a = false;
  txtOnly.strings.insert(txtOnly.strings.end(), {"displayname=Front Desk", "mfg=Maker", "mdl=M1", "eventportin=5002"});
  ASSERT_TRUE(Process(Reply(txtOnly)));
  auto calls = m_calls.Get();
  ASSERT_EQ(calls.size(), 1u);
  const OsUsbFind& e = calls[0];
  EXPECT_EQ(e.ulPnpState, OS_USBPNP_ADDED);
  EXPECT_STREQ(e.szMdnsName, "Scan1._scanner._tcp.local");
  EXPECT_STREQ(e.szService, "_scanner._tcp.local");
  EXPECT_STREQ(e.szHost, "scan1.local");
  EXPECT_STREQ(e.szIpv4, "10.63.0.2");
  EXPECT_STREQ(e.szLockPortOut, "5000");
  EXPECT_STREQ(e.szLockPortIn, "5001");
  EXPECT_STREQ(e.szSerialNumber, "ABC123");
  EXPECT_EQ(e.lVid, 0x1234);
  EXPECT_EQ(e.lPid, 0x101a);
  EXPECT_EQ(e.eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_EQ(e.ulAdapterIndex, IndexOf("nvqm0"));
  EXPECT_EQ(e.bComplete, 1);
  // net.list lists it, and the library's reader loads it back.
  const std::string list = NetList();
  EXPECT_NE(list.find("<ipv4>"), std::string::npos) << list;
  EXPECT_NE(list.find("<lockportout>"), std::string::npos) << list;
  EXPECT_NE(list.find("10.63.0.2"), std::string::npos) << list;
  COsDeviceList loaded;
  EXPECT_EQ(loaded.Load(false, list.c_str()), OS_STS_SUCCESS);
  std::string address = "(none)";
  for (void* i = loaded.Lnk()->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = loaded.Lnk()->Next(i)) {
    const auto* l = static_cast<const OsUsbFind*>(i);
    address = std::string(l->szIpv4) + " " + std::to_string(l->lVid) + " " + l->szMdnsName;
  }
  loaded.Lnk()->Unlock();
  EXPECT_EQ(address, "10.63.0.2 4660 Scan1._scanner._tcp.local") << list;

  // The same records again: no second report.
  ASSERT_TRUE(Process(Reply(Parts())));
  EXPECT_EQ(m_calls.Get().size(), 1u);

  // The goodbye: state 2 in the processing of that reply, and gone from net.list.
  Parts goodbye;
  goodbye.ttl = 0;
  goodbye.srv = goodbye.txt = goodbye.a = false;
  ASSERT_TRUE(Process(Reply(goodbye)));
  calls = m_calls.Get();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ulPnpState, OS_USBPNP_REMOVED);
  EXPECT_EQ(calls[1].ulTtl, 0u);
  EXPECT_TRUE(Cache().empty());
  EXPECT_EQ(NetList().find("10.63.0.2"), std::string::npos);
  EXPECT_EQ(m_log.Count("usbpnp>>> Skip this record..."), 0u);

  // A goodbye of an instance the cache does not hold is skipped.
  ASSERT_TRUE(Process(Reply(goodbye)));
  EXPECT_GE(m_log.Count("usbpnp>>> Skip this record..."), 1u);
  EXPECT_EQ(m_calls.Get().size(), 2u);

  // Announced again: a new report.
  ASSERT_TRUE(Process(Reply(Parts())));
  EXPECT_EQ(m_calls.Get().size(), 3u);
  EXPECT_EQ(m_calls.Get()[2].ulPnpState, OS_USBPNP_ADDED);
}

// A part of an instance that never completed goes without a report: the owner was
// never told of it.
TEST_F(DnsMonitorReplyTest, AnIncompleteInstanceGoesUnreported) {
  Parts ptrOnly;
  ptrOnly.srv = ptrOnly.txt = ptrOnly.a = false;
  ASSERT_TRUE(Process(Reply(ptrOnly)));
  ASSERT_EQ(Cache().size(), 1u);
  Parts goodbye;
  goodbye.ttl = 0;
  ASSERT_TRUE(Process(Reply(goodbye)));
  EXPECT_TRUE(Cache().empty());
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> mdnsremove: if="), 1u);
  EXPECT_TRUE(m_calls.Get().empty());
}

TEST_F(DnsMonitorReplyTest, SilencePastItsTimeRemovesAtTheNextReply) {
  ASSERT_TRUE(Process(Reply(Parts())));
  ASSERT_EQ(m_calls.Get().size(), 1u);
  Advance(130);
  Parts other;
  other.instance = "Scan2";
  other.host = "scan2.local";
  other.last = 3;
  ASSERT_TRUE(Process(Reply(other)));
  EXPECT_EQ(m_calls.Get().size(), 2u) << "130 s are not past their time";
  Advance(1);
  ASSERT_TRUE(Process(Reply(other)));
  const auto calls = m_calls.Get();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].ulPnpState, OS_USBPNP_REMOVED);
  EXPECT_STREQ(calls[2].szMdnsName, "Scan1._scanner._tcp.local");
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> mdnsremove: if="), 1u);
  ASSERT_EQ(Cache().size(), 1u);
  EXPECT_STREQ(Cache()[0].szMdnsName, "Scan2._scanner._tcp.local");
}

TEST_F(DnsMonitorReplyTest, TheConfigurationSuppliesTheModelAndKeepsTheScannersOwnNames) {
  OsUsbFind configured{};
  configured.eosusbwire = OS_USBWIRE_ETHER;
  configured.lVid = 0x1234;
  configured.lPid = 0x101a;
  SStrCpy(configured.szGroup, sizeof configured.szGroup, "grp");
  SStrCpy(configured.szModelName, sizeof configured.szModelName, "model-x");
  SStrCpy(configured.szFolder, sizeof configured.szFolder, "folder-x");
  SStrCpy(configured.szDeviceFriendlyName, sizeof configured.szDeviceFriendlyName, "Configured Name");
  SStrCpy(configured.szMfg, sizeof configured.szMfg, "ConfiguredMfg");
  SStrCpy(configured.szMdl, sizeof configured.szMdl, "ConfiguredMdl");
  ASSERT_TRUE(m_configuration.Lnk()->Add(&configured, nullptr, false));
  Parts p;
  p.strings = kTxt;
  p.strings.push_back("displayname=Front Desk");
  p.strings.push_back("mfg=OwnMfg");
  p.strings.push_back("mdl=OwnMdl");
  ASSERT_TRUE(Process(Reply(p)));
  const auto calls = m_calls.Get();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_STREQ(calls[0].szGroup, "grp");
  EXPECT_STREQ(calls[0].szModelName, "model-x");
  EXPECT_STREQ(calls[0].szFolder, "folder-x");
  EXPECT_STREQ(calls[0].szDeviceFriendlyName, "Front Desk");
  EXPECT_STREQ(calls[0].szMfg, "OwnMfg");
  EXPECT_STREQ(calls[0].szMdl, "OwnMdl");
}

// DNS names meet without regard to ASCII letter case: a scanner whose names differ only
// in case between its records is one complete scanner, its names kept as received.
struct CaseChange {
  const char* what;
  Parts parts;
};

std::vector<CaseChange> CaseChanges() {
  std::vector<CaseChange> cases;
  Parts target;  // the SRV target against the address record's owner
  target.instance = "Scan1";
  target.host = "scan1.local";
  target.srvTarget = "SCAN1.local";
  target.last = 11;
  target.strings = {"vid=1234", "pid=101a", "sn=CASE1", "lockportin=5001"};
  cases.push_back({"SRV target", target});
  Parts instance;  // the PTR's instance against the SRV and TXT owners
  instance.instance = "Scan2";
  instance.host = "scan2.local";
  instance.ptrTarget = "sCAN2._scanner._tcp.local";
  instance.last = 12;
  instance.strings = {"vid=1234", "pid=101a", "sn=CASE2", "lockportin=5001"};
  cases.push_back({"instance", instance});
  Parts service;  // the service type against the stored one
  service.instance = "Scan3";
  service.host = "scan3.local";
  service.service = "_Scanner._TCP.Local";
  service.last = 13;
  service.strings = {"vid=1234", "pid=101a", "sn=CASE3", "lockportin=5001"};
  cases.push_back({"service type", service});
  return cases;
}

TEST_F(DnsMonitorReplyTest, NamesThatDifferInCaseAreTheSameNames) {
  size_t n = 0;
  for (const CaseChange& c : CaseChanges()) {
    ++n;
    EXPECT_TRUE(Process(Reply(c.parts))) << c.what;
    const auto calls = m_calls.Get();
    ASSERT_EQ(calls.size(), n) << c.what;
    EXPECT_EQ(calls.back().ulPnpState, OS_USBPNP_ADDED) << c.what;
    EXPECT_EQ(calls.back().bComplete, 1) << c.what;
    EXPECT_EQ(calls.back().abIpv4[3], c.parts.last) << c.what;
    EXPECT_STREQ(calls.back().szLockPortOut, "5000") << c.what;
    EXPECT_EQ(Cache().size(), n) << c.what << ": one entry per scanner";
  }
  // As received: the SRV's instance and target, the PTR's service type.
  const auto cache = Cache();
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_STRCASEEQ(cache[0].szHost, "scan1.local");
  EXPECT_STREQ(cache[2].szService, "_Scanner._TCP.Local");
  // A goodbye in yet another case takes the scanner.
  Parts goodbye = CaseChanges()[0].parts;
  goodbye.ttl = 0;
  goodbye.instance = "SCAN1";
  goodbye.srv = goodbye.txt = goodbye.a = false;
  ASSERT_TRUE(Process(Reply(goodbye)));
  ASSERT_EQ(m_calls.Get().size(), 4u);
  EXPECT_EQ(m_calls.Get()[3].ulPnpState, OS_USBPNP_REMOVED);
  EXPECT_EQ(Cache().size(), 2u);
}

TEST_F(DnsMonitorReplyTest, NamesThatDifferInCaseAreTheSameNamesInTheRecordCacheForm) {
  size_t n = 0;
  for (const CaseChange& c : CaseChanges()) {
    ++n;
    const std::vector<uint8_t> reply = Reply(c.parts);
    EXPECT_TRUE(m_monitor->CaptureResourceRecords(&m_datagram, reply.data(), reply.size())) << c.what;
    const auto cache = Cache();
    ASSERT_EQ(cache.size(), n) << c.what;
    EXPECT_EQ(cache.back().abIpv4[3], c.parts.last) << c.what;
    EXPECT_STREQ(cache.back().szLockPortOut, "5000") << c.what;
  }
  EXPECT_TRUE(m_calls.Get().empty());
}

// A host name may be as long as any DNS name: the scanner's address record stays beside
// the SRV record that names its host, however long that name.
TEST_F(DnsMonitorReplyTest, AnAddressOfALongHostNameCompletesItsScanner) {
  for (const size_t length : {size_t(63), size_t(64), size_t(120), size_t(249)}) {
    Parts p;
    p.instance = "Long" + std::to_string(length);
    p.host = std::string(length - 6, 'h') + ".local";
    for (size_t dot = 40; dot < length - 7; dot += 41) p.host[dot] = '.';  // labels within 63 bytes
    p.last = static_cast<uint8_t>(length);
    p.strings = {"vid=1234", "pid=101a", "sn=L" + std::to_string(length), "lockportin=5001"};
    ASSERT_TRUE(Process(Reply(p))) << length;
    const auto calls = m_calls.Get();
    ASSERT_FALSE(calls.empty()) << length;
    EXPECT_STREQ(calls.back().szHost, p.host.c_str()) << length;
    EXPECT_EQ(calls.back().abIpv4[3], p.last) << length;
  }
  EXPECT_EQ(m_calls.Get().size(), 4u);
}

// A query's records are not the scanner's word: another host's known answers (what its
// own cache still holds) or the records a host probes for before it may use them. Neither
// form makes, completes or keeps an entry.
std::vector<uint8_t> Query(const Parts& p, bool probe) {
  DnsWire w(0, 0);
  const std::string full = p.instance + "." + p.service;
  w.Question(probe ? full : p.service, probe ? 255 : 12, 1);
  uint16_t count = 0;
  if (!probe) w.NameRecord(p.service, -1, 12, p.ttl, full, -1), ++count;
  w.NameRecord(full, -1, 33, p.ttl, p.host, -1, 5000), ++count;
  w.Record(full, 16, p.ttl, DnsWire::Txt(p.strings)), ++count;
  w.Record(p.host, 1, p.ttl, {10, 63, 0, p.last}), ++count;
  w.Counts(1, probe ? 0 : count, probe ? count : 0, 0);
  return w.bytes;
}

TEST_F(DnsMonitorReplyTest, QueriesOfOtherHostsAreNoAnswers) {
  for (const bool probe : {false, true}) {
    const std::vector<uint8_t> query = Query(Parts(), probe);
    EXPECT_FALSE(Process(query)) << (probe ? "probe" : "known answers");
    EXPECT_FALSE(m_monitor->CaptureResourceRecords(&m_datagram, query.data(), query.size()))
        << (probe ? "probe" : "known answers");
    EXPECT_TRUE(Cache().empty()) << (probe ? "probe" : "known answers");
    EXPECT_TRUE(m_calls.Get().empty()) << (probe ? "probe" : "known answers");
  }
  // A scanner that went silent goes at its time, however long other hosts still list it
  // among their known answers.
  ASSERT_TRUE(Process(Reply(Parts())));
  ASSERT_EQ(m_calls.Get().size(), 1u);
  Parts remembered;
  remembered.ttl = 4500;
  for (int i = 0; i < 3; ++i) {
    Advance(60);
    (void)Process(Query(remembered, false));
  }
  Parts other;
  other.instance = "Scan2";
  other.host = "scan2.local";
  other.last = 3;
  ASSERT_TRUE(Process(Reply(other)));
  const auto calls = m_calls.Get();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const OsUsbFind& e) {
    return e.ulPnpState == OS_USBPNP_REMOVED && strcmp(e.szMdnsName, "Scan1._scanner._tcp.local") == 0;
  }));
  ASSERT_EQ(Cache().size(), 1u);
  EXPECT_STREQ(Cache()[0].szMdnsName, "Scan2._scanner._tcp.local");
}

// Only records of class IN (with or without the cache-flush bit) are taken: a scanner
// made of records of another class is no scanner, and makes no entry.
TEST_F(DnsMonitorReplyTest, OnlyRecordsOfClassInAreTaken) {
  const struct {
    uint16_t rrclass;
    bool taken;
  } cases[] = {{1, true}, {0x8001, true}, {3, false}, {0x8003, false}, {4, false}, {254, false}, {255, false}, {0x80FF, false}};
  size_t taken = 0;
  uint8_t last = 20;
  for (const auto& c : cases) {
    Parts p;
    p.instance = "Chaos" + std::to_string(last);
    p.host = "chaos" + std::to_string(last) + ".local";
    p.last = last++;
    p.rrclass = c.rrclass;
    p.strings = {"vid=1234", "pid=101a", "sn=C" + std::to_string(last), "lockportin=5001"};
    EXPECT_EQ(Process(Reply(p)), c.taken) << "class " << c.rrclass;
    taken += c.taken ? 1 : 0;
    EXPECT_EQ(m_calls.Get().size(), taken) << "class " << c.rrclass;
    EXPECT_EQ(Cache().size(), taken) << "class " << c.rrclass;
    const std::vector<uint8_t> reply = Reply(p);
    EXPECT_EQ(m_monitor->CaptureResourceRecords(&m_datagram, reply.data(), reply.size()), c.taken)
        << "class " << c.rrclass;
    EXPECT_EQ(Cache().size(), taken) << "class " << c.rrclass << ", the record-cache form";
  }
  EXPECT_EQ(NetList().find("Chaos22"), std::string::npos);
}

// One reply of count scanners "ManyNNN" from first on, each with its PTR, SRV, TXT and A
// record (at most 64 fit the reply table), or with ttl 0 their goodbyes (PTR only).
std::vector<uint8_t> ManyReply(int first, int count, uint32_t ttl = 120) {
  DnsWire w(0, 0x8400);
  uint16_t records = 0;
  for (int i = first; i < first + count; ++i) {
    char instance[64], host[32], serial[32];
    snprintf(instance, sizeof instance, "Many%03d._scanner._tcp.local", i);
    snprintf(host, sizeof host, "many%03d.local", i);
    snprintf(serial, sizeof serial, "sn=M%03d", i);
    w.NameRecord("_scanner._tcp.local", -1, 12, ttl, instance, -1), ++records;
    if (ttl == 0) continue;
    w.NameRecord(instance, -1, 33, ttl, host, -1, 5000), ++records;
    w.Record(instance, 16, ttl, DnsWire::Txt({"vid=1234", "pid=101a", serial})), ++records;
    w.Record(host, 1, ttl, {10, 63, static_cast<uint8_t>(1 + i / 200), static_cast<uint8_t>(1 + i % 200)}), ++records;
  }
  w.Counts(0, records, 0, 0);
  return w.bytes;
}

// net.list is the cache as it is, whatever its size: with 200 complete scanners listed,
// one that leaves and one that arrives both show.
TEST_F(DnsMonitorReplyTest, NetListFollowsTwoHundredScanners) {
  OsUsbFind configured{};
  configured.eosusbwire = OS_USBWIRE_ETHER;
  configured.lVid = 0x1234;
  configured.lPid = 0x101a;
  SStrCpy(configured.szGroup, sizeof configured.szGroup, "models");
  SStrCpy(configured.szDeviceType, sizeof configured.szDeviceType, "adf");
  SStrCpy(configured.szModelName, sizeof configured.szModelName, "model-x");
  ASSERT_TRUE(m_configuration.Lnk()->Add(&configured, nullptr, false));
  for (int first = 0; first < 200; first += 50) ASSERT_TRUE(Process(ManyReply(first, 50))) << first;
  ASSERT_EQ(m_calls.Get().size(), 200u);
  auto devices = [](const std::string& list) {
    size_t n = 0;
    for (size_t at = list.find("<device>"); at != std::string::npos; at = list.find("<device>", at + 1)) ++n;
    return n;
  };
  std::string list = NetList();
  EXPECT_EQ(devices(list), 200u);
  EXPECT_GT(list.size(), 131072u) << "the case is about a list past the old fixed buffer";
  ASSERT_TRUE(Process(ManyReply(7, 1, 0)));
  ASSERT_TRUE(Process(ManyReply(200, 1)));
  ASSERT_EQ(m_calls.Get().size(), 202u);
  list = NetList();
  EXPECT_EQ(devices(list), 200u);
  EXPECT_EQ(list.find("Many007."), std::string::npos) << "the one that left";
  EXPECT_NE(list.find("Many200."), std::string::npos) << "the one that arrived";
  EXPECT_NE(list.find("Many199."), std::string::npos);
  // The library's reader takes the whole list back.
  COsDeviceList loaded;
  ASSERT_EQ(loaded.Load(false, list.c_str()), OS_STS_SUCCESS);
  size_t read = 0;
  for (void* i = loaded.Lnk()->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = loaded.Lnk()->Next(i)) ++read;
  loaded.Lnk()->Unlock();
  EXPECT_EQ(read, 200u);
}

// PTR records only, of instances "PartNNN" from first on: parts that never complete.
std::vector<uint8_t> PartReply(int first, int count) {
  DnsWire w(0, 0x8400);
  for (int i = first; i < first + count; ++i)
    w.NameRecord("_scanner._tcp.local", -1, 12, 120, "Part" + std::to_string(i) + "._scanner._tcp.local", -1);
  w.Counts(0, static_cast<uint16_t>(count), 0, 0);
  return w.bytes;
}

// The cache per adapter: incomplete entries beyond their bound push out the oldest
// incomplete one (a line each), never a complete one; at the ceiling of complete ones a
// new instance is not taken until one goes.
TEST_F(DnsMonitorReplyTest, TheCacheKeepsItsBoundsAndItsCompleteScanners) {
  // The fixture's capture, without the trace of every record and entry: a second logger
  // put in place here would race the running loop, which reads the process log.
  m_log.Log().SetLevel(kLogEverything & ~0x2000u);
  LogCapture& log = m_log;
  auto count = [&](bool complete) {
    size_t n = 0;
    for (const OsUsbFind& e : Cache()) n += (e.bComplete != 0) == complete ? 1 : 0;
    return n;
  };
  auto has = [&](const std::string& name) {
    for (const OsUsbFind& e : Cache())
      if (name == e.szMdnsName) return true;
    return false;
  };
  const std::string dropped = "usbpnp>>> mdns cache full, oldest incomplete entry dropped...";
  ASSERT_TRUE(Process(PartReply(0, 64)));
  ASSERT_TRUE(Process(PartReply(64, 64)));
  EXPECT_EQ(count(false), OS_DNSMONITOR_INCOMPLETE);
  EXPECT_EQ(log.CountContaining(dropped), 0u);
  ASSERT_TRUE(Process(PartReply(128, 1)));
  EXPECT_EQ(count(false), OS_DNSMONITOR_INCOMPLETE);
  EXPECT_EQ(log.CountContaining(dropped), 1u);
  EXPECT_FALSE(has("Part0._scanner._tcp.local")) << "the oldest goes";
  EXPECT_TRUE(has("Part1._scanner._tcp.local"));
  EXPECT_TRUE(has("Part128._scanner._tcp.local"));
  // Complete scanners up to the ceiling: the parts make room for them, they for nothing.
  const int complete = static_cast<int>(OS_DNSMONITOR_ENTRIES);
  for (int first = 0; first < complete; first += 50)
    ASSERT_TRUE(Process(ManyReply(first, std::min(50, complete - first)))) << first;
  EXPECT_EQ(count(true), OS_DNSMONITOR_ENTRIES);
  EXPECT_EQ(count(false), 0u);
  EXPECT_EQ(m_calls.Get().size(), OS_DNSMONITOR_ENTRIES);
  ASSERT_TRUE(Process(PartReply(500, 1)));
  ASSERT_TRUE(Process(ManyReply(complete, 1)));
  EXPECT_EQ(Cache().size(), OS_DNSMONITOR_ENTRIES);
  EXPECT_EQ(m_calls.Get().size(), OS_DNSMONITOR_ENTRIES) << "a new scanner waits";
  EXPECT_GE(log.CountContaining("usbpnp>>> mdns cache full, record not taken...if="), 2u);
  // One goes: the next one is taken.
  ASSERT_TRUE(Process(ManyReply(5, 1, 0)));
  ASSERT_TRUE(Process(ManyReply(complete, 1)));
  const auto calls = m_calls.Get();
  ASSERT_EQ(calls.size(), OS_DNSMONITOR_ENTRIES + 2);
  EXPECT_EQ(calls.back().ulPnpState, OS_USBPNP_ADDED);
  EXPECT_EQ(count(true), OS_DNSMONITOR_ENTRIES);
}

// Damaged replies are refused or skipped without a change; the scanner's reply, every
// prefix of it and every flipped byte go through both steps without a read past it.
TEST_F(DnsMonitorReplyTest, DamagedRepliesChangeNothing) {
  ASSERT_TRUE(Process(Reply(Parts())));
  ASSERT_EQ(m_calls.Get().size(), 1u);
  DnsWire self;
  self.Counts(0, 1, 0, 0);
  self.Record("", 12, 0, {0}, static_cast<int>(self.Size()));  // a goodbye whose owner points at itself
  DnsWire past;
  past.Counts(0, 1, 0, 0);
  past.NameRecord("_scanner._tcp.local", -1, 12, 0, "", 0x3FF0);
  DnsWire longTxt;
  longTxt.Counts(0, 1, 0, 0);
  longTxt.Record("Scan1._scanner._tcp.local", 16, 0, {40, 'v', 'i', 'd'});
  DnsWire shortSrv;
  shortSrv.Counts(0, 1, 0, 0);
  shortSrv.Record("Scan1._scanner._tcp.local", 33, 0, {0, 0, 0, 0, 0x13});
  for (const auto* w : {&self, &past, &longTxt, &shortSrv}) {
    EXPECT_FALSE(Process(w->bytes));
    EXPECT_EQ(Cache().size(), 1u);
  }
  EXPECT_EQ(m_log.Count("usbpnp>>> pfndnsextractrecordsfrommessageutf8 failed (this is okay)..."), 4u);
  EXPECT_EQ(m_calls.Get().size(), 1u);
  char name[64];
  COsDnsMonitor::DecodeName(name, sizeof name, self.bytes.data(), self.bytes.size(), 12);
  EXPECT_STREQ(name, "?");
  const std::vector<uint8_t> valid = Reply(Parts());
  FeedDamagedInput(std::string(valid.begin(), valid.end()), DamagedInputEnd::kExact, [&](char* data, size_t size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (m_monitor->FilterResourceRecords(&m_datagram, bytes, size)) m_monitor->LogRecordResources(&m_datagram, bytes, size);
  });
}

// The record-cache form: the scanner derived from the record cache into the device cache;
// replies of no stored service and damaged ones change nothing; an entry the record
// cache does not derive goes with a report.
TEST_F(DnsMonitorReplyTest, TheRecordCacheForm) {
  const std::vector<uint8_t> reply = Reply(Parts());
  EXPECT_TRUE(m_monitor->CaptureResourceRecords(&m_datagram, reply.data(), reply.size()));
  auto cache = Cache();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_STREQ(cache[0].szMdnsName, "Scan1._scanner._tcp.local");
  EXPECT_STREQ(cache[0].szLockPortOut, "5000");
  EXPECT_EQ(cache[0].bDeviceFound, 1);
  Parts other;
  other.service = "_printer._tcp.local";
  EXPECT_FALSE(m_monitor->CaptureResourceRecords(&m_datagram, Reply(other).data(), Reply(other).size()));
  EXPECT_EQ(Cache().size(), 1u);
  DnsWire self;
  self.Counts(0, 1, 0, 0);
  self.Record("", 12, 0, {0}, static_cast<int>(self.Size()));
  EXPECT_FALSE(m_monitor->CaptureResourceRecords(&m_datagram, self.bytes.data(), self.Size()));
  EXPECT_EQ(Cache().size(), 1u);
  // An entry the record cache does not derive (here one put into the device cache
  // directly) is removed by the next capture, with its report.
  OsUsbFind stray{};
  stray.eosusbwire = OS_USBWIRE_ETHER;
  stray.ulAdapterIndex = m_datagram.osnicaddress.ulAdapterIndex;
  stray.lVid = 0x9999;
  SStrCpy(stray.szMdnsName, sizeof stray.szMdnsName, "Stray._scanner._tcp.local");
  stray.ulTtl = 120;
  ASSERT_TRUE(m_monitor->AddServiceRecord(12, &stray));
  ASSERT_EQ(Cache().size(), 2u);
  EXPECT_TRUE(m_monitor->CaptureResourceRecords(&m_datagram, reply.data(), reply.size()));
  cache = Cache();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_STREQ(cache[0].szMdnsName, "Scan1._scanner._tcp.local");
  const auto calls = m_calls.Get();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_STREQ(calls[0].szMdnsName, "Stray._scanner._tcp.local");
  EXPECT_EQ(calls[0].ulPnpState, OS_USBPNP_REMOVED);
}

}  // namespace
