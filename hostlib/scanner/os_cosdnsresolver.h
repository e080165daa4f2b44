#pragma once
// Turns the name of a network scanner into a dotted IPv4 text: a dotted address passes
// through, any other name goes to the system resolver. Names that only the discovery
// monitor's list knows are not looked up yet.
#include <cstddef>

#include "hostlib/base/os_types.h"

class COsDnsResolver {
 public:
  COsDnsResolver() = default;
  ~COsDnsResolver() = default;
  COsDnsResolver(const COsDnsResolver&) = delete;
  COsDnsResolver& operator=(const COsDnsResolver&) = delete;

  // out is cleared first (unless it is null) and receives the address with its
  // terminator in at most size bytes. 0 when out holds an address, 1 otherwise.
  [[nodiscard]] EOSSTS QueryA(const char* name, char* out, size_t size);
};
