#pragma once
// Runs the library's own start and stop in the test process: the layout in a temp
// folder, fixed machine facts, no hand-over variables, the logger's variables under
// the test's control and the start-up state zeroed around each test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/port/thread.h"
#include "tests/support/layout_env.h"

extern char** environ;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"NVQ_DEBUG", "NVQ_LOGDIR", "NVQ_DEBUGDIR", "NVQ_OSCFGDIR", "NVQ_COMPANYNAMESHORT",
                             "NVQ_REGISTRYDIR", "LINSCAN_VERSION"}) {
      m_layout.Set(name, nullptr);
    }
    m_layout.Set("NVQ_ASSERT", "0");
    ClearHandOver();
    *OsServicesGetState() = OsServicesState{};
    m_savedFacts = OsPortFakeSystemFacts();
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
  }
  void TearDown() override {
    (void)OsServicesStop();
    OsServicesSetProgramArguments(nullptr);
    ClearHandOver();
    *OsServicesGetState() = OsServicesState{};
    OsPortFakeSystemFacts() = m_savedFacts;
    OsCfgInfoSetProviders(nullptr, nullptr);
  }

 public:
  // Names of every variable of the hand-over now in the environment.
  static std::vector<std::string> HandOverVariables() {
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string text = *entry;
      if (strncasecmp(text.c_str(), "NVQ_OSSERVICESARGUMENTS", 23) == 0)
        names.push_back(text.substr(0, text.find('=')));
    }
    return names;
  }
  static void ClearHandOver() {
    for (const std::string& name : HandOverVariables()) unsetenv(name.c_str());
  }
  static std::string ThreadVariable() {
    char name[OS_SERVICES_NAME_SIZE];
    OsServicesArgumentsThreadName(name, sizeof name, static_cast<uint64_t>(getpid()), OsPortThreadId());
    return name;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 protected:
  LayoutEnvironment m_layout;
  OsPortSystemFacts m_savedFacts;
};
