// Fuzz target of the client's ".inquiry" file: the input is the file as another process
// (or a damaged disk) left it. It is read into a record as the settings request reads
// its previous values, merged with itself and written again; the written text must read
// back, and after one more round it must not change any more (what is written is what
// the next reader sees).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_coswebapi.h"
#include "hostlib/scanner/os_coswireweb_settings.h"

namespace {

constexpr size_t kText = 65536;

std::string Round(const OsWebApiSettings& settings) {
  static char text[kText];
  if (!OsWirewebInquiryText(&settings, text, sizeof text)) abort();  // 30 bounded values always fit
  if (strlen(text) == 0 || text[strlen(text) - 1] != '}') abort();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size > 256 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  COsWebApi api;
  OsWebApiSettings previous;
  if (!api.ParseSettings(input.c_str(), &previous, true)) return 0;
  OsWebApiSettings merged;
  OsWirewebMergeSettings(&previous, &previous, &merged);
  const std::string first = Round(merged);
  OsWebApiSettings again;
  if (!api.ParseSettings(first.c_str(), &again, true)) abort();  // a written file always reads
  const std::string second = Round(again);
  OsWebApiSettings third;
  if (!api.ParseSettings(second.c_str(), &third, true)) abort();
  if (Round(third) != second) abort();
  if (memcmp(&third, &again, sizeof third) != 0) abort();
  return 0;
}
