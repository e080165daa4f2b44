// The permission profiles of shared objects, built once per start.
#include "hostlib/base/os_coscfgsecurity.h"

#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/env.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/memory.h"

const char* const g_aszoscfgsecuritytext[3] = {
    "D:(A;OICI;SDGA;;;SY)(A;OICI;SDGA;;;BA)(A;OICI;SDGA;;;WD)(A;OICI;SDGA;;;BU)",
    "D:(A;OICI;0x1F0003;;;SY)(A;OICI;0x1F0003;;;BA)(A;OICI;0x1F0003;;;WD)(A;OICI;0x1F0003;;;BU)",
    "D:(A;OICI;0x1F0001;;;SY)(A;OICI;0x1F0001;;;BA)(A;OICI;0x1F0001;;;WD)(A;OICI;0x1F0001;;;BU)",
};
const char g_szoscfgsecuritylabel[] = "S:(ML;OICI;NW;;;LW)";

namespace {

OsSecurityAttributes s_records[3];

// The group setting: -1 (owner only) when unset; an unknown group is reported (when
// asked to) and also leaves the owner only, never a wider access.
int64_t SharedGroup(bool report) {
  std::string name;
  if (!OsPortEnvGetString("NVQ_SHAREDGROUP", &name) || name.empty()) return -1;
  const int64_t group = OsPortGroupLookup(name.c_str());
  if (group < 0 && report) OS_CFG_LOG(1, "unknown shared group...<%s>", name.c_str());
  OsSetLastError(OS_ERROR_SUCCESS);
  return group;
}

OsPortAccessProfile AccessOf(int64_t group) {
  OsPortAccessProfile access;
  access.group = group;
  access.folderMode = group >= 0 ? 02770 : 0700;
  access.fileMode = group >= 0 ? 0660 : 0600;
  return access;
}

OsSecurityProfile* MakeProfile(const char* text, bool label, int64_t group) {
  OsSecurityProfile* profile = static_cast<OsSecurityProfile*>(calloc(1, sizeof(OsSecurityProfile)));
  if (!profile) return OsPortNoteAllocationFailure(), nullptr;
  SStrCpy(profile->szText, sizeof profile->szText, text);
  if (label) SStrCat(profile->szText, sizeof profile->szText, g_szoscfgsecuritylabel);
  profile->access = AccessOf(group);
  return profile;
}

}  // namespace

void OsCfgSecurityAttributesBuild(const char* uniqueName) {
  (void)uniqueName;  // the one program that needed it unloaded a Windows-only module
  OsCfgSecurityAttributesFree();
  const int64_t group = SharedGroup(true);
  for (int i = 0; i < 3; ++i) {
    // No processor in the facts writes the "Unsupported" line and adds no label.
    const bool label = OsInfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, true) >= 10;
    OsSecurityProfile* profile = MakeProfile(g_aszoscfgsecuritytext[i], label, group);
    if (!profile) return;  // this record and the ones after it keep the defaults
    s_records[i].nLength = sizeof(OsSecurityAttributes);
    s_records[i].lpSecurityDescriptor = profile;
    s_records[i].bInheritHandle = 0;
  }
}

OsSecurityAttributes* OsCfgSecurityAttributes() { return &s_records[0]; }
OsSecurityAttributes* OsCfgSecurityAttributesEvent() { return &s_records[1]; }
OsSecurityAttributes* OsCfgSecurityAttributesMutex() { return &s_records[2]; }

void OsCfgSecurityAttributesFree() {
  for (OsSecurityAttributes& record : s_records) {
    free(record.lpSecurityDescriptor);
    record = OsSecurityAttributes{};
  }
}

void OsCfgSecurityGeneralProfile(OsPortAccessProfile* out) { *out = AccessOf(SharedGroup(false)); }

EOSSTS SetPathAccess(const char* path, uint32_t mode) {
  if (OsInfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false) <= 7 || mode != 3) return OS_STS_SUCCESS;
  if (!path || strlen(path) >= 512) return OS_STS_FAIL;
  char copy[512];
  SStrCpy(copy, sizeof copy, path);
  for (size_t n = strlen(copy); n > 1 && (copy[n - 1] == '\\' || copy[n - 1] == '/'); --n) copy[n - 1] = '\0';
  const OsSecurityProfile* profile = s_records[0].lpSecurityDescriptor;
  if (!profile) return OS_STS_FAIL;  // no profile to take (the library is stopped)
  // The profile passes down to what the folder already holds, as inherited rights do.
  if (OsPortApplyProfileTree(copy, &profile->access)) return OS_STS_SUCCESS;
  OsSetLastError(OS_ERROR_SUCCESS);
  return OS_STS_FAIL;
}
