// The discovery monitor's service queries: the message, both forms as the peer sees
// them on its end of a veth pair, the back-off schedule with the clock in the test's
// hand, the marks and the countdown removal, and the names of types and classes.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "tests/hostlib/mdns/dnsmonitor_fixture.h"

namespace {

uint16_t Word(const std::vector<uint8_t>& m, size_t at) { return static_cast<uint16_t>((m[at] << 8) | m[at + 1]); }

// The question names of a query (labels joined by "."), with their type and class.
struct Question {
  std::string name;
  uint16_t type;
  uint16_t rrclass;
};
std::vector<Question> Questions(const std::vector<uint8_t>& m) {
  std::vector<Question> out;
  size_t p = 12;
  for (uint16_t q = 0; q < Word(m, 4) && p < m.size(); ++q) {
    std::string name;
    while (p < m.size() && m[p] != 0) {
      if (!name.empty()) name += ".";
      name.append(reinterpret_cast<const char*>(&m[p + 1]), m[p]);
      p += 1 + m[p];
    }
    ++p;
    out.push_back({name, Word(m, p), Word(m, p + 2)});
    p += 4;
  }
  EXPECT_EQ(p, m.size()) << "nothing follows the last question";
  return out;
}

TEST(DnsQuery, MessageHeaderAndQuestions) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  uint8_t* position = nullptr;
  uint16_t id = 0x1234;
  uint8_t* message = COsDnsMonitor::QueryNew(&position, &id, true);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(position, message + 12);
  // Empty labels vanish: a leading, a doubled and a trailing dot change nothing.
  for (const char* name : {"_scanner._tcp.local", "._scanner.._tcp.local."})
    EXPECT_TRUE(COsDnsMonitor::AddQuestion(message, &position, name, 12, 0x8001));
  const std::vector<uint8_t> m(message, position);
  EXPECT_EQ(Word(m, 0), 0x1234);
  EXPECT_EQ(Word(m, 2), 0);
  EXPECT_EQ(Word(m, 4), 2);
  EXPECT_EQ(Word(m, 6) | Word(m, 8) | Word(m, 10), 0);
  const auto q = Questions(m);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].name, "_scanner._tcp.local");
  EXPECT_EQ(q[1].name, "_scanner._tcp.local");
  EXPECT_EQ(q[0].type, 12);
  EXPECT_EQ(q[0].rrclass, 0x8001);
  // A question that would pass the 512 bytes is not written.
  const std::string label(63, 'x');
  const std::string longName = label + "." + label + "." + label + "." + label.substr(0, 60);
  size_t added = 0;
  while (COsDnsMonitor::AddQuestion(message, &position, longName.c_str(), 12, 1)) ++added;
  EXPECT_EQ(added, 1u);
  EXPECT_LE(position - message, 512);
  EXPECT_EQ(Word(std::vector<uint8_t>(message, message + 12), 4), 3);
  COsDnsMonitor::QueryFree(&message);
  EXPECT_EQ(message, nullptr);
}

