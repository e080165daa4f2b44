// The service's filter list: the load from the clients' filter files, the merge and the
// removal, against the simulated device libraries of sim/driver.
#include <cstring>

#include "tests/hostlib/monitor_filter/filter_fixture.h"

namespace {

const char kSuccess[] = "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n";
const char kNotConfigured[] = "\t<reportstatus>\n\t\t<status>notconfigured</status>\n\t</reportstatus>\n";
const char kUninstall[] = "\t<reportstatus>\n\t\t<status>uninstall</status>\n\t</reportstatus>\n";

// Filters of clients whose library is gone, or does not work through the service, go
// with every other file of theirs; the working client's filter is merged.
TEST_F(FilterTest, StaleFiltersGoWithTheirFiles) {
  Install(SIM_DEVICE_PATH, "model", DeviceConfig());
  Install(SIM_DRIVER_PATH, "old", DeviceConfig("old"));  // no "DeviceEvent"
  Install(SIM_DEVICE_PATH, "plain", "");                 // not through the service
  WriteText(Filter(), Definitions());
  for (const char* name : {"gone.filter", "gone.pi", "gone.buttons", "old.filter", "old.inquiry", "plain.filter"})
    WriteText(File(name), Definitions("gone"));
  WriteText(Lists() + "/earlier.pnp.list", "<devicelist/>");
  COsMonitor& monitor = Monitor();
  char report[256] = "x";
  EXPECT_TRUE(monitor.FilterLoad(report, sizeof report));
  EXPECT_STREQ(report, kSuccess);
  for (const char* name : {"gone.filter", "gone.pi", "gone.buttons", "old.filter", "old.inquiry", "plain.filter"})
    EXPECT_FALSE(FileExists(File(name))) << name;
  EXPECT_TRUE(FileExists(Filter()));
  EXPECT_FALSE(FileExists(Lists() + "/earlier.pnp.list"));
  EXPECT_TRUE(FileExists(PnpList()));
  EXPECT_EQ(ReadText(PnpList()), "");
  EXPECT_EQ(Count(monitor.FilterList()), 4u);
  EXPECT_STREQ(monitor.ClientName(0), "model");
  EXPECT_STREQ(monitor.ClientName(1), "");
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> COsMonitor::FilterLoad: Removing a stale filter (and related files)...<"),
            3u);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> COsMonitor::FilterLoad: filter added: <"), 1u);
}

// Without a filter the report says whether some installed library works through the
// service.
TEST_F(FilterTest, WithoutFiltersTheLibrariesDecideTheReport) {
  struct Row {
    const char* name;
    std::function<void()> install;
    bool result;
    const char* report;
  };
  const Row rows[] = {
      {"a service library", [&] { Install(SIM_DEVICE_PATH, "model", DeviceConfig()); }, true, kNotConfigured},
      {"one among others",
       [&] {
         Install(SIM_DRIVER_PATH, "aaa", DeviceConfig("aaa"));
         Install(SIM_DEVICE_PATH, "bbb", "");
         Install(SIM_DEVICE_PATH, "ccc", DeviceConfig("ccc"));
       },
       true, kNotConfigured},
      {"a folder with a dot", [&] { Install(SIM_DEVICE_PATH, "model.old", DeviceConfig()); }, false, kUninstall},
      {"no DeviceEvent", [&] { Install(SIM_DRIVER_PATH, "model", DeviceConfig()); }, false, kUninstall},
      {"no marker", [&] { Install(SIM_DEVICE_PATH, "model", ""); }, false, kUninstall},
      {"nothing", [] {}, false, kUninstall},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(std::system(("rm -rf '" + System() + "'").c_str()), 0);
    row.install();
    COsMonitor& monitor = Monitor();
    char report[256] = "x";
    EXPECT_EQ(monitor.FilterLoad(report, sizeof report), row.result);
    EXPECT_STREQ(report, row.report);
    EXPECT_EQ(monitor.FilterLoad(nullptr, 0), row.result);
  }
}

