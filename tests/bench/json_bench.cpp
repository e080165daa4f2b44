// The JSON reader on web-API replies (an event reply, a settings reply and a large
// settings reply): one load and the reads of the members the monitoring code reads,
// beside nlohmann::json parsing the same bytes and reading the same members (when its
// header is installed: nlohmann-json3-dev).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hostlib/base/os_cosjson.h"
#include "hostlib/base/os_cosmem.h"

#if NVQ_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// EventSeqNum occurs both inside Registered and at the top level, so a reader has to keep the two
// levels apart.
std::string EventReply() {
  return "{\"Registered\":{\"EventSeqNum\":\"1042\",\"PCID\":\"{6F1A2B3C-0000-1111-2222-333344445555}\"},"
         "\"Events\":[{\"Type\":\"ButtonPressed\",\"Button\":\"3\",\"SessionId\":\"77\"},"
         "{\"Type\":\"UserChanged\",\"LoggedIn\":\"true\",\"UserName\":\"operator\",\"SessionId\":\"78\"}],"
         "\"EventSeqNum\":\"1042\"}";
}

// The first part closes Network but leaves Settings and the root object open. Each profile can
// then be appended with a leading comma, and the final two braces close both.
std::string Settings(int extra) {
  std::string text =
      "{\"Settings\":{\"PollTimeout\":\"30000\",\"EventRetryDelay\":\"1000\",\"ButtonCount\":\"16\","
      "\"DisplayString\":\"Ready to scan\",\"Language\":\"en_usa\",\"Model\":\"QX-900\","
      "\"Firmware\":\"2.2.0\",\"Features\":[\"duplex\",\"ultrasonic\",\"imprinter\"],\"Network\":"
      "{\"Address\":\"192.168.1.20\",\"Mask\":\"255.255.255.0\",\"Dhcp\":true}";
  for (int i = 0; i < extra; ++i) {
    text += ",\"Profile" + std::to_string(i) + "\":{\"Name\":\"Profile number " + std::to_string(i) +
            "\",\"Dpi\":300,\"Color\":\"24bit\",\"Duplex\":false,\"Pages\":[1,2,3,4],\"Note\":\"\\u00e9t\\u00e9\"}";
  }
  return text + "}}";
}

struct Case {
  std::string text;
  // Parts stay separate because the two readers need different forms: Ours joins them with dots,
  // while Nlohmann steps down one key at a time.
  std::vector<std::vector<std::string>> members;  // each a key path's parts
};

Case EventCase() { return {EventReply(), {{"Registered", "EventSeqNum"}, {"EventSeqNum"}}}; }
Case SettingsCase(int extra) {
  Case c{Settings(extra),
         {{"Settings", "PollTimeout"},
          {"Settings", "EventRetryDelay"},
          {"Settings", "ButtonCount"},
          {"Settings", "DisplayString"},
          {"Settings", "Language"},
          {"Settings", "Network", "Address"}}};
  // Reads a name from the last profile, near the end of the text: 2000 extras give "Profile1999".
  // With no extras there is no profile to ask for.
  if (extra > 0) c.members.push_back({"Settings", "Profile" + std::to_string(extra - 1), "Name"});
  return c;
}

// {"Settings", "Network", "Address"} becomes "Settings.Network.Address". A key that itself held a
// dot could not be told apart from two parts.
std::string Dotted(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += (path.empty() ? "" : ".") + part;
  return path;
}

// Paths are joined before the loop, so the timing covers only building the COsJson, loading the
// text, reading the members and destroying the object.
void Ours(benchmark::State& state, const Case& c) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  std::vector<std::string> paths;
  for (const auto& parts : c.members) paths.push_back(Dotted(parts));
  char buffer[1024];
  for (auto _ : state) {
    COsJson json;
    if (!json.Load(c.text.c_str(), nullptr, false)) state.SkipWithError("load failed");
    for (const std::string& path : paths) {
      if (!json.GetValue(path.c_str(), buffer, sizeof buffer, nullptr, false, nullptr)) state.SkipWithError("missing");
      benchmark::DoNotOptimize(buffer);
    }
  }
  // The text counts once per iteration, however many members are read from it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.text.size()));
}

#if NVQ_HAVE_NLOHMANN
void Nlohmann(benchmark::State& state, const Case& c) {
  for (auto _ : state) {
    // The const matters: operator[] on a const object does not insert a missing key but requires
    // it to exist, so each path in a Case must be present in its text.
    const nlohmann::json json = nlohmann::json::parse(c.text);
    for (const auto& parts : c.members) {
      const nlohmann::json* node = &json;
      for (const std::string& part : parts) node = &(*node)[part];
      // Strings are taken without quotes and other types as their JSON text. The members listed in
      // the cases are all strings, so they take the first branch.
      std::string value = node->is_string() ? node->get<std::string>() : node->dump();
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.text.size()));
}
#endif

// The texts are built once, during static initialisation before main, and the benchmarks receive
// them by const reference.
const Case kEvent = EventCase();
const Case kSettings = SettingsCase(0);
const Case kLarge = SettingsCase(2000);

// Named "<case>/ours" and "<case>/<peer>" so scripts/bench prints each pair as a ratio.
BENCHMARK_CAPTURE(Ours, event, kEvent)->Name("json_event/ours");
BENCHMARK_CAPTURE(Ours, settings, kSettings)->Name("json_settings/ours");
BENCHMARK_CAPTURE(Ours, large_settings, kLarge)->Name("json_large_settings/ours");
#if NVQ_HAVE_NLOHMANN
BENCHMARK_CAPTURE(Nlohmann, event, kEvent)->Name("json_event/nlohmann");
BENCHMARK_CAPTURE(Nlohmann, settings, kSettings)->Name("json_settings/nlohmann");
BENCHMARK_CAPTURE(Nlohmann, large_settings, kLarge)->Name("json_large_settings/nlohmann");
#endif

}  // namespace

BENCHMARK_MAIN();