TEST(DnsQuery, TypeAndClassNamesWithAFallbackPerThread) {
  const struct {
    uint16_t type;
    const char* name;
  } types[] = {{1, "A"}, {12, "PTR"}, {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {6, "SOA"}, {38, "A6"}, {41, "OPT"},
               {43, "DS"}, {100, "UINFO"}, {103, "UNSPEC"}, {248, "ADDRS"}, {255, "ALL"}, {65281, "WINS"},
               {65282, "WINSR"}, {42, "0x2a"}, {0, "0x0"}};
  for (const auto& t : types) EXPECT_STREQ(COsDnsMonitor::TypeName(t.type), t.name) << t.type;
  const struct {
    uint16_t rrclass;
    const char* name;
  } classes[] = {{1, "INTERNET/QM"}, {4, "HESIOD/QM"}, {254, "NONE/QM"}, {255, "ALL/QM"}, {32769, "INTERNET/QU"},
                 {33023, "ALL/QU"}, {5, "0x5"}, {32773, "0x8005"}};
  for (const auto& c : classes) EXPECT_STREQ(COsDnsMonitor::ClassName(c.rrclass), c.name) << c.rrclass;
  // Another thread's fallback text is its own.
  const char* mine = COsDnsMonitor::ClassName(7);
  std::thread other([] {
    for (int i = 0; i < 1000; ++i) (void)COsDnsMonitor::ClassName(static_cast<uint16_t>(1000 + i));
  });
  other.join();
  EXPECT_STREQ(mine, "0x7");
}

class DnsMonitorQueryTest : public DnsMonitorTest {};

TEST_F(DnsMonitorQueryTest, ServiceQueryForms) {
  Set(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "1");
  COsDnsMonitor monitor(nullptr, nullptr);
  // Nine names: the ninth is dropped.
  std::string names;
  for (int i = 1; i <= 8; ++i) names += "_n" + std::to_string(i) + "._tcp.local,";
  names += ",_scanner._tcp.local";
  ASSERT_TRUE(monitor.MonitorStart(names.c_str(), Calls::On, &m_calls));
  EXPECT_TRUE(Received(300).empty()) << "no query without the schedule's thread";

  EXPECT_EQ(monitor.ServiceQuery(OS_DNSQUERY_MULTICAST, 1, 0), 0u);
  auto got = Received(3000);
  ASSERT_EQ(got.size(), 1u);
  auto q = Questions(got[0]);
  ASSERT_EQ(q.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(q[i].name, "_n" + std::to_string(i + 1) + "._tcp.local");

  // Flags 3: every unicast-response repetition (the adapter lets one out per socket)
  // before every multicast one.
  monitor.ServiceNameClear();
  ASSERT_TRUE(monitor.ServiceNameAdd("_scanner._tcp.local."));
  EXPECT_EQ(monitor.ServiceQuery(OS_DNSQUERY_MULTICAST | OS_DNSQUERY_UNICAST, 2, 20), 0u);
  got = Received(3000);
  ASSERT_EQ(got.size(), 3u);
  const uint16_t classes[] = {0x8001, 1, 1};
  for (size_t i = 0; i < 3; ++i) {
    q = Questions(got[i]);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].name, "_scanner._tcp.local") << "a trailing dot gives the same question";
    EXPECT_EQ(q[0].type, 12);
    EXPECT_EQ(q[0].rrclass, classes[i]) << i;
    EXPECT_EQ(Word(got[i], 2), 0) << "flags";
    if (classes[i] == 1) {
      EXPECT_EQ(Word(got[i], 0), 0) << "the multicast form's ID";
    }
  }

  // No names: 1, nothing sent.
  monitor.ServiceNameClear();
  EXPECT_EQ(monitor.ServiceQuery(OS_DNSQUERY_MULTICAST | OS_DNSQUERY_UNICAST, 3, 0), 1u);
  EXPECT_TRUE(Received(300).empty());
  monitor.MonitorStop();
}

