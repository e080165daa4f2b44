// A program that uses only the public facade reaches a USB scanner: the simulated
// device with the hub gadget's first configuration (lock 0x81/0x02, data 0x83/0x04,
// events 0x85/0x06) answering the lock and unlock tasks on its lock pipes. It makes a
// `COsUsb`, initialises it, finds the "models" entry of its probe, opens it, moves 1 MiB
// out on 0x04 and back on 0x83, names the wire, closes and destroys the facade.
#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "tests/hostlib/scanner/scripted_probe.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"

namespace {

// The pipe table of the gadget's first configuration, by endpoint number.
const char kOpenTable[] =
    "<osusbopen><pipe><eosusbpipe>OS_USBPIPE_CONTROL</eosusbpipe><endpoint>0</endpoint></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_LOCKIN</eosusbpipe><endpoint>1</endpoint></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_LOCKOUT</eosusbpipe><endpoint>2</endpoint></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe><endpoint>3</endpoint></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_BULKOUT</eosusbpipe><endpoint>4</endpoint></pipe></osusbopen>";

const char kDeviceList[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model><![CDATA[QX-5500]]></model>"
    "<usb><vid>0x1a2b</vid><pid>0x3c4d</pid></usb></device></devicelist>";

class FacadeUsbTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "root");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "root");
    Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_LOGDIRECTORY, m_dir / "log");
    ASSERT_TRUE(MakeFolder(m_dir / "common"));
    ASSERT_TRUE(MakeFolder(m_dir / "log"));
    m_folder = Folder("device");
  }
  void Set(uint32_t tag, const std::string& value) {
    m_texts.push_back(value);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }
  // A flatbed first, then the scanner on the simulated device.
  ProbeScript Table() const {
    ProbeScript script;
    OsUsbProbeEntry flatbed = ProbeEntry(OS_USBWIRE_USB, "flatbed", "fb-1");
    flatbed.osusbfind.eosusbversion = 0x110;
    OsUsbProbeEntry scanner = ProbeEntry(OS_USBWIRE_USB, "models", "QX-5500");
    OsUsbFind& f = scanner.osusbfind;
    f.eosusbversion = 0x200;
    f.lVid = 0x1A2B;
    f.lPid = 0x3C4D;
    SStrCpy(f.szSerialNumber, sizeof f.szSerialNumber, "A1");
    SStrCpy(f.szDevicefilename, sizeof f.szDevicefilename, m_folder.c_str());
    script.found = {flatbed, scanner};
    return script;
  }

  std::string m_folder;
  std::list<std::string> m_texts;
};

TEST_F(FacadeUsbTest, AProgramReachesTheScannerThroughTheFacade) {
  ASSERT_LT(m_folder.size(), sizeof(OsUsbFind{}.szDevicefilename)) << m_folder;
  usbdevice::SimUsbDevice device(m_folder);
  device.SetEndpoints(HubGadgetEndpoints());
  device.SetChannelInfo({0, 512, 512});
  ASSERT_TRUE(device.Plug());
  // The lock responder: the grant, then the unlock's answer.
  device.QueueIn(0, HubReply("success", 77));
  device.QueueIn(0, HubReply("success", 0));

  ProbeInstaller installer(Table());
  COsUsb* usb = new COsUsb(nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  ASSERT_NE(usb->Impl(), nullptr);
  EXPECT_EQ(usb->Init(18, kDeviceList, nullptr, nullptr), OS_STS_FAIL);
  ASSERT_EQ(usb->Init(OS_USBWIRE_USB, kDeviceList, nullptr, nullptr), OS_STS_SUCCESS);
  OsUsbFind find{};
  ASSERT_EQ(usb->FindFirst(&find, "models"), OS_STS_SUCCESS);
  EXPECT_STREQ(find.szModelName, "QX-5500");
  EXPECT_EQ(find.eosusbversion, 0x200);
  EXPECT_STREQ(usb->GetWireName(nullptr), "USBSCAN/2.0");

  OsUsbOpen open{};
  ASSERT_EQ(usb->LoadOsUsbOpen(kOpenTable, &open), OS_STS_SUCCESS);
  open.pvHandle = &find;
  open.lLockTimeout = 0;
  ASSERT_EQ(usb->Open(&open, true), OS_STS_SUCCESS);
  EXPECT_EQ(usb->IsDeviceLocked(), 1);
  EXPECT_EQ(usb->Impl()->m_lLockId, 77);
  const std::vector<std::vector<uint8_t>> lockTasks = device.Out(1);
  ASSERT_EQ(lockTasks.size(), 1u);
  EXPECT_NE(Text(lockTasks[0]).find("<resourcelock>"), std::string::npos);
  EXPECT_STREQ(usb->GetWireName(nullptr), "USBSCAN/2.0");

  // 1 MiB out on 0x04 and back on 0x83.
  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  uint32_t count = 0;
  ASSERT_EQ(usb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, data.data(), static_cast<uint32_t>(data.size()), &count,
                       10000),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, data.size());
  std::vector<uint8_t> sent;
  for (const std::vector<uint8_t>& piece : device.Out(3)) sent.insert(sent.end(), piece.begin(), piece.end());
  EXPECT_TRUE(sent == data);
  device.QueueIn(2, sent);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(usb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, back.data(), static_cast<uint32_t>(back.size()), &count,
                       10000),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, data.size());
  EXPECT_TRUE(back == data);

  usb->Close(0, __FILE__, __LINE__);
  const std::vector<std::vector<uint8_t>> tasks = device.Out(1);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_NE(Text(tasks[1]).find("<resourceunlock>"), std::string::npos) << Text(tasks[1]);
  EXPECT_NE(Text(tasks[1]).find("<lockid>77</lockid>"), std::string::npos) << Text(tasks[1]);
  EXPECT_EQ(usb->IsDeviceLocked(), 0);
  m_log.Clear();
  delete usb;
  EXPECT_EQ(m_log.Count("Unable to fully close COsUsbImpl, exiting anyways..."), 0u);
  EXPECT_TRUE(device.WaitLog("release ", 2000)) << "the interface given back";
}

}  // namespace
