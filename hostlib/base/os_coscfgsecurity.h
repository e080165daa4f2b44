#pragma once
// Access of the objects the library shares between its processes. Each of the three
// records (files and folders, named events, named mutexes) points at a permission
// profile: the owner plus the group named by NVQ_SHAREDGROUP (folders 02770, files
// and named objects 0660); without a group the owner alone (0700, 0600). Nothing is
// ever writable by others. A record whose profile is null means the creator's
// defaults (the library is stopped).
#include <cstdint>

#include "hostlib/base/os_types.h"
#include "hostlib/port/access.h"

// The descriptor texts these records stand for, kept for the dump and for peers that
// still speak them. Their grant to everyone is not carried over: the group setting
// takes its place.
extern const char* const g_aszoscfgsecuritytext[3];
// The low-integrity label appended from version code 10 on; it has no counterpart here.
extern const char g_szoscfgsecuritylabel[];

struct OsSecurityProfile {
  char szText[512];  // the descriptor text, label included when the version asks for it
  OsPortAccessProfile access;
};

struct OsSecurityAttributes {
  uint32_t nLength;
  OsSecurityProfile* lpSecurityDescriptor;
  int32_t bInheritHandle;
};

void OsCfgSecurityAttributesBuild(const char* uniqueName);
OsSecurityAttributes* OsCfgSecurityAttributes();
OsSecurityAttributes* OsCfgSecurityAttributesEvent();
OsSecurityAttributes* OsCfgSecurityAttributesMutex();
void OsCfgSecurityAttributesFree();
// The general profile as the group setting gives it now, without a line for an
// unknown group and without touching the records: for files made whether or not the
// library is started, such as the log.
void OsCfgSecurityGeneralProfile(OsPortAccessProfile* out);
// Gives an existing path, and everything below a folder, the general profile when
// mode is 3 (read and write); links are neither followed nor changed. 0 also when
// there is nothing to do, 1 when anything could not take it.
EOSSTS SetPathAccess(const char* path, uint32_t mode);
