#pragma once
// The reader of received DNS messages: the header, and the questions and records of
// the four sections in order as OsDnsRecord items, with the data of A, AAAA, PTR, SRV
// and TXT records decoded. The sections are walked by the C library's resolver (through
// the port); every read of a record's data is checked against its length, and names are
// refused past 16 compression pointers or 255 characters. Nothing is allocated: the
// caller hands in the one work record that each item is decoded into.
#include <cstddef>
#include <cstdint>

#include "hostlib/scanner/os_cosdnsrecordmgr.h"

struct OsDnsHeader {
  uint16_t usId;
  uint16_t usFlags;
  uint16_t usQuestions;
  uint16_t usAnswers;
  uint16_t usAuthorities;
  uint16_t usAdditionals;
};

// The sections an item comes from.
constexpr uint32_t OS_DNS_SECTION_QUESTION = 0;
constexpr uint32_t OS_DNS_SECTION_ANSWER = 1;
constexpr uint32_t OS_DNS_SECTION_AUTHORITY = 2;
constexpr uint32_t OS_DNS_SECTION_ADDITIONAL = 3;

// The Internet class, and the top bit of a record's class (cache flush in multicast DNS).
constexpr uint16_t OS_DNS_CLASS_IN = 1;
constexpr uint16_t OS_DNS_CLASS_FLUSH = 0x8000;
// Whether a record's class is IN, with or without the cache-flush bit.
inline bool OsDnsClassIsIn(uint16_t rrclass) {
  return (rrclass & static_cast<uint16_t>(~OS_DNS_CLASS_FLUSH)) == OS_DNS_CLASS_IN;
}

constexpr uint32_t OS_DNS_NAME_POINTERS = 16;  // compression pointers one name may follow
constexpr size_t OS_DNS_NAME_TEXT = 255;       // characters of a decoded name

// One question (usType its QTYPE, ulTtl 0, no data) or one record of the five types,
// with its class (the cache-flush or unicast-response bit included). Only usType,
// ulTtl, szOwner and the data of the type are set; the rest of the work record is left
// as the caller had it. false stops the delivery.
typedef bool (*OsDnsRecordFn)(void* context, const OsDnsRecord* record, uint16_t rrclass, uint32_t section);

// Reads the whole message first; only a message read in full is delivered to fn (may be
// null: a check only), so a refused message delivers nothing. false when the message is
// refused or fn stopped. header may be null.
[[nodiscard]] bool OsDnsMessageParse(const uint8_t* message, size_t length, OsDnsHeader* header,
                                     OsDnsRecord* work, OsDnsRecordFn fn, void* context);

// The name at offset as text (labels joined by ".", their bytes as received; the root
// is the empty text) into size bytes; *wireLength (may be null) gets the bytes the name
// takes at offset. false, text empty, when it points forward, to itself or past the
// message, follows more than 16 pointers, passes 255 characters, holds a zero byte or
// does not fit size.
[[nodiscard]] bool OsDnsNameDecode(const uint8_t* message, size_t length, size_t offset, char* text, size_t size,
                                   size_t* wireLength);

// DNS names compare without regard to ASCII letter case (other bytes as they are): each
// name is read within max bytes (names from the network need not end inside their
// field). true when equal.
bool OsDnsNameEqual(const char* a, const char* b, size_t max = OS_DNS_NAME);
// Whether name occurs in text, ASCII letter case aside; an empty name occurs everywhere.
bool OsDnsNameContains(const char* text, const char* name);
// The ASCII lower-case form of a name byte.
inline char OsDnsNameFold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
