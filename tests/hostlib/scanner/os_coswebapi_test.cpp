// The scanner's settings reply: the record, the device entries of every way to reach the
// scanner (the reverse lookup in a mount namespace with the test's own hosts file) and
// the device list written from them, read back by the library's reader and by xmllint.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_coswebapi.h"
#include "tests/hostlib/scanner/scanner_fixture.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// Every member of the reply, as the scanner writes them (numbers as numbers and as texts).
std::map<std::string, std::string> FullReply() {
  // Each value is a ready piece of JSON, so a text carries its own quotes and a number such as -61
  // has none. Tests take a copy and replace or erase single members, and a replacement has to keep
  // that form: an empty text is written as two escaped quotes, not as an empty string.
  return {
      {"USB_HOST_CONNECTED", "1"},          {"ETH0_CARRIER_DETECTED", "\"1\""},
      {"ETH0_IP_ADDRESS", "\"192.0.2.7\""}, {"WIFI_IP_ADDRESS", "\"192.0.2.8\""},
      {"ETH0_NETMASK", "\"255.255.255.0\""}, {"WIFI_NETMASK", "\"255.255.0.0\""},
      {"ETH0_MAC_ADDRESS", "\"00:11:22:33:44:55\""}, {"WIFI_MAC_ADDRESS", "\"00:11:22:33:44:66\""},
      {"WIFI_SIGNAL_STRENGTH", "-61"},      {"WIFI_LINK_QUALITY", "\"70/70\""},
      {"WIFI_BITRATE", "\"65%20Mb%2Fs\""},  {"WIFI_ESSID", "\"home+net\""},
      {"LOW_POWER_MODE", "\"0\""},          {"FLATBED_CONNECTED", "\"1\""},
      {"SW_UPDATE_STATUS", "\"idle\""},     {"WIFI_MODE", "\"STA\""},
      {"ETH0_IP_MODE", "\"dhcp\""},         {"WIFI_STA_IP_MODE", "\"static\""},
      {"UserMode", "\"single\""},           {"Vid", "\"0x1A2B\""},
      {"Pid", "\"0101\""},                  {"Mfg", "\"Maker\""},
      {"Mdl", "\"QX-9\""},                  {"DisplayName", "\"Desk%20One\""},
      {"HostName", "\"desk-one\""},         {"SerialNum", "\"SN77\""},
      {"PlatformVersion", "\"2.4.1\""},     {"DASHGraphicFormat", "\"png\""},
      {"DASHGraphicWidth", "\"480\""},      {"DASHGraphicHeight", "\"272\""},
  };
}
// Joins the members in the map's key order, not in the order they were listed, and pastes each
// value in unescaped. The pair Vid and "zz" gives {"SystemStatus":{"Vid":"zz"}}, and an empty map
// gives an empty SystemStatus object.
std::string Reply(const std::map<std::string, std::string>& members) {
  std::string text = "{\"SystemStatus\":{";
  bool first = true;
  for (const auto& m : members) {
    text += (first ? "\"" : ",\"") + m.first + "\":" + m.second;
    first = false;
  }
  return text + "}}";
}

// The wire is used as the name of the element around vid, pid, mfg and mdl, so one model can be
// defined once for each way to reach it. The model text goes into model, the friendly name and mdl
// alike.
std::string Definition(const char* model, const char* folder, const char* wire, const char* pid) {
  return std::string("<device><group>models</group><devicetype>adf</devicetype><model>") + model +
         "</model><devicefriendlyname>" + model + " scanner</devicefriendlyname><folder>" + folder +
         "</folder><vudaduzidevaziro>true</vudaduzidevaziro><" + wire + "><vid>0x1a2b</vid><pid>" + pid +
         "</pid><mfg>Maker</mfg><mdl>" + model + "</mdl></" + wire + "></device>";
}
// The full reply's ids, 0x1a2b and 0x101, are those of QX-9. QX-9s has another pid but shares the
// folder "fold", so it is expected in a written list as a second USB device, while "other" lies in
// a different folder and must stay out.
const std::string kDefinitions =
    "<devicelist>" + Definition("QX-9", "fold", "usb", "0x101") + Definition("QX-9s", "fold", "usb", "0x102") +
    Definition("other", "elsewhere", "usb", "0x103") + Definition("QX-9", "fold", "ether", "0x101") +
    Definition("QX-9", "fold", "wifi", "0x101") + Definition("QX-9", "fold", "staticip", "0x101") +
    "</devicelist>";

