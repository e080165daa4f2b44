// The resolver of scanner names: dotted addresses pass through, names the discovery
// monitor listed in net.list are taken from it, other names go to the system; and the
// address conversions. Names are resolved in a mount namespace of the test's own whose /etc holds only the
// hosts file and resolver order the test writes, so the answers do not depend on how
// the machine is set up. A name that needs a DNS server is tried only in the namespace
// tests of the ping.
#include "hostlib/scanner/os_cosdnsresolver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "tests/hostlib/scanner/scanner_fixture.h"
#include "tests/support/damaged_input.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

struct Case {
  const char* name;
  size_t size;
  EOSSTS status;
  const char* out;
};

// The cases that fail, one line each; every case clears the output first.
std::vector<std::string> Failures(const std::vector<Case>& cases) {
  std::vector<std::string> failures;
  COsDnsResolver resolver;
  for (const Case& c : cases) {
    char out[256];
    std::string("stale").copy(out, 5);
    out[5] = 0;
    const EOSSTS status = resolver.QueryA(c.name, out, c.size);
    if (status != c.status || std::string(out) != c.out) {
      failures.push_back(std::string(c.name ? c.name : "(null)") + ": " + std::to_string(status) + " <" + out +
                         ">, expected " + std::to_string(c.status) + " <" + c.out + ">");
    }
  }
  return failures;
}

bool WriteFile(const char* path, const char* text) {
  FILE* file = fopen(path, "w");
  if (!file) return false;
  const bool ok = fputs(text, file) >= 0;
  return fclose(file) == 0 && ok;
}

// Inside a fresh mount namespace: an empty /etc with our hosts file, looked up alone.
int OwnResolverFiles() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("nvq-etc", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return kNoNamespace;
  }
  const bool ok = WriteFile("/etc/hosts",
                            "127.0.0.1 localhost\n"
                            "10.9.8.7 scanner.nvq.test scanner\n") &&
                  WriteFile("/etc/nsswitch.conf", "hosts: files\n");
  return ok ? 0 : 2;
}

