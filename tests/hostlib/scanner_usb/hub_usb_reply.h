/*
 * Builds the bytes of a hub reply to a lock or unlock task, for a test to queue as the device's
 * answer; the task header carries the length of the whole text.
 */
#pragma once
// The hub's lock reply over USB: the reply text alone, no block header before it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::vector<uint8_t> HubReply(const std::string& status, uint32_t lockId, const std::string& vid = "0x1a2b",
                                     const std::string& pid = "0x3c4d") {
  std::string body;
  // A lock id of 0 leaves out the whole reportlock block, as in an unlock's answer.
  if (lockId != 0)
    body += "   <reportlock>\n       <lockid>" + std::to_string(lockId) + "</lockid>\n   </reportlock>\n";
  body += "   <reportstatus>\n       <status>" + status + "</status>\n       <vid>" + vid + "</vid>\n       <pid>" +
          pid + "</pid>\n   </reportstatus>\n</task>\n";
  std::string text =
      "<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000000'>\n" + body;
  char bytes[32];
  snprintf(bytes, sizeof bytes, "%020zu", text.size());
  // The digits start at offset 13, after "<task bytes='". Twenty digits replace twenty, so the
  // size measured before stays right.
  text.replace(13, 20, bytes);
  return std::vector<uint8_t>(text.begin(), text.end());
}