// Holds what a settings test needs: the memory manager, the log capture, the test settings and the
// loaded definitions. The definitions exist only between SetUp and TearDown, and the memory
// manager outlives them because it goes in the destructor.
class WebApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_settings = std::make_unique<TestSettings>("webapitest");
    m_definitions = new COsDeviceList;
    ASSERT_EQ(m_definitions->Load(false, kDefinitions.c_str()), OS_STS_SUCCESS);
  }
  void TearDown() override {
    delete m_definitions;  // before the memory manager it took its entries from
    m_settings.reset();
  }
  OsWebApiSettings Parse(const std::map<std::string, std::string>& members) {
    OsWebApiSettings s;
    // The pattern stands in for leftover memory: a field that ParseSettings neither clears nor
    // fills would show up as 0x5a bytes instead of zero. The clearing is asked for by the last
    // argument, true.
    memset(&s, 0x5a, sizeof s);
    // An ASSERT cannot be used in a function that returns a value, so a refused reply is recorded
    // as a failure and the test goes on with whatever the structure holds.
    EXPECT_TRUE(COsWebApi().ParseSettings(Reply(members).c_str(), &s, true));
    return s;
  }
  // The list written from the settings, checked by both readers; its text.
  std::string WrittenList(const OsWebApiSettings& s, const char* host) {
    COsWebApi api;
    OsUsbFind* array = api.BuildOsUsbFindArray(&s, m_definitions, host);
    EXPECT_NE(array, nullptr);
    char* text = api.CreateDeviceList(&s, array, m_definitions);
    EXPECT_NE(text, nullptr);
    // The text is copied before it is freed, because both readers below and the caller work on it
    // afterwards. The null checks are needed since the EXPECTs above do not leave the function.
    std::string out = text != nullptr ? text : "";
    if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
    if (array != nullptr) OsMemFree(array, __FILE__, __LINE__, 0, true);
    COsDeviceList back;
    EXPECT_EQ(back.Load(false, out.c_str()), OS_STS_SUCCESS);
    TempDir dir;
    // A file that could not be opened is not reported here, but xmllint then finds nothing to read
    // and its exit status fails the check below.
    FILE* f = fopen((dir / "list.xml").c_str(), "w");
    if (f != nullptr) {
      fputs(out.c_str(), f);
      fclose(f);
    }
    // The division binds tighter than the additions, so the path is joined first and then set
    // between single quotes for the shell. Exit status 0 means the list is well formed.
    EXPECT_EQ(system(("xmllint --noout '" + dir / "list.xml" + "'").c_str()), 0) << out;
    return out;
  }
  // The search resumes one character after the start of the last match, so overlapping matches
  // count too: "aa" is found twice in "aaa".
  static size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Declared first and set by its initializer, so the manager exists before the log capture and
  // before SetUp allocates anything.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
  std::unique_ptr<TestSettings> m_settings;
  COsDeviceList* m_definitions = nullptr;

 public:
  // The body runs before the members are destroyed, so the manager is gone by the time the log
  // capture ends. TearDown has already released the definitions and the settings.
  ~WebApiTest() override { delete m_mem; }
};

