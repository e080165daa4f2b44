#pragma once
// The time unit spread over several files logs under its one source name.
#include "hostlib/base/os_logline.h"

#define OS_TIME_SOURCE "os_costime.cpp"
#define OS_TIME_LOG(level, ...) OS_LOG_AT(OS_TIME_SOURCE, level, __VA_ARGS__)
