// The web-API client's whole life over the virtual cable, in each of the gadget's
// configurations: a process of its own constructs the client full, starts it for a user
// and keeps a long-poll at the real bridge; a press of button 2 that the scanner's event
// script reports lands in the client's events file; the stop ends both threads, sends the
// withdrawal without waiting, and the process ends with status 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "hostlib/port/usbpipe.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosresource.h"
#include "tests/hostlib/scanner_cable/cable_fixture.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace {

// The scanner's side: "config" answers the settings; "scanner" records each request
// ("<method> <query>") in the record file and answers: a DELETE and a POST at once, the
// first poll with a press of button 2, every later poll only after a minute.
CableOptions Scripts(const std::string& record, const std::string& pressed) {
  CableOptions options;
  options.scripts["config"] =
      "#!/bin/sh\nprintf 'Status: 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n"
      "{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"1\",\"Vid\":\"0x1234\",\"Pid\":\"0x101a\",\"SerialNum\":\"SN1\","
      "\"UserMode\":\"SINGLE\"}}'\n";
  options.scripts["scanner"] =
      "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$REQUEST_METHOD $QUERY_STRING\" >> '" + record +
      "'\nhead='Status: 200 OK\\r\\nContent-Type: application/json\\r\\n\\r\\n'\n"
      "case \"$REQUEST_METHOD\" in\n"
      "DELETE) printf \"$head{}\" ;;\n"
      "POST) printf \"$head\"'{\"Registered\":{\"EventSeqNum\":\"0\"}}' ;;\n"
      "*) if [ -s '" + pressed + "' ]; then sleep 60; printf 'Status: 408 Request Timeout\\r\\n\\r\\nlate'; else\n"
      "   echo 1 > '" + pressed + "'\n"
      "   printf \"$head\"'{\"EventSeqNum\":\"1\",\"Event\":\"2\",\"Source\":\"ADF\"}'; fi ;;\n"
      "esac\n";
  return options;
}

size_t Count(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.compare(0, prefix.size(), prefix) == 0;
  return n;
}

std::string LastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string last;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) last = line;
  return last;
}

class VirtualUsbCableClient : public ::testing::TestWithParam<int> {
 protected:
  int Configuration() const { return GetParam(); }
  TempDir m_dir;
};

