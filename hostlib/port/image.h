#pragma once
// Picture files: the panel's display image made from any picture the user chose.
#include <cstdint>

// The steps of OsPortImageScaleToPng that can fail.
enum EOSPORTIMAGE : int {
  OS_PORT_IMAGE_DONE = 0,
  OS_PORT_IMAGE_DECODE = 1,  // the source is no picture this layer reads
  OS_PORT_IMAGE_OPEN = 2,    // the target cannot be written
  OS_PORT_IMAGE_ENCODE = 3,  // the PNG could not be written whole
};

// Reads source, scales it smoothly to width x height (the aspect is not kept) and
// replaces target with a 24-bit RGB PNG of it.
EOSPORTIMAGE OsPortImageScaleToPng(const char* source, const char* target, uint32_t width, uint32_t height);
