// Runs one test program in its own network and IPC namespaces: loopback up, and
// a POSIX queue limit of 32 messages (a creator without CAP_SYS_RESOURCE is held
// to it); the machine's own network and limits stay untouched.
// Usage: nvq_namespace_run PROGRAM [ARGS...]. When the namespaces are refused the
// reason is printed and the exit status is 77, which ctest reports as skipped.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kSkipped = 77;

bool LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

bool QueueLimit(const char* value) {
  const int fd = open("/proc/sys/fs/mqueue/msg_max", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t length = std::strlen(value);
  const bool ok = write(fd, value, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0) {
    const int error = errno;
    // Listing the cases touches nothing, so test discovery works without namespaces.
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
        execv(argv[1], argv + 1);
        std::perror(argv[1]);
        return 127;
      }
    }
    std::printf("SKIPPED: unshare --net --ipc refused (%s); run as root for this test\n", std::strerror(error));
    return kSkipped;
  }
  if (!LoopbackUp()) {
    std::perror("bringing lo up");
    return 1;
  }
  if (!QueueLimit("32")) {
    std::perror("writing /proc/sys/fs/mqueue/msg_max");
    return 1;
  }
  std::fflush(stdout);
  execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
