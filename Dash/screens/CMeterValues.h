#pragma once
// The meter values record of the get-meters reply (942) as the information screen reads
// it: ten unsigned 32-bit little-endian values after the 4-byte event header.
#include <cstddef>
#include <cstdint>

struct CMeterValues {
  uint32_t totalPages;
  uint32_t firstScanDate[3];  // shown in this order, separated by "/"
  uint32_t firstScanHour;
  uint32_t firstScanMinute;
  uint32_t powerOnMinutes;
  uint32_t transportMinutes;
  uint32_t frontLampMinutes;
  uint32_t rearLampMinutes;
};
static_assert(sizeof(CMeterValues) == 40, "the meters record is 40 bytes");
static_assert(offsetof(CMeterValues, powerOnMinutes) == 24, "power-on time at byte 24");
static_assert(offsetof(CMeterValues, rearLampMinutes) == 36, "rear lamp time at byte 36");
