// The device-list XML in both directions and the list files: golden documents of every
// wire in both forms, the reader's value rules, the static-IP name, and the list file's
// rewrite-on-change with its checksum table, lock and disarm switch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/file.h"
#include "hostlib/port/socket.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresource.h"
#include "tests/hostlib/scanner/scanner_fixture.h"
#include "tests/support/damaged_input.h"
#include "tests/support/forked_child.h"
#include "tests/support/loopback_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

std::string Golden(const std::string& name) { return ReadText(std::string(NVQ_SCANNER_GOLDEN "/") + name); }

void Text(char* field, size_t size, const char* value) { SStrCpy(field, size, value); }
#define SET(entry, field, value) Text((entry).field, sizeof (entry).field, value)

OsUsbFind Head(int32_t wire, const char* group, const char* type, const char* model, const char* friendly,
               const char* folder, int32_t vid, int32_t pid, const char* mdl, const char* serial) {
  OsUsbFind e{};
  e.eosusbwire = wire;
  e.bComplete = 1;
  SET(e, szGroup, group);
  SET(e, szDeviceType, type);
  SET(e, szModelName, model);
  SET(e, szDeviceFriendlyName, friendly);
  SET(e, szFolder, folder);
  e.lVid = vid;
  e.lPid = pid;
  SET(e, szMfg, "Maker");
  SET(e, szMdl, mdl);
  SET(e, szSerialNumber, serial);
  return e;
}

// The four entries of the golden lists, as a discoverer would have made them.
void AddFourWires(COsDeviceList& list) {
  OsUsbFind usb = Head(OS_USBWIRE_USB, "models", "adf", "QX-1100", "Desk scanner", "qx1100", 0x4a9, 0x1a2b, "QX-1100",
                       "SN0001");
  SET(usb, szDevicefilename, "/dev/bus/usb/001/004");
  usb.eosusbversion = 0x200;
  OsUsbFind ether = Head(OS_USBWIRE_ETHER, "models", "flatbedintegrated", "QX-4400", "Office scanner", "qx4400",
                         0x1234, 0x101a, "QX-4400", "SN0002");
  SET(ether, szNicFriendlyName, "Ethernet 1");
  SET(ether, szNicGuid, "{0A1B2C3D-0000-1111-2222-333344445555}");
  SET(ether, szIpv4, "192.0.2.20");
  SET(ether, szMdnsName, "scanner-2");
  ether.ulAdapterIndex = 3;
  OsUsbFind wifi = Head(OS_USBWIRE_WIFI, "flatbed", "flatbedaccessory", "QX-3300", "Travel scanner", "qx3300", 0x1234,
                        0x101b, "QX-3300", "SN0003");
  SET(wifi, szNicFriendlyName, "Wireless 2");
  SET(wifi, szNicGuid, "{0A1B2C3D-0000-1111-2222-666677778888}");
  EXPECT_TRUE(OsUsbSsidToHex(&wifi.ossid, "Office WLAN"));
  SET(wifi, szIpv4, "192.0.2.30");
  SET(wifi, szMdnsName, "scanner-3");
  wifi.ulAdapterIndex = 7;
  // A named static-IP scanner: its address comes from resolving the name.
  OsUsbFind stat = Head(OS_USBWIRE_STATICIP, "models", "adf", "QX-5500", "Front desk", "qx5500", 0x1234, 0x101a,
                        "QX-5500", "SN0004");
  SET(stat, szIpdns, "localhost");
  for (OsUsbFind* e : {&ether, &wifi, &stat}) {
    SET(*e, szLockPortIn, "5001");
    SET(*e, szLockPortOut, "5000");
    SET(*e, szEventPortIn, "5002");
  }
  for (const OsUsbFind* e : {&usb, &ether, &wifi, &stat}) ASSERT_TRUE(list.Lnk()->Add(e, nullptr, false));
}

std::string Write(COsDeviceList& list, bool pnplist, bool client = false, size_t size = 131072) {
  std::string buffer(size, '\0');
  EXPECT_EQ(COsDeviceList::CreateDeviceList(&list, pnplist, nullptr, &buffer[0], size, nullptr, client),
            OS_STS_SUCCESS);
  return buffer.c_str();
}

std::vector<OsUsbFind> Entries(COsDeviceList& list) {
  std::vector<OsUsbFind> out;
  for (void* i = list.Lnk()->LockFirst("t", __FILE__, __LINE__, true); i; i = list.Lnk()->Next(i))
    out.push_back(*static_cast<OsUsbFind*>(i));
  list.Unlock();
  return out;
}

