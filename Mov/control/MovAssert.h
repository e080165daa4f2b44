#pragma once
// The motion program's report of a failed framework assertion: once per process
// (the first one wins, also when two threads fail at once), on the console, in the
// trace and as two events 1111 to the image-processing controller; then the caller
// carries on.
#include <cstdint>

// (digit after the first 'q') << 24 | (digit after the first '_') << 16 | id, each
// character read as one base-36 digit (0 when absent or not a digit).
uint32_t MovAssertCode(const char* module, int id);
void MovReportAssertion(const char* module, int id);
// The monotonic raw clock in milliseconds, wrapping at 32 bits.
uint32_t GetMonotonicMs();
