// The DNS message reader on the resolver's section walk (hostlib/port/dnswire.h).
#include "hostlib/scanner/os_cosdnsmessage.h"

#include <cstring>

#include "hostlib/port/dnswire.h"

namespace {

// Follows the name's labels and pointers within the message: the limits of a name that
// the resolver's own checks leave open (the pointer count, pointers that do not point
// back).
bool NameCheck(const uint8_t* message, size_t length, size_t offset) {
  // The position only moves on over labels or back over pointers. Labels add to wire and pointers
  // to their own count, so both limits together make sure the loop ends.
  size_t position = offset;
  uint32_t pointers = 0;
  size_t wire = 0;
  for (;;) {
    if (position >= length) return false;
    const uint8_t label = message[position];
    // The closing zero byte counts too, so the labels with their length bytes may take 254 bytes
    // at most.
    if (label == 0) return wire + 1 <= 255;
    if ((label & 0xC0) == 0xC0) {
      if (position + 1 >= length) return false;
      // The pointer's low 14 bits are an offset from the start of the message: the bytes C0 0C
      // lead to offset 12.
      const size_t target = (static_cast<size_t>(label & 0x3F) << 8) | message[position + 1];
      if (target >= position) return false;
      if (++pointers > OS_DNS_NAME_POINTERS) return false;
      position = target;
      continue;
    }
    // Top bits 01 and 10 are neither a plain length nor a pointer, so the name is refused. From
    // here on label is at most 63.
    if ((label & 0xC0) != 0) return false;
    wire += 1 + static_cast<size_t>(label);
    if (wire > 255 || position + 1 + label > length) return false;
    position += 1 + static_cast<size_t>(label);
  }
}

// Handed through the walk as its context. The one work record is overwritten by every item, so a
// callback has to copy what it wants to keep.
struct ParseState {
  const uint8_t* message;
  size_t length;
  OsDnsRecord* work;
  OsDnsRecordFn fn;  // null in the checking pass
  void* context;
};

// Compression may lead the name outside the record, but the bytes it takes at offset itself must
// end by end. text must have room for OS_DNS_NAME bytes.
bool Name(const ParseState* state, size_t offset, size_t end, char* text, size_t* used) {
  size_t wire = 0;
  if (!OsDnsNameDecode(state->message, state->length, offset, text, OS_DNS_NAME, &wire)) return false;
  if (offset + wire > end) return false;
  if (used != nullptr) *used = wire;
  return true;
}

// Network byte order, high byte first: 14 E9 gives 0x14E9, which is 5353.
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Relies on the walk to report a data range that lies inside the message; the checks here are
// against the record's own length.
bool DecodeData(const ParseState* state, const OsPortDnsRr* rr, OsDnsRecord* record) {
  const uint8_t* data = state->message + rr->ulRdataOffset;
  const size_t begin = rr->ulRdataOffset;
  const size_t end = begin + rr->usRdLength;
  switch (rr->usType) {
    case OS_DNS_TYPE_A:
      if (rr->usRdLength != 4) return false;
      memcpy(record->data.abIpv4, data, 4);
      return true;
    case OS_DNS_TYPE_AAAA:
      if (rr->usRdLength != 16) return false;
      memcpy(record->data.abIpv6, data, 16);
      return true;
    case OS_DNS_TYPE_PTR:
      memset(record->data.szPtr, 0, sizeof record->data.szPtr);
      return Name(state, begin, end, record->data.szPtr, nullptr);
    case OS_DNS_TYPE_SRV:
      memset(&record->data.srv, 0, sizeof record->data.srv);
      // Three 16-bit fields take 6 bytes and the shortest name, the root, takes one more.
      if (rr->usRdLength < 7) return false;
      record->data.srv.usPriority = Word(data);
      record->data.srv.usWeight = Word(data + 2);
      record->data.srv.usPort = Word(data + 4);
      return Name(state, begin + 6, end, record->data.srv.szTarget, nullptr);
    case OS_DNS_TYPE_TXT: {
      // Only the count is reset, so slots at or past ulCount may still hold strings of an earlier
      // record.
      record->data.txt.ulCount = 0;
      size_t position = begin;
      while (position < end) {
        const size_t size = data[position - begin];
        if (position + 1 + size > end) return false;
        // Strings beyond the last slot are dropped, but their lengths are still checked, so a
        // malformed tail refuses the record.
        if (record->data.txt.ulCount < OS_DNS_TXT_STRINGS) {
          char* text = record->data.txt.aszText[record->data.txt.ulCount++];
          // At most 255 bytes go into the 256-byte slot, so the zero fill always leaves a
          // terminator.
          const size_t kept = size < 255 ? size : 255;
          memset(text, 0, 256);
          memcpy(text, state->message + position + 1, kept);
        }
        position += 1 + size;
      }
      return true;
    }
    default:
      return true;
  }
}

bool OnRr(void* context, const OsPortDnsRr* rr) {
  const ParseState* state = static_cast<const ParseState*>(context);
  OsDnsRecord* record = state->work;
  record->usType = rr->usType;
  record->ulTtl = rr->ulTtl;
  memset(record->szOwner, 0, sizeof record->szOwner);
  if (!Name(state, rr->ulNameOffset, state->length, record->szOwner, nullptr)) return false;
  const bool known = rr->usType == OS_DNS_TYPE_A || rr->usType == OS_DNS_TYPE_AAAA || rr->usType == OS_DNS_TYPE_PTR ||
                     rr->usType == OS_DNS_TYPE_SRV || rr->usType == OS_DNS_TYPE_TXT;
  // A question has no data to decode and is delivered whatever its type, unlike records, which are
  // delivered only for the five known types.
  if (rr->ulSection == OS_DNS_SECTION_QUESTION) {
    if (state->fn != nullptr) return state->fn(state->context, record, rr->usClass, rr->ulSection);
    return true;
  }
  // Runs in the checking pass as well, so bad data in the last record refuses the message before
  // the first item is delivered.
  if (!DecodeData(state, rr, record)) return false;
  if (!known || state->fn == nullptr) return true;
  return state->fn(state->context, record, rr->usClass, rr->ulSection);
}

}  // namespace

