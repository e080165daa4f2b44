/*
 * Reads lock requests and writes the replies to them, both as tagged text. A request is searched
 * for the tags and fields wanted, not parsed as a whole document. A reply is printed from a fixed
 * format with a provisional length, and the true length is written over that once the text is
 * complete. No function here keeps state between calls; the caller supplies the reply buffer,
 * which needs room for kLockReplyBufferSize bytes.
 */
#include "wren/LockTask.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/libwreniface/WrenIface.h"

namespace {

// The width that the replies' %020u gives an id; 20 digits are enough for any 64-bit number.
constexpr size_t kTaskIdDigits = 20;

// Indexed by the numeric value of LockReply, so the order must match the enum's first four values.
// All four take the same arguments in the same order, which lets FormatLockReply share one call.
const char* const kTemplates[] = {
    // Fail, Busy, NotOwner, Success
    "<task bytes='%020u' id='%020u' reply='%020u'>\n   <reportstatus>\n       <status>fail</status>\n       "
    "<vid>%s</vid>\n       <pid>%s</pid>\n   </reportstatus>\n</task>\n",
    "<task bytes='%020u' id='%020u' reply='%020u'>\n   <reportstatus>\n       <status>busy</status>\n       "
    "<vid>%s</vid>\n       <pid>%s</pid>\n   </reportstatus>\n</task>\n",
    "<task bytes='%020u' id='%020u' reply='%020u'>\n   <reportstatus>\n       <status>notowner</status>\n       "
    "<vid>%s</vid>\n       <pid>%s</pid>\n   </reportstatus>\n</task>\n",
    "<task bytes='%020u' id='%020u' reply='%020u'>\n   <reportstatus>\n       <status>success</status>\n       "
    "<vid>%s</vid>\n       <pid>%s</pid>\n   </reportstatus>\n</task>\n",
};

}  // namespace

// The lock tag is looked for first, so a request that holds both tags counts as a lock.
LockRequestKind LockRequestKindOf(const char* request) {
  if (request == nullptr) return LockRequestKind::Unrecognised;
  if (std::strstr(request, "<resourcelock>") != nullptr) return LockRequestKind::Lock;
  if (std::strstr(request, "<resourceunlock>") != nullptr) return LockRequestKind::Unlock;
  return LockRequestKind::Unrecognised;
}

