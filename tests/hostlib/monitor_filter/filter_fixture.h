/*
 * Builds a throwaway installation for the monitor filter tests and starts the service that answers
 * them. FilterTest sets up a configuration whose folders all lie under one temporary directory,
 * and its path helpers name the files inside it. Install puts a device library there with its
 * definitions, so it has to run before a service that should know the device is started.
 * ServiceProcess takes the same root and system folders as program arguments, so both processes
 * meet only in those folders, and its constructor returns once the service has written its first
 * line or the wait has ended.
 */
#pragma once
// A store pointing into a temporary folder (RootCommonDirectory and its shared twin name
// one folder), device libraries installed in model folders of its SystemDirectory, the
// scanner's settings served by sim/peers/http_peer.py, and the service program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitor_filter.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_cossocket.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_peer.h"
#include "tests/support/temp_dir.h"

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The definitions of the model folder "model": one scanner on every wire.
inline std::string Definitions(const std::string& folder = "model") {
  std::string list = "<devicelist>";
  for (const char* wire : {"usb", "ether", "wifi", "staticip"}) {
    // The ids are the same numbers as in kSettings in another spelling: 0x1a2b and 0x101 here,
    // 0x1A2B and 0x0101 there.
    list += std::string("<device><group>models</group><devicetype>adf</devicetype><model>QX-9</model>") +
            "<devicefriendlyname>Desk</devicefriendlyname><folder>" + folder +
            "</folder><vudaduzidevaziro>true</vudaduzidevaziro><" + wire +
            "><vid>0x1a2b</vid><pid>0x101</pid></" + wire + "></device>";
  }
  return list + "</devicelist>";
}
inline std::string DeviceConfig(const std::string& folder = "model") {
  return "<deviceconfig><devdevicelist>" + Definitions(folder) + "</devdevicelist></deviceconfig>";
}
// The scanner's settings reply, reached at 127.0.0.2.
inline const char kSettings[] =
    "{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"1\",\"ETH0_IP_ADDRESS\":\"127.0.0.2\",\"Vid\":\"0x1A2B\","
    "\"Pid\":\"0x0101\",\"SerialNum\":\"SN77\",\"HostName\":\"desk-one\",\"Mdl\":\"QX-9\",\"WIFI_MODE\":\"STA\"}}";

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_cfg = new COsCfg("filtertest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, Root());
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, Root());
    Set(OS_CFGTAG_SYSTEMDIRECTORY, System());
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    Set(OS_CFGTAG_APPLICATION, "filtertest");
    Set(OS_CFGTAG_DEFAULTLANGUAGE, "");
    ASSERT_EQ(std::system(("mkdir -p '" + Filters() + "' '" + Lists() + "'").c_str()), 0);
  }
  void TearDown() override {
    // The captured log is printed only for a failed test, and before the monitor goes, so it ends
    // with what the test itself caused.
    if (HasFailure())
      for (const LoggedLine& line : m_log.Lines()) fprintf(stderr, "log %u: %s\n", line.level, line.text.c_str());
    // The monitor goes before the configuration, and both before m_mem, which the destructor
    // deletes after TearDown.
    m_monitor.reset();
    delete m_cfg;
    // A case that shortened a wait leaves the real one to the next.
    OsMonitorFilterSetStatusWaitMs(0);
    OsSocketHttpSetMinimumTimeoutMs(0);
  }
  ~FilterTest() override { delete m_mem; }

  void Set(uint32_t tag, const std::string& value) {
    // The text is kept for the life of the fixture and its c_str() is what gets passed on. A
    // std::list never moves its elements, so earlier pointers stay valid as more are added; a
    // vector of strings would not promise that.
    m_texts.push_back(value);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }
  std::string Root() const { return m_dir / "common"; }
  std::string System() const { return m_dir / "system"; }
  std::string Filters() const { return Root() + "/vudaduzidevaziro/filters"; }
  std::string Lists() const { return Root() + "/vudaduzidevaziro/lists"; }
  std::string Filter(const std::string& client = "model") const { return Filters() + "/" + client + ".filter"; }
  std::string File(const std::string& name) const { return Filters() + "/" + name; }
  std::string PnpList(const std::string& client = "model") const { return Lists() + "/" + client + ".pnp.list"; }

  // Copies a built library to SystemDirectory/<folder>/lib/device.so; with config, its
  // "DEVICECONFIG" resource.
  void Install(const char* built, const std::string& folder, const std::string& config) {
    // The paths stand in single quotes in the shell command, so spaces are fine but a quote in a
    // folder name would end the argument early.
    const std::string lib = System() + "/" + folder + "/lib";
    ASSERT_EQ(std::system(("mkdir -p '" + lib + "' && cp '" + std::string(built) + "' '" + lib + "/device.so'").c_str()),
              0);
    if (config.empty()) return;
    COsResource resource;
    // The size leaves out the terminating NUL, so the resource holds exactly the characters of
    // config.
    ASSERT_EQ(resource.Update((lib + "/device.so").c_str(), "DEVICECONFIG", 1, static_cast<uint32_t>(config.size()),
                              const_cast<char*>(config.data()), true, nullptr),
              OS_STS_SUCCESS);
  }
  COsMonitor& Monitor(int32_t mode = OS_MONITORMODE_PLAIN) {
    // The new monitor is constructed before reset() destroys the previous one, so both exist for a
    // moment. A reference from an earlier call dangles afterwards.
    m_monitor.reset(new COsMonitor(mode, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false));
    return *m_monitor;
  }
  static bool WaitFor(const std::function<bool()>& done, int limitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // The condition is tested before the deadline, so it runs at least once even with a limit of
    // 0. A call that blocks is not cut short.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The entries of a device list.
  static size_t Count(COsDeviceList* list) {
    size_t count = 0;
    if (list == nullptr || list->Lnk() == nullptr) return 0;
    // LockFirst takes the lock that the single Unlock below releases, also when the list is empty;
    // leaving the loop early by return would keep it held.
    for (void* item = list->Lnk()->LockFirst("FilterTest", __FILE__, __LINE__, true); item != nullptr;
         item = list->Lnk()->Next(item))
      ++count;
    list->Unlock();
    return count;
  }
  static double Seconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Declared first, so it is created before the other members.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  COsCfg* m_cfg = nullptr;
  std::list<std::string> m_texts;
  std::unique_ptr<COsMonitor> m_monitor;
};

