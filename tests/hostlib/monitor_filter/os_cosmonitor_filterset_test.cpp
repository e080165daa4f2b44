// The client's filter request: the plain write and its reader, the status file, the
// remove and USB forms.
#include "hostlib/scanner/os_cosmonitor_filter.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "hostlib/base/os_cosmem.h"
#include "tests/hostlib/monitor_filter/filter_fixture.h"

namespace {

const char kPlainList[] =
    "<devicelist>\r\n\t<device>\r\n\t\t<folder>model</folder>\r\n\t\t<ether>\r\n\t\t\t<vid>0x1a2b</vid>\r\n"
    "\t\t\t<serialnumber><![CDATA[SN77]]></serialnumber>\r\n\t\t\t<devicefilename>eth7</devicefilename>\r\n"
    "\t\t\t<nicfriendlyname><![CDATA[Wired]]></nicfriendlyname>\r\n\t\t\t<nicguid>{1}</nicguid>\r\n"
    "\t\t\t<ipv4>10.0.0.9</ipv4>\r\n\t\t\t<adapterindex>3</adapterindex>\r\n\t\t\t<lockportin>51</lockportin>\r\n"
    "\t\t\t<lockportout>52</lockportout>\r\n\t\t\t<eventportin>53</eventportin>\r\n\t\t</ether>\r\n"
    "\t\t<wifi>\r\n\t\t\t<ssidname><![CDATA[Home]]></ssidname>\r\n\t\t\t<ssidnamehex>486f6d65</ssidnamehex>\r\n"
    "\t\t</wifi>\r\n\t</device>\r\n</devicelist>\r\n";

// The plain write keeps what names the scanner and empties how it was reached.
TEST(PlainFilterTest, TheConnectionValuesAreEmptied) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  struct Row {
    std::string list;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  std::string adhoc = kPlainList;
  adhoc.replace(adhoc.find("<ether>"), 7, "<ether><ssidadhoc>true</ssidadhoc>");
  std::string controls = kPlainList;
  controls.replace(controls.find("SN77"), 4, "SN\x01\x7f" "77");
  controls.replace(controls.find("<folder>model"), 13, "<folder>mo\x02" "del");
  for (const Row& row :
       {Row{kPlainList,
            {"<devicefilename></devicefilename>", "<adapterindex></adapterindex>", "<nicfriendlyname></nicfriendlyname>",
             "<nicguid></nicguid>", "<ssidname></ssidname>", "<ssidnamehex></ssidnamehex>", "<ipv4></ipv4>",
             "<lockportin></lockportin>", "<lockportout></lockportout>", "<eventportin>53</eventportin>",
             "<vid>0x1a2b</vid>", "<![CDATA[SN77]]>", "<folder>model</folder>", "\r\n\t\t</ether>\r\n"},
            {"eth7", "Wired", "10.0.0.9", "Home"}},
        Row{adhoc,
            {"<adapterindex></adapterindex>", "<devicefilename>eth7</devicefilename>", "<ipv4>10.0.0.9</ipv4>",
             "<lockportin>51</lockportin>", "<![CDATA[Home]]>"},
            {}},
        Row{controls, {"<![CDATA[SN77]]>", "<folder>model</folder>"}, {"\x01", "\x02", "\x7f"}}}) {
    const std::string text = OsMonitorPlainFilter(row.list.c_str());
    SCOPED_TRACE(text);
    for (const std::string& part : row.present) EXPECT_NE(text.find(part), std::string::npos) << part;
    for (const std::string& part : row.absent) EXPECT_EQ(text.find(part), std::string::npos) << part;
  }
}

// Plain writes, each then read back; a reader at the same time never takes the marker or
// half a filter.
TEST_F(FilterTest, APlainWriteIsNeverReadHalfWritten) {
  COsMonitor& monitor = Monitor();
  WriteText(File("model.pistatus"), "success");
  ASSERT_EQ(monitor.FilterSet(kPlainList, nullptr, nullptr, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  const std::string first = ReadText(Filter());
  EXPECT_EQ(first, OsMonitorPlainFilter(kPlainList));
  EXPECT_FALSE(FileExists(File("model.pistatus")));
  std::string second = kPlainList;
  second.replace(second.find("SN77"), 4, "SN78");
  const std::string secondFilter = OsMonitorPlainFilter(second.c_str());
  // The reader has its own monitor: FilterRead's buffer is its monitor's.
  COsMonitor reader(OS_MONITORMODE_PLAIN, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread thread([&] {
    while (!stop) {
      const std::string text = reader.FilterRead();
      ++reads;
      if (text != first && text != secondFilter) ++bad;
    }
  });
  for (int i = 0; i < 20; ++i) {
    WriteText(File("model.pistatus"), "success");
    EXPECT_EQ(monitor.FilterSet(i % 2 ? kPlainList : second.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
              OS_STS_SUCCESS);
  }
  stop = true;
  thread.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(m_log.CountContaining(kOsMonitorUpdatingMarker), 21u);  // each write logs the marker first
}

// The reader: a missing filter is an empty text at once; a filter that stays marked as
// updating (its writer died between its two writes) is given up after about ten seconds.
TEST_F(FilterTest, FilterReadGivesUpOnAFilterLeftUpdating) {
  COsMonitor& monitor = Monitor();
  double seconds = Seconds([&] { EXPECT_STREQ(monitor.FilterRead(), ""); });
  EXPECT_LT(seconds, 5.0);
  WriteText(Filter(), "<devicelist></devicelist>");
  EXPECT_STREQ(monitor.FilterRead(), "<devicelist></devicelist>");
  WriteText(Filter(), kOsMonitorUpdatingMarker);
  seconds = Seconds([&] { EXPECT_STREQ(monitor.FilterRead(), ""); });
  EXPECT_GE(seconds, 9.5);
  EXPECT_LT(seconds, 60.0);
  EXPECT_GE(m_log.Count("usbpnp>>> OsFileReadFile failed (this is okay if installing or configuring)..."), 1u);
  // A writer that finishes within the wait is read.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    WriteText(Filter() + ".tmp", "<devicelist>done</devicelist>");
    std::rename((Filter() + ".tmp").c_str(), Filter().c_str());
  });
  EXPECT_STREQ(monitor.FilterRead(), "<devicelist>done</devicelist>");
  writer.join();
}

// The service's verdict decides the result; without one the request fails after its
// wait (20 s, shortened here to 2 s: the same path).
TEST_F(FilterTest, TheStatusFileGivesTheResult) {
  EXPECT_EQ(OsMonitorFilterStatusWaitMs(), 20000);
  OsMonitorFilterSetStatusWaitMs(2000);
  COsMonitor& monitor = Monitor();
  struct Row {
    const char* word;  // null: no status file
    EOSSTS result;
  };
  for (const Row& row : {Row{"success", OS_STS_SUCCESS}, Row{"busy", OS_STS_BUSY}, Row{"notowner", OS_STS_NOTOWNER},
                         Row{"fail", OS_STS_SUCCESS}, Row{"BUSY", OS_STS_SUCCESS}, Row{nullptr, OS_STS_FAIL}}) {
    SCOPED_TRACE(row.word ? row.word : "none");
    if (row.word) WriteText(File("model.pistatus"), row.word);
    WriteText(File("model.pi"), "left");
    double seconds = Seconds(
        [&] { EXPECT_EQ(monitor.FilterSet(kPlainList, nullptr, nullptr, nullptr, nullptr, nullptr), row.result); });
    if (!row.word) {
      EXPECT_GE(seconds, 1.9);
      EXPECT_GE(m_log.CountContaining("event>>> couldn't read <"), 1u);
    }
    EXPECT_FALSE(FileExists(File("model.pistatus")));
    EXPECT_FALSE(FileExists(File("model.pi")));
  }
}

// A filter that could not be written is no success, whatever the service's word.
TEST_F(FilterTest, AFailedPlainWriteIsAFailure) {
  COsMonitor& monitor = Monitor();
  ASSERT_EQ(mkdir(Filter().c_str(), 0700), 0);  // the filter's place is taken by a folder
  WriteText(File("model.pistatus"), "success");
  EXPECT_EQ(monitor.FilterSet(kPlainList, nullptr, nullptr, nullptr, nullptr, nullptr), OS_STS_FAIL);
  EXPECT_GE(m_log.CountContaining("usbpnp>>> COsMonitor::FilterSet: OsFileWriteFile failed...<"), 1u);
}

// The remove form deletes every file of the client in the monitor folder, and only those.
TEST_F(FilterTest, TheRemoveFormDeletesTheClientsFiles) {
  const std::string folder = m_dir / "monitor";
  m_layout.Set("NVQ_MONITORFOLDER", folder.c_str());
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  COsMonitor& monitor = Monitor();
  ASSERT_STREQ(monitor.MonitorFolder(), folder.c_str());
  for (const char* name : {"model.filter", "model.net", "model.anything", "other.filter", "modelx.filter"})
    WriteText(folder + "/" + name, "x");
  WriteText(File("model.pistatus"), "success");
  char* result = reinterpret_cast<char*>(1);
  EXPECT_EQ(monitor.FilterSet(nullptr, "", nullptr, &result, nullptr, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(result, nullptr);
  for (const char* name : {"model.filter", "model.net", "model.anything"}) EXPECT_FALSE(FileExists(folder + "/" + name)) << name;
  for (const char* name : {"other.filter", "modelx.filter"}) EXPECT_TRUE(FileExists(folder + "/" + name)) << name;
}

// The buttons file is out of the way while a request runs and back at its end; the
// display image and text are left for the service program.
TEST_F(FilterTest, TheButtonsComeBackAndTheDisplayFilesAreLeft) {
  COsMonitor& monitor = Monitor();
  WriteText(File("model.buttons"), "<dashbuttons/>");
  WriteText(m_dir / "image.png", "PNG");
  WriteText(File("model.pistatus"), "success");
  EXPECT_EQ(monitor.FilterSet(kPlainList, nullptr, nullptr, nullptr, (m_dir / "image.png").c_str(), "Hello"),
            OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(File("model.buttons")), "<dashbuttons/>");
  EXPECT_FALSE(FileExists(File("model.btmp")));
  const char* user = COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(ReadText(File(std::string(user) + ".displayimage")), "PNG");
  EXPECT_EQ(ReadText(File(std::string(user) + ".displaystring")), "Hello");
  WriteText(File("model.pistatus"), "success");
  EXPECT_EQ(monitor.FilterSet(kPlainList, nullptr, nullptr, nullptr, (m_dir / "missing.png").c_str(), "Hello"),
            OS_STS_SUCCESS);
  EXPECT_EQ(m_log.CountContaining("Error getting displaystring or displayimage...<Hello> <"), 1u);
}

// The USB form with the write-only flag: the client's own USB devices become the filter
// and the result, without waiting for the service's lists.
TEST_F(FilterTest, TheWriteOnlyUsbFormWritesTheUsbDevices) {
  std::string config = DeviceConfig();
  config.insert(config.find("</usb>"), "<usenewpnplist>true</usenewpnplist>");
  const OsResourceEntry entry{"DEVICECONFIG", config.data(), static_cast<uint32_t>(config.size())};
  OsResourceSetProgramTable(&entry, 1);
  COsMonitor& monitor = Monitor();
  WriteText(File("model.pistatus"), "success");
  char* result = nullptr;
  EXPECT_EQ(monitor.FilterSet("<devicelist/>", "", "true", &result, nullptr, nullptr), OS_STS_SUCCESS);
  OsResourceSetProgramTable(nullptr, 0);
  ASSERT_NE(result, nullptr);
  const std::string filter = ReadText(Filter());
  EXPECT_EQ(filter, result);
  OsMemFree(result, __FILE__, __LINE__, 0, true);
  EXPECT_EQ(filter.rfind("<devicelist>", 0), 0u);
  EXPECT_NE(filter.find("<usb>"), std::string::npos);
  for (const char* absent : {"<ether>", "<wifi>", "<staticip>", "usenewpnplist"})
    EXPECT_EQ(filter.find(absent), std::string::npos) << absent;
}

// The client's name makes its file names: without a plain folder name there is no
// request, and nothing of the monitor folder is deleted by it.
TEST_F(FilterTest, WithoutAClientNameNothingIsTouched) {
  COsMonitor& monitor = Monitor();
  for (const char* name : {".hidden", "x.filter", "model.filter"}) WriteText(File(name), "keep");
  for (const char* client : {"", "..", "../model", "a/b", "a b"}) {
    SCOPED_TRACE(client);
    Set(OS_CFGTAG_MODELDIRECTORYREAL, client);
    WriteText(File("model.pistatus"), "success");
    char* result = nullptr;
    const double seconds = Seconds([&] {
      EXPECT_EQ(monitor.FilterSet(nullptr, nullptr, nullptr, &result, nullptr, nullptr), OS_STS_FAIL);
      EXPECT_EQ(monitor.FilterSet(kPlainList, nullptr, nullptr, nullptr, nullptr, nullptr), OS_STS_FAIL);
    });
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(result, nullptr);
    EXPECT_STREQ(monitor.FilterRead(), "");
    for (const char* name : {".hidden", "x.filter", "model.filter", "model.pistatus"})
      EXPECT_EQ(ReadText(File(name)), name == std::string("model.pistatus") ? "success" : "keep") << name;
  }
}

}  // namespace
