// Well-known folders from the environment and the file-system hierarchy.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "hostlib/port/env.h"
#include "hostlib/port/knownfolders.h"
#include "hostlib/port/lasterror.h"

#ifndef NVQ_INSTALL_LIBDIR
#define NVQ_INSTALL_LIBDIR "/usr/local/lib"
#endif

namespace {

// A variable that is set but empty counts as unset, so the callers go on to their fallback.
bool FromEnv(const char* name, std::string* out) { return OsPortEnvGetString(name, out) && !out->empty(); }

bool Home(std::string* out) {
  if (FromEnv("HOME", out)) return true;
  std::vector<char> buffer(16384);
  struct passwd record;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry, so both are tested. The
  // strings of record lie in buffer, which is why pw_dir is copied into out before returning.
  if (getpwuid_r(geteuid(), &record, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return false;
  }
  *out = found->pw_dir;
  return !out->empty();
}

bool UnderHome(const char* tail, std::string* out) {
  if (!Home(out)) return false;
  *out += tail;
  return true;
}

}  // namespace

// Trailing separators are stripped whatever the source of the path: "/srv/state//" becomes
// "/srv/state", while "/" alone stays.
bool OsPortKnownFolderPath(OsPortKnownFolder which, std::string* out) {
  out->clear();
  bool found = false;
  switch (which) {
    case OS_PORT_FOLDER_COMMONAPPDATA: *out = "/var/lib"; found = true; break;
    case OS_PORT_FOLDER_LOCALLOW: found = FromEnv("XDG_STATE_HOME", out) || UnderHome("/.local/state", out); break;
    case OS_PORT_FOLDER_INTERNETCACHE: break;
    // The comma expression assigns the built-in folder and yields true, so this case cannot fail.
    case OS_PORT_FOLDER_SYSTEM: found = FromEnv("NVQ_SYSTEMDIR", out) || (*out = NVQ_INSTALL_LIBDIR, true); break;
    case OS_PORT_FOLDER_MULTIMEDIA: *out = "/usr/share/sounds"; found = true; break;
    case OS_PORT_FOLDER_DESKTOP: found = FromEnv("XDG_DESKTOP_DIR", out) || UnderHome("/Desktop", out); break;
  }
  while (found && out->size() > 1 && out->back() == '/') out->pop_back();
  if (!found) {
    // A failed lookup may have left text in out; callers get an empty string with the error.
    out->clear();
    OsSetLastErrorFromErrno(ENOENT);
  }
  return found;
}
