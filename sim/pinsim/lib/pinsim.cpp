/*
 * Reads and changes the simulated pin table found at PinTablePath(), through plain functions and
 * through a command line on top of them. Apart from Init, which creates the table, each function
 * opens its own PinTableMap for the one call, so nothing is kept here between calls. Run picks the
 * command, calls the matching function and turns its result into the exit code: 0 done, 1 failed,
 * 2 wrong usage.
 */
#include "sim/pinsim/lib/pinsim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/libpins/pin_table_sim.h"

namespace pinsim {

bool Init() { return PinTableCreate(PinTablePath()); }

bool Get(uint32_t line, bool& level) {
  PinTableMap table;
  return table.Open(PinTablePath()) && table.Get(line, level);
}

bool Set(uint32_t line, bool level) {
  PinTableMap table;
  return table.Open(PinTablePath()) && table.Set(line, level);
}

bool Pulse(uint32_t line) {
  PinTableMap table;
  return table.Open(PinTablePath()) && table.Pulse(line);
}

bool FailWaits(uint32_t line, bool fail) { return FailOps(line, kPinFailWait, fail); }

bool FailOps(uint32_t line, uint32_t ops, bool fail) {
  PinTableMap table;
  return table.Open(PinTablePath()) && table.SetFailOps(line, ops, fail);
}

namespace {

// Base 0 lets the prefix choose the base: "148" is decimal, "0x10" is 16 and "010" is 8. errno is
// cleared first because strtoul sets it on overflow but does not reset it on success. Empty text
// and trailing characters are refused, and value is written only on success.
bool Number(const char* text, uint32_t& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || n > 0xFFFFFFFFUL) return false;
  value = static_cast<uint32_t>(n);
  return true;
}

// "wait,read,write" (any of them, in any order) or "all" as kPinFail* bits.
bool Operations(const char* text, uint32_t& ops) {
  ops = 0U;
  const std::string all = text;
  if (all == "all") {
    ops = kPinFailAll;
    return true;
  }
  // For "wait,write" the first pass finds the comma at 4 and takes "wait", then at becomes 5 and
  // the rest, "write", ends the loop. A trailing comma leaves an empty word, which is refused; ops
  // may then hold some bits already.
  size_t at = 0U;
  for (;;) {
    const size_t comma = all.find(',', at);
    const std::string word = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (word == "wait") {
      ops |= kPinFailWait;
    } else if (word == "read") {
      ops |= kPinFailRead;
    } else if (word == "write") {
      ops |= kPinFailWrite;
    } else {
      return false;
    }
    if (comma == std::string::npos) return true;
    at = comma + 1U;
  }
}

int Usage() {
  fprintf(stderr,
          "usage: pinsim init | get LINE | set LINE LEVEL | pulse LINE | fail LINE 0|1 [wait,read,write|all] | "
          "hold\n");
  return 2;
}

}  // namespace

int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  uint32_t line = 0U;
  uint32_t value = 0U;
  bool ok = false;
  if (command == "init" && argc == 2) {
    ok = Init();
  } else if (command == "hold" && argc == 2) {
    PinTableMap table;
    if (!table.Open(PinTablePath())) return 1;
    // Printed only once the table is open, and flushed below because output to a pipe would
    // otherwise stay in the buffer.
    printf("held\n");
    (void)fflush(stdout);  // the reader waits for this line; nothing to do if it is gone
    ok = table.HoldForever();
  } else if (command == "get" && argc == 3 && Number(argv[2], line)) {
    bool level = false;
    ok = Get(line, level);
    if (ok) printf("%d\n", level ? 1 : 0);
  } else if (command == "set" && argc == 4 && Number(argv[2], line) && Number(argv[3], value) && value <= 1U) {
    ok = Set(line, value != 0U);
  } else if (command == "pulse" && argc == 3 && Number(argv[2], line)) {
    ok = Pulse(line);
  } else if (command == "fail" && (argc == 4 || argc == 5) && Number(argv[2], line) && Number(argv[3], value) &&
             value <= 1U) {
    // Without the fifth argument only waits are affected, the same as FailWaits.
    uint32_t ops = kPinFailWait;
    if (argc == 5 && !Operations(argv[4], ops)) return Usage();
    ok = FailOps(line, ops, value != 0U);
  } else {
    return Usage();
  }
  if (!ok)
    fprintf(stderr, "pinsim %s failed (no table at %s, or a line beyond %u)\n", command.c_str(), PinTablePath().c_str(),
            kPinLineCount - 1U);
  return ok ? 0 : 1;
}

}  // namespace pinsim