// Runs check in a child with the test's own resolver files; its failures are printed.
// kNoNamespace when the child could not have them.
int WithOwnResolver(const std::function<std::vector<std::string>()>& check) {
  ForkedChild child([&check](ForkedChild&) {
    const int ready = OwnResolverFiles();
    if (ready != 0) return ready;
    const std::vector<std::string> failures = check();
    for (const std::string& failure : failures) fprintf(stderr, "%s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
  });
  return child.Wait();
}

#define EXPECT_CHILD_PASSES(result)                                                                 \
  do {                                                                                              \
    const int code = (result);                                                                      \
    if (code == kNoNamespace) GTEST_SKIP() << "names untested: no mount namespace of our own (not root)"; \
    EXPECT_EQ(code, 0) << "see the failures above";                                                 \
  } while (0)

TEST(DnsResolverTest, QueryAAnswersAddressesAndNames) {
  // Addresses need no resolver at all.
  const std::vector<Case> addresses = {
      {"127.0.0.2", 256, OS_STS_SUCCESS, "127.0.0.2"},
      {"10.1.2.3", 256, OS_STS_SUCCESS, "10.1.2.3"},
      {"127.0.0.2", 9, OS_STS_FAIL, ""},  // no room for the terminator
      {"", 256, OS_STS_FAIL, ""},
      {nullptr, 256, OS_STS_FAIL, ""},
  };
  for (const std::string& failure : Failures(addresses)) ADD_FAILURE() << failure;
  COsDnsResolver resolver;
  EXPECT_EQ(resolver.QueryA("127.0.0.2", nullptr, 256), OS_STS_FAIL);

  // Names go to the system resolver, here reading the test's own hosts file.
  ForkedChild child([](ForkedChild&) {
    const int ready = OwnResolverFiles();
    if (ready != 0) return ready;
    const std::vector<Case> names = {
        {"localhost", 256, OS_STS_SUCCESS, "127.0.0.1"},
        {"scanner.nvq.test", 256, OS_STS_SUCCESS, "10.9.8.7"},
        {"scanner", 256, OS_STS_SUCCESS, "10.9.8.7"},  // an alias
        {"nobody.nvq.test", 256, OS_STS_FAIL, ""},     // unknown to it
        {"scanner", 8, OS_STS_FAIL, ""},               // no room for the terminator
    };
    const std::vector<std::string> failures = Failures(names);
    for (const std::string& failure : failures) fprintf(stderr, "%s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
  });
  const int result = child.Wait();
  if (result == kNoNamespace) GTEST_SKIP() << "names untested: no mount namespace of our own (not root)";
  EXPECT_EQ(result, 0) << "see the failing names above";
}

// One <device> element of net.list as the discovery monitor writes it.
std::string Device(const std::string& wire, const std::string& mdns, const std::string& ipv4) {
  std::string d = "\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n";
  if (wire == "ether" || wire == "wifi") {
    d += "\t\t<" + wire + ">\r\n\t\t\t<vid>0x4a9</vid>\r\n\t\t\t<ipdns><![CDATA[" + ipv4 + "]]></ipdns>\r\n" +
         "\t\t\t<ipv4><![CDATA[" + ipv4 + "]]></ipv4>\r\n\t\t\t<mdnsname><![CDATA[" + mdns +
         "]]></mdnsname>\r\n\t\t\t<adapterindex>3</adapterindex>\r\n\t\t</" + wire + ">\r\n";
  } else {
    // The other wires carry no mDNS name of their own; one in the head must not count.
    d += "\t\t<mdnsname><![CDATA[" + mdns + "]]></mdnsname>\r\n\t\t<" + wire +
         ">\r\n\t\t\t<vid>0x4a9</vid>\r\n\t\t\t<ipv4><![CDATA[" + ipv4 + "]]></ipv4>\r\n\t\t</" + wire + ">\r\n";
  }
  return d + "\t</device>\r\n";
}

const std::string kNetList =
    "<devicelist>\r\n" + Device("staticip", "StaticScan._scanner._tcp.local", "192.0.2.5") +
    Device("usb", "UsbScan._scanner._tcp.local", "192.0.2.6") +
    Device("ether", "192.168.1.20", "10.0.0.1") +  // a dotted name is answered before the list
    Device("ether", "MyScan._scanner._tcp.local", "192.0.2.20") +
    Device("wifi", "Travel._scanner._tcp.local", "192.0.2.30") +
    Device("ether", "Upper._SCANNER._Tcp.local", "192.0.2.50") +
    Device("ether", "localhost", "") +                      // listed, no address yet: asked for
    Device("ether", "Gone._scanner._tcp.local", "") +       // the same, unknown to the system too
    Device("ether", "Twice._scanner._tcp.local", "192.0.2.41") +
    Device("wifi", "Twice._scanner._tcp.local", "192.0.2.42") +  // the first one found wins
    "</devicelist>";

class NetListTest : public ScannerTest {
 protected:
  void SetUp() override {
    m_settings = std::make_unique<TestSettings>("dnstest");
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root.c_str());
    // The writer's folder is another one: the resolver reads below RootCommonDirectory.
    ASSERT_EQ(m_settings->Cfg()->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_shared.c_str()),
              OS_STS_SUCCESS);
    ASSERT_EQ(std::system(("mkdir -p '" + m_root + "/vudaduzidevaziro/lists'").c_str()), 0);
  }
  void TearDown() override {
    m_settings.reset();
  }
  void WriteList(const std::string& text) { WriteText(m_root + "/vudaduzidevaziro/lists/net.list", text); }

  TempDir m_dir;
  const std::string m_root = m_dir / "common";
  const std::string m_shared = m_dir / "shared";
  std::unique_ptr<TestSettings> m_settings;
};

