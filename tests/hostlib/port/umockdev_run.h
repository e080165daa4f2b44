// Runs this test program again under one of umockdev's launchers (which preload its
// library), with a marker variable that tells the child it is the one under the test
// bed; its exit status (-1 when it could not start, -2 when it outlasted a minute).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace nvq_test {

// The program's path on PATH, or empty.
inline std::string FindProgram(const char* name) {
  const char* path = getenv("PATH");
  const std::string folders = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= folders.size()) {
    const size_t end = std::min(folders.find(':', at), folders.size());
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::string();
}

// launcher: the launcher and its own arguments, this program and `filter` follow.
inline int RunSelfUnderUmockdev(std::vector<std::string> launcher, const std::string& filter, const char* marker) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::vector<std::string> args = std::move(launcher);
  args.push_back(self);
  args.push_back("--gtest_filter=" + filter);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  env.push_back(std::string(marker) + "=1");
  // The test bed's library is preloaded ahead of the sanitizer's run time, and its own
  // allocations are not this program's to answer for.
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  for (int waited = 0; waited < 600; ++waited) {
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(child, SIGKILL);
  (void)waitpid(child, &status, 0);  // reaped; the case already failed on the time-out
  return -2;
}

}  // namespace nvq_test
