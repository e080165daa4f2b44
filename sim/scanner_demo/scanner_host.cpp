// A host of the scanner for the demo: one connection object of the host library, opened
// on a network scanner entry at ADDRESS (its lock and data ports, as the hub announces
// them), which takes the hub's lock. It prints "opened" (or "error open STATUS"), waits
// for "close" on standard input, closes (the unlock) and prints "closed".
//
//   scanner_host FOLDER ADDRESS
#include <iostream>
#include <list>
#include <memory>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"

namespace {

// The library's log lines go to standard error (the demo keeps it in the host's log).
void ToStandardError(void*, const char* source, int line, uint32_t level, const char* text) {
  std::cerr << source << ":" << line << " [" << level << "] " << text << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: scanner_host FOLDER ADDRESS\n";
    return 2;
  }
  COsMem memory(OS_MEM_METHOD_MALLOC, true);  // the process-wide manager, before anything else
  COsLog log("scannerhost", nullptr, 0xFFFF & ~(0x4u | 0x10u | 0x20u | 0x40u | 0x800u), nullptr);
  log.SetSink(&ToStandardError, nullptr);
  g_poslog = &log;
  const std::string folder = argv[1];
  std::list<std::string> values;  // the store keeps the pointers
  COsCfg cfg("scannerhost", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
  for (const auto& setting : {std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORY, folder + "/root"),
                              std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, folder + "/root"),
                              std::make_pair(OS_CFGTAG_COMMONDIRECTORY, folder + "/common"),
                              std::make_pair(OS_CFGTAG_SYSTEMDIRECTORY, folder + "/system")}) {
    values.push_back(setting.second);
    if (cfg.Set(OS_CFGSECTION_MAIN, setting.first, values.back().c_str()) != 0) {
      std::cout << "error setting " << setting.first << std::endl;
      return 1;
    }
  }
  OsUsbInfo info{};
  info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
  info.osusbfind.lVid = 0x1234;
  info.osusbfind.lPid = 0x101A;
  SStrCpy(info.osusbfind.szAddress, sizeof info.osusbfind.szAddress, argv[2]);
  SStrCpy(info.osusbfind.szSerialNumber, sizeof info.osusbfind.szSerialNumber, "DEMO1");
  SStrCpy(info.osusbfind.szLockPortOut, sizeof info.osusbfind.szLockPortOut, "5000");
  SStrCpy(info.osusbfind.szLockPortIn, sizeof info.osusbfind.szLockPortIn, "5001");
  info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  COsUsb owner;  // the connection's interrupt thread needs its owner
  auto impl = std::make_unique<COsUsbImpl>(&owner, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr,
                                           nullptr, 0, nullptr, 0, true);
  owner.SetImpl(impl.get());
  impl->m_posusbinfo = &info;
  OsUsbOpen request{};
  request.pvHandle = &info.osusbfind;
  request.lLockTimeout = 0;
  const int32_t pipes[] = {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT, OS_USBPIPE_BULKOUT, OS_USBPIPE_BULKIN};
  for (size_t i = 0; i < sizeof pipes / sizeof pipes[0]; ++i) request.pipe[i].eosusbpipe = pipes[i];
  const EOSSTS opened = impl->Open(&request, true);
  if (opened != OS_STS_SUCCESS) {
    std::cout << "error open " << static_cast<long>(opened) << std::endl;
    return 1;
  }
  std::cout << "opened" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "close") {
  }
  const EOSSTS closed = impl->Close(0, "scanner_host", __LINE__);
  std::cout << (closed == OS_STS_SUCCESS ? "closed" : "error close " + std::to_string(static_cast<long>(closed)))
            << std::endl;
  impl.reset();  // before its owner goes
  g_poslog = nullptr;
  return closed == OS_STS_SUCCESS ? 0 : 1;
}
