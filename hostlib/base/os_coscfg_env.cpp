// Environment variables.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_format.h"
#include "hostlib/port/env.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/memory.h"

namespace {

// Counts the terminating unit too, so SetEnvUnicode keeps at most 65,535 units of text.
constexpr size_t kWideValueUnits = 65536;

// The name is tested before the buffer because the later messages print it. A size below 2 is
// refused, since it could hold no character beside the NUL.
EOSSTS CheckGetEnv(const char* name, const char* out, size_t size) {
  if (!name) return OS_CFG_LOG(1, "a_szEnvName is null"), OS_STS_INVALID;
  if (!*name) return OS_CFG_LOG(1, "a_szEnvName is empty"), OS_STS_INVALID;
  if (!out) return OS_CFG_LOG(1, "a_szValue is null...<%s>", name), OS_STS_INVALID;
  if (size < 2) return OS_CFG_LOG(1, "a_sizetBytes <= 1...<%s> %d", name, static_cast<int>(size)), OS_STS_INVALID;
  return OS_STS_SUCCESS;
}

// The wide read: the value is measured in UTF-16 units against size. 0 found or not
// found (found tells), 2 when it does not fit or memory is short.
EOSSTS ReadWide(const char* name, size_t size, char* out, bool* found) {
  char16_t* units = static_cast<char16_t*>(calloc(size + 1, sizeof(char16_t)));
  if (!units) {
    OsPortNoteAllocationFailure();
    return OS_CFG_LOG(64, "calloc failed...<%s> %d", name, static_cast<int>(size)), OS_STS_NORESOURCE;
  }
  free(units);
  std::string value;
  *found = OsPortEnvGetString(name, &value);
  if (!*found) return OS_STS_SUCCESS;
  const size_t length = OsUtf8ToUtf16(value.c_str()).size();
  // The limit is counted in UTF-16 units, but out receives UTF-8, so both lengths must fit. "é" is
  // one unit but two bytes: size 2 passes the first test and fails the second, size 3 passes both.
  if (length + 1 > size || value.size() + 1 > size) {
    OS_CFG_LOG(1, "GetEnv error, buffer too small...<%s> (%d > %d)", name, static_cast<int>(length + 1), static_cast<int>(size));
    return OS_STS_NORESOURCE;
  }
  memcpy(out, value.c_str(), value.size() + 1);
  return OS_STS_SUCCESS;
}

}  // namespace

namespace {

// The variable comes first and the default stands in only for one that does not exist. A variable
// that is too long is an error and does not fall back to the default.
EOSSTS ReadEnv(const char* name, const char* defaultText, size_t size, char* out, bool wide) {
  const EOSSTS checked = CheckGetEnv(name, out, size);
  if (checked != OS_STS_SUCCESS) return checked;
  bool found = false;
  if (wide) {
    const EOSSTS read = ReadWide(name, size, out, &found);
    OsSetLastError(OS_ERROR_SUCCESS);
    if (read != OS_STS_SUCCESS) return read;
  } else {
    // A length of 0 can mean an empty variable or a missing one, and only the last error tells
    // them apart. It is cleared first so that an older error is not taken for this lookup's
    // answer.
    OsSetLastError(OS_ERROR_SUCCESS);
    const size_t length = OsPortEnvGet(name, out, size);
    found = length != 0 || OsGetLastError() != OS_ERROR_ENVVAR_NOT_FOUND;
    OsSetLastError(OS_ERROR_SUCCESS);
    // A length equal to size already fails, because the NUL needs a byte of its own.
    if (length >= size) {
      OS_CFG_LOG(1, "GetEnv error, buffer too small...<%s> (%d > %d)", name, static_cast<int>(length), static_cast<int>(size));
      return OS_STS_NORESOURCE;
    }
    if (found && length == 0) out[0] = '\0';
  }
  if (found) return OS_STS_SUCCESS;
  // Without a default a missing variable reads as empty text and still succeeds, so a caller that
  // must tell the two apart asks GetEnvMissing.
  if (!defaultText) {
    out[0] = '\0';
    return OS_STS_SUCCESS;
  }
  if (strlen(defaultText) < size) {
    memcpy(out, defaultText, strlen(defaultText) + 1);
    return OS_STS_SUCCESS;
  }
  OS_CFG_LOG(1, "GetEnv error...<%s> <%s> %d", name, defaultText, static_cast<int>(size));
  return OS_STS_NORESOURCE;
}

}  // namespace

