// Failures injected by tests into the file layer, one list per thread.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"

namespace {

struct Injection {
  std::string operation;
  int err;
  int remaining;
};

// Being per thread, the list needs no lock, and an injection never affects another thread's calls.
thread_local std::vector<Injection> t_injections;

}  // namespace

// Replaces an earlier injection for the same operation, so counts do not add up.
void OsPortFileInjectErrno(const char* operation, int err, int n) {
  for (auto it = t_injections.begin(); it != t_injections.end(); ++it) {
    if (it->operation == operation) {
      t_injections.erase(it);
      break;
    }
  }
  if (n > 0) t_injections.push_back({operation, err, n});
}

bool OsPortFileInjected(const char* operation) {
  for (auto it = t_injections.begin(); it != t_injections.end(); ++it) {
    if (it->operation != operation) continue;
    // Copied first, because erasing the entry invalidates it. With n 2, two calls fail and the
    // third finds no entry.
    const int err = it->err;
    if (--it->remaining == 0) t_injections.erase(it);
    errno = err;
    OsSetLastErrorFromErrno(err);
    return true;
  }
  return false;
}
