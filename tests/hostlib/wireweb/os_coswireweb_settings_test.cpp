// The settings request and the client's ".inquiry" and ".filter" files, the withdrawal of
// the event registration, the scripted test request and this PC's identifier: against the
// scripted web API (sim/peers/webapi_peer.py at 127.0.0.2 in each case's own network
// namespace), over the simulated USB event pipes, and in eight processes at once.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosjson.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/event.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_coswebapi.h"
#include "hostlib/scanner/os_coswireweb_event.h"
#include "hostlib/scanner/os_coswireweb_settings.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_cossocket.h"
#include "tests/hostlib/wireweb/wireweb_test_device.h"
#include "tests/hostlib/wireweb/wireweb_test_helpers.h"
#include "tests/support/forked_child.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/wireweb/support/wireweb_fixture.h"

namespace {

// A "SystemStatus" reply of the members given (values as JSON texts).
std::string Reply(const std::map<std::string, std::string>& members) {
  std::string text = "{\"SystemStatus\":{";
  bool first = true;
  for (const auto& member : members) {
    text += (first ? "\"" : ",\"") + member.first + "\":" + member.second;
    first = false;
  }
  return text + "}}";
}

// The configuration of one case; the store keeps the texts themselves.
class Settings {
 public:
  explicit Settings(const std::string& folder) {
    Set(OS_CFGTAG_LOGDIRECTORY, folder);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, folder + "/root");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, folder + "/shared");
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "client");
    Set(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, "0");
    Set(OS_CFGTAG_APPLICATION, "client");
  }
  void Set(uint32_t tag, const std::string& value) {
    m_texts.emplace_back(value);
    ASSERT_EQ(m_cfg.Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }

 private:
  std::deque<std::string> m_texts;
  COsCfg m_cfg{"wirewebsettingstest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, ""};
};

// The scripted web API and the requests it saw.
class CountingWebApi {
 public:
  explicit CountingWebApi(const std::string& folder) : m_folder(folder) { mkdir(folder.c_str(), 0755); }
  void Start() { m_peer.reset(new PythonPeer("webapi_peer.py", {"--host", "127.0.0.2", "--dir", m_folder})); }
  int Port() const { return m_peer ? m_peer->Port() : 0; }
  std::vector<std::string> Requests() const { return Lines(m_folder + "/requests.log"); }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& line : Requests()) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  void Write(const std::string& name, const std::string& text) const { WriteText(m_folder + "/" + name, text); }

 private:
  std::string m_folder;
  std::unique_ptr<PythonPeer> m_peer;
};

// A full client of the test folder talking to the scripted web API over the network.
class WirewebSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_api.Start();
    ASSERT_NE(m_api.Port(), 0);
    m_wireweb.reset(new COsWireweb(-1, m_dir.Path().c_str(), nullptr, true, m_pcid, sizeof m_pcid));
    m_wireweb->m_possocket = &m_socket;
    (void)SStrPrintf(m_wireweb->m_szBaseUrl, sizeof m_wireweb->m_szBaseUrl, "http://127.0.0.2:%d", m_api.Port());
    m_filter = m_dir / "root/vudaduzidevaziro/filters/client.filter";
    ASSERT_EQ(std::string(m_wireweb->m_szFilterFile), m_filter);
    mkdir((m_dir / "root").c_str(), 0755);
    mkdir((m_dir / "root/vudaduzidevaziro").c_str(), 0755);
    mkdir((m_dir / "root/vudaduzidevaziro/filters").c_str(), 0755);
  }
  void TearDown() override {
    m_wireweb->m_possocket = nullptr;
    m_wireweb.reset();
    OsResourceSetProgramTable(nullptr, 0);
  }
  std::string Inquiry() const { return m_dir / "test.inquiry"; }
  std::string Member(const std::string& name) const { return Jq(".SystemStatus." + name, Inquiry()); }
  // The library's reader of a record as the ".inquiry" writer writes it.
  static std::string InquiryOf(const std::map<std::string, std::string>& members) {
    OsWebApiSettings record{};
    EXPECT_TRUE(COsWebApi().ParseSettings(Reply(members).c_str(), &record, true));
    char text[65536];
    EXPECT_TRUE(OsWirewebInquiryText(&record, text, sizeof text));
    return text;
  }
  void DeviceConfig(const std::string& text) {
    m_config = text;
    // The table keeps the entry itself.
    m_entry = OsResourceEntry{"DEVICECONFIG", m_config.data(), static_cast<uint32_t>(m_config.size())};
    OsResourceSetProgramTable(&m_entry, 1);
  }

  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_capture;
  TempDir m_dir;
  Settings m_settings{m_dir.Path()};
  CountingWebApi m_api{m_dir / "api"};
  COsSocket m_socket;
  char m_pcid[64] = {};
  std::unique_ptr<COsWireweb> m_wireweb;
  std::string m_filter;
  std::string m_config;
  OsResourceEntry m_entry{};
};

const char* const kMemberOrder =
    "USB_HOST_CONNECTED,ETH0_CARRIER_DETECTED,ETH0_IP_ADDRESS,WIFI_IP_ADDRESS,ETH0_NETMASK,WIFI_NETMASK,"
    "ETH0_MAC_ADDRESS,WIFI_MAC_ADDRESS,WIFI_SIGNAL_STRENGTH,WIFI_LINK_QUALITY,WIFI_BITRATE,WIFI_ESSID,"
    "LOW_POWER_MODE,FLATBED_CONNECTED,SW_UPDATE_STATUS,WIFI_MODE,ETH0_IP_MODE,WIFI_STA_IP_MODE,Vid,Pid,Mfg,Mdl,"
    "DisplayName,HostName,SerialNum,PlatformVersion,DASHGraphicFormat,DASHGraphicWidth,DASHGraphicHeight,UserMode";

