// The shared settings file and the profile entry points of the store.
#include <cstdio>
#include <cstring>

#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/system/os_cosfile.h"

// Applies an ini-style settings file to the store's value table and passes single-key reads and
// writes on to the OsCfgProfile functions. LoadConfigFile cuts the text into lines, and ApplyLine
// remembers the current section between them. The ConstIni methods choose between a per-user file
// and the shared one: reads fall back to the shared file while the per-user one is absent, and
// writes go to the per-user one.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_CFG_SOURCE, m_poscfgimpl, 64, "null impl...", fallback)

namespace {

// The key lines of one section of the settings file, applied to the built-in or the
// creator's tags; other lines are ignored.
struct Section {
  // 0 stands for no known section; key lines are then skipped.
  uint32_t number = 0;
  bool local = false;
};

// Cuts the line in place: "Key= 5" becomes the name "Key" and the value "5". Blanks before the
// equals sign stay in the name.
void ApplyLine(COsCfgImpl* impl, char* line, Section* section) {
  if (line[0] == '[') {
    char* end = strchr(line, ']');
    if (end) *end = '\0';
    // An unknown header yields 0, so its keys are dropped instead of landing in the section before
    // it. Built-in names are tried first and win over the creator's.
    section->number = OsCfgFindRow(g_aoscfgsection, line + 1, 0);
    section->local = false;
    if (!section->number && impl->HasLocal()) {
      section->number = OsCfgFindRow(impl->LocalSectionRows(), line + 1, OS_CFG_LOCAL);
      section->local = section->number != 0;
    }
    return;
  }
  char* equals = strchr(line, '=');
  if (!equals || !section->number) return;
  *equals = '\0';
  const char* value = equals + 1;
  while (*value == ' ' || *value == '\t') ++value;
  // The tag comes from the same side as the section, so a creator's section is matched with the
  // creator's tags only.
  const uint32_t tag =
      section->local ? OsCfgFindRow(impl->LocalTagRows(), line, OS_CFG_LOCAL) : OsCfgFindRow(g_aoscfgtag, line, 0);
  if (tag) (void)impl->Set(section->number, tag, value);
}

}  // namespace

EOSSTS COsCfgImpl::LoadConfigFile(char* buffer) {
  FILE* file = m_szSharedConfigFilename[0] ? fopen(m_szSharedConfigFilename, "rb") : nullptr;
  if (!file) return OS_STS_FILENOTFOUND;
  // buffer must hold OS_CFG_FILEDATA bytes: at most 65535 are read, which leaves one for the
  // terminator.
  const size_t n = fread(buffer, 1, OS_CFG_FILEDATA - 1, file);
  // Asked before fclose, after which the stream may no longer be used.
  const bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) {
    OS_CFG_LOG(1, "ReadFile failed...<%s>", m_szSharedConfigFilename);
    return OS_STS_FAIL;
  }
  buffer[n] = '\0';
  Section section;
  char* context = nullptr;
  for (char* line = SStrTok(buffer, "\r\n", &context); line; line = SStrTok(nullptr, "\r\n", &context)) {
    if (line[0] && line[0] != ';') ApplyLine(this, line, &section);
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsCfg::ProfileGet(const char* file, const char* section, const char* key, char* out, size_t size) {
  IMPL_CHECK(OS_STS_FAIL);
  return OsCfgProfileGet(file, section, key, out, size);
}

EOSSTS COsCfg::ProfileSet(const char* file, const char* section, const char* key, const char* value) {
  IMPL_CHECK(OS_STS_FAIL);
  return OsCfgProfileSet(file, section, key, value);
}

EOSSTS COsCfg::ProfileDelete(const char* file, const char* section, const char* key) {
  IMPL_CHECK(OS_STS_FAIL);
  return OsCfgProfileDelete(file, section, key);
}

EOSSTS COsCfg::ProfileFlush(const char* file) {
  IMPL_CHECK(OS_STS_FAIL);
  return OsCfgProfileFlush(file);
}

EOSSTS COsCfg::ConstIniGet(const char* section, const char* key, char* out, size_t size) {
  IMPL_CHECK(OS_STS_FAIL);
  const char* own = m_poscfgimpl->m_szConfigFilename;
  // Checked on every read, so the per-user file takes over as soon as it exists.
  const char* file = OsFileExists(own) ? own : m_poscfgimpl->m_szSharedConfigFilename;
  return OsCfgProfileGet(file, section, key, out, size);
}

EOSSTS COsCfg::ConstIniSet(const char* section, const char* key, const char* value) {
  IMPL_CHECK(OS_STS_FAIL);
  const char* own = m_poscfgimpl->m_szConfigFilename;
  const char* shared = m_poscfgimpl->m_szSharedConfigFilename;
  // The first change of a user starts from the shared settings, so the per-user file
  // (which reads take instead of the shared one once it exists) holds them all.
  if (strcmp(own, shared) != 0 && !OsFileExists(own) && OsFileExists(shared)) {
    // If the copy fails nothing is set: a per-user file with just this key would hide the shared
    // settings from ConstIniGet.
    const EOSSTS copied = OsFileCopy(shared, own);
    if (copied != OS_STS_SUCCESS) {
      OS_CFG_LOG(1, "could not copy the shared settings to <%s>, not set...<%s>", own, shared);
      return copied;
    }
  }
  return OsCfgProfileSet(own, section, key, value);
}

EOSSTS COsCfg::ConstIniFlush() {
  IMPL_CHECK(OS_STS_FAIL);
  const char* own = m_poscfgimpl->m_szConfigFilename;
  // With one file for both names the flush goes ahead even if that file is not on disk yet.
  if (strcmp(own, m_poscfgimpl->m_szSharedConfigFilename) == 0 || OsFileExists(own)) return OsCfgProfileFlush(own);
  return OS_STS_SUCCESS;
}
