// A service table for tests: no service manager runs where they run.
#include "hostlib/port/service_fake.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string name;
  bool running;
  uint64_t processId;
};

// Guards both the rows and the manager flag, as queries may come from other threads than the
// test's.
std::mutex g_mutex;
std::vector<Row> g_rows;
bool g_manager = true;

int FakeQuery(const char* name, OsPortServiceStatus* status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_manager) return OS_PORT_SERVICE_NOMANAGER;
  // The first row added under a name wins; a later duplicate is never reached. Without a match,
  // status is left untouched.
  for (const Row& row : g_rows) {
    if (row.name != name) continue;
    status->blRunning = row.running;
    status->u64ProcessId = row.running ? row.processId : 0;
    return OS_PORT_SERVICE_OK;
  }
  return OS_PORT_SERVICE_NOSERVICE;
}

}  // namespace

// Drops the rows of an earlier install, so services are added after this call.
void OsPortServiceFakeInstall(bool manager) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_rows.clear();
  g_manager = manager;
  OsPortServiceSetProvider(FakeQuery);
}

void OsPortServiceFakeAdd(const char* name, bool running, uint64_t processId) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_rows.push_back({name, running, processId});
}

void OsPortServiceFakeRemove() { OsPortServiceSetProvider(nullptr); }