// What a new reply leaves in the ".inquiry" file beside the previous one.
TEST_F(WirewebSettingsTest, TheInquiryFileMergesTheReplyWithThePreviousValuesOfTheSameScanner) {
  const std::map<std::string, std::string> previous = {
      {"Vid", "\"0x1234\""},           {"Pid", "\"0x0001\""},          {"USB_HOST_CONNECTED", "\"1\""},
      {"ETH0_IP_ADDRESS", "\"192.0.2.7\""}, {"ETH0_IP_MODE", "\"dhcp\""}, {"ETH0_MAC_ADDRESS", "\"aa:bb\""},
      {"ETH0_NETMASK", "\"255.255.255.0\""}, {"WIFI_IP_ADDRESS", "\"10.0.0.2\""}, {"WIFI_MODE", "\"STA\""},
      {"WIFI_LINK_QUALITY", "\"70\""}, {"WIFI_ESSID", "\"home\""},     {"HostName", "\"desk\""}};
  std::map<std::string, std::string> otherScanner = previous;
  otherScanner["Vid"] = "\"0x9999\"";
  struct Row {
    const char* name;
    std::map<std::string, std::string> previous;  // empty: no file
    std::map<std::string, std::string> reply;
    std::map<std::string, std::string> expected;  // members of the file
  };
  const Row rows[] = {
      {"no address keeps the previous adapter values and name",
       previous,
       {{"Vid", "\"0x1234\""}, {"Pid", "\"0x0001\""}, {"SerialNum", "\"SN1\""}, {"USB_HOST_CONNECTED", "0"},
        {"ETH0_CARRIER_DETECTED", "\"0\""}},
       {{"ETH0_IP_ADDRESS", "192.0.2.7"}, {"ETH0_IP_MODE", "dhcp"}, {"ETH0_MAC_ADDRESS", "aa:bb"},
        {"ETH0_NETMASK", "255.255.255.0"}, {"WIFI_IP_ADDRESS", "10.0.0.2"}, {"WIFI_MODE", "STA"},
        {"WIFI_LINK_QUALITY", "70"}, {"WIFI_ESSID", "home"}, {"HostName", "desk"}, {"USB_HOST_CONNECTED", "1"},
        {"ETH0_CARRIER_DETECTED", "1"}, {"SerialNum", "SN1"}, {"Vid", "0x1234"}, {"Pid", "0x0001"}}},
      {"an address of its own replaces the adapter's values",
       previous,
       {{"Vid", "\"0x1234\""}, {"Pid", "\"0x0001\""}, {"ETH0_IP_ADDRESS", "\"192.0.2.9\""}},
       {{"ETH0_IP_ADDRESS", "192.0.2.9"}, {"ETH0_IP_MODE", ""}, {"ETH0_MAC_ADDRESS", ""},
        {"WIFI_IP_ADDRESS", "10.0.0.2"}}},
      {"another scanner keeps nothing",
       otherScanner,
       {{"Vid", "\"0x1234\""}, {"Pid", "\"0x0001\""}, {"USB_HOST_CONNECTED", "0"}},
       {{"ETH0_IP_ADDRESS", ""}, {"WIFI_IP_ADDRESS", ""}, {"HostName", ""}, {"USB_HOST_CONNECTED", "0"},
        {"ETH0_CARRIER_DETECTED", "1"}}},
      {"no previous file",
       {},
       {{"Vid", "\"0x1A2B\""}, {"Pid", "\"0x0101\""}, {"ETH0_CARRIER_DETECTED", "0"}, {"WIFI_SIGNAL_STRENGTH", "-61"}},
       // Without a Wi-Fi address the adapter's values are the previous ones: none.
       {{"ETH0_CARRIER_DETECTED", "1"}, {"WIFI_SIGNAL_STRENGTH", "0"}, {"Vid", "0x1A2B"}, {"Pid", "0x0101"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(Inquiry().c_str());
    if (!row.previous.empty()) WriteText(Inquiry(), InquiryOf(row.previous));
    m_api.Write("settings.json", Reply(row.reply));
    ASSERT_EQ(m_wireweb->GetApiConfigSettings(0), OS_STS_SUCCESS);
    for (const auto& member : row.expected) EXPECT_EQ(Member(member.first), member.second) << member.first;
    EXPECT_EQ(Jq(".SystemStatus|keys_unsorted|join(\",\")", Inquiry()), kMemberOrder);
    const std::string text = ReadText(Inquiry());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, 20), "{\n\t\"SystemStatus\": {");
    EXPECT_EQ(text.back(), '}') << "no line end after the last brace";
    // The object keeps the reply as it came, not the merged values.
    EXPECT_EQ(m_wireweb->m_oswebapisettings.iEth0CarrierDetected, 0);
    EXPECT_EQ(std::string(m_wireweb->m_oswebapisettings.szEth0IpAddress),
              row.reply.count("ETH0_IP_ADDRESS") ? "192.0.2.9" : "");
  }
}

// Values holding a quote, a backslash, a percent sign or a control character are JSON
// strings in the file, and the next request reads the file back to the same values.
TEST_F(WirewebSettingsTest, AValueWithAQuoteRoundTripsThroughTheFile) {
  m_api.Write("settings.json", Reply({{"Vid", "\"0x1234\""},
                                      {"HostName", "\"desk\\\"one\\\\two\""},
                                      {"DisplayName", "\"100%25 \\ttab\""},
                                      {"Mdl", "\"a%22b\""}}));
  ASSERT_EQ(m_wireweb->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_STREQ(m_wireweb->m_oswebapisettings.szHostName, "desk\"one\\two");
  EXPECT_STREQ(m_wireweb->m_oswebapisettings.szDisplayName, "100% \ttab");
  EXPECT_STREQ(m_wireweb->m_oswebapisettings.szMdl, "a\"b");
  int status = -1;
  EXPECT_EQ(Jq(".SystemStatus.HostName", Inquiry(), &status), "desk\"one\\two");
  EXPECT_EQ(status, 0);
  // Without a HostName of its own the reply takes the file's: the file was read.
  m_api.Write("settings.json", Reply({{"Vid", "\"0x1234\""}}));
  ASSERT_EQ(m_wireweb->GetApiConfigSettings(0), OS_STS_SUCCESS);
  EXPECT_EQ(m_capture.CountContaining("Load failed"), 0u);
  OsWebApiSettings back{};
  ASSERT_TRUE(COsWebApi().ParseSettings(ReadText(Inquiry()).c_str(), &back, true));
  EXPECT_STREQ(back.szHostName, "desk\"one\\two");
  EXPECT_EQ(Member("HostName"), "desk\"one\\two");
  // A file that does not parse ends the request before it is sent.
  WriteText(Inquiry(), "{\"SystemStatus\":{\"HostName\":\"a\"b\"}}");
  EXPECT_EQ(m_wireweb->GetApiConfigSettings(0), OS_STS_FAIL);
  EXPECT_EQ(m_api.Count("GET /api/config/settings"), 2u);
}

// The library's JSON reader refuses DEL, U+0080 to U+009F and U+2028/U+2029 raw in a
// string: the writers of the ".inquiry" file and of the events record escape them, so
// what they write reads back, to the same value.
TEST(WirewebJsonWriters, WhatTheReaderRefusesRawIsEscaped) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  const struct {
    const char* text;
    const char* escaped;
  } rows[] = {{"a\x7f" "b", "a\\u007fb"},
              {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
              {"\xe2\x80\xa8-\xe2\x80\xa9", "\\u2028-\\u2029"},
              {"tab\there\x1f", "tab\\u0009here\\u001f"},
              {"kept: \xc2\xa0\xc3\xa9\xe2\x80\xa7\"\\", "kept: \xc2\xa0\xc3\xa9\xe2\x80\xa7\\\"\\\\"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.escaped);
    char escaped[64];
    OsWirewebJsonString(escaped, sizeof escaped, row.text);
    EXPECT_STREQ(escaped, row.escaped);
    COsJson json;
    EXPECT_TRUE(json.Load((std::string("{\"username\":\"") + escaped + "\"}").c_str(), nullptr, false));
    OsWebApiSettings record{};
    SStrCpy(record.szDisplayName, sizeof record.szDisplayName, row.text);
    char text[65536];
    ASSERT_TRUE(OsWirewebInquiryText(&record, text, sizeof text));
    OsWebApiSettings back{};
    ASSERT_TRUE(COsWebApi().ParseSettings(text, &back, true)) << text;
    EXPECT_STREQ(back.szDisplayName, row.text);
  }
}

// The request's repetition: 429 and 408 repeat (also past three), other failures end it at
// the third, and a stopped object asks no more.
TEST_F(WirewebSettingsTest, RefusalsAreRepeatedUntilAReplyOrTheObjectStops) {
  struct Row {
    const char* statuses;
    bool stopped;
    EOSSTS result;
    size_t requests;
  };
  const Row rows[] = {
      {"429 429", false, OS_STS_SUCCESS, 3},
      {"408 429 408 429", false, OS_STS_SUCCESS, 5},
      {"500 500 500", false, OS_STS_FAIL, 3},
      {"429 429 429 429 429 429", true, OS_STS_FAIL, 1},
  };
  m_api.Write("settings.json", Reply({{"Vid", "\"0x1234\""}, {"SerialNum", "\"SN1\""}}));
  size_t seen = 0;
  std::string statuses;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.statuses);
    statuses += std::string(" ") + row.statuses;
    m_api.Write("settings.statuses", statuses);
    unlink(Inquiry().c_str());
    m_wireweb->m_bStopped = row.stopped ? 1 : 0;
    EXPECT_EQ(m_wireweb->GetApiConfigSettings(0), row.result);
    const size_t now = m_api.Count("GET /api/config/settings");
    EXPECT_EQ(now - seen, row.requests);
    seen = now;
    EXPECT_EQ(access(Inquiry().c_str(), F_OK) == 0, row.result == OS_STS_SUCCESS);
    if (row.result == OS_STS_SUCCESS) {
      EXPECT_STREQ(m_wireweb->m_oswebapisettings.szSerialNum, "SN1");
    }
  }
  m_wireweb->m_bStopped = 0;
  EXPECT_GE(m_capture.CountContaining("event>>> WriteRead failed...GET http://127.0.0.2:"), 8u);
}

