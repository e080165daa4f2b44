// The ini profile cache: up to eight files held in memory, each as one fixed block,
// reloaded when the file's last-write time changes and written only by a flush.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/memory.h"
#include "hostlib/port/replace.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossync.h"

namespace {

constexpr size_t kProfiles = 8;
// Byte 1 of a block is set when the file's text did not fit it whole: such a profile is
// read-only, since a flush would write the cut text over the whole file.
constexpr size_t kCutOffset = 1;
constexpr size_t kPathOffset = 16;
constexpr size_t kTextOffset = 528;
constexpr size_t kTextSize = 131072;
constexpr size_t kBlockSize = kTextOffset + kTextSize;
static_assert(kBlockSize == 131600, "a profile block is 131,600 bytes");

char* s_aoscfgprofile[kProfiles];
volatile uint32_t s_profileLock = 0;

struct Guard {
  Guard() { (void)OsSpinLockAcquire(&s_profileLock); }
  ~Guard() { OsSpinLockRelease(&s_profileLock); }
};

char* PathOf(char* block) { return block + kPathOffset; }
char* TextOf(char* block) { return block + kTextOffset; }
bool IsDirty(const char* block) { return block[0] != 0; }
bool IsCut(const char* block) { return block[kCutOffset] != 0; }
uint64_t TimeOf(const char* block) {
  uint64_t time;
  memcpy(&time, block + 8, sizeof time);
  return time;
}
void SetTime(char* block, uint64_t time) { memcpy(block + 8, &time, sizeof time); }

char* NextLine(char* line) { return line + strlen(line) + 1; }

// Bytes the text takes, its final empty line included.
size_t TextUsed(char* text) {
  char* line = text;
  while (*line) line = NextLine(line);
  return static_cast<size_t>(line - text) + 1;
}

bool IsKeyLine(const char* line) { return line[0] != ';' && strchr(line, '=') != nullptr; }

// The header line of section, or null.
char* FindSection(char* text, const char* section) {
  const size_t n = strlen(section);
  for (char* line = text; *line; line = NextLine(line)) {
    if (line[0] == '[' && strlen(line) == n + 2 && line[n + 1] == ']' && strncasecmp(line + 1, section, n) == 0) {
      return line;
    }
  }
  return nullptr;
}

// The first line of the section's header that starts with key + "=", or null; *last
// receives the line after the section's last key line (or after the header).
char* FindKey(char* header, const char* key, char** last) {
  const size_t n = strlen(key);
  char* insert = NextLine(header);
  for (char* line = NextLine(header); *line && line[0] != '['; line = NextLine(line)) {
    if (strncasecmp(line, key, n) == 0 && line[n] == '=') return line;
    if (IsKeyLine(line)) insert = NextLine(line);
  }
  if (last) *last = insert;
  return nullptr;
}

// The section's end: the next header or the text's final empty line.
char* SectionEnd(char* header) {
  char* line = NextLine(header);
  while (*line && line[0] != '[') line = NextLine(line);
  return line;
}

// Turns raw file bytes into the block's line list: false when it stopped before the
// end of the bytes (a zero byte, or a text the block cannot hold).
bool PrepareText(const unsigned char* raw, size_t n, char* text) {
  size_t at = n >= 3 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF ? 3 : 0;
  size_t out = 0;
  bool empty = true;
  for (; at < n && raw[at] != 0; ++at) {
    const char c = static_cast<char>(raw[at]);
    if (c == '\r') continue;
    if (c == '\n') {
      if (!empty) text[out++] = '\0';
      empty = true;
      continue;
    }
    if (out >= kTextSize - 2) break;  // room for the line's and the list's end
    text[out++] = c;
    empty = false;
  }
  if (!empty) text[out++] = '\0';
  return at == n;
}

// Opens the profile's file as the cache reads it: read and write where allowed. Only a
// load names a read-only file; the time checks before every cached use do not.
EOSSTS OpenForRead(COsFile* file, const char* path, EOSFILESHARE share, bool loading) {
  if (file->Open(path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, share) == OS_STS_SUCCESS) return OS_STS_SUCCESS;
  const EOSSTS status = file->Open(path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, share);
  if (status == OS_STS_SUCCESS && loading) OS_CFG_TRACE("profile opened readonly...<%s>", path);
  return status;
}

// Reads the file into an emptied block: 0, or 1 when it cannot be opened or read.
EOSSTS LoadBlock(char* block) {
  memset(TextOf(block), 0, kTextSize);
  block[0] = 0;
  block[kCutOffset] = 0;
  SetTime(block, 0);
  (void)OsFileWow64Redirection(false);  // a failure shows as the open below failing
  COsFile file;
  const EOSSTS opened = OpenForRead(&file, PathOf(block), OS_FILESHARE_READWRITE, true);
  (void)OsFileWow64Redirection(true);  // back to the state before; nothing to undo on failure
  if (opened != OS_STS_SUCCESS) return OS_STS_FAIL;
  // One byte more than the text holds tells a file that does not fit.
  std::string raw(kTextSize + 1, '\0');
  uint32_t read = 0;
  uint64_t written = 0;
  const EOSSTS status = file.Read(&raw[0], static_cast<uint32_t>(raw.size()), &read);
  (void)file.GetFileTimes(nullptr, &written);  // a file without a time reloads at every use, which is safe
  (void)file.Close();
  if (status != OS_STS_SUCCESS) return OS_STS_FAIL;
  SetTime(block, written);
  const size_t used = read > kTextSize ? kTextSize : read;
  const bool whole = PrepareText(reinterpret_cast<const unsigned char*>(raw.data()), used, TextOf(block));
  if (!whole || read > kTextSize) {
    block[kCutOffset] = 1;
    OS_CFG_LOG(64, "profile does not fit the cache, read-only...<%s>", PathOf(block));
  }
  return OS_STS_SUCCESS;
}

// The file's last-write time, 0 when it cannot be opened.
uint64_t CurrentTime(const char* path) {
  COsFile file;
  uint64_t written = 0;
  if (OpenForRead(&file, path, OS_FILESHARE_READ, false) != OS_STS_SUCCESS) return 0;
  (void)file.GetFileTimes(nullptr, &written);  // a failure leaves 0, read as never written
  return written;
}

// Opens a path under the system folder once more with the redirection off.
EOSSTS CheckSystemPath(const char* path) {
  if (COsCfg::InfoGetLong(OS_CFGINFO_CPU_MACHINEBITS, 0, false) != 64) return OS_STS_SUCCESS;
  if (!StrIstr(path, "system32")) return OS_STS_SUCCESS;
  if (OsFileWow64Redirection(false) != OS_STS_SUCCESS) {
    OS_CFG_LOG(64, "GetModuleHandleW failed...");
    return OS_STS_FAIL;
  }
  COsFile file;
  // only touches the path; its outcome is not wanted
  (void)file.Open(path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE);
  (void)file.Close();
  (void)OsFileWow64Redirection(true);  // back to the state before; nothing to undo on failure
  return OS_STS_SUCCESS;
}

char* FindBlock(const char* path, size_t* freeSlot) {
  size_t i = 0;
  for (; i < kProfiles && s_aoscfgprofile[i]; ++i) {
    // Names differ by case on this platform's file systems.
    if (strcmp(PathOf(s_aoscfgprofile[i]), path) == 0) return s_aoscfgprofile[i];
  }
  if (freeSlot) *freeSlot = i;
  return nullptr;
}

EOSSTS FlushBlock(char* block);

// Empties the full cache for path: every profile is written and freed, except a dirty
// one that cannot be written, which stays (moved to the front) with its changes. The
// first free slot, or kProfiles when none is left.
size_t Evict(const char* path) {
  size_t kept = 0;
  for (char*& cached : s_aoscfgprofile) {
    if (IsDirty(cached) && FlushBlock(cached) != OS_STS_SUCCESS) {
      OS_CFG_LOG(64, "profile kept with unsaved changes, it could not be written...<%s>", PathOf(cached));
      char* block = cached;
      cached = nullptr;
      s_aoscfgprofile[kept++] = block;
      continue;
    }
    free(cached);
    cached = nullptr;
  }
  if (kept == kProfiles) OS_CFG_LOG(64, "profile cache full of unsaved profiles...<%s>", path);
  return kept;
}

// Finds or loads the profile of path (under the lock): its block, or null; *status is
// 1 when the file could not be read (its empty block stays cached).
char* Acquire(const char* path, EOSSTS* status) {
  *status = OS_STS_SUCCESS;
  size_t slot = kProfiles;
  char* block = FindBlock(path, &slot);
  if (block) {
    const uint64_t now = CurrentTime(path);
    if (now == 0 || now == TimeOf(block)) return block;
    if (IsDirty(block)) OS_CFG_LOG(64, "we're reloading over a dirty profile...<%s>", path);
    *status = LoadBlock(block);
    return block;
  }
  if (slot == kProfiles) slot = Evict(path);
  if (slot == kProfiles) {
    *status = OS_STS_FAIL;
    return nullptr;
  }
  block = static_cast<char*>(calloc(1, kBlockSize));
  if (!block) {
    OsPortNoteAllocationFailure();
    OS_CFG_LOG(64, "calloc failed...<%s>", path);
    *status = OS_STS_FAIL;
    return nullptr;
  }
  SStrCpy(PathOf(block), OS_CFG_PATH, path);
  s_aoscfgprofile[slot] = block;
  *status = LoadBlock(block);
  return block;
}

// The text of the file as the flush writes it: lines ended by CR LF, with a blank
// line before a section or comment that follows keys or another header.
std::string FileText(char* text) {
  std::string out;
  bool keySinceBlank = false, headerSinceBlank = false;
  for (char* line = text; *line; line = NextLine(line)) {
    const bool key = IsKeyLine(line);
    const bool header = line[0] == '[';
    if (!key && (keySinceBlank || (header && headerSinceBlank))) {
      out += "\r\n";
      keySinceBlank = headerSinceBlank = false;
    }
    out += line;
    out += "\r\n";
    keySinceBlank = keySinceBlank || key;
    headerSinceBlank = headerSinceBlank || header;
  }
  return out;
}

EOSSTS FlushBlock(char* block) {
  if (!IsDirty(block) || IsCut(block)) return OS_STS_SUCCESS;
  // A crash leaves the old text or the new one; the time written is the one the next
  // use compares, so this process's own write does not read as another writer's.
  const std::string text = FileText(TextOf(block));
  const OsPortBytes bytes{text.data(), text.size()};
  uint64_t written = 0;
  if (!OsPortReplaceContents(PathOf(block), &bytes, 1, &written)) {
    OS_CFG_TRACE("Could not truncate the file, it might be readonly...<%s>", PathOf(block));
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_FAIL;
  }
  SetTime(block, written);
  block[0] = 0;
  OS_CFG_TRACE("profile successfully written...<%s>", PathOf(block));
  return OS_STS_SUCCESS;
}

// Moves the text from at on by delta bytes (positive opens a gap): false, with the
// text unchanged, when the result does not fit the block.
bool Shift(char* text, char* at, long delta) {
  const size_t used = TextUsed(text);
  if (static_cast<long>(used) + delta > static_cast<long>(kTextSize)) return false;
  const size_t tail = used - static_cast<size_t>(at - text);
  memmove(at + delta, at, tail);
  if (delta < 0) memset(text + used + delta, 0, static_cast<size_t>(-delta));
  return true;
}

bool InsertLine(char* text, char* at, const std::string& line) {
  if (!Shift(text, at, static_cast<long>(line.size() + 1))) return false;
  memcpy(at, line.c_str(), line.size() + 1);
  return true;
}

// Copies path as the cache keys it.
bool CachePath(const char* file, char* out) {
  out[0] = '\0';
  if (file) OsFilePathCopy(out, OS_CFG_PATH, file);
  return out[0] != '\0';
}

// The block of path for a change (under the lock), loaded or reloaded first as a read
// does, so a change never lands on a text older than the file; null (logged) when there
// is none or the profile is read-only (*status 2).
char* BlockForChange(const char* path, EOSSTS* status) {
  *status = OS_STS_FAIL;
  EOSSTS loaded = OS_STS_SUCCESS;
  char* block = Acquire(path, &loaded);
  if (!block) {
    OS_CFG_LOG(1, "failed to create profile...<%s>", path);
    return nullptr;
  }
  if (IsCut(block)) {
    OS_CFG_LOG(64, "profile does not fit the cache, not changed...<%s>", path);
    *status = OS_STS_NORESOURCE;
    return nullptr;
  }
  *status = OS_STS_SUCCESS;
  return block;
}

EOSSTS SetLocked(char* block, const char* section, const char* key, const char* value) {
  char* text = TextOf(block);
  const std::string keyLine = std::string(key) + "=" + value;
  char* header = FindSection(text, section);
  if (!header) {
    char* end = text + TextUsed(text) - 1;
    const std::string headerLine = std::string("[") + section + "]";
    if (TextUsed(text) + headerLine.size() + keyLine.size() + 2 > kTextSize) return OS_STS_NORESOURCE;
    InsertLine(text, end, headerLine);
    InsertLine(text, end + headerLine.size() + 1, keyLine);
  } else {
    char* insert = nullptr;
    if (char* line = FindKey(header, key, &insert)) {
      char* old = line + strlen(key) + 1;
      const long delta = static_cast<long>(strlen(value)) - static_cast<long>(strlen(old));
      if (!Shift(text, old + strlen(old), delta)) return OS_STS_NORESOURCE;
      memcpy(old, value, strlen(value));
    } else {
      char* end = SectionEnd(header);
      if (!InsertLine(text, *end ? insert : end, keyLine)) return OS_STS_NORESOURCE;
    }
  }
  block[0] = 1;
  return OS_STS_SUCCESS;
}

}  // namespace

