/*
 * Reads, sets and lists environment variables under one mutex. OsPortEnvGet copies out what
 * OsPortEnvGetString finds, and reading and setting share FindEntry, so both settle on the same
 * entry for a name. FindEntry returns a pointer into environ, so its callers keep the mutex until
 * they have copied the text or changed the variable.
 */
#include "hostlib/port/env.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hostlib/port/lasterror.h"

extern char** environ;

namespace {

std::mutex& EnvMutex() {
  static std::mutex mutex;
  return mutex;
}

// The entry of name (exact, else without case); null when there is none. Holds the mutex.
const char* FindEntry(const char* name, size_t* nameLength) {
  const size_t n = strlen(name);
  const char* folded = nullptr;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* text = *entry;
    // Compare first: an entry shorter than the name must not be read past its end.
    if (strncasecmp(text, name, n) != 0 || text[n] != '=') continue;
    if (strncmp(text, name, n) == 0) {
      *nameLength = n;
      return text;
    }
    // The first match without case is only remembered, since an exact one may follow: with Path
    // listed before PATH, asking for PATH gives the second.
    if (!folded) folded = text;
  }
  *nameLength = n;
  return folded;
}

bool ValidName(const char* name) { return name && *name && !strchr(name, '='); }

}  // namespace

size_t OsPortEnvGet(const char* name, char* out, size_t size) {
  std::string value;
  if (!OsPortEnvGetString(name, &value)) return 0;
  // The value "abc" needs 4 bytes: size 3 returns 4, size 4 copies and returns 3. An existing
  // empty value also returns 0, but sets no last error here.
  if (value.size() + 1 > size) return value.size() + 1;
  memcpy(out, value.c_str(), value.size() + 1);
  return value.size();
}

bool OsPortEnvGetString(const char* name, std::string* value) {
  if (!ValidName(name)) {
    OsSetLastError(OS_ERROR_ENVVAR_NOT_FOUND);
    return false;
  }
  std::lock_guard<std::mutex> hold(EnvMutex());
  size_t n = 0;
  const char* entry = FindEntry(name, &n);
  if (!entry) {
    OsSetLastError(OS_ERROR_ENVVAR_NOT_FOUND);
    return false;
  }
  value->assign(entry + n + 1);
  return true;
}

bool OsPortEnvSet(const char* name, const char* value) {
  if (!ValidName(name)) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> hold(EnvMutex());
  size_t n = 0;
  const char* entry = FindEntry(name, &n);
  // An existing variable keeps the spelling it was made with.
  const std::string actual = entry ? std::string(entry, n) : std::string(name);
  // The name passed is a copy, because entry points into environ, which these calls may change.
  const int rc = value ? setenv(actual.c_str(), value, 1) : unsetenv(actual.c_str());
  if (rc != 0) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

std::string OsPortEnvBlock() {
  std::lock_guard<std::mutex> hold(EnvMutex());
  std::string block;
  for (char** entry = environ; entry && *entry; ++entry) {
    block += *entry;
    block += '\0';
  }
  block += '\0';
  return block;
}