EOSSTS GetEnv(const char* name, const char* defaultText, size_t size, char* out, bool wide) {
  const EOSSTS status = ReadEnv(name, defaultText, size, out, wide);
  // Whatever failed, the caller holds valid text afterwards: the empty one.
  if (status != OS_STS_SUCCESS && out && size > 0) out[0] = '\0';
  return status;
}

// A null name gives 0, not defaultValue. A value of more than 31 characters does not fit and gives
// defaultValue.
long GetEnvLong(const char* name, long defaultValue) {
  if (!name) return OS_CFG_LOG(64, "a_szEnvName is null..."), 0;
  char defaultText[32], value[32];
  // The default travels as text so that a missing variable takes the same path as a set one. 32
  // bytes suffice for a 64-bit long, whose longest form has 20 characters.
  SStrPrintf(defaultText, sizeof defaultText, "%ld", defaultValue);
  if (GetEnv(name, defaultText, sizeof value, value, false) != OS_STS_SUCCESS) return defaultValue;
  // The decimal reading of atoi (blanks, sign, digits; 0 when none) over the whole
  // range of long; a number beyond it stops at its end.
  return strtol(value, nullptr, 10);
}

bool GetEnvBool(const char* name, bool defaultValue) {
  if (!name) return OS_CFG_LOG(64, "a_szEnvName is null..."), false;
  char value[16];
  if (GetEnv(name, defaultValue ? "true" : "false", sizeof value, value, false) != OS_STS_SUCCESS) return defaultValue;
  // The words match in either case. Anything else, including a variable set to empty text, is
  // logged and gives the default; a value of 16 characters or more gives it through the failed
  // GetEnv above.
  if (strcasecmp(value, "false") == 0 || strcmp(value, "0") == 0) return false;
  if (strcasecmp(value, "true") == 0 || strcmp(value, "1") == 0) return true;
  OS_CFG_LOG(64, "unrecognized value...<%s>, returning default...%d", value, defaultValue ? 1 : 0);
  return defaultValue;
}

bool GetEnvMissing(const char* name) {
  if (!name) return OS_CFG_LOG(64, "a_szEnvName is null..."), true;
  char value[16];
  OsSetLastError(OS_ERROR_SUCCESS);
  // Both conditions are needed: a variable set to empty text also has length 0 but counts as
  // present.
  const bool missing = OsPortEnvGet(name, value, sizeof value) == 0 && OsGetLastError() == OS_ERROR_ENVVAR_NOT_FOUND;
  OsSetLastError(OS_ERROR_SUCCESS);
  return missing;
}

EOSSTS SetEnv(const char* name, const char* value) {
  if (!name) return OS_CFG_LOG(1, "SetEnv bad arg..."), OS_STS_INVALID;
  const bool done = OsPortEnvSet(name, value);
  OsSetLastError(OS_ERROR_SUCCESS);
  // A failure counts only when a value was to be set; clearing with a null value reports success
  // whatever the outcome.
  if (value && !done) return OS_CFG_LOG(1, "SetEnv error...<%s> <%s>", name, value), OS_STS_NORESOURCE;
  return OS_STS_SUCCESS;
}

EOSSTS SetEnvUnicode(const char* name, const char* value) {
  if (!name) return OS_CFG_LOG(1, "SetEnv bad arg..."), OS_STS_INVALID;
  // The value passes through UTF-16 as on every platform, so invalid sequences are
  // replaced the same way and an overlong value is cut at 65,535 units.
  std::string text;
  if (value) {
    std::u16string wide = OsUtf8ToUtf16(value);
    if (wide.size() >= kWideValueUnits) wide.resize(kWideValueUnits - 1);
    text = OsUtf16ToUtf8(wide.c_str());
  }
  // The test is on value, not on text, so that an empty value is passed on as empty text while
  // null still asks for removal.
  const bool done = OsPortEnvSet(name, value ? text.c_str() : nullptr);
  OsSetLastError(OS_ERROR_SUCCESS);
  if (value && !done) return OS_CFG_LOG(1, "SetEnv error...<%s> <%s>", name, value), OS_STS_NORESOURCE;
  return OS_STS_SUCCESS;
}