EOSSTS OsCfgProfileGet(const char* file, const char* section, const char* key, char* out, size_t size) {
  if (out && size) out[0] = '\0';
  char path[OS_CFG_PATH];
  if (!CachePath(file, path) || !section || !key) return OS_STS_FAIL;
  if (CheckSystemPath(path) != OS_STS_SUCCESS) return OS_STS_FAIL;
  Guard guard;
  EOSSTS status = OS_STS_SUCCESS;
  char* block = Acquire(path, &status);
  if (!block || status != OS_STS_SUCCESS || !*key) return OS_STS_FAIL;
  char* header = FindSection(TextOf(block), section);
  if (!header) return OS_STS_FAIL;
  const char* value = nullptr;
  if (key[0] == '@' && StrIsDigits(key + 1) && key[1]) {
    long n = strtol(key + 1, nullptr, 10);
    char* line = NextLine(header);
    for (; *line && line[0] != '[' && n > 0; --n) line = NextLine(line);
    if (!*line || line[0] == '[') return OS_STS_FAIL;
    const char* equals = strchr(line, '=');
    if (!equals) return OS_STS_FAIL;
    value = equals + 1;
  } else {
    char* line = FindKey(header, key, nullptr);
    if (!line) return OS_STS_FAIL;
    value = line + strlen(key) + 1;
  }
  if (!*value) return OS_STS_FAIL;
  if (!out || size <= strlen(value)) {
    // The caller's buffer cannot take the value: it stays empty.
    if (out && size) SStrCpy(out, size, value);
    return OS_STS_NORESOURCE;
  }
  SStrCpy(out, size, value);
  return OS_STS_SUCCESS;
}

