// Fuzz target of the DNS message reader: any bytes as a received message, every item
// delivered checked (names and TXT strings end inside their fields, at most 255
// characters, at most 256 strings), then the name decoder at every offset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hostlib/scanner/os_cosdnsmessage.h"

namespace {

bool Check(void* context, const OsDnsRecord* r, uint16_t, uint32_t section) {
  ++*static_cast<size_t*>(context);
  if (section > OS_DNS_SECTION_ADDITIONAL) abort();
  if (strnlen(r->szOwner, sizeof r->szOwner) > OS_DNS_NAME_TEXT) abort();
  if (section == OS_DNS_SECTION_QUESTION) return true;
  switch (r->usType) {
    case OS_DNS_TYPE_PTR:
      if (strnlen(r->data.szPtr, sizeof r->data.szPtr) > OS_DNS_NAME_TEXT) abort();
      break;
    case OS_DNS_TYPE_SRV:
      if (strnlen(r->data.srv.szTarget, sizeof r->data.srv.szTarget) > OS_DNS_NAME_TEXT) abort();
      break;
    case OS_DNS_TYPE_TXT:
      if (r->data.txt.ulCount > OS_DNS_TXT_STRINGS) abort();
      for (uint32_t i = 0; i < r->data.txt.ulCount; ++i)
        if (strnlen(r->data.txt.aszText[i], 256) > 255) abort();
      break;
    case OS_DNS_TYPE_A:
    case OS_DNS_TYPE_AAAA:
      break;
    default:
      abort();  // other types are passed over
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input in a block of exactly its size, so a read past it is seen.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* in = bytes.empty() ? nullptr : bytes.data();
  static std::unique_ptr<OsDnsRecord> work(new OsDnsRecord());
  size_t delivered = 0;
  OsDnsHeader header{};
  const bool ok = OsDnsMessageParse(in, size, &header, work.get(), Check, &delivered);
  // A refused message delivers nothing; an accepted one at most its counts.
  if (!ok && delivered != 0) abort();
  if (ok && delivered > static_cast<size_t>(header.usQuestions) + header.usAnswers + header.usAuthorities +
                            header.usAdditionals)
    abort();
  for (size_t offset = 0; offset < size && offset < 512; ++offset) {
    char text[256];
    size_t wire = 0;
    if (OsDnsNameDecode(in, size, offset, text, sizeof text, &wire) && (wire == 0 || offset + wire > size ||
                                                                         strlen(text) > OS_DNS_NAME_TEXT))
      abort();
  }
  return 0;
}
