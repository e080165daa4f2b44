/*
 * Forks a child that changes to an unprivileged user, runs the step and sends its text back
 * through a pipe; the exit status decides whether the parent accepts that text.
 */
#include "tests/hostlib/system/run_as_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

[[noreturn]] void StepInChild(const std::function<std::string()>& step, int out) {
  // The user id goes last, since changing groups needs the rights that setuid gives up.
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
  const std::string text = step();
  const bool sent = write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  _exit(sent ? 0 : 3);
}

}  // namespace

std::string RunAsNobody(const std::function<std::string()>& step) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "child failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    StepInChild(step, pipeFds[1]);
  }
  // While the parent holds a write end, read would never report the end of the text.
  close(pipeFds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed";
  }
  return text;
}
