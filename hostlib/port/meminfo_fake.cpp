/*
 * Serves the memory-information operations from one fixed record that a test fills in, and counts
 * the flushes and trims asked for. Installing resets the record, so a test installs first and sets
 * its values afterwards.
 */
#include "hostlib/port/meminfo_fake.h"

#include <algorithm>

#include "hostlib/port/lasterror.h"

namespace {

bool WorkingSet(OsPortResidentPage* pages, size_t room, size_t* count) {
  const OsPortMemInfoFake& fake = OsPortFakeMemInfo();
  if (fake.failWorkingSet) return OsSetLastError(31), false;
  // Copies no more than fits but reports the full number: with room 2 and 5 pages, 2 are stored
  // and *count is 5.
  std::copy_n(fake.pages.begin(), std::min(room, fake.pages.size()), pages);
  *count = fake.pages.size();
  return true;
}

bool Modules(OsPortModuleInfo* modules, size_t room, size_t* count) {
  const OsPortMemInfoFake& fake = OsPortFakeMemInfo();
  if (fake.failModules) return OsSetLastError(31), false;
  std::copy_n(fake.modules.begin(), std::min(room, fake.modules.size()), modules);
  *count = fake.modules.size();
  return true;
}

bool Status(OsPortMemStatus* status) {
  *status = OsPortFakeMemInfo().status;
  return true;
}

uint64_t MaxAddress() { return OsPortFakeMemInfo().maxAddress; }
void Flush() { ++OsPortFakeMemInfo().flushes; }
void Trim() { ++OsPortFakeMemInfo().trims; }

const OsPortMemInfoOps kFake = {WorkingSet, Modules, Status, MaxAddress, Flush, Trim};

}  // namespace

OsPortMemInfoFake& OsPortFakeMemInfo() {
  static OsPortMemInfoFake fake;
  return fake;
}

void OsPortMemInfoFakeInstall() {
  // Overwrites the record in place, so references to it stay valid while counters and failure
  // flags from an earlier test are gone.
  OsPortFakeMemInfo() = OsPortMemInfoFake{};
  OsPortMemInfoSetOps(&kFake);
}
