#pragma once
// A store pointing into a temporary folder, the simulated driver libraries installed in
// a model folder of its SystemDirectory, and readers of the driver's transcript.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/system/os_cosresource.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// One task the driver received.
struct DriverTask {
  std::string name;
  std::string text;
};

// A USB scanner of the model folder "model".
inline const char kUsbDevice[] =
    "<device><folder>model</folder><devicefilename>usbscan7</devicefilename><model>QX-9</model>"
    "<usb><vid>0x04c5</vid><pid>0x1234</pid></usb><serialnumber><![CDATA[AB12cd]]></serialnumber></device>";

// The opening of a task the driver received, its bytes, id and reply fields zeroed.
inline const char kEnvelope[] =
    "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>";

// The text with its bytes and id fields zeroed again.
inline std::string Unpatched(const std::string& text) {
  std::string out = text;
  if (out.size() >= 90) out.replace(0, 90, kEnvelope);
  return out;
}

// The 20 digits of the field name of a task's opening, or "".
inline std::string Field(const std::string& text, const char* name) {
  const size_t at = text.find(std::string(name) + "='");
  return at == std::string::npos ? "" : text.substr(at + strlen(name) + 2, 20);
}

// A value as the 20 digits of such a field.
inline std::string Digits(size_t value) {
  char text[32];
  snprintf(text, sizeof text, "%020zu", value);
  return text;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_cfg = new COsCfg("monitortest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "shared");
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    Set(OS_CFGTAG_APPLICATION, "monitortest");
    Set(OS_CFGTAG_DEFAULTLANGUAGE, "");
  }
  void TearDown() override {
    // What the cache logged, to tell why a case failed.
    if (HasFailure())
      for (const LoggedLine& line : m_log.Lines()) fprintf(stderr, "log %u: %s\n", line.level, line.text.c_str());
    delete m_cfg;
  }
  ~MonitorTest() override { delete m_mem; }

  void Set(uint32_t tag, const std::string& value) {
    m_texts.push_back(value);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, tag, m_texts.back().c_str()), OS_STS_SUCCESS);
  }
  std::string Lib() const { return m_dir / "system/model/lib"; }
  // Copies a built library into the model's lib folder under name; with config, its
  // "DEVICECONFIG" resource.
  void Install(const char* built, const std::string& name, const std::string& config = "") {
    const std::string path = Lib() + "/" + name;
    ASSERT_EQ(std::system(("mkdir -p '" + Lib() + "' && cp '" + std::string(built) + "' '" + path + "'").c_str()), 0);
    if (config.empty()) return;
    COsResource resource;
    ASSERT_EQ(resource.Update(path.c_str(), "DEVICECONFIG", 1, static_cast<uint32_t>(config.size()),
                              const_cast<char*>(config.data()), true, nullptr),
              OS_STS_SUCCESS);
  }
  void Script(const std::string& rules) {
    ASSERT_EQ(std::system(("mkdir -p '" + Lib() + "'").c_str()), 0);
    WriteText(Lib() + "/driver.script", rules);
  }
  // Replaces the client's buttons file in one step (a watcher never sees half of it);
  // writers at once give different tags.
  void Buttons(const std::string& text, const std::string& tag = "") {
    const std::string folder = m_dir / "common/vudaduzidevaziro/filters";
    if (access(folder.c_str(), F_OK) != 0) {
      ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    }
    const std::string path = m_dir / "common/vudaduzidevaziro/filters/model.buttons";
    WriteText(path + ".tmp" + tag, text);
    // Writable by its owner alone, whatever the umask: such a file may name a program.
    ASSERT_EQ(chmod((path + ".tmp" + tag).c_str(), 0644), 0);
    ASSERT_EQ(std::rename((path + ".tmp" + tag).c_str(), path.c_str()), 0);
  }

  // The tasks of the transcript, in order.
  std::vector<DriverTask> Tasks() const {
    const std::string all = ReadText(Lib() + "/driver.transcript");
    std::vector<DriverTask> tasks;
    size_t at = 0;
    while (at < all.size()) {
      const size_t end = all.find('\n', at);
      if (end == std::string::npos) break;
      const std::string line = all.substr(at, end - at);
      at = end + 1;
      if (line.compare(0, 5, "task ") != 0) continue;
      const size_t bytes = std::stoul(line.substr(line.rfind(' ') + 1));
      DriverTask task;
      task.text = all.substr(at, bytes);
      at += bytes + 1;
      const size_t open = task.text.find('<', 90);
      const size_t stop = open == std::string::npos ? open : task.text.find_first_of(" />\t\n", open + 1);
      if (stop != std::string::npos) task.name = task.text.substr(open + 1, stop - open - 1);
      tasks.push_back(task);
    }
    return tasks;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const DriverTask& task : Tasks()) names.push_back(task.name);
    return names;
  }
  size_t CountOf(const std::string& name) const {
    size_t count = 0;
    for (const std::string& n : Names()) count += n == name;
    return count;
  }
  // Polls until done() holds, at most limitMs.
  static bool WaitFor(const std::function<bool()>& done, int limitMs = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // A test entry of the loaded device library; the library is held only for the call.
  // The reference is what the driver hands over with the text (a device entry or null).
  int Fire(const std::string& library, const std::string& name, const std::string& text, void* reference = nullptr) {
    void* module = dlopen((Lib() + "/" + library).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module) return -2;
    typedef int (*FireFn)(const char*, const char*, void*);
    const auto fire = reinterpret_cast<FireFn>(dlsym(module, "SimDriverFire"));
    const int result = fire ? fire(name.c_str(), text.c_str(), reference) : -3;
    dlclose(module);
    return result;
  }
  std::string UserArgument(const std::string& library, const std::string& name) {
    void* module = dlopen((Lib() + "/" + library).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module) return "(not loaded)";
    typedef int (*ArgFn)(const char*, char*, unsigned long);
    const auto get = reinterpret_cast<ArgFn>(dlsym(module, "SimDriverUserArgument"));
    char out[128] = {};
    const int result = get ? get(name.c_str(), out, sizeof out) : -3;
    dlclose(module);
    return result == 0 ? out : "(none)";
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  COsCfg* m_cfg = nullptr;
  std::list<std::string> m_texts;
};