// The cache path of a change and whether its arguments allow it: 0, or the status of
// the refusal (logged). A name or value that would read back as other lines, another
// section or another key is refused, so a value can never plant a section.
static EOSSTS ChangeAllowed(const char* file, const char* section, const char* key, const char* value, char* path) {
  CachePath(file, path);
  if (!key || !*key) {
    OS_CFG_LOG(1, "bad key...<%s>", path);
    return OS_STS_FAIL;
  }
  if (!path[0] || !section) {
    OS_CFG_LOG(1, "failed to create profile...<%s>", path);
    return OS_STS_FAIL;
  }
  if (strpbrk(section, "]\r\n") || strpbrk(key, "]=\r\n") || key[0] == '[' || (value && strpbrk(value, "\r\n"))) {
    OS_CFG_LOG(1, "bad character in section, key or value...<%s>", path);
    return OS_STS_INVALID;
  }
  return OS_STS_SUCCESS;
}

EOSSTS OsCfgProfileSet(const char* file, const char* section, const char* key, const char* value) {
  char path[OS_CFG_PATH];
  EOSSTS status = ChangeAllowed(file, section, key, value, path);
  if (status != OS_STS_SUCCESS) return status;
  Guard guard;
  char* block = BlockForChange(path, &status);
  if (!block) return status;
  status = SetLocked(block, section, key, value ? value : "");
  if (status != OS_STS_SUCCESS) OS_CFG_LOG(64, "profile text full, key not set...<%s>", path);
  return status;
}