// With the delete-first flag every request, repetitions included, follows a DELETE.
TEST_F(WirewebSettingsTest, DeleteFirstWithdrawsTheRegistrationBeforeEveryRequest) {
  m_api.Write("settings.json", Reply({{"Vid", "\"0x1234\""}}));
  m_api.Write("settings.statuses", "429");
  ASSERT_EQ(m_wireweb->GetApiConfigSettings(1), OS_STS_SUCCESS);
  const std::vector<std::string> requests = m_api.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], std::string("DELETE /api/scanner/event?PCID=") + m_pcid);
  EXPECT_EQ(requests[1], "GET /api/config/settings");
  EXPECT_EQ(requests[2], requests[0]);
  EXPECT_EQ(requests[3], requests[1]);
}

// Whether the scanner still is the one the filter names: the serial number compared
// ignoring case; a changed one reaches the filter step.
TEST_F(WirewebSettingsTest, AFilterSerialDifferingOnlyInCaseCountsAsUnchanged) {
  const std::map<std::string, std::string> members = {{"Vid", "\"0x1234\""}, {"Pid", "\"0x0001\""},
                                                      {"USB_HOST_CONNECTED", "1"}, {"SerialNum", "\"SN1\""},
                                                      {"HostName", "\"desk\""}};
  m_api.Write("settings.json", Reply(members));
  struct Row {
    const char* filter;  // null: no file
    bool reachesFilterStep;
  };
  for (const Row& row : {Row{"<devicelist><device><serialnumber><![CDATA[sn1]]></serialnumber></device></devicelist>", false},
                         Row{"<devicelist><device><serialnumber>SN2</serialnumber></device></devicelist>", true},
                         Row{nullptr, false}}) {
    SCOPED_TRACE(row.filter ? row.filter : "no filter");
    unlink(m_filter.c_str());
    if (row.filter) WriteText(m_filter, row.filter);
    WriteText(Inquiry(), InquiryOf(members));
    const size_t before = m_capture.Count("event>>> skip updating the filter file (const.ini)...");
    EXPECT_EQ(m_wireweb->GetApiConfigSettings(0), OS_STS_SUCCESS);
    EXPECT_EQ(m_capture.Count("event>>> skip updating the filter file (const.ini)...") - before,
              row.reachesFilterStep ? 1u : 0u);
  }
}