TEST_F(WebApiTest, TheReplyFillsEveryField) {
  const OsWebApiSettings s = Parse(FullReply());
  EXPECT_EQ(s.iUsbHostConnected, 1);
  EXPECT_EQ(s.iEth0CarrierDetected, 1);
  EXPECT_STREQ(s.szEth0IpAddress, "192.0.2.7");
  EXPECT_STREQ(s.szWifiIpAddress, "192.0.2.8");
  EXPECT_STREQ(s.szEth0Netmask, "255.255.255.0");
  EXPECT_STREQ(s.szWifiNetmask, "255.255.0.0");
  EXPECT_STREQ(s.szEth0MacAddress, "00:11:22:33:44:55");
  EXPECT_STREQ(s.szWifiMacAddress, "00:11:22:33:44:66");
  EXPECT_EQ(s.iWifiSignalStrength, -61);
  EXPECT_EQ(s.iWifiLinkQuality, 70) << "the leading digits";
  // Percent escapes are decoded: %20 becomes a space and %2F a slash.
  EXPECT_STREQ(s.szWifiBitrate, "65 Mb/s");
  EXPECT_STREQ(s.szWifiEssid, "home+net") << "'+' is copied";
  EXPECT_EQ(s.iLowPowerMode, 0);
  EXPECT_EQ(s.iFlatbedConnected, 1);
  EXPECT_STREQ(s.szSwUpdateStatus, "idle");
  EXPECT_STREQ(s.szWifiMode, "STA");
  EXPECT_STREQ(s.szEth0IpMode, "dhcp");
  EXPECT_STREQ(s.szWifiStaIpMode, "static");
  EXPECT_STREQ(s.szUserMode, "single");
  EXPECT_EQ(s.lVid, 0x1a2bu);
  // The reply's "0101" has no prefix and is still read as hexadecimal, giving 0x101 (257), not 101
  // and not an octal 65.
  EXPECT_EQ(s.lPid, 0x101u);
  EXPECT_STREQ(s.szMfg, "Maker");
  EXPECT_STREQ(s.szMdl, "QX-9");
  EXPECT_STREQ(s.szDisplayName, "Desk One");
  EXPECT_STREQ(s.szHostName, "desk-one");
  EXPECT_STREQ(s.szSerialNum, "SN77");
  EXPECT_STREQ(s.szPlatformVersion, "2.4.1");
  EXPECT_STREQ(s.szDashGraphicFormat, "png");
  EXPECT_STREQ(s.szDashGraphicWidth, "480");
  EXPECT_STREQ(s.szDashGraphicHeight, "272");
}

