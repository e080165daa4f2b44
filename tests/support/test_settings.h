#pragma once
// A settings store of the test's own over the fixed machine facts. The facts and the
// providers are put back and the store freed when the object goes; the store keeps
// pointers to the values set, so they live as long as the object.
#include <cstdint>
#include <list>
#include <string>

#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"

class TestSettings {
 public:
  // name: the store's program name; application: its application value.
  explicit TestSettings(const char* name, const char* application = "");
  ~TestSettings();
  TestSettings(const TestSettings&) = delete;
  TestSettings& operator=(const TestSettings&) = delete;

  COsCfg* Cfg() const { return m_cfg; }
  // A failed set fails the test.
  void Set(uint32_t tag, const std::string& value, uint32_t section = OS_CFGSECTION_MAIN);

 private:
  OsPortSystemFacts m_savedFacts;
  COsCfg* m_cfg = nullptr;
  std::list<std::string> m_texts;  // never moved: the store points into them
};