const char kDefinitions[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>QX-9</model>"
    "<devicefriendlyname>Desk</devicefriendlyname><folder>fold</folder><vudaduzidevaziro>true</vudaduzidevaziro>"
    "<usb><vid>0x1a2b</vid><pid>0x101</pid></usb></device>"
    "<device><group>models</group><devicetype>adf</devicetype><model>QX-9</model>"
    "<devicefriendlyname>Desk</devicefriendlyname><folder>fold</folder><vudaduzidevaziro>true</vudaduzidevaziro>"
    "<ether><vid>0x1a2b</vid><pid>0x101</pid><lockportin>51</lockportin></ether></device></devicelist>";

// The scanner service keeps the client's filter: a changed scanner rewrites it (17), the
// same list leaves it (the checksums match), and other processes never touch it.
TEST_F(WirewebSettingsTest, TheServiceRewritesAChangedFilterAndReportsTheUpdate) {
  DeviceConfig(std::string("<deviceconfig><devdevicelist>") + kDefinitions + "</devdevicelist></deviceconfig>");
  m_settings.Set(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, "1");
  m_api.Write("settings.json", Reply({{"Vid", "\"0x1A2B\""}, {"Pid", "\"0x0101\""}, {"USB_HOST_CONNECTED", "1"},
                                      {"SerialNum", "\"SN77\""}, {"HostName", "\"desk-one\""}}));
  const std::string old = "<devicelist><device><serialnumber>OLD</serialnumber></device></devicelist>";
  struct Row {
    const char* application;
    EOSSTS result;
    bool rewritten;
    const char* line;  // null: none of the filter lines
  };
  for (const Row& row : {Row{"client", OS_STS_SUCCESS, false, nullptr},
                         Row{"C:/Apps/VudaduziDevaziro/service", OS_STS_UPDATE, true, "event>>> GetApiConfigSettings exit...OS_STS_UPDATE"},
                         Row{"rareri-tool", OS_STS_UPDATE, true, "event>>> GetApiConfigSettings exit...OS_STS_UPDATE"}}) {
    SCOPED_TRACE(row.application);
    m_settings.Set(OS_CFGTAG_APPLICATION, row.application);
    WriteText(m_filter, old);
    unlink(Inquiry().c_str());
    const size_t before = m_capture.CountContaining("usbpnp>>> COsMonitor::FilterSet: <");
    EXPECT_EQ(m_wireweb->GetApiConfigSettings(0), row.result);
    const std::string filter = ReadText(m_filter);
    EXPECT_EQ(filter != old, row.rewritten);
    EXPECT_EQ(m_capture.CountContaining("usbpnp>>> COsMonitor::FilterSet: <") - before, row.rewritten ? 1u : 0u);
    if (!row.rewritten) continue;
    EXPECT_EQ(filter.rfind("<devicelist>", 0), 0u);
    EXPECT_NE(filter.find("SN77"), std::string::npos);
    EXPECT_GE(m_capture.Count(row.line), 1u);
    // The same scanner again (without the previous file, so not known as unchanged): the
    // list written is the one there, and the file stays.
    unlink(Inquiry().c_str());
    EXPECT_EQ(m_wireweb->GetApiConfigSettings(0), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(m_filter), filter);
    EXPECT_GE(m_capture.Count("event>>> No change to the filter data (CRC matches)..."), 1u);
  }
}

// The client's ".inquiry" and ".filter" and the setup program's ".filter" lie in folders
// clients write: a link planted under each name is replaced by the new text, never
// written through.
TEST_F(WirewebSettingsTest, LinksPlantedUnderTheSharedNamesAreReplacedNeverWrittenThrough) {
  DeviceConfig(std::string("<deviceconfig><devdevicelist>") + kDefinitions + "</devdevicelist></deviceconfig>");
  m_settings.Set(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, "1");
  m_settings.Set(OS_CFGTAG_APPLICATION, "C:/Apps/VudaduziDevaziro/service");
  m_api.Write("settings.json", Reply({{"Vid", "\"0x1A2B\""}, {"Pid", "\"0x0101\""}, {"USB_HOST_CONNECTED", "1"},
                                      {"SerialNum", "\"SN77\""}, {"HostName", "\"desk-one\""}}));
  const std::string setupFilter = m_dir / "shared/vudaduzidevaziro/filters/client.filter";
  ASSERT_EQ(std::system(("mkdir -p '" + m_dir / "shared/vudaduzidevaziro/filters" + "'").c_str()), 0);
  // Each outside file holds what the reader takes: another scanner's values, a filter
  // naming another scanner (the service then rewrites it).
  const struct {
    std::string name;
    std::string outside;
    std::string before;
    std::string written;  // a part of the new text
  } rows[] = {{Inquiry(), m_dir / "outside.inquiry", InquiryOf({{"Vid", "\"0x9999\""}}), "\"SerialNum\":\"SN77\""},
              {m_filter, m_dir / "outside.filter",
               "<devicelist><device><serialnumber>OLD</serialnumber></device></devicelist>", "SN77"},
              {setupFilter, m_dir / "outside.setup", "<devicelist>\r\n</devicelist>", "<model>"}};
  for (const auto& row : rows) {
    WriteText(row.outside, row.before);
    ASSERT_EQ(symlink(row.outside.c_str(), row.name.c_str()), 0) << row.name;
  }
  EXPECT_EQ(m_wireweb->GetApiConfigSettings(0), OS_STS_UPDATE);
  EXPECT_TRUE(OsUsbSetupFilterFileWrite());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReadText(row.outside), row.before);
    struct stat st {};
    ASSERT_EQ(lstat(row.name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ReadText(row.name).find(row.written), std::string::npos) << ReadText(row.name);
  }
}

