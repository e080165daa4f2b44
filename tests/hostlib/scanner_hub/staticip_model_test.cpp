// The model of a scanner known only by its address, learned from the real hub: the
// host takes and gives back the hub's lock once, and the driver's static-IP entry with
// the vendor and product ids of the hub's reply comes back with the address and ports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cosresource.h"
#include "tests/hostlib/scanner_hub/hub_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// The driver's static-IP entries: another model of the same maker first (it gives the
// lock ports), the hub's model second, and a USB entry of the hub's ids.
std::string StaticipDevice(const char* pid, const char* model) {
  // The serial, ipdns and ipv4 elements are left empty on purpose: a discovered address has to be
  // filled in by the code under test. The model name goes in twice, as the entry's model and as
  // the mdl inside staticip.
  return std::string("<device><group>models</group><devicetype>adf</devicetype><model><![CDATA[") + model +
         "]]></model><devicefriendlyname><![CDATA[Front desk]]></devicefriendlyname><folder><![CDATA[qx5500]]>"
         "</folder><vudaduzidevaziro>true</vudaduzidevaziro><staticip><vid>0x1234</vid><pid>" +
         pid +
         "</pid><mfg><![CDATA[Maker]]></mfg><mdl><![CDATA[" + model +
         "]]></mdl><serialnumber><![CDATA[]]></serialnumber><ipdns><![CDATA[]]></ipdns><ipv4><![CDATA[]]></ipv4>"
         "<lockportin>5001</lockportin><lockportout>5000</lockportout><eventportin>5002</eventportin></staticip>"
         "</device>";
}
// The order makes a wrong match visible. All three entries share vendor 0x1234, so matching on the
// vendor alone would stop at 0x9999 (QX-2200). Matching both ids but not the kind of connection
// would stop at the USB entry, which has no model name. Only the last entry has product 0x101a and
// a staticip element.
const std::string kConfig = "<devdevicelist><devicelist>" + StaticipDevice("0x9999", "QX-2200") +
                            "<device><group>models</group><devicetype>adf</devicetype><usb><vid>0x1234</vid>"
                            "<pid>0x101a</pid></usb></device>" +
                            StaticipDevice("0x101a", "QX-5500") + "</devicelist></devdevicelist>";

// The hub's model as the writer writes one entry, with the address and ports.
std::string Expected(const std::string& ipdns, const char* in, const char* out, const char* event) {
  // The result is compared byte for byte, so tabs, CRLF line ends and element order all count.
  // Only ipdns takes the address; ipv4 stays empty. The ports come here as in, out, event, while
  // Discover takes out before in.
  return "<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n"
         "\t\t<model><![CDATA[QX-5500]]></model>\r\n\t\t<devicefriendlyname><![CDATA[Front desk]]>"
         "</devicefriendlyname>\r\n\t\t<folder><![CDATA[qx5500]]></folder>\r\n"
         "\t\t<vudaduzidevaziro>true</vudaduzidevaziro>\r\n\t\t<staticip>\r\n\t\t\t<vid>0x1234</vid>\r\n"
         "\t\t\t<pid>0x101a</pid>\r\n\t\t\t<mfg><![CDATA[Maker]]></mfg>\r\n\t\t\t<mdl><![CDATA[QX-5500]]></mdl>\r\n"
         "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n\t\t\t<ipdns><![CDATA[" +
         ipdns + "]]></ipdns>\r\n\t\t\t<ipv4><![CDATA[]]></ipv4>\r\n\t\t\t<lockportin>" + in +
         "</lockportin>\r\n\t\t\t<lockportout>" + out + "</lockportout>\r\n\t\t\t<eventportin>" + event +
         "</eventportin>\r\n\t\t</staticip>\r\n\t</device>\r\n";
}

class StaticipModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_settings = std::make_unique<TestSettings>("statichost");
    // Both root settings name the same folder, and every path lies under m_dir, so the test works
    // on its own tree.
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "root");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "root");
    Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    const std::string library = m_dir / "system/model/lib/device.so";
    // The driver is copied first because the next step writes into the library. A failed assertion
    // here skips the test body, but TearDown still runs, with m_impl still null.
    ASSERT_EQ(std::system(("mkdir -p '" + (m_dir / "system/model/lib") + "' && cp '" NVQ_TEST_DRIVER "' '" +
                           library + "'")
                              .c_str()),
              0);
    COsResource resource;
    // The size passed is that of the text without its terminating null.
    ASSERT_EQ(resource.Update(library.c_str(), "DEVICECONFIG", 1, static_cast<uint32_t>(kConfig.size()),
                              const_cast<char*>(kConfig.data()), true, nullptr),
              OS_STS_SUCCESS);
    // Owner and implementation point at each other: the implementation gets the owner here, and
    // the owner gets the implementation through SetImpl.
    m_impl = std::make_unique<COsUsbImpl>(&m_owner, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr,
                                          nullptr, 0, nullptr, 0, true);
    m_owner.SetImpl(m_impl.get());
  }
  void TearDown() override {
    // Detach first, so that the owner does not keep a pointer to a deleted implementation.
    m_owner.SetImpl(nullptr);
    m_impl.reset();
    m_settings.reset();
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  std::string Discover(const char* address, const char* out, const char* in, const char* event) {
    char buffer[8192];
    // With no null byte in the buffer beforehand, an empty result can only come from the call
    // writing one, not from a buffer it left alone.
    memset(buffer, 'x', sizeof buffer);
    m_owner.DiscoverStaticipModel(address, out, in, event, buffer, sizeof buffer);
    return buffer;
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
  COsUsb m_owner;
  std::unique_ptr<COsUsbImpl> m_impl;

 public:
  // TearDown has already released the implementation and the settings when this runs.
  ~StaticipModelTest() override { delete m_mem; }
};

TEST_F(StaticipModelTest, TheHubsIdsPickTheModelAndTheConnectionStaysAsItWas) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  // A connection whose entry was chosen but not opened.
  OsUsbInfo chosen{};
  chosen.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
  SStrCpy(chosen.osusbfind.szAddress, sizeof chosen.osusbfind.szAddress, "192.0.2.5");
  COsUsbImpl& impl = *m_impl;
  // This points at a local variable, so it has to be cleared before the test returns: TearDown
  // destroys the implementation after chosen is gone.
  impl.m_posusbinfo = &chosen;
  impl.m_osusbopen.pipe[0].eosusbpipe = OS_USBPIPE_BULKIN;
  impl.m_ports.lBulkIn = 2001;
  // Copies of the marked state, compared bytewise after each discovery.
  const OsUsbOpen request = impl.m_osusbopen;
  const OsUsbPorts ports = impl.m_ports;

  struct Row {
    const char* name;
    const char* out;
    const char* in;
    const char* event;
    std::string expected;
  };
  // Null, "0" and "" all count as no port given: the second row passes out "0" and in "" and still
  // expects 5000 and 5001. In the third row the event port 6123 takes the place of 5002.
  const Row rows[] = {
      {"no ports", nullptr, nullptr, nullptr, Expected("127.0.0.2", "5001", "5000", "5002")},
      {"lock-out 0 is absent", "0", "", nullptr, Expected("127.0.0.2", "5001", "5000", "5002")},
      {"given ports replace the elements", "5000", "5001", "6123", Expected("127.0.0.2", "5001", "5000", "6123")},
  };
  size_t granted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Discover("127.0.0.2", row.out, row.in, row.event), row.expected) << hub.Log();
    // The hub's log grows over the rows, so row n waits for n grants and n releases.
    ++granted;
    EXPECT_TRUE(hub.WaitLog("Scanner lock granted to client 127.0.0.2", granted)) << hub.Log();
    EXPECT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.2", granted)) << hub.Log();
    EXPECT_EQ(impl.m_posusbinfo, &chosen);
    EXPECT_EQ(memcmp(&impl.m_osusbopen, &request, sizeof request), 0);
    EXPECT_EQ(memcmp(&impl.m_ports, &ports, sizeof ports), 0);
    EXPECT_EQ(impl.m_lIsOpen, 0);
    EXPECT_NE(impl.m_posxmltaskLockInquiry, nullptr);
    EXPECT_EQ(impl.IsDeviceLocked(), 0);
    // Discovery must leave no socket behind in the chosen entry.
    for (COsSocket* socket : chosen.apossocket) EXPECT_EQ(socket, nullptr);
  }
  // One line for each of the three rows, counted before the failing calls below. The prefix is
  // matched as logged, "upbpnp" here and "usbpnp" in the failure message.
  EXPECT_EQ(m_log.Count("upbpnp>>> DiscoverStaticipModel: <127.0.0.2> --> <127.0.0.2>"), 3u);

  // An address that does not resolve gives nothing.
  EXPECT_EQ(Discover("localhost]]>", nullptr, nullptr, nullptr), "");
  EXPECT_EQ(m_log.Count("usbpnp>>> DiscoverStaticipModel: couldn't find anything for...<localhost]]>>"), 1u);
  // An open connection is not touched.
  impl.m_lIsOpen = 1;
  // Only the flag is set, with no real connection behind it; it alone makes the call give an empty
  // result.
  EXPECT_EQ(Discover("127.0.0.2", nullptr, nullptr, nullptr), "");
  EXPECT_EQ(m_log.Count("usb>>> device is already open..."), 1u);
  // Undo the hand-set state, so that TearDown does not meet an open flag or a pointer to chosen.
  impl.m_lIsOpen = 0;
  impl.m_posusbinfo = nullptr;
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

}  // namespace