class ListFileTest : public ScannerTest {
 protected:
  ListFileTest() {
    m_settings = std::make_unique<TestSettings>("listtest");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "common");
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    Set(OS_CFGTAG_LOGDIRECTORY, "/var/log/nvq");
    OsDeviceListFilesArm(true);
  }
  ~ListFileTest() override {
    OsDeviceListFilesSetLockWaitMs(0);
    OsDeviceListFilesArm(false);
    m_settings.reset();
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  // Names are looked up in a namespace of the test's own: /etc/hosts answers, and a name
  // it does not know fails at once instead of waiting for a name server.
  void SetUp() override { ASSERT_EQ(m_namespace.Error(), ""); }
  std::string ListPath(const std::string& name) const { return m_dir / ("common/vudaduzidevaziro/lists/" + name); }
  // A copy of the fixture driver library carrying config as its "DEVICECONFIG".
  void Driver(const std::string& path, const std::string& config) {
    const std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "' && cp '" NVQ_TEST_DRIVER "' '" + path + "'").c_str()), 0);
    COsResource resource;
    ASSERT_EQ(resource.Update(path.c_str(), "DEVICECONFIG", 1, static_cast<uint32_t>(config.size()),
                              const_cast<char*>(config.data()), true, nullptr),
              OS_STS_SUCCESS);
  }

  LoopbackNamespace m_namespace;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
};