// The filter step's early ends in the service: no USB host, no serial number, no filter
// file, no device configuration.
TEST_F(WirewebSettingsTest, TheServicesFilterStepEndsEarlyWithoutItsInputs) {
  m_settings.Set(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, "1");
  m_settings.Set(OS_CFGTAG_APPLICATION, "vudaduzidevaziro");
  struct Row {
    std::map<std::string, std::string> reply;
    const char* filter;  // null: no file
    EOSSTS result;
    const char* line;
  };
  const Row rows[] = {
      {{{"Vid", "\"0x1A2B\""}, {"SerialNum", "\"SN\""}}, "x", OS_STS_SUCCESS, "event>>> USB not detected (this is okay)...<"},
      {{{"Vid", "\"0x1A2B\""}, {"USB_HOST_CONNECTED", "1"}}, "x", OS_STS_SUCCESS, "event>>> Missing inquiry's serial number...<"},
      {{{"Vid", "\"0x1A2B\""}, {"USB_HOST_CONNECTED", "1"}, {"SerialNum", "\"SN\""}}, nullptr, OS_STS_FAIL,
       "event>>> Filter file not found, or empty...<"},
      {{{"Vid", "\"0x1A2B\""}, {"USB_HOST_CONNECTED", "1"}, {"SerialNum", "\"SN\""}}, "", OS_STS_SUCCESS,
       "event>>> Filter file not found, or empty...<"},
      {{{"Vid", "\"0x1A2B\""}, {"USB_HOST_CONNECTED", "1"}, {"SerialNum", "\"SN\""}}, "<devicelist></devicelist>",
       OS_STS_FAIL, "event>>> OsUsbDeviceConfig failed...<"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    unlink(m_filter.c_str());
    unlink(Inquiry().c_str());
    if (row.filter) WriteText(m_filter, row.filter);
    m_api.Write("settings.json", Reply(row.reply));
    const size_t before = m_capture.CountContaining(row.line);
    EXPECT_EQ(m_wireweb->GetApiConfigSettings(0), row.result);
    EXPECT_EQ(m_capture.CountContaining(row.line) - before, 1u);
    EXPECT_EQ(access(Inquiry().c_str(), F_OK), 0) << "the file is written before the filter step";
  }
  EXPECT_EQ(m_capture.CountContaining("event>>> Missing filter file's serial number...<"), 1u);
}

// The withdrawal of the registration: 404 and 405 are no registration, 403 another PC's,
// 429 asks to repeat; a refusal is no withdrawal.
TEST(WirewebDelete, TheAnswersDecideTheResult) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  Settings settings(dir.Path());
  struct Row {
    const char* statuses;
    uint8_t wait;
    EOSSTS result;
    size_t requests;
  };
  const Row rows[] = {
      {"200", 1, OS_STS_SUCCESS, 1}, {"404", 1, OS_STS_SUCCESS, 1}, {"405", 1, OS_STS_SUCCESS, 1},
      {"403", 1, OS_STS_NOTOWNER, 1}, {"429 200", 1, OS_STS_SUCCESS, 2}, {"429 429 404", 1, OS_STS_SUCCESS, 3},
      {"500", 1, OS_STS_FAIL, 1},    {"200", 0, OS_STS_SUCCESS, 1}, {"404", 0, OS_STS_SUCCESS, 1},
      {"403", 0, OS_STS_NOTOWNER, 1}, {"500", 0, OS_STS_FAIL, 1},
  };
  // One peer for every case: each case appends its statuses, which the peer answers in
  // turn, and every case uses up exactly its own.
  CountingWebApi api(dir / "api");
  std::string statuses;
  api.Write("delete.statuses", statuses);
  api.Start();
  ASSERT_NE(api.Port(), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.statuses) + (row.wait ? " waiting" : " not waiting"));
    statuses += std::string(row.statuses) + "\n";
    api.Write("delete.statuses", statuses);
    const size_t before = api.Requests().size();
    char pcid[64] = {};
    COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, false, pcid, sizeof pcid);
    COsSocket socket;
    wireweb.m_possocket = &socket;
    (void)SStrPrintf(wireweb.m_szBaseUrl, sizeof wireweb.m_szBaseUrl, "http://127.0.0.2:%d", api.Port());  // fits
    EXPECT_EQ(wireweb.DeleteApiScannerEvent(0, row.wait, 1), row.result);
    const std::vector<std::string> requests = api.Requests();
    ASSERT_GE(requests.size(), before);
    const std::string asked = std::string("DELETE /api/scanner/event?PCID=") + pcid;
    size_t matching = 0;
    for (size_t i = before; i < requests.size(); ++i) matching += requests[i].compare(0, asked.size(), asked) == 0;
    EXPECT_EQ(matching, row.requests);
    EXPECT_EQ(requests.size() - before, row.requests);
    EXPECT_EQ(wireweb.m_lApiLock, 0u);
    wireweb.m_possocket = nullptr;
  }
  // A stopped object does not ask.
  const size_t before = api.Requests().size();
  char pcid[64] = {};
  COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, false, pcid, sizeof pcid);
  COsSocket socket;
  wireweb.m_possocket = &socket;
  (void)SStrPrintf(wireweb.m_szBaseUrl, sizeof wireweb.m_szBaseUrl, "http://127.0.0.2:%d", api.Port());  // fits
  wireweb.m_bStopped = 1;
  EXPECT_EQ(wireweb.DeleteApiScannerEvent(0, 1, 1), OS_STS_SUCCESS);
  EXPECT_EQ(api.Requests().size(), before);
  wireweb.m_bStopped = 0;
  wireweb.m_possocket = nullptr;
}

