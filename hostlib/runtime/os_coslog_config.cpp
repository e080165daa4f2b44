// The logger's configuration: construction, reconfiguration, the log path with its
// "@VAR@" form and NVQ_LOGDIR, the filter words and the plain accessors.
#include <cctype>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslogimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/system/os_cosfile.h"

namespace {

void Lower(char* text) {
  for (; *text; ++text) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

// The replacement of a filter word that stands for a group of sources; null for none.
const char* FilterGroup(const char* word) {
  static const struct {
    const char* word;
    const char* sources;
  } kGroups[] = {
      {"TWAIN", "nvqdat twn_ db_cdbdatum "},
      {"WIRE", "nvqhal nvqprot "},
      {"XML", "twn_ctwngui img_cimgtapir "},
  };
  for (const auto& group : kGroups) {
    if (strcasecmp(word, group.word) == 0) return group.sources;
  }
  return nullptr;
}

// The lower-case file name of the running program.
void ProgramName(char* out, size_t size) {
  char path[OS_LOG_PATH];
  OsCfgModuleFileName(nullptr, path, sizeof path, false);
  const char* slash = strrchr(path, OS_FILE_SEPARATOR);
  SStrCpy(out, size, slash ? slash + 1 : path);
  Lower(out);
}

// Cuts the extension of the last component ("a.b/log.txt" -> "a.b/log").
void CutExtension(char* path) {
  char* dot = strrchr(path, '.');
  const char* slash = strrchr(path, OS_FILE_SEPARATOR);
  if (dot && (!slash || dot > slash)) *dot = '\0';
}

}  // namespace

size_t OsLogSplit(char* text, const char* seps, const char** words, size_t max) {
  size_t count = 0;
  char* save = nullptr;
  for (char* word = strtok_r(text, seps, &save); word && count + 1 < max; word = strtok_r(nullptr, seps, &save)) {
    words[count++] = word;
  }
  words[count] = nullptr;
  return count;
}

COsLogImpl::COsLogImpl(const char* name, const char* path, uint32_t mask, const char* filter) {
  m_tagCell = &m_ownTag;
  if (name) SStrNcpy(m_szName, sizeof m_szName, name, sizeof m_szName - 1);
  m_reconfigured = 1;
  m_assertBits = static_cast<uint32_t>(GetEnvLong("NVQ_ASSERT", 3));
  m_configuredMask = mask;
  TakeSwitches(mask);
  ResolveInitialPath(path);
  if (filter) {
    SStrNcpy(m_szFilter, sizeof m_szFilter, filter, sizeof m_szFilter - 1);
    SStrCpy(m_szShownFilter, sizeof m_szShownFilter, m_szFilter);
  }
  SplitWords();
  m_headerDue = 1;
  m_hasPath = m_szPath[0] != '\0';
  m_suspended = !m_hasPath;
}

// Bits 0x100, 0x400, 0x2000 and 0x4000 leave the mask for their switches; 0x800 stays.
void COsLogImpl::TakeSwitches(uint32_t mask) {
  if (mask & OS_LOG_MASK_FLAG100) m_flag100 = 1;
  if (mask & OS_LOG_MASK_MDNS) m_mdnsTrace = true;
  if (mask & OS_LOG_MASK_USB) m_usbTrace = true;
  if (mask & OS_LOG_MASK_LEVEL32) m_level32 = 1;
  if (mask & OS_LOG_MASK_RESTRICTED) m_restricted = true;
  m_mask = mask & ~(OS_LOG_MASK_FLAG100 | OS_LOG_MASK_MDNS | OS_LOG_MASK_USB | OS_LOG_MASK_LEVEL32);
}

void COsLogImpl::ResolveInitialPath(const char* path) {
  if (!path) return;
  if (AtSignPath(path, true)) return ApplyLogDir();
  OsFilePathCopy(m_szPath, sizeof m_szPath, path);
}

// "@NAME@rest": the variable's value (default ".") followed by rest. At construction
// the extension is replaced by "_<program>.log". False when path has not that form; a
// name too long for any variable is not that form either. A value that cannot be
// read leaves no path rather than a file somewhere nobody meant.
bool COsLogImpl::AtSignPath(const char* path, bool initial) {
  const char* second = path[0] == '@' ? strchr(path + 1, '@') : nullptr;
  if (!second) return false;
  const size_t length = static_cast<size_t>(second - path - 1);
  char variable[OS_LOG_PATH];
  if (length >= sizeof variable) return false;
  memcpy(variable, path + 1, length);
  variable[length] = '\0';
  char value[OS_LOG_PATH];
  if (GetEnv(variable, ".", sizeof value, value, false) != OS_STS_SUCCESS) {
    m_szPath[0] = '\0';
    return true;
  }
  SStrCpy(m_szPath, sizeof m_szPath, value);
  SStrCat(m_szPath, sizeof m_szPath, second + 1);
  if (!initial) return true;
  OsFilePathNormalize(m_szPath, OS_FILE_SEPARATOR);
  CutExtension(m_szPath);
  char program[OS_LOG_NAME];
  ProgramName(program, sizeof program);
  SStrCatf(m_szPath, sizeof m_szPath, "_%s.log", program);
  return true;
}

// With NVQ_LOGDIR set the log is "<NVQ_LOGDIR>/nvq_<UTC time>.log".
void COsLogImpl::ApplyLogDir() {
  char folder[OS_LOG_PATH];
  if (GetEnv("NVQ_LOGDIR", "", sizeof folder, folder, false) != OS_STS_SUCCESS || !folder[0]) return;
  OsTimeRecord now;
  char stamp[32];
  (void)OsTimeGetUtc(&now, nullptr);  // fails only for a null record
  (void)OsTimeFormat(&now, stamp, sizeof stamp);
  SStrPrintf(m_szPath, sizeof m_szPath, "%s/nvq_%s.log", folder, stamp);
}

void COsLogImpl::ResolveConfiguredPath(const char* path) {
  if (!AtSignPath(path, false)) SStrCpy(m_szPath, sizeof m_szPath, path);
  // The one separator of this platform, as every other path of the library.
  OsFilePathNormalize(m_szPath, OS_FILE_SEPARATOR);
  ApplyLogDir();
  m_hasPath = m_szPath[0] != '\0';
}

// Words separated by spaces or tabs; groups expanded; lower case, one space apart.
void COsLogImpl::ExpandFilter(const char* filter) {
  char copy[OS_LOG_FILTER];
  SStrNcpy(copy, sizeof copy, filter, sizeof copy - 1);
  const char* words[OS_LOG_FILTER];
  const size_t count = OsLogSplit(copy, " \t", words, OS_LOG_FILTER);
  char joined[OS_LOG_FILTER] = "";
  for (size_t i = 0; i < count; ++i) {
    const char* group = FilterGroup(words[i]);
    if (group) {
      SStrCat(joined, sizeof joined, group);
    } else {
      SStrCat(joined, sizeof joined, words[i]);
      SStrCat(joined, sizeof joined, " ");
    }
  }
  char* last = strrchr(joined, ' ');
  if (last) *last = '\0';
  Lower(joined);
  SStrCpy(m_szShownFilter, sizeof m_szShownFilter, joined);
  SStrCpy(m_szFilter, sizeof m_szFilter, joined);
}

void COsLogImpl::SplitWords() {
  SStrCpy(m_szWords, sizeof m_szWords, m_szFilter);
  OsLogSplit(m_szWords, " ", m_apszWords, OS_LOG_WORDS);
}

void COsLogImpl::Configure(const char* path, uint32_t mask, const char* filter, uint8_t* tagCell) {
  m_reconfigured = 1;
  // An empty text names no file, like a null path.
  if (path && !path[0]) path = nullptr;
  if (!path && !m_szPath[0]) {
    m_suspended = 1;
    return;
  }
  m_suspended = 0;
  if (!path) {
    m_headerDue = 0;
  } else if (!m_headerDue) {
    char resolved[OS_LOG_PATH];
    SStrCpy(resolved, sizeof resolved, m_szPath);
    ResolveConfiguredPath(path);
    m_headerDue = strcmp(resolved, m_szPath) != 0;
  } else {
    ResolveConfiguredPath(path);
  }
  if (filter) {
    ExpandFilter(filter);
  } else {
    m_szShownFilter[0] = '\0';
  }
  SplitWords();
  m_configuredMask = mask;
  TakeSwitches(mask & ~OS_LOG_MASK_CONFIGURE_ONLY);
  if (tagCell) m_tagCell = tagCell;
  if (GetLevel() != 0) Log(__LINE__, 128, "### OsServicesStart...");
}

void COsLogImpl::Log(int line, uint32_t level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Write(OS_LOG_SOURCE, line, level, format, ap);
  va_end(ap);
}

int COsLogImpl::GetTagIfSet() const {
  if (!m_tagCell || *m_tagCell == OS_LOG_TAG_DEFAULT) return 0;
  return *m_tagCell == 0 ? 1 : *m_tagCell;
}

EOSSTS COsLogImpl::GetPath(char* dest, size_t size) const {
  if (!dest || strlen(m_szPath) + 1 >= size) return OS_STS_INVALID;
  SStrCpy(dest, size, m_szPath);
  return OS_STS_SUCCESS;
}

void COsLogImpl::GetFilename(char* dest, size_t size) const { OsFilePathCopy(dest, size, m_szPath); }
