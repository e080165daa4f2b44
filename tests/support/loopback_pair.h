#pragma once
// A connected loopback TCP pair: the connecting end, with TCP_NODELAY (a small write
// goes out at once, as the programs' own sockets send), and the accepted end. False,
// with nothing left open, when a step failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

inline bool LoopbackTcpPair(int* client, int* server) {
  *client = -1;
  *server = -1;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (*client >= 0 && setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
        connect(*client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      *server = accept(listener, nullptr, nullptr);
    }
  }
  close(listener);
  if (*server >= 0) return true;
  if (*client >= 0) close(*client);
  *client = -1;
  return false;
}
