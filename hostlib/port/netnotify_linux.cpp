// Adapter change notices from a routing netlink socket. libmnl opens, binds and walks
// the messages (mnl_cb_run); this file only says what each message means.
#include "hostlib/port/netnotify.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "hostlib/port/lasterror.h"

struct OsPortNetNotify {
  mnl_socket* socket = nullptr;
  int stop = -1;  // eventfd: readable once the stop was asked for
  OsPortNetNotifyFn callback = nullptr;
  void* context = nullptr;
  std::thread thread;
};

namespace {

struct Walk {
  OsPortNetNotice* notices;
  size_t capacity;
  size_t count;
};

OsPortNetNotice Meaning(const nlmsghdr* message) {
  switch (message->nlmsg_type) {
    case RTM_NEWADDR:
      return OS_PORT_NETNOTICE_NEW;
    case RTM_DELADDR:
    case RTM_DELLINK:
      return OS_PORT_NETNOTICE_REMOVED;
    case RTM_NEWLINK: {
      if (message->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return OS_PORT_NETNOTICE_NONE;
      ifinfomsg info;
      memcpy(&info, mnl_nlmsg_get_payload(message), sizeof info);
      // Only a change of the up or running state is a notice; other changes are parameters.
      if ((info.ifi_change & (IFF_UP | IFF_RUNNING)) == 0) return OS_PORT_NETNOTICE_NONE;
      const unsigned both = IFF_UP | IFF_RUNNING;
      return (info.ifi_flags & both) == both ? OS_PORT_NETNOTICE_NEW : OS_PORT_NETNOTICE_REMOVED;
    }
    default:
      return OS_PORT_NETNOTICE_NONE;
  }
}

int OnMessage(const nlmsghdr* message, void* data) {
  auto* walk = static_cast<Walk*>(data);
  const OsPortNetNotice notice = Meaning(message);
  if (notice != OS_PORT_NETNOTICE_NONE) {
    if (walk->count < walk->capacity) walk->notices[walk->count] = notice;
    ++walk->count;
  }
  return MNL_CB_OK;
}

void Run(OsPortNetNotify* notify) {
  notify->callback(notify->context, OS_PORT_NETNOTICE_INITIAL);
  alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
  const int fd = mnl_socket_get_fd(notify->socket);
  for (;;) {
    pollfd fds[2] = {{notify->stop, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // nothing to wait on any more; the stop still joins
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    const ssize_t n = mnl_socket_recvfrom(notify->socket, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Messages were lost (ENOBUFS) or the socket failed: something may have changed.
      notify->callback(notify->context, OS_PORT_NETNOTICE_NEW);
      if (errno != ENOBUFS) return;
      continue;
    }
    OsPortNetNotice notices[64];
    const size_t count = OsPortNetNotifyParse(buffer, static_cast<size_t>(n), notices, 64);
    for (size_t i = 0; i < count && i < 64; ++i) notify->callback(notify->context, notices[i]);
    if (count > 64) notify->callback(notify->context, OS_PORT_NETNOTICE_NEW);
  }
}

void Free(OsPortNetNotify* notify) {
  if (notify->socket != nullptr) mnl_socket_close(notify->socket);
  if (notify->stop >= 0) close(notify->stop);
  delete notify;
}

}  // namespace

size_t OsPortNetNotifyParse(const void* buffer, size_t length, OsPortNetNotice* notices, size_t capacity) {
  Walk walk{notices, capacity, 0};
  // libmnl compares a message's length with the bytes left as signed numbers, so a
  // length of 2 GiB or more would pass its check: the walk is given only the messages
  // whose lengths lie within the bytes (unsigned), the rest counts as cut off.
  size_t good = 0;
  const auto* bytes = static_cast<const char*>(buffer);
  while (length - good >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    memcpy(&header, bytes + good, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - good) break;
    const size_t aligned = MNL_ALIGN(static_cast<size_t>(header.nlmsg_len));
    good += aligned < length - good ? aligned : length - good;
  }
  // Sequence and port 0: notices are not answers to a request of ours. A malformed
  // message or an error message ends the walk; what was read before it counts.
  if (good != 0) (void)mnl_cb_run(buffer, good, 0, 0, OnMessage, &walk);
  return walk.count;
}

OsPortNetNotify* OsPortNetNotifyStart(OsPortNetNotifyFn callback, void* context) {
  if (callback == nullptr) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* notify = new (std::nothrow) OsPortNetNotify;
  if (notify == nullptr) {
    OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  notify->callback = callback;
  notify->context = context;
  notify->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  notify->socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (notify->stop < 0 || notify->socket == nullptr || mnl_socket_bind(notify->socket, groups, MNL_SOCKET_AUTOPID) < 0) {
    (void)OsSetLastErrorFromErrno(errno);
    Free(notify);
    return nullptr;
  }
  try {
    notify->thread = std::thread(Run, notify);
  } catch (...) {  // no thread: nothing was started
    OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
    Free(notify);
    return nullptr;
  }
  return notify;
}

void OsPortNetNotifyStop(OsPortNetNotify* notify) {
  if (notify == nullptr) return;
  const uint64_t one = 1;
  // An eventfd write fails only when the counter would overflow, which one write cannot do.
  (void)!write(notify->stop, &one, sizeof one);
  if (notify->thread.joinable()) notify->thread.join();
  Free(notify);
}