TEST_P(VirtualUsbCableClient, AClientPublishesAPressAndStopsCleanly) {
  // The scripts run as the web user: the files they write are made writable for it.
  const std::string shared = m_dir.Path() + "/scanner";
  mkdir(shared.c_str(), 0777);
  chmod(m_dir.Path().c_str(), 0711);
  chmod(shared.c_str(), 0777);
  const std::string record = shared + "/record";
  const std::string pressed = shared + "/pressed";
  for (const std::string& file : {record, pressed}) {
    WriteText(file, "");
    chmod(file.c_str(), 0666);
  }
  CabledHub hub(Scripts(record, pressed));
  ASSERT_TRUE(hub.ok) << hub.Log() << hub.CableLog();
  const HostHoldings before = HostHoldings::Now();
  // The client's files in their places under its common folders (a test folder would
  // choose endpoints of its own for the event pipes).
  const std::string client = m_dir.Path() + "/client";
  const std::string filters = client + "/root/vudaduzidevaziro/filters";
  const std::string lists = client + "/root/vudaduzidevaziro/lists";
  for (const std::string& folder : {client, client + "/root", client + "/root/vudaduzidevaziro", filters, lists})
    mkdir(folder.c_str(), 0700);
  WriteText(client + "/scan.sh", "");
  WriteText(filters + "/client.buttons", "<dashbuttons><button><buttonnumber>2</buttonnumber><text>Scan</text><program>" +
                                             client + "/scan.sh</program><owner>alice</owner></button></dashbuttons>");
  WriteText(lists + "/client.pnp.list",
            "<devicelist>\n<vudaduzidevaziro>true</vudaduzidevaziro>\n<device>\n<group>models"
            "</group>\n<devicetype>adf</devicetype>\n<usb>\n<vid>0x1234</vid>\n<pid>0x101a</pid>\n"
            "<devicefilename>" +
                hub.HostFolder() + "</devicefilename>\n</usb>\n</device>\n</devicelist>\n");
  // The first frame waits for the configuration's last line, which follows the bridge's
  // attachment (a frame read before it is dropped).
  ASSERT_TRUE(hub.WaitLog("USB configured: new config 1", 1, 60000)) << hub.Log();
  const std::string events = lists + "/client.events";
  const int configuration = Configuration();
  // The program is gone, with its pipes, before the row's end counts what is left open.
  auto program = std::make_unique<ForkedChild>(
      [&](ForkedChild&) {
        COsMem mem(OS_MEM_METHOD_MALLOC, true);
        LogCapture log;
        // The program's log, for the test's messages.
        struct Keep {
          LogCapture& log;
          std::string path;
          ~Keep() {
            std::string text;
            for (const LoggedLine& line : log.Lines()) text += line.text + "\n";
            WriteText(path, text);
          }
        } keep{log, client + "/log.txt"};
        std::deque<std::string> texts;
        COsCfg cfg("cableclienttest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
        for (const auto& setting : {std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORY, client + "/root"),
                                    std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, client + "/root"),
                                    std::make_pair(OS_CFGTAG_MODELDIRECTORYREAL, std::string("client")),
                                    std::make_pair(OS_CFGTAG_LOGDIRECTORY, client),
                                    std::make_pair(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, std::string("35000")),
                                    std::make_pair(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, std::string("300"))}) {
          texts.push_back(setting.second);
          if (cfg.Set(OS_CFGSECTION_MAIN, setting.first, texts.back().c_str()) != OS_STS_SUCCESS) return 9;
        }
        const std::string config = DeviceConfig(configuration);
        const OsResourceEntry entry{"DEVICECONFIG", config.data(), static_cast<uint32_t>(config.size())};
        OsResourceSetProgramTable(&entry, 1);
        // An open naming the configuration sets it, as a host stack does.
        OsPortUsbDevice* device = OsPortUsbDeviceOpen(
            hub.HostFolder().c_str(), OsPortUsbInterfaceChoice{static_cast<uint8_t>(configuration), 0, 0});
        if (!device) return 10;
        OsPortUsbDeviceClose(device);
        // A frame the hub reads before it attached the bridge for this configuration is dropped.
        if (!hub.WaitLog("USB configured: new config " + std::to_string(configuration), 1, 60000)) return 15;
        char pcid[64] = {};
        auto* wireweb = new COsWireweb(-1, nullptr, nullptr, true, pcid, sizeof pcid);
        wireweb->MonitorUserChanged("true", "7", "alice");
        if (!wireweb->MonitorStart(nullptr)) return 11;
        if (!WaitFor([&] { return ReadWhole(events).find("\"Event\":\"2\"") != std::string::npos; }, 60000)) return 12;
        // The next poll is held by the scanner.
        if (!WaitFor([&] { return Count(ReadWhole(record), "GET PCID=") >= 2; }, 60000)) return 13;
        wireweb->MonitorStop();
        if (wireweb->m_posthreadMonitor || wireweb->m_posthreadEvent || wireweb->m_hBulkIn) return 14;
        delete wireweb;
        OsResourceSetProgramTable(nullptr, 0);
        return 0;
      },
      true);
  EXPECT_EQ(program->Wait(), 0) << ReadWhole(record) << ReadWhole(client + "/log.txt") << hub.Log();
  program.reset();
  // The stop's withdrawal reached the scanner after the held poll.
  ASSERT_TRUE(WaitFor([&] { return LastLine(ReadWhole(record)).rfind("DELETE PCID=", 0) == 0; }, 30000))
      << ReadWhole(record);
  EXPECT_EQ(Count(ReadWhole(record), "POST"), 1u) << ReadWhole(record);
  const std::string published = ReadWhole(events);
  EXPECT_NE(published.find("\"username\":\"alice\""), std::string::npos) << published;
  EXPECT_NE(published.find("\"owner\":\"alice\""), std::string::npos) << published;
  EXPECT_NE(published.find("\"Source\":\"ADF\""), std::string::npos) << published;
  ExpectRowEnd(hub, before);
}

INSTANTIATE_TEST_SUITE_P(Configurations, VirtualUsbCableClient, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Configuration" + std::to_string(info.param);
                         });

}  // namespace
