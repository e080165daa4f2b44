// The connection's chunk size over USB and 1394 (one table over USB version, image pipes,
// free page-table entries and the low-resources flag), its device information and the
// copy routines. The network rows run against real sockets in scanner_net.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// Each test steers one COsUsbImpl through what it reads: the m_info record that m_posusbinfo
// points at, its own pipe table, the settings and the page-table override. The members live as
// long as the fixture, so m_info is still there when TearDown deletes the object.
class ChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_settings = std::make_unique<TestSettings>("chunktest");
    m_impl = new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr, 0, true);
    m_impl->m_posusbinfo = &m_info;
  }
  void TearDown() override {
    // The override is set through a free function and outlives the object, so a count left here
    // would decide chunk sizes in the next test. A negative value gives the platform's answer
    // back.
    OsUsbOverrideFreeSystemPageTableEntries(-1);
    delete m_impl;
    m_settings.reset();
  }
  // The open request's pipe table as the loader fills it: one entry after the other.
  void Pipes(std::vector<int32_t> pipes) {
    // The rows share one object, so the whole table is cleared first. Without this, a three-pipe
    // list after a five-pipe list would still show the old OS_USBPIPE_IMAGEREAR in entry 3.
    for (OsUsbOpenPipe& entry : m_impl->m_osusbopen.pipe) entry = OsUsbOpenPipe{};
    for (size_t i = 0; i < pipes.size(); ++i) m_impl->m_osusbopen.pipe[i].eosusbpipe = pipes[i];
  }

  // Member initializers run in declaration order and before SetUp, so the COsMem exists before the
  // log capture, the settings and the tested object. It is deleted in the destructor, after
  // TearDown has released the object and the settings.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log{kLogEverything | 0x4u};  // the chunk lines are level 4
  std::unique_ptr<TestSettings> m_settings;
  COsUsbImpl* m_impl = nullptr;
  OsUsbInfo m_info{};

 public:
  ~ChunkTest() override { delete m_mem; }
};