struct UsbDeleteRun {
  std::atomic<int> result{-1};
};

void RunUsbDelete(COsWireweb* wireweb, void* argument) {
  static_cast<UsbDeleteRun*>(argument)->result = wireweb->DeleteApiScannerEvent(0, 0, 1);
}

// Over USB the non-waiting form reads no reply, so it cannot know the scanner accepted.
TEST(WirewebDelete, OverUsbTheNonWaitingFormIsAFailureEvenWhenAccepted) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  char pcid[64] = {};
  COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, false, pcid, sizeof pcid);
  FakeDevice device(dir.Path());
  OsPortUsbDevice* usb = OsPortUsbDeviceOpen(dir.Path().c_str());
  ASSERT_NE(usb, nullptr);
  int in = -1;
  int out = -1;
  std::thread accept([&] {
    in = device.Accept(0);
    out = device.Accept(1);
  });
  wireweb.m_hBulkIn = OsPortUsbPipeOpen(usb, 0, false);
  wireweb.m_hBulkOut = OsPortUsbPipeOpen(usb, 1, true);
  accept.join();
  wireweb.m_hCancelEvent = OsPortEventCreate(false);
  wireweb.m_hWakeEvent = OsPortEventCreate(false);
  wireweb.m_szBaseUrl[0] = 0;
  SStrCpy(wireweb.m_szBaseUrl, sizeof wireweb.m_szBaseUrl, "http://usb");
  UsbDeleteRun run;
  std::thread scanner([&] {
    const std::string frame = FakeDevice::Receive(out);
    ASSERT_GE(frame.size(), 8u);
    EXPECT_EQ(frame[4], '8');
    EXPECT_EQ(frame.substr(8, 7), "DELETE ");
    EXPECT_NE(frame.find(std::string("/api/scanner/event?PCID=") + pcid), std::string::npos);
    FakeDevice::Send(in, Frame('8', "Status: 200 OK\r\nContent-Type: text/html\r\n\r\ndeleted"));
  });
  ASSERT_EQ(wireweb.MonitorStart(RunUsbDelete, &run), OS_STS_SUCCESS);
  scanner.join();
  for (int waited = 0; run.result == -1 && waited < 10000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  wireweb.MonitorStop();
  EXPECT_EQ(run.result.load(), OS_STS_FAIL);
  EXPECT_EQ(capture.Count("event>>> DeleteApiScannerEvent exit (0) not waiting..."), 1u);
  wireweb.UsbClose();
  OsPortUsbDeviceClose(usb);
}

// The scripted test request: NVQ_WIREWEBTEST names a JSON file of one request.
TEST(WirewebHttpTest, TheNamedFileSendsOneRequest) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  Settings settings(dir.Path());
  CountingWebApi api(dir / "api");
  api.Write("settings.json", "{\"SystemStatus\":{\"SerialNum\":\"SN1\"}}");
  api.Start();
  ASSERT_NE(api.Port(), 0);
  char pcid[64] = {};
  COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, false, pcid, sizeof pcid);
  COsSocket socket;
  wireweb.m_possocket = &socket;
  (void)SStrPrintf(wireweb.m_szBaseUrl, sizeof wireweb.m_szBaseUrl, "http://127.0.0.2:%d", api.Port());  // fits
  const std::string url = std::string(wireweb.m_szBaseUrl) + "/api/config/settings";
  WriteText(dir / "get.json", "{\"method\":\"GET\",\"uri\":\"api/config/settings\"}");
  WriteText(dir / "slow.json", "{\"method\":\"GET\",\"uri\":\"api/config/settings\",\"timeout\":\"7000\"}");
  struct Row {
    const char* file;  // null: unset
    EOSSTS result;
    size_t requests;
    const char* timeout;
  };
  size_t seen = 0;
  for (const Row& row : {Row{nullptr, OS_STS_FAIL, 0, nullptr}, Row{"missing.json", OS_STS_FAIL, 0, nullptr},
                         Row{"get.json", OS_STS_SUCCESS, 1, "5000"}, Row{"slow.json", OS_STS_SUCCESS, 1, "7000"}}) {
    SCOPED_TRACE(row.file ? row.file : "unset");
    if (row.file)
      setenv("NVQ_WIREWEBTEST", (dir / row.file).c_str(), 1);
    else
      unsetenv("NVQ_WIREWEBTEST");
    EXPECT_EQ(wireweb.HttpTest(), row.result);
    const size_t now = api.Count("GET /api/config/settings");
    EXPECT_EQ(now - seen, row.requests);
    seen = now;
    if (row.timeout) {
      EXPECT_EQ(capture.Count("event>>> req <GET> <" + url + "> <" + row.timeout + ">"), 1u);
    }
  }
  unsetenv("NVQ_WIREWEBTEST");
  EXPECT_EQ(capture.Count("httptest>>> rsp <0> <200> <{\"SystemStatus\":{\"SerialNum\":\"SN1\"}}>"), 2u);
  EXPECT_EQ(api.Requests().size(), 2u);
  wireweb.m_possocket = nullptr;
}

// Eight processes started together without "pcid.txt": one identifier is made, and every
// process uses the one the file holds.
TEST(WirewebIdentifier, EightProcessesStartedTogetherShareTheFilesIdentifier) {
  TempDir dir;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    unlink((dir / "pcid.txt").c_str());
    std::vector<std::unique_ptr<ForkedChild>> children;
    for (int i = 0; i < 8; ++i) {
      const std::string out = dir / ("id" + std::to_string(i));
      children.emplace_back(new ForkedChild([out, &dir](ForkedChild& self) {
        if (!self.Receive()) return 2;
        COsMem mem(OS_MEM_METHOD_MALLOC, true);
        char pcid[64] = {};
        { COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, false, pcid, sizeof pcid); }
        WriteText(out, pcid);
        return pcid[0] ? 0 : 3;
      }, true));
    }
    for (auto& child : children) child->Send('g');
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
    const std::string kept = ReadText(dir / "pcid.txt");
    ASSERT_EQ(kept.size(), 36u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ReadText(dir / ("id" + std::to_string(i))), kept) << i;
    // Nothing is left beside the file.
    DIR* folder = opendir(dir.Path().c_str());
    ASSERT_NE(folder, nullptr);
    for (dirent* entry; (entry = readdir(folder)) != nullptr;)
      EXPECT_EQ(strstr(entry->d_name, ".tmp"), nullptr) << entry->d_name;
    closedir(folder);
  }
}