// Reads the number after the first id=' in the request: id='00000000000000000042' gives 42, and a
// shorter id='7' gives 7 because the conversion stops at the quote. Without the field the result
// is 0, the same as for an id of 0.
uint32_t LockRequestTaskId(const char* request) {
  const char* found = request != nullptr ? std::strstr(request, "id='") : nullptr;
  if (found == nullptr) return 0;
  // All 20 digits and the terminator.
  char digits[kTaskIdDigits + 1];
  // Stops at the end of a request that breaks off inside the field. It adds no terminator after a
  // full 20 characters, hence the next line.
  std::strncpy(digits, found + 4, kTaskIdDigits);
  digits[kTaskIdDigits] = '\0';
  // strtoull sets errno only on failure, so an old ERANGE would turn a good id into UINT32_MAX.
  errno = 0;
  const unsigned long long value = std::strtoull(digits, nullptr, 10);
  // Held to the largest value instead of wrapping: 4294967296 gives 4294967295, where a plain cast
  // would give 0.
  if (errno == ERANGE || value > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// Takes the bare name and builds both tags from it, so "vid" looks between <vid> and </vid>.
std::string LockRequestItem(const char* request, const char* name, size_t size) {
  const std::string open = std::string("<") + name + ">";
  const std::string close = std::string("</") + name + ">";
  // The vector starts zeroed, so it reads as an empty string if nothing is written into it; a size
  // of 0 becomes 1 to leave room for the terminator.
  std::vector<char> buffer(size > 0 ? size : 1);
  (void)xmlGetContent(request, open.c_str(), close.c_str(), buffer.data(), buffer.size());  // absent is ""
  return buffer.data();
}

// Only the exact word counts: "True", "1" and an absent item are all false.
bool LockRequestFlag(const char* request, const char* name, size_t size) {
  return LockRequestItem(request, name, size) == "true";
}

// Writes the text's own length into its bytes field, in place. The field must already have its
// full 20 digits: the new one is equally wide, so the length measured before the patch still holds
// after it. A text of 250 characters gets bytes='00000000000000000250'.
void PatchReplyLength(char* text) {
  char* field = std::strstr(text, "bytes='");
  if (field == nullptr) return;
  const size_t length = std::strlen(text);
  char patch[32];
  const int width = std::snprintf(patch, sizeof patch, "bytes='%020u'", static_cast<unsigned>(length));
  if (width <= 0) return;
  // Copies the 28 characters without snprintf's terminator, which would cut the text off behind
  // the field.
  std::memcpy(field, patch, static_cast<size_t>(width));  // the same width as the provisional field
}

// Returns the length of the reply without its terminator, or 0 and an empty buffer when formatting
// fails. The provisional length never reaches the caller, as PatchReplyLength replaces it.
size_t FormatLockReply(char* buffer, LockReply reply, uint32_t provisional, uint32_t taskId, const LockReplyValues& v,
                       const std::string& vid, const std::string& pid) {
  int written = 0;
  const char* const vs = vid.c_str();
  const char* const ps = pid.c_str();
  switch (reply) {
    case LockReply::Fail:
    case LockReply::Busy:
    case LockReply::NotOwner:
    case LockReply::Success:
      written = std::snprintf(buffer, kLockReplyBufferSize, kTemplates[static_cast<int>(reply)], provisional, taskId,
                              0U, vs, ps);
      break;
    case LockReply::Waking:
      written = std::snprintf(buffer, kLockReplyBufferSize,
                              "<task bytes='%020u' id='%020u' reply='%020u'>\n   <reportstatus>\n       "
                              "<status>waking</status>\n       <wakingcount>%u</wakingcount>\n       "
                              "<wakingmax>%u</wakingmax>\n       <vid>%s</vid>\n       <pid>%s</pid>\n   "
                              "</reportstatus>\n</task>\n",
                              provisional, taskId, 0U, v.wakingCount, v.wakingMax, vs, ps);
      break;
    case LockReply::Granted:
      written = std::snprintf(buffer, kLockReplyBufferSize,
                              "<task bytes='%020u' id='%020u' reply='%020u'>\n   <reportlock>\n       "
                              "<lockid>%u</lockid>\n   </reportlock>\n   <reportstatus>\n       "
                              "<status>success</status>\n       <vid>%s</vid>\n       <pid>%s</pid>\n   "
                              "</reportstatus>\n</task>\n",
                              provisional, taskId, 0U, v.lockId, vs, ps);
      break;
    case LockReply::InquiryOneInterface:
      written = std::snprintf(
          buffer, kLockReplyBufferSize,
          "<task bytes='%020u' id='%020u' reply='%020u'>\n   <reportlock>\n       <lockid>%u</lockid>\n   "
          "</reportlock>\n   <reportinquiry>\n       <interface0>\n           <bulkout>%u</bulkout>\n           "
          "<bulkin>%u</bulkin>\n           <bulkoutinterrupt>%u</bulkoutinterrupt>\n           "
          "<bulkinterrupt>%u</bulkinterrupt>\n           <interrupt>%u</interrupt>\n       </interface0>\n       "
          "<readtimeout>%u</readtimeout>\n   </reportinquiry>\n   <reportstatus>\n       <status>success</status>\n "
          "      <vid>%s</vid>\n       <pid>%s</pid>\n   </reportstatus>\n</task>\n",
          provisional, taskId, 0U, v.lockId, v.bulkOut, v.bulkIn, v.bulkOutInterrupt, v.bulkInterrupt, v.interrupt,
          v.readTimeout, vs, ps);
      break;
    // Here the bulk interrupt pair has an interface of its own, so v.interrupt comes before it in
    // the arguments, unlike in the case above. Every number prints as %u, so the compiler would
    // not notice a swap.
    case LockReply::InquiryTwoInterfaces:
      written = std::snprintf(
          buffer, kLockReplyBufferSize,
          "<task bytes='%020u' id='%020u' reply='%020u'>\n   <reportlock>\n       <lockid>%u</lockid>\n   "
          "</reportlock>\n   <reportinquiry>\n       <interface0>\n           <bulkout>%u</bulkout>\n           "
          "<bulkin>%u</bulkin>\n           <interrupt>%u</interrupt>\n       </interface0>\n       <interface1>\n  "
          "         <bulkoutinterrupt>%u</bulkoutinterrupt>\n           <bulkinterrupt>%u</bulkinterrupt>\n       "
          "</interface1>\n       <readtimeout>%u</readtimeout>\n   </reportinquiry>\n   <reportstatus>\n       "
          "<status>success</status>\n       <vid>%s</vid>\n       <pid>%s</pid>\n   </reportstatus>\n</task>\n",
          provisional, taskId, 0U, v.lockId, v.bulkOut, v.bulkIn, v.interrupt, v.bulkOutInterrupt, v.bulkInterrupt,
          v.readTimeout, vs, ps);
      break;
  }
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  PatchReplyLength(buffer);
  // Measured afresh, because written is the length the whole text needs even when snprintf had to
  // cut it to the buffer.
  return std::strlen(buffer);
}

// Brings a stored id into the form 0x and four upper-case digits: "0x3f0" and "1008" both give
// "0x03F0". Base 0 lets the prefix decide, so a leading zero means octal and "010" gives "0x0008".
// An id that is not present gives an empty string.
std::string LockReplyUsbId(const std::string& stored, bool present) {
  if (!present) return std::string();
  const char* text = stored.c_str();
  while (*text == ' ' || *text == '\t') ++text;
  // strtoull accepts a sign and would negate in unsigned arithmetic, so signed text goes back as
  // stored.
  if (*text == '\0' || *text == '-' || *text == '+') return stored;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) ++end;
  // The number must fill the text and fit 16 bits: "12ab" and "65536" come back as stored.
  if (errno != 0 || end == text || end == nullptr || *end != '\0' || value > 0xFFFF) return stored;
  // The bound above keeps the result at 6 characters and a terminator.
  char formatted[8];
  std::snprintf(formatted, sizeof formatted, "0x%04X", static_cast<unsigned>(value));
  return formatted;
}

// Keeps the first four characters and the length: "ABCD1234" becomes "ABCD****", and a text of
// four or fewer comes back unchanged.
std::string MaskPcid(const std::string& pcid) {
  constexpr size_t kShown = 4;
  std::string masked = pcid;
  for (size_t i = kShown; i < masked.size(); ++i) masked[i] = '*';
  return masked;
}