// The three-pipe USB 2.0 rows show the steps: 4000 free entries give 262144 bytes, 7000 give
// 2097152 and 12000 give 4194304. With a rear image pipe as well, 12000 entries still give
// 2097152. The exact limits between these counts are not pinned here.
TEST_F(ChunkTest, UsbAnd1394ChunkTable) {
  const std::vector<int32_t> both = {OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN, OS_USBPIPE_IMAGEFRONT, OS_USBPIPE_IMAGEREAR,
                                     OS_USBPIPE_INTERRUPT};
  const std::vector<int32_t> front = {OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN, OS_USBPIPE_IMAGEFRONT};
  const std::vector<int32_t> noInput = {OS_USBPIPE_BULKOUT, OS_USBPIPE_CONTROL, OS_USBPIPE_INTERRUPT};
  struct Row {
    const char* name;
    int32_t wire;
    int32_t version;
    std::vector<int32_t> pipes;
    int64_t freeEntries;  // negative: the platform's own answer
    bool lowResources;
    // Text, as the settings hold it; "0" leaves the choice to the table. A forced size is still
    // subject to the entry limit: 8388608 with 7000 entries comes out as 2097152, while 65536 with
    // 20000 entries stands.
    const char* forced;  // ForceMaxChunkUsb / ForceMaxChunk1394
    uint64_t chunk;
    // What m_u64MaxChunkSize holds after the call. It differs from the returned size in one row:
    // without input pipes the call answers 4194304 but keeps 0.
    uint64_t stored;
  };
  const Row rows[] = {
      {"USB 1.1, plenty", OS_USBWIRE_USB, 0x101, both, 20000, false, "0", 262144, 262144},
      {"USB 1.1, few entries", OS_USBWIRE_USB, 0x101, front, 100, false, "0", 262144, 262144},
      {"USB 2.0, two image pipes, 7000", OS_USBWIRE_USB, 0x200, both, 7000, false, "0", 2097152, 2097152},
      {"USB 2.0, two image pipes, 12000", OS_USBWIRE_USB, 0x200, both, 12000, false, "0", 2097152, 2097152},
      {"USB 2.0, no rear pipe, 12000", OS_USBWIRE_USB, 0x200, front, 12000, false, "0", 4194304, 4194304},
      {"USB 2.0, no rear pipe, 7000", OS_USBWIRE_USB, 0x200, front, 7000, false, "0", 2097152, 2097152},
      {"USB 2.0, no rear pipe, 4000", OS_USBWIRE_USB, 0x200, front, 4000, false, "0", 262144, 262144},
      {"USB 3.0, no rear pipe, Linux", OS_USBWIRE_USB, 0x300, front, -1, false, "0", 4194304, 4194304},
      {"low resources", OS_USBWIRE_USB, 0x300, front, -1, true, "0", 262144, 262144},
      {"forced, capped by entries", OS_USBWIRE_USB, 0x200, both, 7000, false, "8388608", 2097152, 2097152},
      {"forced, plenty", OS_USBWIRE_USB, 0x200, both, 20000, false, "65536", 65536, 65536},
      {"no input pipes", OS_USBWIRE_USB, 0x200, noInput, 100, false, "0", 4194304, 0},
      {"1394", OS_USBWIRE_1394, 0, both, 100, false, "0", 2097152, 2097152},
      {"1394, forced", OS_USBWIRE_1394, 0, both, 100, false, "131072", 131072, 131072},
      {"no wire", 0, 0x200, both, 100, false, "0", 0, 0},
      {"wire 3", 3, 0x200, both, 100, false, "0", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_info.osusbfind.eosusbversion = row.version;
    m_impl->m_blNoSystemResources = row.lowResources;
    // Cleared so that the stored column shows this row's work. The row without input pipes expects
    // 0 and follows one that stored 65536.
    m_impl->m_u64MaxChunkSize = 0;
    Pipes(row.pipes);
    OsUsbOverrideFreeSystemPageTableEntries(row.freeEntries);
    // Both tags get the same text, so one column serves the USB rows and the 1394 rows.
    m_settings->Set(OS_CFGTAG_FORCEMAXCHUNKUSB, row.forced);
    m_settings->Set(OS_CFGTAG_FORCEMAXCHUNK1394, row.forced);
    EXPECT_EQ(m_impl->SetBufferSizes(row.wire, false), row.chunk);
    EXPECT_EQ(m_impl->m_u64MaxChunkSize, row.stored);
    if (row.stored != 0) {
      // A kept value is answered by the cached form without deciding again.
      OsUsbOverrideFreeSystemPageTableEntries(0);
      // No free entries is worse than the 4000 that already bring USB 2.0 down to 262144, so a
      // 4194304 here has to come from the kept value.
      EXPECT_EQ(m_impl->SetBufferSizes(row.wire, true), row.stored);
    }
  }
  // The log is not cleared between rows, so this counts over the whole table. Wire 3 stores 0 and
  // therefore skips the cached call, which leaves one line.
  EXPECT_EQ(m_log.CountContaining("unrecognized eosusbwire...3"), 1u);
  EXPECT_GE(m_log.CountContaining("Chunk size...4194304"), 1u);
}

TEST_F(ChunkTest, PageTableEntriesArePlentyOnLinux) {
  // The largest 32-bit value stays above any entry limit, so on this platform the count never
  // lowers the chunk size.
  EXPECT_EQ(OsUsbFreeSystemPageTableEntries(), 0xFFFFFFFFu);
  OsUsbOverrideFreeSystemPageTableEntries(4999);
  EXPECT_EQ(OsUsbFreeSystemPageTableEntries(), 4999u);
  OsUsbOverrideFreeSystemPageTableEntries(-1);
  EXPECT_EQ(OsUsbFreeSystemPageTableEntries(), 0xFFFFFFFFu);
}

TEST_F(ChunkTest, DeviceInfoIsOneDeIndentedDeviceElement) {
  uint32_t count = 0;
  // A null buffer asks for the size: the call succeeds and reports 8192 whatever length is passed.
  // A real buffer of length 0, as below, is treated the same way.
  EXPECT_EQ(m_impl->GetDeviceInfo(nullptr, 100, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 8192u);
  char small[4];
  count = 0;
  EXPECT_EQ(m_impl->GetDeviceInfo(small, 0, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 8192u);

  OsUsbFind& e = m_info.osusbfind;
  e.eosusbwire = OS_USBWIRE_USB;
  e.bComplete = 0;  // the copy is marked complete
  SStrCpy(e.szGroup, sizeof e.szGroup, "models");
  SStrCpy(e.szDeviceType, sizeof e.szDeviceType, "adf");
  SStrCpy(e.szModelName, sizeof e.szModelName, "QX-1");
  // The name holds characters that are markup in XML. If they went out raw, the xmllint run and
  // the DocumentLoad below would reject the text.
  SStrCpy(e.szDeviceFriendlyName, sizeof e.szDeviceFriendlyName, "Scanner <One> & co");
  SStrCpy(e.szSerialNumber, sizeof e.szSerialNumber, "SER1");
  SStrCpy(e.szDevicefilename, sizeof e.szDevicefilename, "/dev/bus/usb/001/004");
  e.lVid = 0x1a2b;
  e.lPid = 0x3c4d;
  e.eosusbversion = 0x200;

  // Filled with 'x' so that the end of the text has to be written by the call; a zeroed buffer
  // would hide a missing terminator.
  std::vector<char> buffer(8192, 'x');
  count = 0;
  ASSERT_EQ(m_impl->GetDeviceInfo(buffer.data(), static_cast<uint32_t>(buffer.size()), &count), OS_STS_SUCCESS);
  const std::string text = buffer.data();
  // The reported count includes the terminating null.
  EXPECT_EQ(count, text.size() + 1);
  EXPECT_EQ(e.bComplete, 0) << "the device record itself is left as it was";
  // rfind with position 0 can match only at the start, so this is a prefix test: the element
  // begins in column 0 and its children have one tab. The checks below expect two tabs inside usb
  // and no tag three tabs deep.
  EXPECT_EQ(text.rfind("<device>\r\n\t<group>models</group>\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\n\t<usb>\r\n\t\t<vid>0x1a2b</vid>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\t<speed><![CDATA[0x200]]></speed>\r\n\t</usb>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n</device>\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n\t\t\t<"), std::string::npos) << text;
  EXPECT_EQ(text.find("<devicelist>"), std::string::npos);
  EXPECT_NE(text.find("<vudaduzidevaziro>true</vudaduzidevaziro>"), std::string::npos) << text;
  EXPECT_GE(m_log.CountContaining("GetDeviceInfo: <<device>"), 1u);
  TempDir dir;
  WriteText(dir / "device.xml", text);
  // xmllint is a separate program that must be on the path; it exits with 0 only for well-formed
  // XML. The COsXml load then checks that the library's own parser accepts the same text.
  EXPECT_EQ(std::system(("xmllint --noout '" + (dir / "device.xml") + "'").c_str()), 0);
  COsXml xml;
  EXPECT_EQ(xml.DocumentLoad(text.c_str()), OS_STS_SUCCESS);

  // Without a device record the object's own entry is described.
  m_impl->m_posusbinfo = nullptr;
  m_impl->m_osusbopen.osusbfind = e;
  // The new model name tells the two sources apart, since the rest of the entry is a copy of the
  // record used before.
  SStrCpy(m_impl->m_osusbopen.osusbfind.szModelName, sizeof e.szModelName, "QX-own");
  ASSERT_EQ(m_impl->GetDeviceInfo(buffer.data(), static_cast<uint32_t>(buffer.size()), &count), OS_STS_SUCCESS);
  EXPECT_NE(std::string(buffer.data()).find("<model><![CDATA[QX-own]]></model>"), std::string::npos);

  // A buffer the element does not fit is no answer: 1 and the size it needs.
  count = 0;
  // The buffer still has 8192 bytes; only the stated length is too small. With count zeroed
  // beforehand, the 8192 checked next must come from this failing call.
  EXPECT_EQ(m_impl->GetDeviceInfo(buffer.data(), 64, &count), OS_STS_FAIL);
  EXPECT_EQ(count, 8192u);
}

TEST_F(ChunkTest, CopyRoutinesCopyTheRecords) {
  OsUsbInfo source{};
  source.osusbfind.eosusbwire = OS_USBWIRE_USB;
  source.osusbfind.lVid = 0x1a2b;
  SStrCpy(source.osusbfind.szSerialNumber, sizeof source.osusbfind.szSerialNumber, "SER1");
  SStrCpy(source.osusbfind.achText, sizeof source.osusbfind.achText, "last text");
  source.osusbfind.llStaticipTime = 77;
  // The source points at itself, which makes the kind of copy visible: afterwards the copy still
  // refers to source and not to dest, so it must not be followed once source is gone.
  source.osusbfind.posusbinfo = &source;
  source.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  source.ahPipe[OS_USBPIPE_BULKIN] = 42;
  source.ahPipe[OS_USBPIPE_BULKOUTINTERRUPT] = 43;
  OsUsbInfo dest{};
  // The destination is returned, so a call can be used as an expression.
  EXPECT_EQ(OsUsbCopyDeviceInfo(&dest, &source), &dest);
  EXPECT_EQ(dest.osusbfind.lVid, 0x1a2b);
  EXPECT_STREQ(dest.osusbfind.achText, "last text");
  EXPECT_EQ(dest.osusbfind.llStaticipTime, 77);
  EXPECT_EQ(dest.osusbfind.posusbinfo, &source) << "references are copied, not rebuilt";
  EXPECT_EQ(dest.eosusbconnection, OS_USBCONNECTION_CONNECTED);
  EXPECT_EQ(dest.ahPipe[OS_USBPIPE_BULKIN], 42);
  EXPECT_EQ(dest.ahPipe[OS_USBPIPE_BULKOUTINTERRUPT], 43);
  OsUsbFind entry{};
  EXPECT_EQ(OsUsbCopyDeviceEntry(&entry, &source.osusbfind), &entry);
  EXPECT_STREQ(entry.szSerialNumber, "SER1");
  EXPECT_EQ(entry.llStaticipTime, 77);
  // A null source still returns the destination, and a null destination returns null; neither call
  // may crash.
  EXPECT_EQ(OsUsbCopyDeviceEntry(&entry, nullptr), &entry);
  EXPECT_EQ(OsUsbCopyDeviceInfo(nullptr, &source), nullptr);
}

}  // namespace
