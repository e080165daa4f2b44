// The whole exchange as processes: this process is the client asking for a network
// scanner by its address list, the service program (a service-mode monitor of this
// build) answers through the list and status files, and the scanner's settings come from
// sim/peers/http_peer.py at 127.0.0.2.
#include <cstring>

#include "tests/hostlib/monitor_filter/filter_fixture.h"

namespace {

class FilterExchangeTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    Install(SIM_DEVICE_PATH, "model", DeviceConfig());
    WriteText(m_dir / "config_settings.json", kSettings);
  }
};

TEST_F(FilterExchangeTest, TheClientGetsItsScannerByAddress) {
  PythonPeer peer("http_peer.py", {"--host", "127.0.0.2", "--port", "80", "--api", m_dir.Path()});
  ASSERT_EQ(peer.Port(), 80);
  ServiceProcess service(Root(), System(), "success");
  ASSERT_TRUE(service.Ready()) << service.Line();
  EXPECT_NE(service.Line().find("notconfigured"), std::string::npos) << service.Line();
  COsMonitor& client = Monitor(OS_MONITORMODE_FILTER);
  char* result = nullptr;
  ASSERT_EQ(client.FilterSet("", "7f0OOOO3 127.0.0.2", nullptr, &result, nullptr, nullptr), OS_STS_SUCCESS);
  ASSERT_NE(result, nullptr);
  const std::string text = result;
  OsMemFree(result, __FILE__, __LINE__, 0, true);
  EXPECT_EQ(text.rfind("<devicelist>", 0), 0u) << text;
  EXPECT_NE(text.find("SN77"), std::string::npos) << text;
  EXPECT_EQ(ReadText(PnpList()), text);
  const std::string filter = ReadText(Filter());
  EXPECT_NE(filter.find("<staticip>"), std::string::npos) << filter;
  EXPECT_NE(filter.find("127.0.0.2"), std::string::npos) << filter;
  EXPECT_NE(filter.find("desk-one._scanner._tcp.local"), std::string::npos) << filter;
  // The pairing file held the list as the caller wrote it; the request's end took it away.
  EXPECT_EQ(ReadText(File("model.pi.seen")), "7f0OOOO3 127.0.0.2");
  EXPECT_FALSE(FileExists(File("model.pi")));
  EXPECT_FALSE(FileExists(File("model.pistatus")));
  EXPECT_GE(m_log.Count("usbpnp>>> match found...<127.0.0.2>"), 1u);
  EXPECT_GE(m_log.CountContaining("usbpnp>>> HttpRequest failed...<"), 1u);  // 127.0.0.3 first: nothing there
  // The remove form takes every file of the client out of the monitor folder.
  WriteText(File("model.extra"), "x");
  EXPECT_EQ(client.FilterSet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  for (const char* name : {"model.filter", "model.extra", "model.pi.seen"}) EXPECT_FALSE(FileExists(File(name))) << name;
}

// "busy" from the service wins over a request that otherwise went through.
TEST_F(FilterExchangeTest, ABusyServiceGivesBusyAfterTheListArrived) {
  PythonPeer peer("http_peer.py", {"--host", "127.0.0.2", "--port", "80", "--api", m_dir.Path()});
  ASSERT_EQ(peer.Port(), 80);
  ServiceProcess service(Root(), System(), "busy");
  ASSERT_TRUE(service.Ready()) << service.Line();
  COsMonitor& client = Monitor(OS_MONITORMODE_FILTER);
  char* result = reinterpret_cast<char*>(1);
  EXPECT_EQ(client.FilterSet("", "127.0.0.2", nullptr, &result, nullptr, nullptr), OS_STS_BUSY);
  EXPECT_EQ(result, nullptr);
  EXPECT_GE(ReadText(PnpList()).size(), 50u);
}

// The scanner's settings are outside text: an address that would close its section and
// add an element stays a value of the filter, which the service still reads.
TEST_F(FilterExchangeTest, TheScannersTextsStayValues) {
  std::string settings = kSettings;
  const std::string evil = "127.0.0.2]]></ipv4><evil/><ipv4><![CDATA[";
  settings.replace(settings.find("\"127.0.0.2\""), 11, "\"" + evil + "\"");
  WriteText(m_dir / "config_settings.json", settings);
  PythonPeer peer("http_peer.py", {"--host", "127.0.0.2", "--port", "80", "--api", m_dir.Path()});
  ASSERT_EQ(peer.Port(), 80);
  ServiceProcess service(Root(), System(), "success");
  ASSERT_TRUE(service.Ready()) << service.Line();
  COsMonitor& client = Monitor(OS_MONITORMODE_FILTER);
  char* result = nullptr;
  EXPECT_EQ(client.FilterSet("", "127.0.0.2", nullptr, &result, nullptr, nullptr), OS_STS_SUCCESS);
  if (result != nullptr) OsMemFree(result, __FILE__, __LINE__, 0, true);
  const std::string filter = ReadText(Filter());
  EXPECT_NE(filter.find("<staticip>"), std::string::npos) << filter;
  EXPECT_EQ(filter.find("]]></ipv4><evil/>"), std::string::npos) << filter;
}

}  // namespace