// The setup program's filter: the library's USB devices and the old file's network
// devices; a list that does not fit leaves the old file as it was.
TEST(WirewebSetupFilter, UsbDevicesOfTheLibraryAndNetworkDevicesOfTheOldFile) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  Settings settings(dir.Path());
  const std::string path = dir / "shared/vudaduzidevaziro/filters/client.filter";
  const std::string usbA = "<device><model>A</model><usenewpnplist>true</usenewpnplist><usb><vid>0x1</vid></usb></device>";
  const std::string usbB = "<device><model>B</model><usb><vid>0x2</vid></usb></device>";
  const std::string etherC = "<device><model>C</model><ether><vid>0x3</vid></ether></device>";
  std::string config = "<deviceconfig><devdevicelist><devicelist><vudaduzidevaziro>true</vudaduzidevaziro>" + usbA +
                       etherC + usbB + "</devicelist></devdevicelist></deviceconfig>";
  OsResourceEntry entry{"DEVICECONFIG", config.data(), static_cast<uint32_t>(config.size())};
  OsResourceSetProgramTable(&entry, 1);
  // No old file: the library's USB devices alone.
  ASSERT_TRUE(OsUsbSetupFilterFileWrite());
  const std::string usbAWritten = "<device><model>A</model><usb><vid>0x1</vid></usb></device>";
  EXPECT_EQ(ReadText(path), "<devicelist>\r\n\t" + usbAWritten + "\r\n\t" + usbB + "\r\n</devicelist>");
  const std::string net = "<device><model>N</model><wifi><ipv4>192.0.2.5</ipv4></wifi></device>";
  WriteText(path, "<devicelist>\r\n\t<device><model>OLD</model><usb><vid>0x9</vid></usb></device>\r\n\t" + net +
                      "\r\n</devicelist>");
  ASSERT_TRUE(OsUsbSetupFilterFileWrite());
  const std::string written = ReadText(path);
  EXPECT_EQ(written, "<devicelist>\r\n\t" + usbAWritten + "\r\n\t" + usbB + "\r\n\t" + net + "\r\n</devicelist>");
  EXPECT_EQ(written.find("<usenewpnplist>true</usenewpnplist>"), std::string::npos);
  // Too many devices for 64 KiB: false, the old file byte for byte.
  std::string many = "<deviceconfig><devdevicelist><devicelist>";
  for (int i = 0; i < 1200; ++i) many += "<device><model>M" + std::to_string(i) + "</model><usb><vid>0x1</vid></usb></device>";
  many += "</devicelist></devdevicelist></deviceconfig>";
  entry = OsResourceEntry{"DEVICECONFIG", many.data(), static_cast<uint32_t>(many.size())};
  OsResourceSetProgramTable(&entry, 1);
  EXPECT_FALSE(OsUsbSetupFilterFileWrite());
  EXPECT_EQ(ReadText(path), written);
  EXPECT_EQ(capture.CountContaining("usbpnp>>> the device list does not fit 65536 bytes...<"), 1u);
  // No device configuration: false, the file stays.
  OsResourceSetProgramTable(nullptr, 0);
  EXPECT_FALSE(OsUsbSetupFilterFileWrite());
  EXPECT_EQ(capture.Count("DeviceConfig failed..."), 1u);
  EXPECT_EQ(ReadText(path), written);
}

// Every prefix of a valid ".inquiry" file is read without harm; the whole one gives the
// values back.
TEST(WirewebReaders, EveryPrefixOfAnInquiryFile) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  OsWebApiSettings record{};
  record.iUsbHostConnected = 1;
  record.lVid = 0x1a2b;
  SStrCpy(record.szHostName, sizeof record.szHostName, "desk\"one\\two%41");
  SStrCpy(record.szDisplayName, sizeof record.szDisplayName, "tab\there");
  char text[65536];
  ASSERT_TRUE(OsWirewebInquiryText(&record, text, sizeof text));
  const std::string whole = text;
  for (size_t length = 0; length <= whole.size(); ++length) {
    const std::string prefix = whole.substr(0, length);
    OsWebApiSettings back{};
    const bool read = COsWebApi().ParseSettings(prefix.c_str(), &back, true);
    if (length == whole.size()) {
      ASSERT_TRUE(read);
      EXPECT_EQ(memcmp(&back, &record, sizeof back), 0);
    }
    ASSERT_LT(strnlen(back.szHostName, sizeof back.szHostName), sizeof back.szHostName);
  }
  // A buffer too small for the text is refused whole.
  char small[64] = "x";
  EXPECT_FALSE(OsWirewebInquiryText(&record, small, sizeof small));
  EXPECT_STREQ(small, "");
}

