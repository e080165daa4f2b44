#pragma once
// The hub, its peers and the virtual cable for the host library's tests over USB: `wren
// -c` with its USB gadget on the recording back end (and, when asked, the real bridge
// `wireweb -b` with the test's scripts), `usbcable` between the gadget files and the
// host's device folder, one host of the device in the test process, and what a row
// checks at its end (the programs gone, nothing of the host library left open).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "tests/hostlib/scanner_hub/hub_fixture.h"
#include "tests/support/log_capture.h"

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// The web-API channel's pipes: configuration 1 has them on interface 0 (0x85/0x06),
// configuration 2 on interface 1 (0x81/0x02).
inline std::string DeviceConfig(int configuration) {
  if (configuration == 1) {
    return "<pipe><type>OS_USBPIPE_BULKINTERRUPT</type><endpoint>5</endpoint></pipe>"
           "<pipe><type>OS_USBPIPE_BULKOUTINTERRUPT</type><endpoint>6</endpoint></pipe>";
  }
  return "<pipe><type>OS_USBPIPE_BULKINTERRUPT</type><endpoint>1</endpoint><interface>1</interface></pipe>"
         "<pipe><type>OS_USBPIPE_BULKOUTINTERRUPT</type><endpoint>2</endpoint></pipe>";
}

// What a hub of the cable runs besides itself: with scripts, the real bridge (each
// entry an API name, "config" say, and its script's text).
struct CableOptions {
  std::map<std::string, std::string> scripts;
};

// The hub, its peers and the cable, with the USB gadget on.
class CabledHub {
 public:
  explicit CabledHub(const CableOptions& options = CableOptions()) {
    const ScannerSettings& s = m_settings.Settings();
    const std::string root = m_settings.Root();
    std::vector<std::string> extra{"SCANNER_USB_GADGET=sim"};
    if (!options.scripts.empty()) {
      // The scripts run as the web user: it must reach them and the bridge's work folder.
      chmod(root.c_str(), 0711);
      chmod(s.tmpDir.c_str(), 0711);
      const std::string api = root + "/api";
      mkdir(api.c_str(), 0755);
      for (const auto& script : options.scripts) {
        const std::string path = api + "/" + script.first;
        std::ofstream(path) << script.second;
        chmod(path.c_str(), 0755);
      }
      extra.push_back("SCANNER_WIREWEB_API_DIR=" + api);
      extra.push_back(std::string("SCANNER_WIREWEB_USER=") + (geteuid() == 0   ? "www-data"
                                                              : getenv("USER") ? getenv("USER")
                                                                               : ""));
      m_bridge = true;
    }
    m_host = root + "/usb";  // the device entry holds at most 31 characters
    mkdir(m_host.c_str(), 0700);
    const std::string recorder = root + "/recorder";
    std::ofstream(recorder) << "#!/bin/sh\necho \"$@\" >> '" << root << "/record'\n";
    chmod(recorder.c_str(), 0700);
    Configurator store;
    ok = store.set("USB_ENABLED", "ON") == 0 && store.set(Configurator::ms_usbVidKey, "0x1234") == 0 &&
         store.set(Configurator::ms_usbPidKey, "4122") == 0 && store.apply(false) == 0;
    m_cable.reset(new ChildProgram({NVQ_USBCABLE, s.deviceDir, s.sysDir, m_host, "60000"}, EnvironmentWithoutSettings(),
                                   root + "/cable.log"));
    ok = ok && m_cable->Started() && m_cable->WaitOutput("listening", 1, 30000);
    engine.reset(new HubPeer(s.socketDir, {"engine", "--reply", "echo"}));
    m_ipcrx.reset(new HubPeer(s.socketDir, {"ipcrx", "--state", "2"}));
    dashrx.reset(new HubPeer(s.socketDir, {"dashrx"}));
    ok = ok && engine->Line() == "ready" && m_ipcrx->Line() == "ready" && dashrx->Line() == "ready";
    std::vector<std::string> env = HubEnvironment(s, recorder, extra);
    if (m_bridge) {
      for (std::string& e : env)
        if (e.compare(0, 24, "SCANNER_WIREWEB_COMMAND=") == 0)
          e = std::string("SCANNER_WIREWEB_COMMAND=") + NVQ_WIREWEB + " -b";
    }
    m_hub.reset(new ChildProgram({NVQ_WREN, "-c"}, env, root + "/wren.log"));
    // The cable enables configuration 1 at its plug; the host opens once the hub has
    // taken it (after its debounce), since the hub loses a switch to configuration 2
    // that comes while it still debounces configuration 1's ENABLE.
    ok = ok && m_hub->Started() && !engine->Expect("accepted").empty() && m_cable->WaitOutput("ready", 1, 60000) &&
         WaitLog("USB configured: new config 1", 1, 60000);
  }
  ~CabledHub() {
    (void)Stop();
    (void)StopCable();
    KillBridges();
  }
  CabledHub(const CabledHub&) = delete;
  CabledHub& operator=(const CabledHub&) = delete;

