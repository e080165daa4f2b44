#pragma once
// Turns the name of a network scanner into a dotted IPv4 text: a dotted address passes
// through, a name the discovery monitor has seen is taken from its net.list, any other
// name goes to the system resolver (type A, the first address). Also the address
// conversions every caller of this library uses.
#include <cstddef>
#include <cstdint>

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

// The text of an address of family 2 (4 bytes) or 23 (16 bytes), at most size bytes with
// its terminator, address only (no port, no brackets). Returns text, or null (text
// emptied) for another family, a text that does not fit or a null argument. Usable on
// any thread before any object exists.
char* OsInetNtop(uint32_t family, const void* address, char* text, size_t size);
// The address of a text, 4 bytes for family 2, 16 bytes for family 23: 1, or 0 for
// another family or a text that is no such address (the address then zeroed).
[[nodiscard]] int OsInetPton(uint32_t family, const char* text, void* address);