// With no configuration of the schedule: waits of 1, 2, 4 ... 64 s and then 96 s, each
// cycle sending the multicast form 3 times 250 ms apart and settling in 10 steps.
TEST_F(DnsMonitorQueryTest, BackoffScheduleAndTheCountdownRemoval) {
  for (uint32_t tag : {OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY,
                       OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT})
    Set(tag, "");
  // A configured static-IP scanner is seeded into the cache and never marked.
  COsDeviceList configuration;
  OsUsbFind seed{};
  seed.eosusbwire = OS_USBWIRE_STATICIP;
  seed.lVid = 0x1234;
  seed.lPid = 0x1;
  SStrCpy(seed.szIpv4, sizeof seed.szIpv4, "10.63.0.9");
  ASSERT_TRUE(configuration.Lnk()->Add(&seed, nullptr, false));
  SteppedClock clock;
  COsDnsMonitor monitor(&configuration, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  ASSERT_TRUE(clock.WaitForWaits(1));
  // The start's one unicast-response query.
  auto got = Received(3000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Questions(got[0]).at(0).rrclass, 0x8001);

  // A scanner answered once: it has to answer again every cycle.
  OsUsbFind live{};
  live.eosusbwire = OS_USBWIRE_ETHER;
  live.ulAdapterIndex = IndexOf("nvqm0");
  SStrCpy(live.szMdnsName, sizeof live.szMdnsName, "Scan1._scanner._tcp.local");
  live.ulTtl = 120;
  live.llSeenTime = OsTimeNow();
  live.bComplete = 1;  // reported to the owner
  ASSERT_TRUE(monitor.AddServiceRecord(12, &live));

  auto cacheHas = [&](const char* name) {
    OsUsbFind key = live;
    SStrCpy(key.szMdnsName, sizeof key.szMdnsName, name);
    const OsUsbFind* e = monitor.Cache()->FindByName("t", __FILE__, __LINE__, &key);
    const bool found = e != nullptr;
    monitor.Cache()->Unlock();
    return found;
  };
  const int32_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 96000, 96000, 96000};
  for (size_t cycle = 1; cycle < 10; ++cycle) {
    clock.Step();
    ASSERT_TRUE(clock.WaitForWaits(cycle + 1));
    got = Received(3000);
    ASSERT_EQ(got.size(), 3u) << "cycle " << cycle;
    for (const auto& m : got) EXPECT_EQ(Questions(m).at(0).rrclass, 1);
    // The seed stays unmarked; the silent scanner counts down 3, 2, 1 and is gone after
    // its third missed cycle, reported once with state 2.
    bool seedMarked = true;
    COsLnk* cache = monitor.Cache()->Lnk();
    for (auto* e = static_cast<OsUsbFind*>(cache->LockFirst("t", __FILE__, __LINE__, true)); e != nullptr;
         e = static_cast<OsUsbFind*>(cache->Next(e)))
      if (e->eosusbwire == OS_USBWIRE_STATICIP) seedMarked = e->bSurpriseRemoval != 0;
    cache->Unlock();
    EXPECT_FALSE(seedMarked) << "cycle " << cycle;
    EXPECT_EQ(cacheHas("Scan1._scanner._tcp.local"), cycle < 3) << "cycle " << cycle;
    const auto calls = m_calls.Get();
    ASSERT_EQ(calls.size(), cycle < 3 ? 0u : 1u) << "cycle " << cycle;
    if (cycle >= 3) {
      EXPECT_EQ(calls[0].ulPnpState, OS_USBPNP_REMOVED);
      EXPECT_EQ(calls[0].ulTtl, 0u);
      EXPECT_STREQ(calls[0].szMdnsName, "Scan1._scanner._tcp.local");
    }
  }
  const auto waits = clock.Waits();
  ASSERT_GE(waits.size(), 10u);
  EXPECT_EQ(std::vector<int32_t>(waits.begin(), waits.begin() + 10), std::vector<int32_t>(std::begin(expected), std::end(expected)));
  // Per cycle: two pauses between the three sends, then ten settle steps of 0 ms.
  std::vector<int32_t> cycleSleeps = {250, 250};
  cycleSleeps.insert(cycleSleeps.end(), 10, 0);
  const auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 9 * cycleSleeps.size());
  for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], cycleSleeps[i % cycleSleeps.size()]) << i;
  EXPECT_EQ(NetList().find("Scan1"), std::string::npos);
  monitor.MonitorStop();
}

// A fixed wait starts the table again every cycle; a short step time settles in 10 steps
// whatever the retry count says; an answer between cycles keeps a scanner.
TEST_F(DnsMonitorQueryTest, FixedWaitSettleStepsAndAnAnswerKeepsTheScanner) {
  Set(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, "500");
  Set(OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY, "3");
  Set(OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT, "5");
  Set(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT, "1");
  SteppedClock clock;
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  ASSERT_TRUE(clock.WaitForWaits(1));
  OsUsbFind live{};
  live.eosusbwire = OS_USBWIRE_ETHER;
  live.ulAdapterIndex = IndexOf("nvqm0");
  SStrCpy(live.szMdnsName, sizeof live.szMdnsName, "Scan1._scanner._tcp.local");
  live.ulTtl = 120;
  for (size_t cycle = 1; cycle <= 5; ++cycle) {
    ASSERT_TRUE(monitor.AddServiceRecord(16, &live));  // answered before each cycle
    clock.Step();
    ASSERT_TRUE(clock.WaitForWaits(cycle + 1));
  }
  EXPECT_EQ(clock.Waits(), std::vector<int32_t>(6, 500));
  EXPECT_EQ(clock.Sleeps(), std::vector<int32_t>(50, 5));
  EXPECT_TRUE(m_calls.Get().empty());
  monitor.MonitorStop();
}

}  // namespace