// A client that died between its two writes left the marker: the service skips its filter
// after about ten seconds, keeps the file, and its construction completes.
TEST_F(FilterTest, AFilterLeftUpdatingIsSkippedAndTheServiceStarts) {
  Install(SIM_DEVICE_PATH, "model", DeviceConfig());
  Install(SIM_DEVICE_PATH, "other", DeviceConfig("other"));
  WriteText(Filter(), "<devicelist>\r\n\t<updating>true</updating>\r\n</devicelist>\r\n");
  WriteText(Filter("other"), Definitions("other"));
  char report[256] = "x";
  std::unique_ptr<COsMonitor> service;
  const double seconds = Seconds([&] {
    service.reset(new COsMonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, report, sizeof report,
                                 false));
  });
  EXPECT_GE(seconds, 9.5);
  EXPECT_LT(seconds, 60.0);
  EXPECT_STREQ(report, kSuccess);
  EXPECT_TRUE(FileExists(Filter()));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsMonitor::FilterLoad: OsFileReadFile failed: <" + Filter() + ">"), 1u);
  EXPECT_EQ(Count(service->FilterList()), 4u);
  EXPECT_STREQ(service->ClientName(0), "other");
  EXPECT_NE(service->Callback(), nullptr);
  service.reset();
}

// The merge adds what the list does not hold yet and records each client's name once.
TEST_F(FilterTest, TheMergeAddsNewEntriesAndNamesOnce) {
  COsMonitor& monitor = Monitor();
  EXPECT_TRUE(monitor.FilterAdd(Definitions().c_str()));
  EXPECT_EQ(Count(monitor.FilterList()), 4u);
  EXPECT_TRUE(monitor.FilterAdd(Definitions().c_str()));
  EXPECT_EQ(Count(monitor.FilterList()), 4u);
  EXPECT_TRUE(monitor.FilterAdd(Definitions("second").c_str()));
  EXPECT_EQ(Count(monitor.FilterList()), 4u);  // the same scanners: only the first client's entries
  std::string other = Definitions("second");
  for (size_t at; (at = other.find("0x101")) != std::string::npos;) other.replace(at, 5, "0x202");
  EXPECT_TRUE(monitor.FilterAdd(other.c_str()));
  EXPECT_EQ(Count(monitor.FilterList()), 8u);
  EXPECT_STREQ(monitor.ClientName(0), "model");
  EXPECT_STREQ(monitor.ClientName(1), "second");
  EXPECT_STREQ(monitor.ClientName(2), "");
  EXPECT_FALSE(monitor.FilterAdd("<devicelist><device><vudaduzidevaziro>true</vudaduzidevaziro>"));
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> Load failed...<"), 1u);
  EXPECT_EQ(Count(monitor.FilterList()), 8u);
  // Removal: one client's entries, then everything; the names stay.
  monitor.FilterRemove(other.c_str());
  EXPECT_EQ(Count(monitor.FilterList()), 4u);
  monitor.FilterRemove(nullptr);
  EXPECT_EQ(Count(monitor.FilterList()), 0u);
  EXPECT_STREQ(monitor.ClientName(1), "second");
}

// The table holds 128 names; a further client's entries are merged without its name.
TEST_F(FilterTest, TheNameTableHolds128Clients) {
  COsMonitor& monitor = Monitor();
  std::string list = "<devicelist>";
  for (int i = 0; i < 129; ++i) {
    char pid[16];
    snprintf(pid, sizeof pid, "0x%x", 0x100 + i);
    list += "<device><group>models</group><devicetype>adf</devicetype><model>m</model>"
            "<devicefriendlyname>Desk</devicefriendlyname><folder>f" + std::to_string(i) +
            "</folder><vudaduzidevaziro>true</vudaduzidevaziro><usb><vid>0x1a2b</vid><pid>" + pid +
            "</pid></usb></device>";
  }
  EXPECT_TRUE(monitor.FilterAdd((list + "</devicelist>").c_str()));
  EXPECT_EQ(Count(monitor.FilterList()), 129u);
  EXPECT_STREQ(monitor.ClientName(127), "f127");
  EXPECT_EQ(m_log.Count("family name overflow..."), 1u);
}

}  // namespace
