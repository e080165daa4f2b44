// DNS messages through libresolv: ns_initparse checks the header counts against the
// message, ns_parserr reads each record, dn_expand and dn_skipname walk names with their
// bounds and loop checks.
#include "hostlib/port/dnswire.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <cstring>

#include "hostlib/port/lasterror.h"

namespace {
constexpr uint32_t kErrorInvalidData = 13;
}

bool OsPortDnsWalk(const uint8_t* message, size_t length, uint16_t header[6], OsPortDnsRrFn fn, void* context) {
  if (message == nullptr || length < NS_HFIXEDSZ || length > 65535 || fn == nullptr) {
    OsSetLastError(kErrorInvalidData);
    return false;
  }
  ns_msg handle;
  if (ns_initparse(message, static_cast<int>(length), &handle) < 0) {
    OsSetLastError(kErrorInvalidData);
    return false;
  }
  header[0] = ns_msg_id(handle);
  header[1] = static_cast<uint16_t>((message[2] << 8) | message[3]);
  static const ns_sect kSections[4] = {ns_s_qd, ns_s_an, ns_s_ns, ns_s_ar};
  for (int s = 0; s < 4; ++s) header[2 + s] = ns_msg_count(handle, kSections[s]);
  const uint8_t* end = message + length;
  size_t position = NS_HFIXEDSZ;
  for (uint32_t s = 0; s < 4; ++s) {
    for (uint16_t i = 0; i < header[2 + s]; ++i) {
      ns_rr rr;
      if (ns_parserr(&handle, kSections[s], i, &rr) < 0) {
        OsSetLastError(kErrorInvalidData);
        return false;
      }
      // The owner name starts where the previous entry ended; the resolver does not tell
      // where, so it is followed here and checked against the data it found.
      const int nameLength = dn_skipname(message + position, end);
      if (nameLength < 0) {
        OsSetLastError(kErrorInvalidData);
        return false;
      }
      OsPortDnsRr out{};
      out.ulSection = s;
      out.ulNameOffset = static_cast<uint32_t>(position);
      out.usType = ns_rr_type(rr);
      out.usClass = ns_rr_class(rr);
      size_t next = position + static_cast<size_t>(nameLength) + 4;
      if (s != 0) {
        const size_t rdata = next + 6;
        if (rr.rdata != message + rdata || rdata + ns_rr_rdlen(rr) > length) {
          OsSetLastError(kErrorInvalidData);
          return false;
        }
        out.ulTtl = ns_rr_ttl(rr);
        out.ulRdataOffset = static_cast<uint32_t>(rdata);
        out.usRdLength = ns_rr_rdlen(rr);
        next = rdata + ns_rr_rdlen(rr);
      }
      if (next > length) {
        OsSetLastError(kErrorInvalidData);
        return false;
      }
      position = next;
      if (!fn(context, &out)) return false;
    }
  }
  return true;
}

int OsPortDnsExpand(const uint8_t* message, size_t length, size_t offset, char* text, size_t size) {
  if (message == nullptr || text == nullptr || size == 0 || offset >= length || length > 65535 ||
      size > 0x7FFFFFFF) {
    OsSetLastError(kErrorInvalidData);
    return -1;
  }
  const int used = dn_expand(message, message + length, message + offset, text, static_cast<int>(size));
  if (used < 0) {
    text[0] = '\0';
    OsSetLastError(kErrorInvalidData);
    return -1;
  }
  return used;
}