// A Monitor thread that cannot open its scanner fails the start, which stops again and
// leaves nothing running; the object can be started and stopped again afterwards.
TEST(WirewebLife, AStartWhoseMonitorFailsStopsAgainAndReportsIt) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture capture;
  TempDir dir;
  Settings settings(dir.Path());
  WriteText(dir / "pnp.list",
            "<devicelist>\n<vudaduzidevaziro>true</vudaduzidevaziro>\n<device>\n<group>models</group>\n"
            "<devicetype>adf</devicetype>\n<usb>\n<vid>0x1a2b</vid>\n<pid>0x101</pid>\n<devicefilename>" +
                (dir / "gone") + "</devicefilename>\n</usb>\n</device>\n</devicelist>\n");
  char pcid[64] = {};
  COsWireweb wireweb(-1, dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(wireweb.MonitorStart(nullptr));
    EXPECT_EQ(capture.Count("COsWirewebs::Monitor ran into a problem...1"), static_cast<size_t>(round + 1));
    EXPECT_EQ(wireweb.m_posthreadMonitor, nullptr);
    EXPECT_EQ(wireweb.m_posthreadEvent, nullptr);
    EXPECT_EQ(wireweb.m_poslnkSolicited, nullptr);
    EXPECT_EQ(wireweb.m_poslnkUnsolicited, nullptr);
    EXPECT_EQ(wireweb.m_posfilebuttons, nullptr);
    EXPECT_EQ(wireweb.m_bStopped.load(), 1);
    wireweb.MonitorStop();  // stopped already: nothing to do
  }
  EXPECT_GE(capture.CountContaining("UsbOpen failed..."), 2u);
}

// The client's whole life over the network, in a process of its own: started for a user,
// a poll stays outstanding, a press of button 2 lands in the events file, the stop ends
// both threads, withdraws the registration without waiting, and the process ends well.
TEST(WirewebMilestone, ANetworkClientPublishesAPressAndStopsCleanly) {
  TempDir dir;
  CountingWebApi api(dir / "api");
  api.Write("settings.json", "{\"SystemStatus\":{\"UserMode\":\"SINGLE\",\"SerialNum\":\"SN1\",\"Vid\":\"0x1234\"}}");
  api.Write("polls", "300 200 {\"EventSeqNum\":\"1\",\"Event\":\"2\",\"Source\":\"ADF\"}\n");
  api.Start();
  ASSERT_NE(api.Port(), 0);
  WriteText(dir / "scan.sh", "");
  WriteText(dir / "test.buttons", "<dashbuttons><button><buttonnumber>2</buttonnumber><text>Scan</text><program>" +
                                      (dir / "scan.sh") + "</program><owner>alice</owner></button></dashbuttons>");
  WriteText(dir / "pnp.list", "<devicelist>\n<vudaduzidevaziro>true</vudaduzidevaziro>\n<device>\n<group>models"
                              "</group>\n<devicetype>adf</devicetype>\n<ether>\n<ipv4>127.0.0.2:" +
                                  std::to_string(api.Port()) + "</ipv4>\n</ether>\n</device>\n</devicelist>\n");
  const std::string events = dir / "test.events";
  const std::string poll = "GET /api/scanner/event?PCID=";
  ForkedChild client([&](ForkedChild&) {
    COsMem mem(OS_MEM_METHOD_MALLOC, true);
    Settings settings(dir.Path());
    settings.Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, "35000");
    settings.Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, "300");
    settings.Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING, "300");
    settings.Set(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING, "0");
    char pcid[64] = {};
    auto* wireweb = new COsWireweb(-1, dir.Path().c_str(), nullptr, true, pcid, sizeof pcid);
    wireweb->MonitorUserChanged("true", "7", "alice");
    if (!wireweb->MonitorStart(nullptr)) return 10;
    // The press is published, and the next poll is held by the scanner.
    if (!WaitFor([&] { return ReadText(events).find("\"Event\":\"2\"") != std::string::npos; }, 30000)) return 11;
    if (!WaitFor([&] { return api.Count(poll) >= 2; }, 30000)) return 12;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    wireweb->MonitorStop();
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) return 13;
    if (wireweb->m_posthreadMonitor || wireweb->m_posthreadEvent || wireweb->m_possocket) return 14;
    delete wireweb;
    return 0;
  });
  EXPECT_EQ(client.Wait(), 0);
  const std::vector<std::string> requests = api.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().rfind("DELETE /api/scanner/event?PCID=", 0), 0u) << requests.back();
  EXPECT_EQ(api.Count("DELETE"), 2u) << "before the set is posted, and the stop's";
  EXPECT_EQ(api.Count(poll), 2u);
  EXPECT_EQ(Jq(".username", events), "alice");
  EXPECT_EQ(Jq(".owner", events), "alice");
  EXPECT_EQ(Jq(".Event", events), "2");
  EXPECT_EQ(Jq(".Source", events), "ADF");
}

// The exported function starts the library for its call and stops it again, in a process
// of its own: the file lands where the started library's configuration puts it.
TEST(WirewebSetupFilter, TheExportedFunctionStartsAndStopsTheLibraryAroundTheWrite) {
  ForkedChild child([](ForkedChild&) {
    LayoutEnvironment layout;
    for (const char* name : {"NVQ_DEBUG", "NVQ_LOGDIR", "NVQ_DEBUGDIR", "NVQ_OSCFGDIR", "NVQ_REGISTRYDIR"})
      layout.Set(name, nullptr);
    layout.Set("NVQ_ASSERT", "0");
    const std::string config =
        "<deviceconfig><devdevicelist><devicelist><device><model>A</model><usb><vid>0x1</vid></usb></device>"
        "</devicelist></devdevicelist></deviceconfig>";
    const OsResourceEntry entry{"DEVICECONFIG", config.data(), static_cast<uint32_t>(config.size())};
    OsResourceSetProgramTable(&entry, 1);
    if (OsServicesStart(nullptr) != OS_STS_SUCCESS || !g_poscfg) return 2;
    std::string path = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED);
    const char* client = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL);
    path += std::string("/vudaduzidevaziro/filters/") + (client ? client : "") + ".filter";
    (void)OsServicesStop();
    const std::string net = "<device><model>N</model><ether><vid>0x3</vid></ether></device>";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteText(path, "<devicelist>\r\n\t" + net + "\r\n</devicelist>");
    if (!OsUsbSetupFilterFile()) return 3;
    if (g_poscfg || g_posmem) return 4;  // stopped again
    const std::string expected = "<devicelist>\r\n\t<device><model>A</model><usb><vid>0x1</vid></usb></device>\r\n\t" +
                                 net + "\r\n</devicelist>";
    if (ReadText(path) != expected) return 5;
    OsResourceSetProgramTable(nullptr, 0);
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
