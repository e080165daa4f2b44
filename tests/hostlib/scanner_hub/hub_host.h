#pragma once
// A host of the real hub: one connection object of the host library with its own store
// and folders, opened on a network scanner entry at a loopback address.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// One host: its own store and common folders (so the device lock file of one host never
// holds the other back before the hub), one connection object per open.
class Host {
 public:
  Host(const std::string& folder, const char* address) : m_folder(folder) {
    m_cfg = new COsCfg("hubhost", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    for (const auto& setting : {std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORY, folder + "/root"),
                                std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, folder + "/root"),
                                std::make_pair(OS_CFGTAG_COMMONDIRECTORY, folder + "/common"),
                                std::make_pair(OS_CFGTAG_SYSTEMDIRECTORY, folder + "/system")})
      Set(setting.first, setting.second);
    m_info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    m_info.osusbfind.lVid = 0x1234;
    m_info.osusbfind.lPid = 0x101A;
    SStrCpy(m_info.osusbfind.szAddress, sizeof m_info.osusbfind.szAddress, address);
    SStrCpy(m_info.osusbfind.szSerialNumber, sizeof m_info.osusbfind.szSerialNumber, "HUB1");
    SStrCpy(m_info.osusbfind.szLockPortOut, sizeof m_info.osusbfind.szLockPortOut, "5000");
    SStrCpy(m_info.osusbfind.szLockPortIn, sizeof m_info.osusbfind.szLockPortIn, "5001");
  }
  ~Host() {
    m_impl.reset();
    delete m_cfg;
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // A fresh connection (a fully closed one is never reopened) and its open with the pipe
  // table given (the lock pipes and both bulk pipes unless told). Without its owner the
  // connection's interrupt thread cannot start, which fails an open after the lock.
  EOSSTS Open(const std::vector<OsUsbOpenPipe>& table = DefaultTable(), bool owned = true) {
    m_info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
    m_impl = std::make_unique<COsUsbImpl>(owned ? &m_owner : nullptr, nullptr, nullptr, nullptr, "", false, 0, nullptr,
                                          nullptr, nullptr, nullptr, 0, nullptr, 0, true);
    m_owner.SetImpl(m_impl.get());
    m_impl->m_posusbinfo = &m_info;
    OsUsbOpen request{};
    request.pvHandle = &m_info.osusbfind;
    request.lLockTimeout = 0;
    for (size_t i = 0; i < table.size() && i < 14; ++i) request.pipe[i] = table[i];
    return m_impl->Open(&request, true);
  }
  static std::vector<OsUsbOpenPipe> DefaultTable() {
    return {Pipe(OS_USBPIPE_LOCKIN), Pipe(OS_USBPIPE_LOCKOUT), Pipe(OS_USBPIPE_BULKOUT), Pipe(OS_USBPIPE_BULKIN)};
  }
  static OsUsbOpenPipe Pipe(int32_t pipe, uint32_t flag = 0) {
    OsUsbOpenPipe entry{};
    entry.eosusbpipe = pipe;
    entry.flag = flag;
    return entry;
  }
  EOSSTS Close() { return m_impl->Close(0, "host", __LINE__); }
  COsUsbImpl& Impl() { return *m_impl; }
  OsUsbInfo& Info() { return m_info; }

 private:
  void Set(uint32_t tag, const std::string& value) {
    m_values.push_back(value);                                           // the store keeps the pointer
    (void)m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_values.back().c_str());  // tags in range: 0
  }
  std::string m_folder;
  std::list<std::string> m_values;
  COsCfg* m_cfg = nullptr;
  OsUsbInfo m_info{};
  COsUsb m_owner;
  std::unique_ptr<COsUsbImpl> m_impl;
};


// The fixture of the real-hub cases: fixed machine facts, a memory manager, the log and a
// folder of the test's own.
class HubHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_savedFacts = OsPortFakeSystemFacts();
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
  }
  void TearDown() override {
    OsPortFakeSystemFacts() = m_savedFacts;
    OsCfgInfoSetProviders(nullptr, nullptr);
  }
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
  TempDir m_dir;
  OsPortSystemFacts m_savedFacts;

 public:
  ~HubHostTest() override { delete m_mem; }
};
