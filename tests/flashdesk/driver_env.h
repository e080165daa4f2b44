#pragma once
// The installer's surroundings for one test: a directory layout in a temporary folder,
// a memory manager, a log capture and (when asked) a store of the test's own, and the
// simulated driver installed below the store's system directory.
#include <memory>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_cosmem.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"

// The driver's seven tasks of a whole download, in order.
inline const std::vector<std::string> kAllSeven = {"interfaceopen", "sessionbegin", "downloadbegin", "downloadrun",
                                                   "downloadend",   "sessionend",   "interfaceclose"};

// The installer's text of string id in the current language.
std::string LocalizedText(int id);

// The simulated driver below a system directory, in <systemDirectory>/<folder>/lib.
// Install copies it (or the variant without DriverEntry) there: the folder holding it.
std::string InstallSimDriver(const std::string& systemDirectory, const std::string& folder, bool withEntry = true);
void ScriptSimDriver(const std::string& systemDirectory, const std::string& folder, const std::string& text);
std::string SimDriverTranscript(const std::string& systemDirectory, const std::string& folder);
// The task texts the driver received, verbatim, and the first element of each.
std::vector<std::string> SimDriverTaskTexts(const std::string& systemDirectory, const std::string& folder);
std::vector<std::string> SimDriverTasks(const std::string& systemDirectory, const std::string& folder);

// The system directory of the running store ("" without one).
std::string StoreSystemDirectory();

class DriverEnvironment {
 public:
  DriverEnvironment();
  ~DriverEnvironment();

  // A store of version 2.2 (its Debug value set when debug is not null).
  void MakeStore(const char* debug = nullptr);
  // Copies the simulated driver (or the one without DriverEntry) to <folder>/lib/driver.so
  // below the system directory; the folder holding it.
  std::string Install(const std::string& folder, bool withEntry = true) {
    return InstallSimDriver(SystemDirectory(), folder, withEntry);
  }
  // The store's system directory (the layout's system folder and the company's name).
  std::string SystemDirectory() const { return StoreSystemDirectory(); }
  void Script(const std::string& folder, const std::string& text) const {
    ScriptSimDriver(SystemDirectory(), folder, text);
  }
  std::string Transcript(const std::string& folder) const { return SimDriverTranscript(SystemDirectory(), folder); }
  std::vector<std::string> Tasks(const std::string& folder) const { return SimDriverTasks(SystemDirectory(), folder); }
  std::vector<std::string> TaskTexts(const std::string& folder) const {
    return SimDriverTaskTexts(SystemDirectory(), folder);
  }

  LayoutEnvironment m_layout;
  LogCapture m_capture{kLogEverything};
  std::unique_ptr<COsMem> m_mem{new COsMem(OS_MEM_METHOD_MALLOC, true)};
  std::unique_ptr<COsCfg> m_cfg;
  std::string m_debug;
};

// A task envelope around body as the installer writes it.
std::string TaskText(int id, const std::string& body);
