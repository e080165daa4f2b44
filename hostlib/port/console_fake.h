#pragma once
// Recording console for tests (console_fake.cpp, linked into tests only).
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/port/console.h"

struct OsConsoleFakeRecord {
  uint16_t attribute = 0x07;         // the attribute in force
  std::vector<uint16_t> attributes;  // every attribute set, in order
  std::string err;                   // text written to standard error
  std::string out;                   // text written to standard output
  std::string input;                 // what standard input still holds
};

// Installs the recording operations over record; OsPortConsoleSetOps(nullptr) removes them.
void OsPortConsoleFakeInstall(OsConsoleFakeRecord* record);
