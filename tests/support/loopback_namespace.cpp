/*
 * Moves the calling thread into a new network namespace and keeps a descriptor of the old one for
 * the way back. An m_previous of -1 means the thread never moved. Destroy the object on the thread
 * that made it, as setns moves only its caller.
 */
#include "tests/support/loopback_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

LoopbackNamespace::LoopbackNamespace() {
  // Namespaces belong to threads; /proc/self would give the main thread's.
  m_previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (m_previous < 0) {
    m_error = std::string("cannot open the current network namespace: ") + strerror(errno);
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    m_error = std::string("cannot make a network namespace: ") + strerror(errno);
    close(m_previous);
    m_previous = -1;
    return;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  strncpy(request.ifr_name, "lo", sizeof request.ifr_name - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
      (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) != 0)) {
    // m_previous stays open here: the thread has already moved, so the destructor must still take
    // it back.
    m_error = std::string("cannot bring the loopback interface up: ") + strerror(errno);
  }
  if (fd >= 0) close(fd);
}

LoopbackNamespace::~LoopbackNamespace() {
  if (m_previous < 0) return;
  // Going back can only fail when the old namespace is gone, which a held descriptor prevents.
  (void)setns(m_previous, CLONE_NEWNET);
  close(m_previous);
}
