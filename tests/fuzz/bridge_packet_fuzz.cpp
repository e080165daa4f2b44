// The FPGA bridge's answer decoder on arbitrary bytes, at every expected count up to
// a transaction's 128 bytes; and the encoder's packets decoding back to their bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Shared/common/src/CHwiFpga.h"

// The framework under the FPGA layer reports its failed checks here; in a fuzz target
// a failed check is a finding.
extern "C" void Q_onAssert(char const*, int) { abort(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0U) return 0;
  const size_t expected = data[0] % (CHwiFpga::kMaxTransfer + 1U);
  std::vector<uint8_t> out(expected);
  const uint32_t n = CHwiFpga::decodeBytes(data + 1, size - 1U, out.data(), expected);
  if (n > expected) abort();
  // Round trip: a packet of the input's bytes (at most one transaction) decodes to them.
  const size_t length = size - 1U < CHwiFpga::kMaxTransfer ? size - 1U : CHwiFpga::kMaxTransfer;
  std::vector<uint8_t> packet(1U + 2U * length + 1U);
  packet[0] = 0x7AU;
  const size_t encoded = CHwiFpga::encodeBytes(data + 1, length, true, packet.data() + 1, packet.size() - 1U);
  std::vector<uint8_t> back(length);
  const uint32_t m = CHwiFpga::decodeBytes(packet.data(), 1U + encoded, back.data(), length);
  if (length != 0U && (m != length || memcmp(back.data(), data + 1, length) != 0)) abort();
  return 0;
}