  const std::string& HostFolder() const { return m_host; }
  const std::string& Root() const { return m_settings.Root(); }
  const ScannerSettings& Settings() const { return m_settings.Settings(); }
  // Ends the cable ("quit"); true when it exited with 0.
  bool StopCable() {
    if (!m_cable || m_cableStopped) return m_cableExit == 0;
    m_cableStopped = true;
    m_cable->Send("quit");
    m_cableExit = m_cable->Wait(std::chrono::milliseconds(10000));  // the destructor kills one that stays
    return m_cableExit == 0;
  }
  // The bridges this hub started that still run (their environment names its socket folder).
  std::vector<pid_t> Bridges() const {
    std::vector<pid_t> found;
    const std::string mark = "SCANNER_SOCKET_DIR=" + Settings().socketDir;
    DIR* dir = opendir("/proc");
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
      const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::string exe = ReadLink("/proc/" + std::string(entry->d_name) + "/exe");
      if (exe.size() < 8 || exe.compare(exe.size() - 8, 8, "/wireweb") != 0) continue;
      const std::string environ = ReadWhole("/proc/" + std::string(entry->d_name) + "/environ");
      std::istringstream items(environ);
      for (std::string item; std::getline(items, item, '\0');) {
        if (item == mark) found.push_back(pid);
      }
    }
    closedir(dir);
    return found;
  }
  bool BridgesGone(int ms = 20000) const {
    return WaitFor([&] { return Bridges().empty(); }, ms);
  }
  std::string Log() const { return m_hub->Output(); }
  bool WaitLog(const std::string& text, size_t count = 1, int ms = 20000) const {
    return m_hub->WaitOutput(text, count, ms);
  }
  std::string CableLog() const { return m_cable->Output(); }
  // A command to the cable, answered "ok" (true) or "error" within ms.
  bool CableCommand(const std::string& command, int ms = 60000) {
    const size_t before = Answers(m_cable->Output(), "ok") + Answers(m_cable->Output(), "error");
    m_cable->Send(command);
    if (!WaitFor([&] { return Answers(m_cable->Output(), "ok") + Answers(m_cable->Output(), "error") > before; }, ms)) {
      return false;
    }
    return Answers(m_cable->Output(), "error") == 0;
  }
  // Lines that are word or start with word and a blank.
  static size_t Answers(const std::string& output, const std::string& word) {
    size_t n = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      n += line == word || line.compare(0, word.size() + 1, word + " ") == 0;
    return n;
  }
  // SIGTERM and the exit code (-2: it did not end within 20 s).
  int Stop() {
    if (m_stopped) return m_exit;
    m_stopped = true;
    m_hub->Signal(SIGTERM);
    m_exit = m_hub->Wait(std::chrono::milliseconds(20000));
    return m_exit;
  }

  bool ok = false;
  std::unique_ptr<HubPeer> dashrx;
  std::unique_ptr<HubPeer> engine;

 private:
  ScannerTestSettings m_settings;
  std::string m_host;
  std::unique_ptr<ChildProgram> m_cable;
  std::unique_ptr<HubPeer> m_ipcrx;
  std::unique_ptr<ChildProgram> m_hub;
  bool m_stopped = false;
  int m_exit = -2;
  bool m_cableStopped = false;
  int m_cableExit = -2;
  bool m_bridge = false;

  static std::string ReadLink(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  // A bridge the hub left behind would outlive the test: it is ended here.
  void KillBridges() {
    for (pid_t pid : Bridges()) kill(pid, SIGKILL);
  }
};

