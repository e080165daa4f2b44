
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/port/env.h"
#include "hostlib/port/event.h"
#include "hostlib/port/process.h"
#include "hostlib/port/service.h"

namespace {

std::atomic<OsPortServiceProvider> g_provider{nullptr};

// A unit name of the service manager: letters, digits and ":-_.\@" only, so that
// the name can never read as an option or a pattern.
bool UnitName(const char* name, std::string* unit) {
  if (!name[0] || name[0] == '-') return false;
  for (const char* c = name; *c; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c)) && !strchr(":-_.\\@", *c)) return false;
  }
  *unit = name;
  const size_t suffix = strlen(".service");
  if (unit->size() <= suffix || unit->compare(unit->size() - suffix, suffix, ".service") != 0) *unit += ".service";
  return true;
}

// Runs systemctl show for unit and collects its output; false when it could not run.
bool Show(const std::string& unit, std::string* output) {
  int readEnd = -1;
  int writeEnd = -1;
  if (!OsPortPipeCreate(&readEnd, &writeEnd, true)) return false;
  const std::string block = OsPortEnvBlock();
  std::vector<char*> environment;
  for (size_t at = 0; at < block.size() && block[at]; at += strlen(block.c_str() + at) + 1) {
    environment.push_back(const_cast<char*>(block.c_str() + at));
  }
  environment.push_back(nullptr);
  const char* argv[] = {"systemctl", "show", "--property=LoadState,ActiveState,MainPID", "--", unit.c_str(), nullptr};
  const OsPortSpawnRequest request{"systemctl", const_cast<char* const*>(argv), environment.data(), nullptr,
                                   {-1, writeEnd, -1}};
  uint64_t child = 0;
  const bool started = OsPortSpawn(request, &child);
  OsPortPipeClose(writeEnd);
  if (started) {
    // The read end does not block: wait for data or the end of the child's output.
    char chunk[512];
    for (;;) {
      const int64_t got = OsPortPipeRead(readEnd, chunk, sizeof chunk);
      if (got > 0) {
        output->append(chunk, static_cast<size_t>(got));
      } else if (got == -1) {
        (void)OsPortWaitFd(readEnd, -1);  // readable or hung up; a failure shows on the next read
      } else {
        break;
      }
    }
    (void)OsPortProcessReap(child, true, nullptr);
  }
  OsPortPipeClose(readEnd);
  return started;
}

std::string Property(const std::string& output, const char* name) {
  const std::string key = std::string(name) + "=";
  for (size_t at = 0; at < output.size();) {
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::string();
}

int SystemQuery(const char* name, OsPortServiceStatus* status) {
  std::string unit;
  if (!UnitName(name, &unit)) return OS_PORT_SERVICE_NOSERVICE;
  std::string output;
  if (!Show(unit, &output)) return OS_PORT_SERVICE_NOMANAGER;
  const std::string load = Property(output, "LoadState");
  if (load.empty()) return OS_PORT_SERVICE_NOMANAGER;
  if (load == "not-found") return OS_PORT_SERVICE_NOSERVICE;
  const std::string active = Property(output, "ActiveState");
  if (active.empty()) return OS_PORT_SERVICE_NOSTATUS;
  // Running means what the service manager of Windows means by it: started and not
  // stopping, with its process alive. A reload happens while the process runs; an
  // active unit without a main process (a finished one-shot) runs nothing.
  const uint64_t process = strtoull(Property(output, "MainPID").c_str(), nullptr, 10);
  status->blRunning = (active == "active" || active == "reloading") && process != 0;
  status->u64ProcessId = status->blRunning ? process : 0;
  return OS_PORT_SERVICE_OK;
}

}  // namespace

int OsPortServiceQuery(const char* name, OsPortServiceStatus* status) {
  *status = OsPortServiceStatus{};
  const OsPortServiceProvider provider = g_provider.load();
  return provider ? provider(name, status) : SystemQuery(name, status);
}

void OsPortServiceSetProvider(OsPortServiceProvider provider) { g_provider.store(provider); }
