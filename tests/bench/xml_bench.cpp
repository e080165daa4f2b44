// Load speed of the XML reader on a 1 MiB device-list-like document, beside
// libexpat parsing the same bytes.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "hostlib/core/os_cosmem.h"
#include "hostlib/core/os_cosxml.h"

namespace {

// Device entries in the form of the library's device lists until the text reaches 1 MiB.
const std::string& DeviceList() {
  static const std::string text = [] {
    std::string list = "<?xml version='1.0' encoding='UTF-8'?>\n<devicelist version='2'>\n";
    for (int i = 0; list.size() < (1u << 20); ++i) {
      const std::string n = std::to_string(i);
      list += "\t<device index='" + n +
              "' kind='net'>\n"
              "\t\t<connection>network</connection>\n"
              "\t\t<name>Scanner " +
              n +
              "</name>\n"
              "\t\t<vid>0x1A2B</vid>\n\t\t<pid>0x00" +
              std::to_string(i % 90 + 10) +
              "</pid>\n"
              "\t\t<serial>SN" +
              n +
              "</serial>\n"
              "\t\t<devicefilename><![CDATA[\\\\?\\net#" +
              n +
              "]]></devicefilename>\n"
              "\t\t<ipv4>10.0." +
              std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) +
              "</ipv4>\n"
              "\t\t<lockportin>5001</lockportin>\n\t\t<lockportout>5000</lockportout>\n"
              "\t\t<ssidname>office &amp; lab</ssidname>\n"
              "\t</device>\n";
    }
    return list + "</devicelist>\n";
  }();
  return text;
}

void Report(benchmark::State& state, size_t bytes) {
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
}

void BM_CosXmlLoad(benchmark::State& state) {
  static COsMem memory(OS_MEM_METHOD_MALLOC, true);
  const std::string& text = DeviceList();
  COsXml xml;
  for (auto _ : state) {
    const EOSSTS status = xml.DocumentLoad(text.c_str(), static_cast<long>(text.size()));
    if (status != OS_STS_SUCCESS) state.SkipWithError("DocumentLoad failed");
    benchmark::DoNotOptimize(xml.GetAtomCount());
  }
  state.counters["atoms"] = xml.GetAtomCount();
  Report(state, text.size());
}

void XMLCALL CountStart(void* data, const XML_Char*, const XML_Char**) { ++*static_cast<long*>(data); }
void XMLCALL NoEnd(void*, const XML_Char*) {}

void BM_ExpatParse(benchmark::State& state) {
  const std::string& text = DeviceList();
  long elements = 0;
  for (auto _ : state) {
    elements = 0;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &elements);
    XML_SetElementHandler(parser, CountStart, NoEnd);
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError("XML_Parse failed");
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(elements);
  }
  state.counters["elements"] = static_cast<double>(elements);
  Report(state, text.size());
}

BENCHMARK(BM_CosXmlLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpatParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
