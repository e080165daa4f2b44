#pragma once
// The patch-type read-outs of both sides. In these builds each reading (left, then
// right) traces itself and gives 0, so no patch is ever read. Inside the
// capture-window actor; used from its thread only.
#include <cstdint>

class CHwiPatch {
 public:
  CHwiPatch();
  explicit CHwiPatch(int unused);

  // The left reading when it is not 0, else the right one.
  uint8_t getFrontPatchType();
  uint8_t getRearPatchType();
  // The patch values of the end-of-capture report.
  uint32_t getFrontPatchInfo();
  uint32_t getRearPatchInfo();

 private:
  uint8_t reading(bool rear, bool right);
};
