#pragma once
// A store pointing into a temporary folder (RootCommonDirectory and its shared twin name
// one folder), the client's list written as the service writes it, a recorder of the
// documents and connection-change records a monitor hands over, and access to the
// monitor's watchers.
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitor_callbacks.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "tests/support/layout_env.h"
#include "tests/support/helper_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// The connection's owner and context a client registers.
constexpr uintptr_t kOwner = 0x5150;
constexpr uintptr_t kContext = 0x77;
// Between the items of a client process's docs.txt.
constexpr char kSeparator[] = "\n--\n";

// Replaces a file in one step, as the service's writers do.
inline void Replace(const std::string& path, const std::string& text) {
  WriteText(path + ".tmp", text);
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

// The monitor's watchers, set by the tests as the start sets them.
struct OsMonitorCallbacksAccess {
  static void SetNewPnpList(COsMonitor& monitor, COsUsbNewPnpList* list) { monitor.m_posusbnewpnplist = list; }
  static COsUsbNewPnpList* NewPnpList(COsMonitor& monitor) { return monitor.m_posusbnewpnplist; }
  static void SetPnpList(COsMonitor& monitor, COsUsbPnpList* list) { monitor.m_posusbpnplist = list; }
};

// What a monitor handed over: documents, and connection-change records as
// "size pipe kind context connection device".
class Recorder {
 public:
  static int32_t Document(const char* text, void* recorder) {
    auto* self = static_cast<Recorder*>(recorder);
    std::lock_guard<std::mutex> hold(self->m_mutex);
    self->m_items.push_back(text);
    return 0;
  }
  static EOSSTS Connection(void* info) {
    // Read by byte position: the record is a fixed layout other programs read.
    const auto* bytes = static_cast<const uint8_t*>(info);
    auto at = [bytes](size_t offset) {
      uint32_t value = 0;
      memcpy(&value, bytes + offset, sizeof value);
      return value;
    };
    bool othersZero = true;
    for (size_t i = 0; i < 600; ++i) {
      const bool named = i < 16 || (i >= 580 && i < 584) || i >= 596;
      if (!named && bytes[i] != 0) othersZero = false;
    }
    Recorder* self = s_current;
    std::lock_guard<std::mutex> hold(self->m_mutex);
    char line[160];
    snprintf(line, sizeof line, "#conn %u %u %u %u %u %u%s", at(0), at(4), at(8), at(12), at(580), at(596),
             othersZero ? "" : " (other fields set)");
    self->m_items.push_back(line);
    return OS_STS_SUCCESS;
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_items;
  }
  size_t Count() { return Items().size(); }
  void Clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_items.clear();
  }
  static inline Recorder* s_current = nullptr;

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_items;
};

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_cfg = new COsCfg("callbackstest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, Root());
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, Root());
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model");
    Set(OS_CFGTAG_APPLICATION, "callbackstest");
    Set(OS_CFGTAG_DEFAULTLANGUAGE, "");
    Set(OS_CFGTAG_FORCERECONENCTIONSTART, "0");
    ASSERT_EQ(std::system(("mkdir -p '" + Filters() + "' '" + Lists() + "'").c_str()), 0);
    Recorder::s_current = &m_recorder;
    // The service runs: no client sends an unregister document, whatever installer another
    // test runs meanwhile.
    WriteText(Lists() + "/online", "");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const LoggedLine& line : m_log.Lines()) fprintf(stderr, "log %u: %s\n", line.level, line.text.c_str());
      for (const std::string& item : m_recorder.Items()) fprintf(stderr, "item: %s\n", item.c_str());
    }
    OsMonitorSetClock(nullptr, nullptr);
    delete m_cfg;
  }
  ~CallbacksTest() override { delete m_mem; }

  void Set(uint32_t tag, const std::string& value) {
    m_texts.push_back(value);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }
  std::string Root() const { return m_dir / "common"; }
  std::string Filters() const { return Root() + "/vudaduzidevaziro/filters"; }
  std::string Lists() const { return Root() + "/vudaduzidevaziro/lists"; }
  std::string Events() const { return Lists() + "/model.events"; }

  // A scanner of the model folder on a wire (1 USB, 2 Ethernet), complete.
  static OsUsbFind Scanner(int32_t wire, const char* serial, const char* ipv4 = "") {
    OsUsbFind entry{};
    entry.eosusbwire = wire;
    SStrCpy(entry.szGroup, sizeof entry.szGroup, "models");
    SStrCpy(entry.szModelName, sizeof entry.szModelName, "QX-9");
    SStrCpy(entry.szDeviceType, sizeof entry.szDeviceType, "adf");
    SStrCpy(entry.szSerialNumber, sizeof entry.szSerialNumber, serial);
    SStrCpy(entry.szFolder, sizeof entry.szFolder, "model");
    SStrCpy(entry.szIpv4, sizeof entry.szIpv4, ipv4);
    entry.lVid = 0x1a2b;
    entry.lPid = 0x0101;
    entry.bComplete = 1;
    return entry;
  }
  // The client's list as the service writes it: the entries of the client's folder.
  void WriteClientList(const std::vector<OsUsbFind>& entries) {
    OsDeviceListFilesArm(true);
    COsDeviceList list;
    for (const OsUsbFind& entry : entries) ASSERT_NE(list.Lnk()->AddAndLock(&entry, nullptr, false, false), nullptr);
    OsUsbFind key{};
    SStrCpy(key.szFolder, sizeof key.szFolder, "model");
    ASSERT_EQ(COsDeviceList::UpdateFile("model.pnp.list", &list, &key, true, __FILE__, __LINE__), OS_STS_SUCCESS);
    OsDeviceListFilesArm(false);
  }
  // A monitor of a client with the per-client list (not watching: the tests call it).
  COsMonitor* ClientMonitor() {
    auto* monitor = new COsMonitor(OS_MONITORMODE_CALLBACK, nullptr, "model", reinterpret_cast<void*>(&Recorder::Document),
                                   &m_recorder, 0, nullptr, 0, true);
    OsMonitorCallbacksAccess::SetNewPnpList(*monitor, OS_NEW(COsUsbNewPnpList, static_cast<COsUsb*>(nullptr)));
    return monitor;
  }
  // What the client process (CallbacksTest.DISABLED_ClientProcess) got so far.
  std::vector<std::string> Docs() const {
    const std::string all = ReadText(Root() + "/docs.txt");
    std::vector<std::string> items;
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find(kSeparator, at);
      if (end == std::string::npos) break;
      items.push_back(all.substr(at, end - at));
      at = end + strlen(kSeparator);
    }
    return items;
  }
  bool WaitDocs(size_t count) const {
    return WaitFor([&] { return Docs().size() >= count; });
  }
  static bool WaitFor(const std::function<bool()>& done, int limitMs = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  COsCfg* m_cfg = nullptr;
  std::list<std::string> m_texts;
  Recorder m_recorder;
};
