#pragma once
// Runs a check in a child process under another user (by default the unprivileged
// 65534), for behaviour that root never sees. The check returns "" when it passed,
// else what went wrong; RunAs hands that text back ("child failed..." when the child
// did not report).
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

inline std::string RunAs(const std::function<std::string()>& check, uid_t uid = kNobodyUid, gid_t gid = kNobodyGid) {
  int pipes[2];
  if (pipe(pipes) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(pipes[0]);
    std::string result = "could not become the user";
    if (setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0) result = check();
    ssize_t written = write(pipes[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  close(pipes[1]);
  std::string result;
  char chunk[256];
  ssize_t got;
  while ((got = read(pipes[0], chunk, sizeof chunk)) > 0) result.append(chunk, static_cast<size_t>(got));
  close(pipes[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: " + result;
  }
  return result;
}
