#pragma once
// Services of the machine's service manager (systemd). Tests install a table of
// their own (service_fake.cpp): no service manager runs there.
#include <cstdint>

struct OsPortServiceStatus {
  bool blRunning;         // active or reloading, with a main process
  uint64_t u64ProcessId;  // the main process while running, else 0
};

enum : int {
  OS_PORT_SERVICE_OK = 0,
  OS_PORT_SERVICE_NOMANAGER = 1,  // no service manager to ask
  OS_PORT_SERVICE_NOSERVICE = 2,  // no service of that name
  OS_PORT_SERVICE_NOSTATUS = 3,   // the manager did not tell the status
};

typedef int (*OsPortServiceProvider)(const char* name, OsPortServiceStatus* status);

// Asks the installed provider (the system's unless a test installed one): OS_PORT_SERVICE_*.
int OsPortServiceQuery(const char* name, OsPortServiceStatus* status);
// Installs a provider; null restores the system's.
void OsPortServiceSetProvider(OsPortServiceProvider provider);
