#pragma once
// A connection of the host library to the simulated device running as a process of its
// own (the `usbdevice` program), with the folders and settings an open needs.
#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosusb.h"
#include "tests/hostlib/scanner_usb/device_program.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"

class DeviceConnectionTest : public UsbTest {
 protected:
  // Whether another holder could take the PC's device lock file now (byte 0).
  bool LockFileFree() {
    const int fd = open(m_impl->m_szDeviceLockFile, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    const bool free = fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type == F_UNLCK;
    close(fd);
    return free;
  }
  // The device program with these endpoints, plugged in; the connection object for it,
  // not open yet (the entry's serial number is serial).
  void StartDevice(const std::vector<OsPortUsbEndpoint>& endpoints, const char* serial) {
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "root");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "root");
    Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_LOGDIRECTORY, m_dir / "log");
    ASSERT_TRUE(MakeFolder(m_dir / "common"));
    ASSERT_TRUE(MakeFolder(m_dir / "log"));
    m_folder = Folder("device");
    m_program = std::make_unique<DeviceProgram>(m_folder);
    ASSERT_EQ(m_program->Line(), "ready");
    ASSERT_EQ(m_program->Plug(endpoints), "ok");

    m_entry.eosusbwire = OS_USBWIRE_USB;
    m_entry.lVid = 0x1A2B;
    m_entry.lPid = 0x3C4D;
    SStrCpy(m_entry.szSerialNumber, sizeof m_entry.szSerialNumber, serial);
    SStrCpy(m_entry.szDevicefilename, sizeof m_entry.szDevicefilename, m_folder.c_str());
    m_info.osusbfind = m_entry;
    m_impl = new COsUsbImpl(&m_owner, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr, 0, false);
    ASSERT_TRUE(m_impl->Ready());
    m_owner.SetImpl(m_impl);
    m_impl->m_posusbinfo = &m_info;
    m_impl->m_lOpenLockRetryMs = 50;
  }
  // The open request for the entry with these pipes.
  OsUsbOpen OpenRequest(std::initializer_list<OsUsbOpenPipe> pipes) {
    OsUsbOpen request{};
    request.pvHandle = &m_entry;
    request.osusbfind = m_entry;
    size_t i = 0;
    for (const OsUsbOpenPipe& pipe : pipes) request.pipe[i++] = pipe;
    return request;
  }
  // Closes and frees the connection, then ends the device program.
  void EndDevice() {
    if (m_impl != nullptr) {
      (void)m_impl->Close(0, "test", __LINE__);  // stops the threads; 0 or busy, nothing to check here
      OsUsbPipeRecordsFree(&m_info);
      m_impl->m_posusbinfo = nullptr;
      m_owner.SetImpl(nullptr);
      delete m_impl;
      m_impl = nullptr;
    }
    if (m_program) {
      EXPECT_EQ(m_program->Command("quit"), "ok");
    }
    m_program.reset();
  }
  void Set(uint32_t tag, const std::string& value) {
    m_texts.push_back(value);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }

  std::list<std::string> m_texts;  // the store keeps pointers to these: they never move
  std::string m_folder;
  std::unique_ptr<DeviceProgram> m_program;
  OsUsbFind m_entry{};
  OsUsbInfo m_info{};
  COsUsb m_owner;
  COsUsbImpl* m_impl = nullptr;
};
