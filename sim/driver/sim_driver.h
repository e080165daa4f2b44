#pragma once
// The simulated scanner driver: a shared library with one task entry (task text in,
// reply text out; the reply stays the library's until the next call). Built three ways:
//   driver.so       DriverEntry (the installer's driver);
//   device.so       ScannerEntry (a device library of the scanner service);
//   deviceevent.so  DeviceEventHttp (the HTTP event library of the scanner service).
// The last two also export DeviceEvent (the mark of a library that uses the scanner
// service), keep the functions a registercallback task names, and call one of them on a
// thread of their own when a test asks (SimDriverFire, below).
//
// Beside the library file:
//   driver.script      how to answer, read before every task; one rule a line:
//                        <task> answer success|null|empty|garbage|truncated|noreportstatus|emptyreportstatus
//                        <task> status <text>      reportstatus with this status text
//                        <task> block <path>       wait (at most 60 s) until the file exists
//                        <task> delay <ms>         wait before answering
//                        <task> busy <n>           status "busy" for the first n of these tasks
//                        <task> answer throw       the entry throws a C++ exception
//                        scanner <folder>          the simulated scanner (default "scanner" beside)
//                      '#' starts a comment; a task without rules succeeds.
//   driver.transcript  appended: "load <pid> <thread>", "unload <pid> <thread>",
//                      "task <thread> <bytes>" followed by the task text verbatim and a newline,
//                      "note <text>" for what the simulated scanner did.
// downloadbegin announces the package (filename, datasize); downloadrun copies it into the
// scanner folder and fails with status "failure" when the copy does not have the
// announced size.
#include <string>
#include <vector>

namespace simdriver {

constexpr const char* kScriptName = "driver.script";
constexpr const char* kTranscriptName = "driver.transcript";

struct Rule {
  std::string task;
  std::string key;
  std::string value;
};

// The rules of a script file; none when it cannot be read.
std::vector<Rule> ReadScript(const std::string& path);

// What the script says for one task.
struct Plan {
  std::string answer = "success";
  std::string status = "success";
  std::string blockPath;
  long delayMs = 0;
  long busyCount = 0;
};
Plan PlanFor(const std::vector<Rule>& rules, const std::string& task);
std::string ScannerFolder(const std::vector<Rule>& rules, const std::string& folder);

// The first element inside the task envelope ("" when none) and the envelope's id.
std::string TaskName(const std::string& task);
long TaskId(const std::string& task);
// Text of the first <name> element, entity references resolved; false when absent.
bool ElementText(const std::string& task, const std::string& name, std::string* text);

// The reply to task id for an answer kind; null for the "null" answer.
bool BuildReply(const Plan& plan, long taskId, std::string* reply);

// The registration a registercallback task carries: false when a field is missing.
struct Registration {
  std::string name;
  unsigned long long function = 0;
  std::string userArgument;  // as the task wrote it
};
bool ReadRegistration(const std::string& task, Registration* registration);

// Copies the package into the folder; the note says what happened. False when the copy
// failed or its size differs from the announced one.
bool CopyPackage(const std::string& package, long long announced, const std::string& folder, std::string* note);

}  // namespace simdriver

// Test entries of device.so and deviceevent.so (C linkage, found with dlsym):
//   int SimDriverFire(const char* name, const char* text, void* reference)
//       calls the function registered as name with (text, reference) on a thread of the
//       library's own and waits for it: 0, or -1 when nothing is registered as name;
//   int SimDriverUserArgument(const char* name, char* out, unsigned long size)
//       the user argument text registered with name: 0, or -1.
// A registered function is int (*)(const char* text, void* reference).