TEST_F(NetListTest, NamesSeenByTheMonitorComeFromTheList) {
  WriteList(kNetList);
  EXPECT_CHILD_PASSES(WithOwnResolver([this] {
    const std::vector<Case> names = {
        {"192.168.1.20", 256, OS_STS_SUCCESS, "192.168.1.20"},
        {"MyScan", 256, OS_STS_SUCCESS, "192.0.2.20"},        // + ".local"
        {"MyScan.local", 256, OS_STS_SUCCESS, "192.0.2.20"},  // as listed
        {"myscan.LOCAL", 256, OS_STS_SUCCESS, "192.0.2.20"},  // in any letter case
        {"MYSCAN", 256, OS_STS_SUCCESS, "192.0.2.20"},
        {"Travel", 256, OS_STS_SUCCESS, "192.0.2.30"},  // Wi-Fi as Ethernet
        {"Twice", 256, OS_STS_SUCCESS, "192.0.2.41"},
        // The service type as announced, in another letter case.
        {"Upper", 256, OS_STS_SUCCESS, "192.0.2.50"},
        {"upper.local", 256, OS_STS_SUCCESS, "192.0.2.50"},
        {"MyScan", 10, OS_STS_FAIL, ""},  // the address does not fit: asked for, unknown
        {"MyScan._scanner._tcp.local", 256, OS_STS_FAIL, ""},  // the instance name as such is not listed
        {"MyScan.lan", 256, OS_STS_FAIL, ""},
        {"StaticScan", 256, OS_STS_FAIL, ""},  // static-IP and USB devices never match
        {"StaticScan.local", 256, OS_STS_FAIL, ""},
        {"UsbScan", 256, OS_STS_FAIL, ""},
        {"localhost", 256, OS_STS_SUCCESS, "127.0.0.1"},  // an empty <ipv4> goes on to the query
        {"Gone", 256, OS_STS_FAIL, ""},
        {"nobody.nvq.test", 256, OS_STS_FAIL, ""},
    };
    std::vector<std::string> failures = Failures(names);
    // Each unknown name logged once with the resolver's "no such name".
    for (const char* name : {"Gone", "nobody.nvq.test", "StaticScan", "UsbScan", "MyScan.lan", "MyScan"}) {
      const std::string line = std::string("DnsQuery_UTF8 failed...<") + name + "> 9003";
      if (m_log.Count(line) != 1) failures.push_back("not logged once: " + line);
    }
    return failures;
  }));
}

TEST_F(NetListTest, ListsThatDoNotAnswerLeaveTheName) {
  // No list, an empty one, a device too large to be one, and a list in the writer's
  // folder only.
  const std::string huge = Device("ether", "MyScan._scanner._tcp.local", "192.0.2.20" + std::string(4096, ' '));
  EXPECT_CHILD_PASSES(WithOwnResolver([&] {
    std::vector<std::string> failures;
    struct Row {
      const char* what;
      bool write;
      std::string text;
    };
    const std::vector<Row> rows = {{"none", false, ""}, {"empty", true, ""}, {"oversized device", true, huge}};
    auto check = [&](const std::string& what) {
      COsDnsResolver resolver;
      char out[64] = "stale";
      if (resolver.QueryA("MyScan", out, sizeof out) != OS_STS_FAIL || out[0] != 0) {
        failures.push_back(what + ": answered <" + out + ">");
      }
    };
    for (const Row& row : rows) {
      if (row.write) WriteList(row.text);
      check(row.what);
    }
    WriteList("");
    if (std::system(("mkdir -p '" + m_shared + "/vudaduzidevaziro/lists'").c_str()) != 0) failures.push_back("mkdir");
    WriteText(m_shared + "/vudaduzidevaziro/lists/net.list", kNetList);
    check("shared folder");
    if (m_log.Count("DnsQuery_UTF8 failed...<MyScan> 9003") != 4) failures.push_back("not asked for every time");
    return failures;
  }));
  // Null arguments are refused with their line.
  COsDnsResolver resolver;
  char out[64];
  EXPECT_EQ(resolver.QueryA(nullptr, out, sizeof out), OS_STS_FAIL);
  EXPECT_EQ(resolver.QueryA("MyScan", out, 0), OS_STS_FAIL);
  EXPECT_EQ(resolver.QueryA("MyScan", nullptr, sizeof out), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("null argument..."), 3u);
}

