// The bare side of the edge-to-report latency: waits on the image-complete lines with
// Gpio::waitForChange, the front one first, then the rear one, alternately, and writes
// one end-of-capture event per edge through the socket library to the controller's
// socket, as the motion program reports it (the framework's 4-byte header, then nine
// words: document, side, type, two counts, lines, tracking id, patch type and value).
// Usage: edge_peer COUNT (edges in all); prints "ready" once connected with both lines
// open, exits 0 after COUNT events.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/libpins/Gpio.h"
#include "platform/libsockbridge/UnixCommHost.h"

namespace {

constexpr uint32_t kLines[2] = {128U, 130U};  // front, rear image complete
constexpr uint16_t kEndOfCaptureSig = 0x184U;
constexpr int kWaitMs = 60000;

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? strtol(argv[1], nullptr, 10) : 0;
  if (count <= 0 || count > 100000) {
    fprintf(stderr, "usage: edge_peer COUNT\n");
    return 2;
  }
  Gpio lines[2];
  for (uint32_t side = 0U; side < 2U; ++side) {
    if (!lines[side].configure(kLines[side], Gpio::kRising) || !lines[side].open(kLines[side], true)) {
      fprintf(stderr, "edge_peer: line %u cannot be opened\n", kLines[side]);
      return 3;
    }
  }
  UnixCommHost link;
  if (!link.connect("IpcMov") || !link.open()) {
    fprintf(stderr, "edge_peer: no controller\n");
    return 4;
  }
  printf("ready\n");
  fflush(stdout);
  for (long i = 0; i < count; ++i) {
    const uint32_t side = static_cast<uint32_t>(i % 2);
    bool level = false;
    if (!lines[side].waitForChange(level, kWaitMs)) {
      fprintf(stderr, "edge_peer: no edge on line %u\n", kLines[side]);
      return 5;
    }
    uint8_t event[4U + 9U * 4U] = {};
    event[0] = static_cast<uint8_t>(kEndOfCaptureSig & 0xFFU);
    event[1] = static_cast<uint8_t>(kEndOfCaptureSig >> 8U);
    const uint32_t words[2] = {static_cast<uint32_t>(i / 2 + 1), side};  // document, side
    memcpy(event + 4U, words, sizeof words);                           // little-endian machine
    uint32_t written = 0U;
    const int status = link.write(event, sizeof event, written);
    if (status != sockbridge::kOk || written != sizeof event) {
      fprintf(stderr, "edge_peer: write failed (%d)\n", status);
      return 6;
    }
  }
  return 0;
}
