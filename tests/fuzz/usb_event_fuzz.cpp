// Fuzz target of the hub's reader of USB function events: the bytes the host side
// writes to the control endpoint, read in pieces of any size. Each byte before a piece
// gives that piece's size (0 to 60); every event handed out must be the next twelve
// bytes of the stream, in order, and the bytes kept must be the rest.
#include <cstdint>
#include <cstring>
#include <vector>

#include "wren/UsbDescriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  usbffs::EventAssembler assembler;
  std::vector<uint8_t> stream;
  size_t consumed = 0;
  size_t at = 0;
  while (at < size) {
    size_t piece = data[at++] % (usbffs::EventAssembler::kBufferSize + 1);
    if (piece > size - at) piece = size - at;
    if (piece > assembler.room()) piece = assembler.room();
    std::memcpy(assembler.readInto(), data + at, piece);
    stream.insert(stream.end(), data + at, data + at + piece);
    at += piece;
    usbffs::Event events[usbffs::EventAssembler::kMaxEvents];
    const size_t count = assembler.add(piece, events);
    if (count > usbffs::EventAssembler::kMaxEvents) __builtin_trap();
    for (size_t i = 0; i < count; ++i) {
      if (std::memcmp(&events[i], stream.data() + consumed, sizeof(usbffs::Event)) != 0) __builtin_trap();
      consumed += sizeof(usbffs::Event);
    }
    if (assembler.kept() != stream.size() - consumed || assembler.kept() >= sizeof(usbffs::Event)) {
      __builtin_trap();
    }
  }
  return 0;
}
