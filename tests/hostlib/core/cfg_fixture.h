#pragma once
// A store of the test's own over fixed machine facts, a memory manager and a log
// capture; the environment variables the store reads are cleared first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/system/os_cosresource.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"

// Reaches the implementation behind a handle.
class COsCfgAccess {
 public:
  static COsCfgImpl* Impl(COsCfg* cfg) { return cfg->m_poscfgimpl; }
};

class TestDir {
 public:
  TestDir() {
    char pattern[] = "/tmp/nvq-cfg-XXXXXX";
    m_path = mkdtemp(pattern);
  }
  ~TestDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
  const std::string& Path() const { return m_path; }
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = m_path + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  std::string m_path;
};

class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"NVQ_COMPANYNAMESHORT", "LINSCAN_VERSION", "NVQ_REGISTRYDIR", "NVQ_ALTERNATEDSM"}) unsetenv(name);
    m_savedFacts = OsPortFakeSystemFacts();
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
  }
  void TearDown() override {
    delete m_cfg;
    delete m_mem;
    OsResourceSetProgramTable(nullptr, 0);
    OsPortFakeSystemFacts() = m_savedFacts;
    OsCfgInfoSetProviders(nullptr, nullptr);
  }
  COsCfg* Make(uint32_t entity = OS_CFGENTITY_APPLICATION, const OsCfgVersion* version = nullptr,
               const char* application = "", const OsCfgLocalTables* local = nullptr) {
    delete m_cfg;
    m_cfg = nullptr;
    m_cfg = new COsCfg("cfgtest", entity, nullptr, version, false, application, local);
    return m_cfg;
  }
  COsCfgImpl* Impl() { return COsCfgAccess::Impl(m_cfg); }
  // Writes text as the shared settings file the layout names and rebuilds the store.
  void LoadSettings(const std::string& text) {
    std::ofstream(Impl()->m_szSharedConfigFilename, std::ios::binary) << text;
    m_cfg->SetDefaults();
  }

  LayoutEnvironment m_layout;
  LogCapture m_capture{kLogEverything};
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  COsCfg* m_cfg = nullptr;
  TestDir m_dir;
  OsPortSystemFacts m_savedFacts;
};