TEST_F(ListFileTest, GoldenListsAreWrittenReadAndWrittenAgainByteForByte) {
  const std::string devicelist = Golden("four_wires.devicelist.xml");
  const std::string pnplist = Golden("four_wires.pnplist.xml");
  ASSERT_FALSE(devicelist.empty());
  ASSERT_FALSE(pnplist.empty());
  for (const std::string& golden : {devicelist, pnplist, Golden("resource.devicelist.xml")})
    EXPECT_TRUE(Lint(golden));

  COsDeviceList made;
  AddFourWires(made);
  EXPECT_EQ(Write(made, false), devicelist);
  EXPECT_EQ(Write(made, true), pnplist);

  // Either form reads back into the same entries: the <pnplist> head lines that the
  // reader does not know (wire, version, directory) are passed over.
  std::vector<OsUsbFind> entries;
  for (const std::string* golden : {&devicelist, &pnplist}) {
    SCOPED_TRACE(golden->substr(0, 12));
    m_log.Clear();
    COsDeviceList read;
    ASSERT_EQ(read.Load(false, golden->c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(m_log.Count("usbpnp>>> skipping DEVICECONFIG for...<(passed in)>"), 0u);
    EXPECT_EQ(Write(read, false), devicelist);
    EXPECT_EQ(Write(read, true), pnplist);
    entries = Entries(read);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_STREQ(entries[2].ossid.szSsid, "Office WLAN");
    EXPECT_EQ(entries[2].ossid.bLength, 11);
    EXPECT_STREQ(entries[1].szAddress, "192.0.2.20");
    // The named static-IP scanner keeps its name; its address is the name's, the
    // element's text where it was reached.
    EXPECT_STREQ(entries[3].szIpdns, "localhost");
    EXPECT_STREQ(entries[3].szIpv4, "127.0.0.1");
    EXPECT_STREQ(entries[3].szAddress, "127.0.0.1");
  }
  // The pnplist form's ad-hoc mark is the entry's.
  EXPECT_STREQ(entries[2].szSsidAdhoc, "false");

  // The resource lines follow the wire element.
  OsUsbFind usb = entries[0];
  SET(usb, szResourceModelName, "QX-1100 (imprinter)");
  SET(usb, szResourceDeviceType, "adf");
  SET(usb, szResourceDevicefilename, "/dev/bus/usb/001/005");
  COsDeviceList withResource;
  ASSERT_TRUE(withResource.Lnk()->Add(&usb, nullptr, false));
  EXPECT_EQ(Write(withResource, false), Golden("resource.devicelist.xml"));
}

std::string Document(const std::string& devices, bool marker = true) {
  return "<devicelist>" + devices + (marker ? "<vudaduzidevaziro>true</vudaduzidevaziro>" : "") + "</devicelist>";
}
std::string Device(const std::string& inner) { return "<device>" + inner + "</device>"; }
const char kHead[] = "<group>models</group><devicetype>adf</devicetype>";

TEST_F(ListFileTest, TheReaderKeepsWhatTheMapSays) {
  struct Row {
    const char* name;
    std::string text;
    size_t entries;
    std::string line;  // a line the load logs, or empty
    EOSSTS status;
  };
  const std::string usb = std::string(kHead) + "<usb><vid>0x04a9</vid><pid>4A9</pid></usb>";
  const Row rows[] = {
      {"added", Document(Device("<pnp>added</pnp>" + usb)), 1, "", OS_STS_SUCCESS},
      {"removed", Document(Device("<pnp>removed</pnp>" + usb)), 1, "", OS_STS_SUCCESS},
      {"unknown group, the next device still read",
       Document(Device("<group>printers</group><devicetype>adf</devicetype><usb/>") + Device(usb)), 1,
       "usbpnp>>> error unrecognized group...<printers>", OS_STS_SUCCESS},
      {"unknown device type", Document(Device("<group>models</group><devicetype>ADF</devicetype><usb/>") + Device(usb)),
       1, "usbpnp>>> error unrecognized devicetype...<ADF>", OS_STS_SUCCESS},
      {"no device type", Document(Device("<group>flatbed</group><usb/>")), 0, "", OS_STS_SUCCESS},
      {"no wire", Document(Device(kHead)), 0, "", OS_STS_SUCCESS},
      {"no marker", Document(Device(usb), false), 0, "usbpnp>>> skipping DEVICECONFIG for...<(passed in)>",
       OS_STS_SUCCESS},
      // The reader checks the whole document before any handler runs: nothing of it is read.
      {"broken half-way",
       "<devicelist><vudaduzidevaziro>true</vudaduzidevaziro>" + Device(usb) + Device(usb) + "<device><group>mod", 0,
       "Load failed...", OS_STS_FAIL},
      // The writer's other form has no marker; its extra head lines are passed over.
      {"pnplist", "<pnplist>" + Device("<wire>ether</wire><version>1</version>" + usb) + "</pnplist>", 1, "",
       OS_STS_SUCCESS},
      {"pnplist after white space and with its directory",
       "\r\n\t <pnplist>" + Device("<directory><![CDATA[/var/log/nvq]]></directory>" + usb) + Device(usb) +
           "</pnplist>",
       2, "", OS_STS_SUCCESS},
      {"pnplist with the marker", "<pnplist>" + Device(usb) + "<vudaduzidevaziro>true</vudaduzidevaziro></pnplist>",
       1, "", OS_STS_SUCCESS},
      {"a root that only begins like pnplist", "<pnplists>" + Device(usb) + "</pnplists>", 0,
       "usbpnp>>> skipping DEVICECONFIG for...<(passed in)>", OS_STS_SUCCESS},
      {"pnplist not at the start", "<devicelist>" + Device(usb) + "</devicelist><pnplist></pnplist>", 0,
       "usbpnp>>> skipping DEVICECONFIG for...<(passed in)>", OS_STS_SUCCESS},
      {"pnplist broken half-way", "<pnplist>" + Device(usb) + "<device><group>mod", 0, "Load failed...",
       OS_STS_FAIL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    COsDeviceList list;
    // Entries of an earlier load go.
    ASSERT_EQ(list.Load(false, Document(Device(usb)).c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(list.Load(false, row.text.c_str()), row.status);
    const std::vector<OsUsbFind> entries = Entries(list);
    EXPECT_EQ(entries.size(), row.entries);
    if (!row.line.empty()) {
      EXPECT_EQ(m_log.Count(row.line), 1u);
    }
    for (const OsUsbFind& e : entries) {
      EXPECT_EQ(e.eosusbwire, OS_USBWIRE_USB);
      EXPECT_EQ(e.lVid, 0x4A9);
      EXPECT_EQ(e.lPid, 0x4A9);
      EXPECT_EQ(e.bComplete, 1);
    }
    if (std::string(row.name) == "added") {
      EXPECT_EQ(entries.at(0).ulPnpState, OS_USBPNP_ADDED);
    }
    if (std::string(row.name) == "removed") {
      EXPECT_EQ(entries.at(0).ulPnpState, OS_USBPNP_REMOVED);
    }
  }
}

TEST_F(ListFileTest, ReaderValues) {
  const std::string text = Document(
      Device("<pnp>gone</pnp><group>flatbed</group><devicetype>flatbedintegrated</devicetype><wifi><vid>0x1234A</vid>"
             "<pid>zz</pid><ssidname>Other</ssidname><ssidnamehex>4142</ssidnamehex><adapterindex>12abc</adapterindex>"
             "<ipv4>192.0.2.9</ipv4><lockportin>" +
             std::string(40, '7') + "</lockportin></wifi>") +
      Device(std::string(kHead) + "<wifi><ssidname>Plain</ssidname></wifi>") +
      Device(std::string(kHead) + "<usb><speed>0x110</speed><devicefilename>/dev/x</devicefilename></usb>") +
      Device(std::string(kHead) + "<staticip><ipv4>192.0.2.44</ipv4></staticip>"));
  COsDeviceList list;
  ASSERT_EQ(list.Load(false, text.c_str()), OS_STS_SUCCESS);
  const std::vector<OsUsbFind> e = Entries(list);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].ulPnpState, OS_USBPNP_NONE);
  EXPECT_EQ(e[0].eosusbwire, OS_USBWIRE_WIFI);
  EXPECT_EQ(e[0].lVid, 0x234A);
  EXPECT_EQ(e[0].lPid, 0);
  EXPECT_STREQ(e[0].ossid.szSsid, "AB");
  EXPECT_STREQ(e[0].ossid.szSsidHex, "4142");
  EXPECT_EQ(e[0].ulAdapterIndex, 12u);
  EXPECT_STREQ(e[0].szIpv4, "192.0.2.9");
  EXPECT_STREQ(e[0].szAddress, "192.0.2.9");
  EXPECT_EQ(strlen(e[0].szLockPortIn), sizeof e[0].szLockPortIn - 1);  // bounded
  EXPECT_STREQ(e[1].ossid.szSsidHex, "506c61696e");
  EXPECT_EQ(e[1].ossid.bLength, 5);
  EXPECT_EQ(e[2].eosusbversion, 0x110);
  EXPECT_STREQ(e[2].szDevicefilename, "/dev/x");
  EXPECT_EQ(e[3].eosusbwire, OS_USBWIRE_STATICIP);
  EXPECT_STREQ(e[3].szIpv4, "192.0.2.44");
  EXPECT_STREQ(e[3].szAddress, "192.0.2.44");
}

TEST_F(ListFileTest, EveryPieceOfADamagedListReadsSafely) {
  // The reader's lines (each piece's refusal among them) go to a capture of their own,
  // not to the store's log file, whose error lines are each flushed to the disk.
  LogCapture quiet;
  for (const char* golden : {"four_wires.devicelist.xml", "four_wires.pnplist.xml"}) {
    SCOPED_TRACE(golden);
    FeedDamagedInput(Golden(golden), DamagedInputEnd::kNulTerminated, [](char* data, size_t) {
      COsDeviceList list;
      (void)list.Load(false, data);  // any status: nothing may crash or read past the text
      EXPECT_LE(Entries(list).size(), 4u);
    });
  }
}

TEST_F(ListFileTest, LoadReadsTheDeviceLibraries) {
  const std::string one = "<devdevicelist>" + Document(Device(std::string(kHead) + "<usb><vid>1</vid></usb>")) +
                          "</devdevicelist>";
  const std::string two = "<devdevicelist>" + Document(Device(std::string(kHead) + "<usb><vid>2</vid></usb>")) +
                          "</devdevicelist>";
  Driver(m_dir / "system/a/lib/device.so", one);
  Driver(m_dir / "system/b/lib/device.so", "<devdevicelist>" + Document(Device(kHead), false) + "</devdevicelist>");
  Driver(m_dir / "system/.hidden/lib/device.so", one);
  Driver(m_dir / "system/c/lib/device.so", "<devdevicelist><devicelist><vudaduzidevaziro>true</vudaduzidevaziro><device>"
                                           "</devdevicelist>");
  Driver(m_dir / "system/model/lib/device.so", two);
  COsDeviceList list;
  ASSERT_EQ(list.Load(true, nullptr), OS_STS_SUCCESS);
  std::vector<int32_t> vids;
  for (const OsUsbFind& e : Entries(list)) vids.push_back(e.lVid);
  std::sort(vids.begin(), vids.end());
  EXPECT_EQ(vids, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(m_log.Count("usbpnp>>> skipping DEVICECONFIG for...<" + (m_dir / "system/b/lib/device.so") + ">"), 1u);
  EXPECT_EQ(m_log.Count("Load failed...<" + (m_dir / "system/c/lib/device.so") + ">"), 1u);

  ASSERT_EQ(list.Load(false, nullptr), OS_STS_SUCCESS);
  ASSERT_EQ(Entries(list).size(), 1u);
  EXPECT_EQ(Entries(list)[0].lVid, 2);
  ASSERT_EQ(std::system(("rm -f '" + (m_dir / "system/model/lib/device.so") + "'").c_str()), 0);
  EXPECT_EQ(list.Load(false, nullptr), OS_STS_SUCCESS);  // a missing library uses no service: nothing read
  EXPECT_TRUE(Entries(list).empty());
}

TEST_F(ListFileTest, WriterRules) {
  {
    COsDeviceList list;
    OsUsbFind incomplete = Head(OS_USBWIRE_USB, "models", "adf", "m", "f", "d", 1, 2, "m", "s");
    incomplete.bComplete = 0;
    OsUsbFind noGroup = Head(OS_USBWIRE_USB, "", "adf", "m", "f", "d", 1, 2, "m", "s");
    ASSERT_TRUE(list.Lnk()->Add(&incomplete, nullptr, false));
    ASSERT_TRUE(list.Lnk()->Add(&noGroup, nullptr, false));
    EXPECT_EQ(Write(list, false), "<devicelist>\r\n</devicelist>");
    EXPECT_EQ(Write(list, true), "<pnplist>\r\n</pnplist>");
  }
  OsUsbFind stat = Head(OS_USBWIRE_STATICIP, "models", "adf", "m", "f", "d", 1, 2, "m", "s");
  SET(stat, szIpv4, "192.0.2.10");
  {
    // A client's list with another kind of scanner leaves the static-IP ones out.
    COsDeviceList list;
    OsUsbFind usb = Head(OS_USBWIRE_USB, "models", "adf", "m", "f", "d", 1, 2, "m", "s");
    ASSERT_TRUE(list.Lnk()->Add(&stat, nullptr, false));
    ASSERT_TRUE(list.Lnk()->Add(&usb, nullptr, false));
    const std::string client = Write(list, false, true);
    EXPECT_EQ(client.find("<staticip>"), std::string::npos);
    EXPECT_NE(client.find("<usb>"), std::string::npos);
    EXPECT_NE(Write(list, false, false).find("<staticip>"), std::string::npos);
  }
  {
    // Only static-IP scanners: written, with the address as the name, kept in the entry.
    COsDeviceList list;
    ASSERT_TRUE(list.Lnk()->Add(&stat, nullptr, false));
    EXPECT_NE(Write(list, false, true).find("\t\t\t<ipdns><![CDATA[192.0.2.10]]></ipdns>\r\n"), std::string::npos);
    EXPECT_STREQ(Entries(list)[0].szIpdns, "192.0.2.10");
  }
  // A name that is an address: the reverse lookup's name for the service's list, or
  // when forced; the address for a client's.
  uint32_t loopback = 0;
  ASSERT_TRUE(OsPortSocketParseIPv4("127.0.0.1", &loopback));
  char reverse[1025] = {};
  ASSERT_TRUE(OsPortSocketNameOfIPv4(loopback, reverse, sizeof reverse));
  ASSERT_STRNE(reverse, "127.0.0.1");
  SET(stat, szIpdns, "127.0.0.1");
  SET(stat, szIpv4, "");
  struct Row {
    bool client;
    const char* force;
    std::string name;
  };
  for (const Row& row : {Row{false, "0", reverse}, Row{true, "0", "127.0.0.1"}, Row{true, "0x1", reverse}}) {
    SCOPED_TRACE(std::to_string(row.client) + row.force);
    Set(OS_CFGTAG_FORCEMONITORSTATICIPGETNAMEINFO, row.force);
    COsDeviceList list;
    ASSERT_TRUE(list.Lnk()->Add(&stat, nullptr, false));
    const std::string text = Write(list, false, row.client);
    EXPECT_NE(text.find("<ipdns><![CDATA[" + row.name + "]]></ipdns>"), std::string::npos) << text;
    EXPECT_NE(text.find("<ipv4><![CDATA[127.0.0.1]]></ipv4>"), std::string::npos) << text;
  }
  // A name that does not resolve keeps the old address.
  SET(stat, szIpdns, "no-such-scanner.invalid");
  SET(stat, szIpv4, "192.0.2.77");
  COsDeviceList list;
  ASSERT_TRUE(list.Lnk()->Add(&stat, nullptr, false));
  EXPECT_NE(Write(list, false, true).find("<ipv4><![CDATA[192.0.2.77]]></ipv4>"), std::string::npos);
  EXPECT_EQ(m_log.Count("QueryA failed...<no-such-scanner.invalid>"), 1u);
}

size_t Writes(const LogCapture& log, const std::string& name) {
  return log.CountContaining("usbpnp>>> COsDeviceList::UpdateFile: " + name + " ");
}

TEST_F(ListFileTest, AListFileIsWrittenOnlyWhenItsTextChanges) {
  COsDeviceList list;
  AddFourWires(list);
  const std::string path = ListPath("usb.list");
  ASSERT_EQ(COsDeviceList::UpdateFile("usb.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(path), Golden("four_wires.devicelist.xml"));
  EXPECT_EQ(Writes(m_log, "usb.list"), 1u);
  // Same text: not written (a file changed behind its back stays as it is).
  WriteText(path, "changed");
  ASSERT_EQ(COsDeviceList::UpdateFile("usb.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(path), "changed");
  EXPECT_EQ(Writes(m_log, "usb.list"), 1u);
  // The file gone: written again.
  ASSERT_EQ(COsDeviceList::UpdateFile("usb.list", nullptr, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(OsFileExists(path.c_str()), 0);
  ASSERT_EQ(COsDeviceList::UpdateFile("usb.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(path), Golden("four_wires.devicelist.xml"));
  // Disarmed: nothing written.
  OsDeviceListFilesArm(false);
  OsUsbFind more = Head(OS_USBWIRE_USB, "models", "adf", "m", "f", "d", 1, 2, "m", "s");
  ASSERT_TRUE(list.Lnk()->Add(&more, nullptr, false));
  ASSERT_EQ(COsDeviceList::UpdateFile("usb.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(path), Golden("four_wires.devicelist.xml"));
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDeviceList::UpdateFile: disarmed...<" + path + ">"), 1u);
  OsDeviceListFilesArm(true);
  // A list longer than the first text buffer is written whole, never left as it was:
  // the file is the list as it is.
  COsDeviceList big;
  OsUsbFind wide = Head(OS_USBWIRE_USB, "models", "adf", "m", "f", "d", 1, 2, "m", "s");
  SET(wide, szDeviceFriendlyName, std::string(200, 'w').c_str());
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(big.Lnk()->Add(&wide, nullptr, false));
  EXPECT_EQ(COsDeviceList::UpdateFile("usb.list", &big, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  const std::string bigText = ReadText(path);
  EXPECT_GT(bigText.size(), 131072u);
  COsDeviceList loaded;
  ASSERT_EQ(loaded.Load(false, bigText.c_str()), OS_STS_SUCCESS);
  size_t read = 0;
  for (void* i = loaded.Lnk()->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = loaded.Lnk()->Next(i)) ++read;
  loaded.Lnk()->Unlock();
  EXPECT_EQ(read, 400u);
  EXPECT_EQ(m_log.Count("usbpnp>>> COsDeviceList::UpdateFile: COsDeviceList::CreateDeviceList failed..."), 0u);
  // And back to the short list.
  ASSERT_EQ(COsDeviceList::UpdateFile("usb.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(path).find("wwww"), std::string::npos);
  // A name is a name of the lists folder.
  EXPECT_EQ(COsDeviceList::UpdateFile("../usb.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_FAIL);
  EXPECT_EQ(OsFileExists((m_dir / "common/vudaduzidevaziro/usb.list").c_str()), 0);
}

TEST_F(ListFileTest, AWildcardDeletesEveryMatch) {
  COsDeviceList list;
  AddFourWires(list);
  for (const char* name : {"a.pnp.list", "b.pnp.list", "net.list"})
    ASSERT_EQ(COsDeviceList::UpdateFile(name, &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  ASSERT_EQ(COsDeviceList::UpdateFile("*.pnp.list", nullptr, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(OsFileExists(ListPath("a.pnp.list").c_str()), 0);
  EXPECT_EQ(OsFileExists(ListPath("b.pnp.list").c_str()), 0);
  EXPECT_NE(OsFileExists(ListPath("net.list").c_str()), 0);
}

TEST_F(ListFileTest, AWriteRefusedByTheFileLockIsMadeByTheNextCall) {
  COsDeviceList list;
  AddFourWires(list);
  // A name of its own: the checksum table is the process's, and a case run before this one
  // in the same process may have written the same list under a shared name.
  // Deleting a missing file fails; it makes the lists folder.
  (void)COsDeviceList::UpdateFile("locked.list", nullptr, nullptr, false, __FILE__, __LINE__);
  const std::string path = ListPath("locked.list");
  WriteText(path, "old");
  // Another process holds the file's byte lock for longer than the writer waits.
  const std::string file = path;
  ForkedChild holder(
      [file](ForkedChild& self) {
        const int fd = open(file.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) return 1;
        self.Send('1');
        (void)self.Receive();
        close(fd);
        return 0;
      },
      true);
  ASSERT_TRUE(holder.Receive());
  // The writer waits 10 s; here a tenth of that, the same path.
  EXPECT_EQ(OsDeviceListFilesLockWaitMs(), 10000);
  OsDeviceListFilesSetLockWaitMs(1000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(COsDeviceList::UpdateFile("locked.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> OsFileWriteFile failed...<" + path + ">"), 1u);
  holder.Send('2');
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(ReadText(path), "old");
  ASSERT_EQ(COsDeviceList::UpdateFile("locked.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(path), Golden("four_wires.devicelist.xml"));
}

// A write that fails on its way (the device full, the rename refused) leaves the old list
// whole and nothing beside it; the mode the file had stays; the next call writes it.
TEST_F(ListFileTest, AFailedWriteLeavesTheOldListWhole) {
  COsDeviceList list;
  AddFourWires(list);
  (void)COsDeviceList::UpdateFile("whole.list", nullptr, nullptr, false, __FILE__, __LINE__);
  const std::string path = ListPath("whole.list");
  WriteText(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::string folder = path.substr(0, path.rfind('/'));
  const struct {
    const char* step;
    int err;
  } rows[] = {{"write", ENOSPC}, {"move", EACCES}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    OsPortFileInjectErrno(row.step, row.err, 1);
    EXPECT_NE(COsDeviceList::UpdateFile("whole.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
    OsPortFileInjectErrno(row.step, 0, 0);
    EXPECT_EQ(ReadText(path), "old");
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().find("whole.list") != std::string::npos)
        beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>({"whole.list"}));
  }
  ASSERT_EQ(COsDeviceList::UpdateFile("whole.list", &list, nullptr, false, __FILE__, __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(ReadText(path), Golden("four_wires.devicelist.xml"));
  struct stat written {};
  ASSERT_EQ(stat(path.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 07777, 0640u);
}

TEST_F(ListFileTest, ANameBeyondTheChecksumTableIsWrittenEveryTime) {
  // The table is the process's: a child of its own fills it.
  const std::string folder = m_dir / "common/vudaduzidevaziro/lists";
  ForkedChild child(
      [this, &folder](ForkedChild&) {
        COsDeviceList list;
        AddFourWires(list);
        for (int i = 0; i < 128; ++i) {
          const std::string name = "f" + std::to_string(i) + ".list";
          if (COsDeviceList::UpdateFile(name.c_str(), &list, nullptr, false, __FILE__, __LINE__) != OS_STS_SUCCESS)
            return 1;
        }
        // Names other cases of this process took count too: the table is full now.
        const size_t full = m_log.Count("usbpnp>>> COsDeviceList::UpdateFile: s_achecksum needs to be bigger...");
        for (int round = 0; round < 2; ++round) {
          WriteText(folder + "/late.list", "changed");
          if (COsDeviceList::UpdateFile("late.list", &list, nullptr, false, __FILE__, __LINE__) != OS_STS_SUCCESS)
            return 2;
          if (ReadText(folder + "/late.list") != Golden("four_wires.devicelist.xml")) return 3;
        }
        // A name with a slot is still skipped.
        WriteText(folder + "/f5.list", "changed");
        if (COsDeviceList::UpdateFile("f5.list", &list, nullptr, false, __FILE__, __LINE__) != OS_STS_SUCCESS) return 4;
        if (ReadText(folder + "/f5.list") != "changed") return 5;
        return 10 + static_cast<int>(
                        m_log.Count("usbpnp>>> COsDeviceList::UpdateFile: s_achecksum needs to be bigger...") - full);
      });
  EXPECT_EQ(child.Wait(), 12);  // two lines, one per write of the late name
}

}  // namespace

#undef SET
