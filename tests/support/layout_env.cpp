/*
 * Every change to the environment goes through Set, which records the earlier state in m_saved
 * before touching the variable; the destructor replays that record.
 */
#include "tests/support/layout_env.h"

#include <cstdlib>

LayoutEnvironment::LayoutEnvironment() {
  Set("NVQ_APPDATADIR", AppData().c_str());
  Set("XDG_STATE_HOME", (m_dir / "state").c_str());
  Set("XDG_DESKTOP_DIR", (m_dir / "desktop").c_str());
  Set("NVQ_SYSTEMDIR", (m_dir / "system").c_str());
  Set("NVQ_NAMEDOBJECTDIR", NamedObjects().c_str());
  for (const char* name : {"NVQ_OVERRIDEINI", "NVQ_SHGETFOLDERPATH", "NVQ_FORCESETACCESS", "NVQ_SHAREDGROUP"}) {
    Set(name, nullptr);
  }
}

LayoutEnvironment::~LayoutEnvironment() {
  // Newest first, so a variable set twice ends at its oldest value: after A, B, C it returns to B,
  // then A.
  for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
    if (it->second.first) {
      setenv(it->first.c_str(), it->second.second.c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void LayoutEnvironment::Set(const char* name, const char* value) {
  const char* old = getenv(name);
  // The flag keeps an unset variable apart from an empty one.
  m_saved.push_back({name, {old != nullptr, old ? old : ""}});
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}
