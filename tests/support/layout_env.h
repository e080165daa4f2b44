#pragma once
// Points the store's directory layout into a temporary folder for one test: sets
// NVQ_APPDATADIR (and the desktop and state folders, the named-object folder) and clears the variables that
// would redirect it; everything is restored when the object goes.
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

class LayoutEnvironment {
 public:
  LayoutEnvironment();
  ~LayoutEnvironment();
  LayoutEnvironment(const LayoutEnvironment&) = delete;
  LayoutEnvironment& operator=(const LayoutEnvironment&) = delete;

  // The application-data folder the layout uses.
  std::string AppData() const { return m_dir / "appdata"; }
  // The folder of named events and mutexes (NVQ_NAMEDOBJECTDIR; made on first use).
  std::string NamedObjects() const { return m_dir / "named"; }
  const TempDir& Dir() const { return m_dir; }
  // Sets (or with null clears) a variable until the object goes.
  void Set(const char* name, const char* value);

 private:
  TempDir m_dir;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};
