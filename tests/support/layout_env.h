#pragma once
// Points the store's directory layout into a temporary folder for one test: sets
// NVQ_APPDATADIR (and the desktop and state folders) and clears the variables that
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
  const TempDir& Dir() const { return m_dir; }
  // Sets (or with null clears) a variable until the object goes.
  void Set(const char* name, const char* value);

 private:
  TempDir m_dir;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};