EOSSTS OsCfgProfileDelete(const char* file, const char* section, const char* key) {
  char path[OS_CFG_PATH];
  EOSSTS status = ChangeAllowed(file, section, key, nullptr, path);
  if (status != OS_STS_SUCCESS) return status;
  Guard guard;
  char* block = BlockForChange(path, &status);
  if (!block) return status;
  char* header = FindSection(TextOf(block), section);
  char* line = header ? FindKey(header, key, nullptr) : nullptr;
  if (!line) return OS_STS_SUCCESS;
  Shift(TextOf(block), NextLine(line), -static_cast<long>(strlen(line) + 1));
  block[0] = 1;
  return OS_STS_SUCCESS;
}

EOSSTS OsCfgProfileFlush(const char* file) {
  char path[OS_CFG_PATH];
  CachePath(file, path);
  OS_CFG_TRACE("trying to write profile...<%s>", path);
  Guard guard;
  char* block = path[0] ? FindBlock(path, nullptr) : nullptr;
  if (!block) {
    OS_CFG_LOG(1, "s_aoscfgprofile is full...sorry...<%s>", path);
    return OS_STS_FAIL;
  }
  return FlushBlock(block);
}

void OsCfgProfileFreeAll() {
  Guard guard;
  for (char*& block : s_aoscfgprofile) {
    if (block && IsDirty(block)) OS_CFG_LOG(64, "profile dropped with unsaved changes...<%s>", PathOf(block));
    free(block);
    block = nullptr;
  }
}

void OsCfgProfileReset() {
  OsCfgProfileFreeAll();
  s_profileLock = 0;
}