TEST_F(WebApiTest, ValuesAreConvertedAndBounded) {
  struct Case {
    const char* member;
    const char* value;
    uint32_t vid;
    const char* bitrate;
  };
  // Each row sets one member and states the expected value of both checked fields, so a Vid row
  // also shows the bit rate empty and the other way round. The 18 digits are cut to 15 characters,
  // and in "%41%4" the first escape becomes A while the incomplete "%4" is copied as it stands.
  const Case cases[] = {
      {"Vid", "\"0x1A2B\"", 0x1a2b, ""},
      {"Vid", "\"1a2b\"", 0x1a2b, ""},
      {"Vid", "\"zz\"", 0, ""},
      {"WIFI_BITRATE", "\"123456789012345678\"", 0, "123456789012345"},  // cut to its field
      {"WIFI_BITRATE", "\"%41%4\"", 0, "A%4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "=" + c.value);
    const OsWebApiSettings s = Parse({{c.member, c.value}});
    EXPECT_EQ(s.lVid, c.vid);
    EXPECT_STREQ(s.szWifiBitrate, c.bitrate);
    EXPECT_EQ(s.iUsbHostConnected, 0) << "missing members are zero";
  }
  OsWebApiSettings kept;
  memset(&kept, 0, sizeof kept);
  kept.lPid = 7;
  // The text ends where the object's value should begin, so it is refused. With false as the last
  // argument the structure keeps its earlier contents, which the 7 set above makes visible.
  EXPECT_FALSE(COsWebApi().ParseSettings("{\"SystemStatus\":", &kept, false));
  EXPECT_EQ(m_log.Count("usbpnp>>> Load failed...<{\"SystemStatus\":>"), 1u);
  EXPECT_EQ(kept.lPid, 7u) << "not cleared when not asked";
}

TEST_F(WebApiTest, EveryWayToReachTheScannerBecomesAnEntry) {
  std::map<std::string, std::string> reply = FullReply();
  // An empty address, unlike a missing host name, takes away only the address: the Ethernet entry
  // is still built from the host name, and the static-IP entry falls back to Wi-Fi.
  reply["ETH0_IP_ADDRESS"] = "\"\"";
  const OsWebApiSettings s = Parse(reply);
  OsUsbFind* a = COsWebApi().BuildOsUsbFindArray(&s, m_definitions, "");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[1].eosusbwire, OS_USBWIRE_USB);
  EXPECT_STREQ(a[1].szFolder, "fold") << "completed from its definition";
  EXPECT_STREQ(a[1].szGroup, "models");
  EXPECT_EQ(a[2].eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_STREQ(a[2].szMdnsName, "desk-one._scanner._tcp.local");
  EXPECT_STREQ(a[2].szHost, "desk-one");
  EXPECT_STREQ(a[2].szNetSerialNumber, "SN77");
  EXPECT_EQ(a[4].eosusbwire, OS_USBWIRE_WIFI);
  // No Ethernet address: the static-IP way is the Wi-Fi entry's.
  EXPECT_EQ(a[16].eosusbwire, OS_USBWIRE_STATICIP);
  EXPECT_STREQ(a[16].szIpv4, "192.0.2.8");
  EXPECT_STREQ(a[16].szMdnsName, "desk-one._scanner._tcp.local");
  EXPECT_EQ(m_log.Count("usbpnp>>> going with static wifi..."), 1u);
  // The entries are found at fixed places, here 1, 2, 4 and 16, and not packed together. A place
  // without a way to reach the scanner has wire 0, so code that walks the array must skip it and
  // not stop there.
  for (int i : {0, 3, 5, 8, 15}) EXPECT_EQ(a[i].eosusbwire, 0) << i;
  OsMemFree(a, __FILE__, __LINE__, 0, true);

  const std::string list = WrittenList(s, "");
  // The USB way counts twice because QX-9 and QX-9s share the folder; the three network ways add
  // one device each, 2 + 3 = 5.
  EXPECT_EQ(Occurrences(list, "<device>"), 5u) << "two USB models of the folder, ether, wifi, static IP";
  EXPECT_EQ(Occurrences(list, "other"), 0u);
  EXPECT_EQ(Occurrences(list, "<ipv4><![CDATA[192.0.2.8]]></ipv4>"), 1u) << "only the static-IP way keeps it";
  EXPECT_EQ(Occurrences(list, "<lockportin>"), 0u);
  EXPECT_NE(list.find("</devicelist>"), std::string::npos);
}

TEST_F(WebApiTest, WithoutAHostNameOnlyTheUsbWay) {
  std::map<std::string, std::string> reply = FullReply();
  reply.erase("HostName");
  const OsWebApiSettings s = Parse(reply);
  OsUsbFind* a = COsWebApi().BuildOsUsbFindArray(&s, m_definitions, "");
  ASSERT_NE(a, nullptr);
  // Starts at 2 because entry 1 is the USB way, which needs no host name. The addresses and modes
  // are still in the reply, so the missing name alone keeps the network entries out.
  for (int i = 2; i < OS_WEBAPI_ENTRIES; ++i) EXPECT_EQ(a[i].eosusbwire, 0) << i;
  OsMemFree(a, __FILE__, __LINE__, 0, true);
  const std::string list = WrittenList(s, "");
  EXPECT_EQ(Occurrences(list, "<device>"), 2u);
  EXPECT_EQ(Occurrences(list, "<usb>"), 2u);
  EXPECT_EQ(Occurrences(list, "<serialnumber><![CDATA[]]></serialnumber>"), 0u) << "empty lines removed";
}

TEST_F(WebApiTest, AnAccessPointScannerIsWrittenAdHoc) {
  std::map<std::string, std::string> reply = FullReply();
  reply["WIFI_MODE"] = "\"AP\"";
  const std::string list = WrittenList(Parse(reply), "");
  const size_t wifi = list.find("<wifi>");
  ASSERT_NE(wifi, std::string::npos);
  // Only the text of the first wifi element is searched, since the list's other devices may
  // rightly carry the elements that must be absent here.
  const std::string device = list.substr(wifi, list.find("</wifi>", wifi) - wifi);
  EXPECT_NE(device.find("<ssidadhoc>true</ssidadhoc>"), std::string::npos) << device;
  EXPECT_EQ(device.find("<mdnsname>"), std::string::npos) << device;
  EXPECT_EQ(device.find("<lockportin>"), std::string::npos) << device;
}

// The scanner's address goes into the list only when it is an address: a value that
// would end its CDATA section, or plant an element of its own, leaves the address out
// (with a line), and every entry of the list still loads.
TEST_F(WebApiTest, AnAddressThatIsNoAddressIsLeftOutOfTheList) {
  // The values try different ways to be no address: closing the CDATA section, closing it and
  // opening a second ipdns or ipv4, adding an element, ending in a line break (JSON's \n), a last
  // number above 255, and a name starting with a hyphen. The first row is the valid one to compare
  // with.
  const struct {
    const char* json;     // ETH0_IP_ADDRESS as the reply carries it
    const char* address;  // what the static-IP entry reads back ("" none)
  } cases[] = {
      {"\"192.0.2.7\"", "192.0.2.7"},
      {"\"192.0.2.7]]>\"", ""},
      {"\"192.0.2.7]]></ipdns><ipdns><![CDATA[198.51.100.9\"", ""},
      {"\"192.0.2.7]]></ipv4><ipv4><![CDATA[198.51.100.9\"", ""},
      {"\"192.0.2.7<x/>\"", ""},
      {"\"192.0.2.7\\n\"", ""},
      {"\"192.0.2.777\"", ""},
      {"\"-scan.example\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The log capture lasts for the whole test, so it is emptied each round to let the count at
    // the end cover this case alone.
    m_log.Clear();
    std::map<std::string, std::string> reply = FullReply();
    reply["ETH0_IP_ADDRESS"] = c.json;
    const OsWebApiSettings s = Parse(reply);
    COsWebApi api;
    OsUsbFind* array = api.BuildOsUsbFindArray(&s, m_definitions, "");
    ASSERT_NE(array, nullptr);
    char* text = api.CreateDeviceList(&s, array, m_definitions);
    // The written text does not depend on the array, which can be freed before the text is read.
    OsMemFree(array, __FILE__, __LINE__, 0, true);
    ASSERT_NE(text, nullptr);
    const std::string list = text;
    OsMemFree(text, __FILE__, __LINE__, 0, true);
    COsDeviceList back;
    EXPECT_EQ(back.Load(false, list.c_str()), OS_STS_SUCCESS) << list;
    size_t entries = 0, staticIp = 0;
    // LockFirst holds the list's lock until the Unlock after the loop. The checks inside are
    // EXPECTs for that reason: an ASSERT would return with the lock still held.
    for (void* item = back.Lnk()->LockFirst("test", __FILE__, __LINE__, true); item != nullptr;
         item = back.Lnk()->Next(item)) {
      const OsUsbFind& e = *static_cast<const OsUsbFind*>(item);
      ++entries;
      if (e.eosusbwire != OS_USBWIRE_STATICIP) continue;
      ++staticIp;
      EXPECT_STREQ(e.szIpv4, c.address) << list;
      EXPECT_STREQ(e.szIpdns, c.address) << list;
    }
    back.Unlock();
    // A refused address empties two fields of the static-IP entry but does not remove the entry,
    // so the count is 5 in every row.
    EXPECT_EQ(entries, 5u) << "two USB models of the folder, ether, wifi, static IP\n" << list;
    EXPECT_EQ(staticIp, 1u);
    EXPECT_EQ(m_log.CountContaining("usbpnp>>> not an address..."), c.address[0] != '\0' ? 0u : 2u)
        << "one line from each step";
  }
  // A host name is an address too (read back, it would be looked up: only the text here).
  std::map<std::string, std::string> reply = FullReply();
  reply["ETH0_IP_ADDRESS"] = "\"scan-7.example\"";
  const OsWebApiSettings s = Parse(reply);
  OsUsbFind* array = COsWebApi().BuildOsUsbFindArray(&s, m_definitions, "");
  ASSERT_NE(array, nullptr);
  char* text = COsWebApi().CreateDeviceList(&s, array, m_definitions);
  OsMemFree(array, __FILE__, __LINE__, 0, true);
  ASSERT_NE(text, nullptr);
  const std::string list = text;
  OsMemFree(text, __FILE__, __LINE__, 0, true);
  EXPECT_EQ(Occurrences(list, "<ipdns><![CDATA[scan-7.example]]></ipdns>"), 1u) << list;
  EXPECT_EQ(Occurrences(list, "<ipv4><![CDATA[scan-7.example]]></ipv4>"), 1u) << list;
}

// The scanner reached by its bare address is named by the reverse lookup, here from the
// hosts file of a mount namespace of the test's own.
TEST_F(WebApiTest, ABareAddressBecomesTheScannersName) {
  std::map<std::string, std::string> reply = FullReply();
  reply["ETH0_IP_ADDRESS"] = "\"127.0.0.1\"";
  const OsWebApiSettings s = Parse(reply);
  // The mounts are made in a child process so that the test's own process keeps its namespace and
  // its /etc. The child reports through its exit status: 0 for success, 2 to 7 for the step that
  // failed.
  ForkedChild child([&](ForkedChild&) {
    // The order matters: first a namespace of its own, then every mount made private so that
    // nothing spreads back, and only then the empty tmpfs over /etc. These calls need privileges,
    // and a refusal of any of them leads to a skip, not a failure.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("nvq-etc", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return kNoNamespace;
    FILE* hosts = fopen("/etc/hosts", "w");
    // The tmpfs hides the whole of /etc, so the lookup order has to be written as well. "hosts:
    // files" keeps the lookup to the hosts file, and no name server can change the result.
    FILE* order = fopen("/etc/nsswitch.conf", "w");
    if (hosts == nullptr || order == nullptr) return 2;
    fputs("127.0.0.1 desk-one.nvq.test\n", hosts);
    fputs("hosts: files\n", order);
    // Closing writes out the buffered text, which must be in place before the lookup reads the
    // files.
    fclose(hosts);
    fclose(order);
    OsUsbFind* a = COsWebApi().BuildOsUsbFindArray(&s, m_definitions, "127.0.0.1");
    if (a == nullptr) return 3;
    const std::string name = a[16].szIpdns;
    OsMemFree(a, __FILE__, __LINE__, 0, true);
    if (name != "desk-one.nvq.test") {
      fprintf(stderr, "named <%s>\n", name.c_str());
      return 4;
    }
    // An address without a name keeps the host text.
    std::map<std::string, std::string> other = FullReply();
    other["ETH0_IP_ADDRESS"] = "\"127.0.0.9\"";
    OsWebApiSettings t;
    if (!COsWebApi().ParseSettings(Reply(other).c_str(), &t, true)) return 5;
    a = COsWebApi().BuildOsUsbFindArray(&t, m_definitions, "127.0.0.9");
    if (a == nullptr) return 6;
    const std::string kept = a[16].szIpdns;
    OsMemFree(a, __FILE__, __LINE__, 0, true);
    // The failed lookup must leave the address as the host text and log exactly one line that
    // names it.
    if (kept != "127.0.0.9" || m_log.CountContaining("usbpnp>>> getnameinfo(127.0.0.9) failed...") != 1) return 7;
    return 0;
  });
  const int result = child.Wait();
  // The skip has to be made here in the parent, since the child can only hand back a number.
  if (result == kNoNamespace) GTEST_SKIP() << "reverse lookup untested: no mount namespace of our own";
  EXPECT_EQ(result, 0);
}

// Every prefix of a valid reply is read or refused, and whatever it gave is written.
TEST_F(WebApiTest, EveryPrefixOfAReplyIsHandled) {
  const std::string reply = Reply(FullReply());
  COsWebApi api;
  // Runs from the empty text up to and including the whole reply. Only the whole one must be read;
  // a shorter one may be refused, but once it is read, both the array and the list must come out
  // non-null.
  for (size_t n = 0; n <= reply.size(); ++n) {
    const std::string prefix = reply.substr(0, n);
    OsWebApiSettings s;
    // The structure is not initialized, so the clearing asked for by true is what keeps members
    // missing from a cut reply from reaching the next two calls as garbage.
    const bool read = api.ParseSettings(prefix.c_str(), &s, true);
    if (n == reply.size()) {
      EXPECT_TRUE(read);
    }
    if (!read) continue;
    OsUsbFind* a = api.BuildOsUsbFindArray(&s, m_definitions, "");
    ASSERT_NE(a, nullptr);
    char* text = api.CreateDeviceList(&s, a, m_definitions);
    ASSERT_NE(text, nullptr);
    OsMemFree(text, __FILE__, __LINE__, 0, true);
    OsMemFree(a, __FILE__, __LINE__, 0, true);
  }
}

}  // namespace