bool OsDnsNameDecode(const uint8_t* message, size_t length, size_t offset, char* text, size_t size,
                     size_t* wireLength) {
  if (text == nullptr || size == 0) return false;
  text[0] = '\0';
  if (message == nullptr || !NameCheck(message, length, offset)) return false;
  // The resolver's text form escapes special and unprintable bytes; the names kept here
  // are the bytes as received (instance names hold blanks and UTF-8).
  char expanded[1025];
  const int used = OsPortDnsExpand(message, length, offset, expanded, sizeof expanded);
  if (used < 0) return false;
  size_t out = 0;
  // The root expands to a lone ".", which would pass for a one-character name; skipping the loop
  // leaves the empty text.
  const bool root = strcmp(expanded, ".") == 0;
  for (size_t i = 0; !root && expanded[i] != '\0'; ++i) {
    unsigned value = static_cast<unsigned char>(expanded[i]);
    if (value == '\\') {
      const char* e = expanded + i + 1;
      // "\032" gives 0 * 100 + 3 * 10 + 2 = 32, a blank. Three digits are skipped here and the
      // loop's own step passes the backslash.
      if (e[0] >= '0' && e[0] <= '9' && e[1] >= '0' && e[1] <= '9' && e[2] >= '0' && e[2] <= '9') {
        value = static_cast<unsigned>((e[0] - '0') * 100 + (e[1] - '0') * 10 + (e[2] - '0'));
        i += 3;
      } else if (e[0] != '\0') {
        value = static_cast<unsigned char>(e[0]);
        i += 1;
      } else {
        text[0] = '\0';
        return false;
      }
    }
    // An escape such as "\999" can exceed a byte. The size test keeps one byte free for the
    // terminator.
    if (value == 0 || value > 255 || out >= OS_DNS_NAME_TEXT || out + 1 >= size) {
      text[0] = '\0';
      return false;
    }
    text[out++] = static_cast<char>(value);
  }
  text[out] = '\0';
  if (wireLength != nullptr) *wireLength = static_cast<size_t>(used);
  return true;
}

bool OsDnsMessageParse(const uint8_t* message, size_t length, OsDnsHeader* header, OsDnsRecord* work,
                       OsDnsRecordFn fn, void* context) {
  if (message == nullptr || work == nullptr) return false;
  uint16_t words[6] = {};
  ParseState state{message, length, work, nullptr, nullptr};
  // The first walk has no fn and only checks. The second decodes the same bytes again, so the
  // message must stay unchanged until this returns.
  if (!OsPortDnsWalk(message, length, words, OnRr, &state)) return false;
  if (header != nullptr) {
    header->usId = words[0];
    header->usFlags = words[1];
    header->usQuestions = words[2];
    header->usAnswers = words[3];
    header->usAuthorities = words[4];
    header->usAdditionals = words[5];
  }
  if (fn == nullptr) return true;
  state.fn = fn;
  state.context = context;
  return OsPortDnsWalk(message, length, words, OnRr, &state);
}

bool OsDnsNameEqual(const char* a, const char* b, size_t max) {
  if (a == nullptr || b == nullptr) return a == b;
  for (size_t i = 0; i < max; ++i) {
    if (OsDnsNameFold(a[i]) != OsDnsNameFold(b[i])) return false;
    // Both bytes are equal at this point, so one zero means both names end here. Names that match
    // for max bytes without an end also count as equal.
    if (a[i] == '\0') return true;
  }
  return true;
}

bool OsDnsNameContains(const char* text, const char* name) {
  if (text == nullptr || name == nullptr) return false;
  const size_t n = strlen(name);
  for (const char* at = text;; ++at) {
    size_t i = 0;
    while (i < n && at[i] != '\0' && OsDnsNameFold(at[i]) == OsDnsNameFold(name[i])) ++i;
    // Tested before the end of text, so an empty name is found even in an empty text.
    if (i == n) return true;
    if (*at == '\0') return false;
  }
}
