/*
 * Builds a settings store on fake machine facts and undoes both when the test is over.
 */
#include "tests/support/test_settings.h"

#include <gtest/gtest.h>

#include "hostlib/base/os_cosinfo.h"

// The facts are copied before the test can change them, and the destructor writes that copy back.
TestSettings::TestSettings(const char* name, const char* application) : m_savedFacts(OsPortFakeSystemFacts()) {
  OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
  m_cfg = new COsCfg(name, OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, application);
}

TestSettings::~TestSettings() {
  delete m_cfg;
  OsPortFakeSystemFacts() = m_savedFacts;
  OsCfgInfoSetProviders(nullptr, nullptr);
}

void TestSettings::Set(uint32_t tag, const std::string& value, uint32_t section) {
  m_texts.push_back(value);
  EXPECT_EQ(m_cfg->Set(section, tag, m_texts.back().c_str()), OS_STS_SUCCESS) << "tag " << tag;
}