TEST_F(NetListTest, DamagedListsAnswerOnlyWhatTheyHold) {
  // Every prefix of the list and every byte flipped: no crash, and the output is empty
  // exactly when there is no answer.
  const std::string list = "<devicelist>\r\n" + Device("ether", "MyScan._scanner._tcp.local", "192.0.2.20") +
                           Device("wifi", "Travel._scanner._tcp.local", "192.0.2.30") + "</devicelist>";
  EXPECT_CHILD_PASSES(WithOwnResolver([&] {
    std::vector<std::string> failures;
    COsDnsResolver resolver;
    size_t answered = 0;
    FeedDamagedInput(list, DamagedInputEnd::kExact, [&](char* data, size_t size) {
      WriteList(std::string(data, size));
      char out[64] = "stale";
      const EOSSTS status = resolver.QueryA("MyScan", out, sizeof out);
      if (status == OS_STS_SUCCESS && out[0] != 0) {
        ++answered;
      } else if (status != OS_STS_FAIL || out[0] != 0) {
        failures.push_back(std::string("answered <") + out + "> from <" + std::string(data, size) + ">");
      }
    });
    if (answered == 0) failures.push_back("the whole list gave no answer");
    return failures;
  }));
}

struct InetCase {
  uint32_t family;
  const char* text;
  int parsed;
  std::vector<uint8_t> bytes;
};

TEST(InetConversionTest, TextsAndAddressesOfBothFamilies) {
  const std::vector<uint8_t> loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<InetCase> cases = {
      {OS_INET_FAMILY_IPV4, "192.168.1.20", 1, {192, 168, 1, 20}},
      {OS_INET_FAMILY_IPV4, "0.0.0.0", 1, {0, 0, 0, 0}},
      {OS_INET_FAMILY_IPV4, "255.255.255.255", 1, {255, 255, 255, 255}},
      {OS_INET_FAMILY_IPV4, "192.168.1", 0, {0, 0, 0, 0}},
      {OS_INET_FAMILY_IPV4, "192.168.1.256", 0, {0, 0, 0, 0}},
      {OS_INET_FAMILY_IPV4, "MyScan", 0, {0, 0, 0, 0}},
      {OS_INET_FAMILY_IPV4, "::1", 0, {0, 0, 0, 0}},
      {OS_INET_FAMILY_IPV6, "::1", 1, loop6},
      {OS_INET_FAMILY_IPV6, "fe80::1:2", 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
      {OS_INET_FAMILY_IPV6, "::ffff:192.0.2.1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
      {OS_INET_FAMILY_IPV6, "192.0.2.1", 0, std::vector<uint8_t>(16, 0)},
      {OS_INET_FAMILY_IPV6, "fe80::1::2", 0, std::vector<uint8_t>(16, 0)},
      // The system's own numbers are not ours: 10 is its IPv6 family.
      {10, "::1", 0, std::vector<uint8_t>(16, 0xAA)},
      {0, "192.168.1.20", 0, std::vector<uint8_t>(16, 0xAA)},
  };
  for (const InetCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.family) + " " + c.text);
    uint8_t address[16];
    memset(address, 0xAA, sizeof address);
    EXPECT_EQ(OsInetPton(c.family, c.text, address), c.parsed);
    EXPECT_EQ(std::vector<uint8_t>(address, address + c.bytes.size()), c.bytes);
    char text[64] = "stale";
    const char* printed = OsInetNtop(c.family, address, text, sizeof text);
    if (c.family != OS_INET_FAMILY_IPV4 && c.family != OS_INET_FAMILY_IPV6) {
      EXPECT_EQ(printed, nullptr);
      EXPECT_STREQ(text, "");
    } else if (c.parsed == 1) {
      EXPECT_EQ(printed, text);
      EXPECT_STREQ(text, c.text);  // the canonical texts read back unchanged
    }
  }
  // The text needs its terminator's room; a null argument is no address.
  const uint8_t a[4] = {192, 168, 1, 20};
  char text[13];
  EXPECT_EQ(OsInetNtop(OS_INET_FAMILY_IPV4, a, text, 13), text);
  EXPECT_EQ(OsInetNtop(OS_INET_FAMILY_IPV4, a, text, 12), nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(OsInetNtop(OS_INET_FAMILY_IPV4, nullptr, text, sizeof text), nullptr);
  EXPECT_EQ(OsInetPton(OS_INET_FAMILY_IPV4, nullptr, text), 0);
  EXPECT_EQ(OsInetPton(OS_INET_FAMILY_IPV4, "1.2.3.4", nullptr), 0);
}

}  // namespace

#undef EXPECT_CHILD_PASSES
