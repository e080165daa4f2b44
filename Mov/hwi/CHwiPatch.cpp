/*
 * Each patch type comes from a left and a right reading of one side, the left one winning unless
 * it is 0; as both readings are 0 here, so is the result.
 */
#include "Mov/hwi/CHwiPatch.h"

#include "Shared/common/src/DebugLog.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiPatch", 0U, true);

}  // namespace

CHwiPatch::CHwiPatch() {}

CHwiPatch::CHwiPatch(int) {}

uint8_t CHwiPatch::reading(bool rear, bool right) {
  // No patch reader in these builds: (register, type) are both 0.
  LogTrace(g_log, __LINE__, rear ? "Rear " : "Front ", right ? "Right " : "Left ", "Patch ", "(reg,type)", 0U, 0U);
  return 0U;
}

uint8_t CHwiPatch::getFrontPatchType() {
  // Both readings are taken before the choice, so each call leaves two trace entries, left first.
  const uint8_t left = reading(false, false);
  const uint8_t right = reading(false, true);
  return left != 0U ? left : right;
}

uint8_t CHwiPatch::getRearPatchType() {
  const uint8_t left = reading(true, false);
  const uint8_t right = reading(true, true);
  return left != 0U ? left : right;
}

uint32_t CHwiPatch::getFrontPatchInfo() { return 0U; }

uint32_t CHwiPatch::getRearPatchInfo() { return 0U; }
