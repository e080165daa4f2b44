#pragma once
// Allocation-failure injection for one test binary: every allocation our own code makes
// on the armed thread (nothrow new and new[], malloc, calloc, realloc called from this
// executable's code, not from the C or C++ library) is counted, the one numbered failAt
// fails, and the blocks so allocated and not freed are kept for a leak check.
#include <cstddef>

struct AllocInjection {
  // Arms the calling thread; failAt 0 fails nothing.
  static void Arm(long failAt);
  // Disarms; the number of allocations counted while armed.
  static long Disarm();
  // Allocations counted since Arm.
  static long Count();
  // True when the allocation numbered failAt was reached (and failed).
  static bool Injected();
  // Where the failed allocation was made: its return address as an offset into this
  // executable (for addr2line -e <binary>), 0 before any.
  static long FailedCaller();
  // Blocks allocated by our own code while armed and not freed since.
  static size_t Outstanding();
  static void ForgetOutstanding();
};
