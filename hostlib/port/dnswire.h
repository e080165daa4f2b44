#pragma once
// The wire form of DNS messages through the C library's resolver functions (libresolv):
// the sections walked with their bounds checked, and names expanded from their
// compressed form. Offsets count from the message's first byte.
#include <cstddef>
#include <cstdint>

// One question or resource record as the message holds it. A question has no TTL and
// no data (both 0).
struct OsPortDnsRr {
  uint32_t ulSection;     // 0 question, 1 answer, 2 authority, 3 additional
  uint32_t ulNameOffset;  // where the owner name starts
  uint16_t usType;
  uint16_t usClass;
  uint32_t ulTtl;
  uint32_t ulRdataOffset;
  uint16_t usRdLength;
};

// Called for each question and record in message order; false stops the walk.
typedef bool (*OsPortDnsRrFn)(void* context, const OsPortDnsRr* rr);

// The header's id, flags and four counts (questions, answers, authorities,
// additionals), then every question and record in order. false when the resolver
// refuses the message (counts that pass its end, a record passing the end, bytes after
// the last record, a name it cannot expand) or fn stopped the walk; fn may have seen
// the records before the point of refusal.
bool OsPortDnsWalk(const uint8_t* message, size_t length, uint16_t header[6], OsPortDnsRrFn fn, void* context);

// The name at offset in the resolver's text form (labels joined by ".", special and
// unprintable bytes escaped as "\c" and "\DDD"; the root as "."): the count of wire
// bytes it takes at offset, or -1 when it cannot be expanded into size bytes.
int OsPortDnsExpand(const uint8_t* message, size_t length, size_t offset, char* text, size_t size);
