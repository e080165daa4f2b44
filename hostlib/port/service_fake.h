#pragma once
// The test table of services (service_fake.cpp, linked into tests only).
#include <cstdint>

#include "hostlib/port/service.h"

// Installs an empty table; without a manager every query answers "no manager".
void OsPortServiceFakeInstall(bool manager);
void OsPortServiceFakeAdd(const char* name, bool running, uint64_t processId);
// Gives the queries back to the system.
void OsPortServiceFakeRemove();