// One host of the cable's device: a store and folders of its own, one connection.
class UsbHost {
 public:
  UsbHost(const std::string& folder, const std::string& device, uint8_t configuration) {
    m_cfg = new COsCfg("cablehost", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    for (const auto& setting : {std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORY, folder + "/root"),
                                std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, folder + "/root"),
                                std::make_pair(OS_CFGTAG_COMMONDIRECTORY, folder + "/common"),
                                std::make_pair(OS_CFGTAG_LOGDIRECTORY, folder + "/log"),
                                std::make_pair(OS_CFGTAG_SYSTEMDIRECTORY, folder + "/system")}) {
      mkdir(setting.second.c_str(), 0700);
      m_values.push_back(setting.second);
      (void)m_cfg->Set(OS_CFGSECTION_MAIN, setting.first, m_values.back().c_str());
    }
    m_entry.eosusbwire = OS_USBWIRE_USB;
    m_entry.lVid = 0x1234;
    m_entry.lPid = 0x101A;
    SStrCpy(m_entry.szSerialNumber, sizeof m_entry.szSerialNumber, "0000000000");
    SStrCpy(m_entry.szDevicefilename, sizeof m_entry.szDevicefilename, device.c_str());
    m_info.osusbfind = m_entry;
    m_impl = new COsUsbImpl(&m_owner, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr, 0, false);
    m_owner.SetImpl(m_impl);
    // The pipe table comes from an osusbopen document, as a host program loads it.
    m_loaded = m_impl->LoadOsUsbOpen(OsUsbOpenDocument(configuration).c_str(), &m_request);
    m_request.pvHandle = &m_entry;
    m_request.lLockTimeout = 0;
    m_request.osusbfind = m_entry;
    m_impl->m_posusbinfo = &m_info;
  }
  ~UsbHost() {
    OsUsbPipeRecordsFree(&m_info);
    (void)m_impl->DeviceUnlock(true, false);  // whatever the case left
    m_impl->m_posusbinfo = nullptr;
    delete m_impl;
    delete m_cfg;
  }
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  // Interface 0 of either configuration: the lock pipes 0x81/0x02, data 0x83/0x04.
  static std::string OsUsbOpenDocument(uint8_t configuration) {
    std::string pipes;
    for (const auto& pipe : {std::make_pair("OS_USBPIPE_CONTROL", 0), std::make_pair("OS_USBPIPE_BULKIN", 3),
                             std::make_pair("OS_USBPIPE_BULKOUT", 4), std::make_pair("OS_USBPIPE_LOCKIN", 1),
                             std::make_pair("OS_USBPIPE_LOCKOUT", 2)}) {
      pipes += std::string("<pipe><eosusbpipe>") + pipe.first + "</eosusbpipe><endpoint>" +
               std::to_string(pipe.second) + "</endpoint></pipe>";
    }
    return "<osusbopen><configuration>" + std::to_string(configuration) +
           "</configuration><interface>0</interface><alternate>0</alternate>" + pipes + "</osusbopen>";
  }
  // The document loaded and the device opened with it.
  EOSSTS Open() { return m_loaded != OS_STS_SUCCESS ? m_loaded : m_impl->Open(&m_request, true); }
  EOSSTS Close() { return m_impl->Close(0, "test", __LINE__); }
  COsUsbImpl& Impl() { return *m_impl; }
  OsUsbInfo& Info() { return m_info; }

 private:
  std::list<std::string> m_values;
  COsCfg* m_cfg = nullptr;
  OsUsbFind m_entry{};
  OsUsbInfo m_info{};
  OsUsbOpen m_request{};
  EOSSTS m_loaded = OS_STS_FAIL;
  COsUsb m_owner;
  COsUsbImpl* m_impl = nullptr;
};

inline std::string AllLines(const LogCapture& log) {
  std::string all;
  for (const LoggedLine& l : log.Lines()) all += l.text + "\n";
  return all;
}

// What the host library of this process holds open: its descriptors (files, sockets,
// events) and its sync objects (named or not). A row takes one before its host opens
// and compares after the close.
struct HostHoldings {
  // Each descriptor by its number and the file it holds (device and inode), with its
  // link text for the message: the text of a descriptor held since before the row changes
  // when its file is removed (" (deleted)"), its file does not.
  struct Descriptor {
    int fd;
    dev_t device;
    ino_t inode;
    bool operator<(const Descriptor& other) const {
      return std::tie(fd, device, inode) < std::tie(other.fd, other.device, other.inode);
    }
  };
  std::map<Descriptor, std::string> descriptors;  // -> "fd -> target"
  std::set<uint32_t> syncObjects;
  static HostHoldings Now() {
    HostHoldings now;
    if (DIR* dir = opendir("/proc/self/fd")) {
      const int own = dirfd(dir);
      while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;  // this listing's own
        char target[512] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        struct stat file {};
        if (fstat(fd, &file) != 0) continue;  // closed meanwhile
        now.descriptors[Descriptor{fd, file.st_dev, file.st_ino}] =
            std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
      }
      closedir(dir);
    }
    for (uint32_t handle = 1; handle < 4096; ++handle)
      if (OsPortSyncIsOpen(handle)) now.syncObjects.insert(handle);
    return now;
  }
  // What is held now beyond before (one line each), "" for nothing; the host's threads
  // may still be closing, so it is asked again for up to ms.
  static std::string LeftSince(const HostHoldings& before, int ms = 10000) {
    std::string left;
    (void)WaitFor(
        [&] {
          left.clear();
          const HostHoldings now = Now();
          for (const auto& d : now.descriptors)
            if (!before.descriptors.count(d.first)) left += d.second + "\n";
          for (uint32_t h : now.syncObjects)
            if (!before.syncObjects.count(h)) left += "sync object " + std::to_string(h) + "\n";
          return left.empty();
        },
        ms);
    return left;
  }
};

// A row's end: the hub ends with 0 on SIGTERM, the cable and any bridge are gone, and
// the host library of this process holds nothing more than before the row's host.
inline void ExpectRowEnd(CabledHub& hub, const HostHoldings& before) {
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
  EXPECT_TRUE(hub.StopCable()) << hub.CableLog();
  EXPECT_TRUE(hub.BridgesGone()) << "bridges left: " << hub.Bridges().size();
  EXPECT_EQ(HostHoldings::LeftSince(before), "") << "left open by the host library";
}
