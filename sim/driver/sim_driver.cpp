// The entry point, the library's own folder and its transcript.
#include "sim/driver/sim_driver.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace simdriver {
namespace {

// Answer holds this for its whole run, scripted waits included, so a task blocked for 60 s also
// holds up other tasks, Fire and UserArgument until it ends.
std::mutex g_mutex;
// What the library keeps between calls, made by the first call and freed at unload, both
// under the mutex: another thread's last call and the unload are then ordered.
struct State {
  std::string reply;  // the last reply, the library's until the next call
  std::string package;
  // Below 0 means no complete downloadbegin so far, and downloadrun then copies nothing.
  long long announced = -1;
  std::map<std::string, long> busyGiven;              // busy answers given per task name
  std::map<std::string, Registration> registrations;  // by callback name
};
State* g_state = nullptr;

// The state; the caller holds the mutex.
State& Kept() {
  if (!g_state) g_state = new State;
  return *g_state;
}

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// Asks the loader which file holds this very function, so the script and transcript are sought
// beside the library and not beside the program. "/a/driver.so" gives "/a"; a path without a slash
// gives ".".
std::string Folder() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&Folder), &info) || !info.dli_fname) return ".";
  const std::string path = info.dli_fname;
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Closes the file on each call, so a test can read the text at once. If the file cannot be opened,
// the text is dropped silently.
void Append(const std::string& text) {
  FILE* file = fopen((Folder() + "/" + kTranscriptName).c_str(), "ab");
  if (!file) return;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

void Record(const char* what) {
  Append(std::string(what) + " " + std::to_string(getpid()) + " " + std::to_string(ThreadId()) + "\n");
}

// The block comes first, then the delay; one task may have both. After 60 s without the file the
// task goes on as if it had appeared.
void Wait(const Plan& plan) {
  if (!plan.blockPath.empty()) {
    struct stat info;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stat(plan.blockPath.c_str(), &info) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (plan.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
}

// What the simulated scanner does for a task; false turns a success into "failure".
bool Perform(const std::string& name, const std::string& task, const std::vector<Rule>& rules) {
  if (name == "downloadbegin") {
    std::string size;
    // Cleared first, so a downloadbegin that lacks a field cannot leave the previous package ready
    // for downloadrun.
    Kept().package.clear();
    Kept().announced = -1;
    if (!ElementText(task, "filename", &Kept().package) || !ElementText(task, "datasize", &size)) return false;
    Kept().announced = atoll(size.c_str());
    return true;
  }
  if (name == "registercallback") {
    Registration registration;
    if (!ReadRegistration(task, &registration)) return false;
    Kept().registrations[registration.name] = registration;
    Append("note registered " + registration.name + " " + registration.userArgument + "\n");
    return true;
  }
  if (name != "downloadrun") return true;
  std::string note = "downloadrun without downloadbegin";
  const bool copied =
      Kept().announced >= 0 && CopyPackage(Kept().package, Kept().announced, ScannerFolder(rules, Folder()), &note);
  Append("note " + note + "\n");
  return copied;
}

}  // namespace

// The returned pointer looks into the kept State: the next task that builds a reply, or the
// unload, ends its validity, so a caller must copy the text before then. Null text counts as an
// empty task.
const char* Answer(const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string task = text ? text : "";
  // Written before the wait, so a test can see that a blocked task has arrived. The byte count
  // marks the end of a text that may itself hold newlines.
  Append("task " + std::to_string(ThreadId()) + " " + std::to_string(task.size()) + "\n" + task + "\n");
  const std::vector<Rule> rules = ReadScript(Folder() + "/" + kScriptName);
  const std::string name = TaskName(task);
  Plan plan = PlanFor(rules, name);
  Wait(plan);
  // Comes before the busy count and Perform, so neither is touched; unwinding releases the mutex.
  if (plan.answer == "throw") throw std::runtime_error("the simulated driver throws");
  // Starts at 0 for a new name and is not reset before the unload. With "busy 2" the first two
  // calls raise it to 1 and 2 without performing the task; the third finds 2 < 2 false and
  // performs it.
  long& busy = Kept().busyGiven[name];
  if (busy < plan.busyCount) {
    ++busy;
    plan.status = "busy";
  } else if (!Perform(name, task, rules) && plan.status == "success") {
    plan.status = "failure";
  }
  if (!BuildReply(plan, TaskId(task), &Kept().reply)) return nullptr;
  return Kept().reply.c_str();
}

int Fire(const char* name, const char* text, void* reference) {
  Registration registration;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto found = Kept().registrations.find(name ? name : "");
    if (found == Kept().registrations.end()) return -1;
    // Copied out so that the mutex is free during the callback, which may then send a task through
    // Answer. Holding it would deadlock, since Fire waits for that thread.
    registration = found->second;
  }
  typedef int (*Callback)(const char*, void*);
  const Callback callback = reinterpret_cast<Callback>(static_cast<uintptr_t>(registration.function));
  const std::string copy = text ? text : "";
  // The library's own thread, as a driver reports from its device threads.
  std::thread thread([&] { (void)callback(text ? copy.c_str() : nullptr, reference); });
  // The thread uses this function's locals by reference, so they must outlive it.
  thread.join();
  return 0;
}

int UserArgument(const char* name, char* out, unsigned long size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = Kept().registrations.find(name ? name : "");
  // The terminating zero needs room too: a 4-character argument takes a size of at least 5.
  if (found == Kept().registrations.end() || !out || size <= found->second.userArgument.size()) return -1;
  memcpy(out, found->second.userArgument.c_str(), found->second.userArgument.size() + 1);
  return 0;
}

namespace {

__attribute__((constructor)) void OnLoad() { Record("load"); }
__attribute__((destructor)) void OnUnload() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_state;
    g_state = nullptr;
  }
  Record("unload");
}

}  // namespace
}  // namespace simdriver

#if defined(SIM_DRIVER_DEVICE) || defined(SIM_DRIVER_DEVICEEVENT)
#ifdef SIM_DRIVER_DEVICE
extern "C" __attribute__((visibility("default"))) const char* ScannerEntry(const char* task) {
  return simdriver::Answer(task);
}
#else
extern "C" __attribute__((visibility("default"))) const char* DeviceEventHttp(const char* task) {
  return simdriver::Answer(task);
}
#endif
// Shares State, script and transcript with the other entry, so busy counts and the last reply are
// common to both.
extern "C" __attribute__((visibility("default"))) const char* DeviceEvent(const char* task) {
  return simdriver::Answer(task);
}
extern "C" __attribute__((visibility("default"))) int SimDriverFire(const char* name, const char* text,
                                                                    void* reference) {
  return simdriver::Fire(name, text, reference);
}
extern "C" __attribute__((visibility("default"))) int SimDriverUserArgument(const char* name, char* out,
                                                                            unsigned long size) {
  return simdriver::UserArgument(name, out, size);
}
#elif !defined(SIM_DRIVER_NO_ENTRY)
extern "C" __attribute__((visibility("default"))) const char* DriverEntry(const char* task) {
  return simdriver::Answer(task);
}
#else
// The variant without the entry point still exports something, as a real library would.
extern "C" __attribute__((visibility("default"))) const char* DriverVersion() { return "simulated"; }
#endif