// The service program, ended (its input closed, then killed) with the object.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& root, const std::string& system, const std::string& word) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the service; otherwise it would hold a
    // writer to its own input and never see it end. The copies dup2 makes as 0 and 1 lose the flag
    // and survive.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(FILTER_SERVICE_PATH, FILTER_SERVICE_PATH, root.c_str(), system.c_str(), word.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
    close(in[0]);
    // With the parent's writing end closed, read below returns 0 once the service has ended,
    // instead of waiting for more.
    close(out[1]);
    m_in = in[1];
    // Only polls that bring nothing count, so 300 quiet ones of 100 ms make the 30 s limit. A
    // failed fork skips the loop and leaves the line empty.
    for (int waited = 0; m_pid > 0 && waited < 30000 && m_line.find('\n') == std::string::npos;) {
      pollfd entry{out[0], POLLIN, 0};
      if (poll(&entry, 1, 100) != 1) {
        waited += 100;
        continue;
      }
      char c;
      // Reading single bytes stops right after the newline, which stays in m_line.
      if (read(out[0], &c, 1) != 1) break;
      m_line += c;
    }
    close(out[0]);
  }
  ~ServiceProcess() {
    if (m_in >= 0) close(m_in);
    if (m_pid <= 0) return;
    int status = 0;
    // Up to 1000 checks of 20 ms, about 20 s, let the service end by itself after its input
    // closed; then it is killed and waited for, so no zombie stays behind.
    for (int waited = 0; waited < 20000; waited += 20) {
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
  }
  // A copy would close the same descriptor and wait for the same process twice.
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  // Tests the start of the line only; the rest is free text that tests read through Line().
  bool Ready() const { return m_line.rfind("READY", 0) == 0; }
  const std::string& Line() const { return m_line; }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  std::string m_line;
};
