#pragma once
// Fixed memory facts for tests: the pages, modules and status a test sets, and counts
// of the flushes asked for.
#include <vector>

#include "hostlib/port/meminfo.h"

struct OsPortMemInfoFake {
  std::vector<OsPortResidentPage> pages;
  std::vector<OsPortModuleInfo> modules;
  OsPortMemStatus status{};
  uint64_t maxAddress = 0x00007FFFFFFFFFFFull;
  bool failWorkingSet = false;
  bool failModules = false;
  int flushes = 0;
  int trims = 0;
};

// The record the fake operations answer from (reset by OsPortMemInfoFakeInstall).
OsPortMemInfoFake& OsPortFakeMemInfo();
// Installs the fake operations with an empty record.
void OsPortMemInfoFakeInstall();
