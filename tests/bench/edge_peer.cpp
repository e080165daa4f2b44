// The bare side of the edge-to-report latency: waits on the image-complete lines with
// Gpio::waitForChange, the front one first, then the rear one, alternately, and writes
// one end-of-capture event per edge through the socket library to the controller's
// socket, as the motion program reports it (the framework's 4-byte header, then nine
// words: document, side, type, two counts, lines, tracking id, patch type and value).
// With "udds" it waits on the UDDS line 170 instead and writes one lead-edge event
// (0x181, the document 1, 2, ... in word 0) per rising edge, as the program reports a
// document under the sensor.
// Usage: edge_peer COUNT [udds] (edges in all); prints "ready" once connected with its
// lines open, exits 0 after COUNT events.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/libpins/Gpio.h"
#include "platform/libsockbridge/UnixCommHost.h"

namespace {

constexpr uint32_t kLines[2] = {128U, 130U};  // front, rear image complete
constexpr uint16_t kEndOfCaptureSig = 0x184U;
constexpr uint32_t kUddsLine = 170U;
constexpr uint16_t kLeadEdgeSig = 0x181U;
constexpr int kWaitMs = 60000;

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? strtol(argv[1], nullptr, 10) : 0;
  const bool udds = argc > 2 && strcmp(argv[2], "udds") == 0;
  if (count <= 0 || count > 100000 || (argc > 2 && !udds)) {
    fprintf(stderr, "usage: edge_peer COUNT [udds]\n");
    return 2;
  }
  const uint32_t wanted[2] = {udds ? kUddsLine : kLines[0], kLines[1]};
  Gpio lines[2];
  for (uint32_t side = 0U; side < (udds ? 1U : 2U); ++side) {
    if (!lines[side].configure(wanted[side], Gpio::kRising) || !lines[side].open(wanted[side], true)) {
      fprintf(stderr, "edge_peer: line %u cannot be opened\n", wanted[side]);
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
    const uint32_t side = udds ? 0U : static_cast<uint32_t>(i % 2);
    bool level = false;
    if (!lines[side].waitForChange(level, kWaitMs)) {
      fprintf(stderr, "edge_peer: no edge on line %u\n", wanted[side]);
      return 5;
    }
    uint8_t event[4U + 9U * 4U] = {};
    const uint16_t sig = udds ? kLeadEdgeSig : kEndOfCaptureSig;
    event[0] = static_cast<uint8_t>(sig & 0xFFU);
    event[1] = static_cast<uint8_t>(sig >> 8U);
    // The end of capture: document and side; the lead edge: the document (a standard
    // event, three words).
    const uint32_t words[2] = {static_cast<uint32_t>(udds ? i + 1 : i / 2 + 1), side};
    memcpy(event + 4U, words, sizeof words);  // little-endian machine
    const uint32_t size = udds ? 4U + 3U * 4U : static_cast<uint32_t>(sizeof event);
    uint32_t written = 0U;
    const int status = link.write(event, size, written);
    if (status != sockbridge::kOk || written != size) {
      fprintf(stderr, "edge_peer: write failed (%d)\n", status);
      return 6;
    }
  }
  return 0;
}
