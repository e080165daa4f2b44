// Runs one test program in its own network and IPC namespaces: loopback up with two
// further addresses, 127.0.0.2/32 and 127.0.0.3/32 (a connection to one of them, or
// from a socket bound to one, arrives from that address: two test hosts besides
// 127.0.0.1), and a POSIX queue limit of 32 messages (a creator without
// CAP_SYS_RESOURCE is held to it); the machine's own network and limits stay untouched.
// Usage: nvq_namespace_run PROGRAM [ARGS...]. When the namespaces are refused the
// reason is printed and the exit status is 77, which ctest reports as skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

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

// As "ip addr add ADDRESS/32 dev lo": one netlink request, acknowledged.
bool AddLoopbackAddress(const char* text) {
  in_addr address{};
  const unsigned index = if_nametoindex("lo");
  if (index == 0 || inet_pton(AF_INET, text, &address) != 1) return false;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_NEWADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;
  request.body.ifa_prefixlen = 32;
  request.body.ifa_scope = RT_SCOPE_HOST;
  request.body.ifa_index = index;
  for (const unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    rtattr* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(sizeof address);
    std::memcpy(RTA_DATA(attribute), &address, sizeof address);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  }
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(request.header.nlmsg_len);
  alignas(nlmsghdr) char answer[1024];
  const ssize_t got = ok ? recv(fd, answer, sizeof answer, 0) : -1;
  const nlmsghdr* reply = reinterpret_cast<const nlmsghdr*>(answer);
  ok = ok && got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && reply->nlmsg_type == NLMSG_ERROR;
  if (ok) {
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
    if (error != 0) errno = error;
    ok = error == 0;
  }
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
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    if (!AddLoopbackAddress(address)) {
      std::fprintf(stderr, "adding %s/32 to lo: %s\n", address, std::strerror(errno));
      return 1;
    }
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
