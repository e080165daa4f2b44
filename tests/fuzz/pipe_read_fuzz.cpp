// Fuzz target of the network pipe read path: the first bytes choose up to eight request
// sizes, the rest arrives on the bulk-in socket (a loopback connection of the target's
// own), and requests are read until one fails. Every request must end with a result and
// never write past the caller's buffer, which is exactly its size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cossocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size < 1) return 0;
  const size_t sizes = data[0] % 8 + 1;
  if (size < 1 + sizes * 2) return 0;
  COsSocket listener;
  if (listener.SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, "fuzz") != OS_STS_SUCCESS) return 0;
  if (listener.Listen(1) != OS_STS_SUCCESS) return 0;
  char host[64];
  char port[16];
  if (listener.GetAddress(host, sizeof host, port, sizeof port) != OS_STS_SUCCESS) return 0;
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(port)));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (connect(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listener.Accept(2000, nullptr, nullptr) != 0) {
    close(peer);
    return 0;
  }
  const uint8_t* bytes = data + 1 + sizes * 2;
  const size_t length = size - 1 - sizes * 2;
  if (length != 0 && send(peer, bytes, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) abort();
  shutdown(peer, SHUT_WR);

  OsUsbInfo info{};
  info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
  info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  // The connection object is made whole without a store: its files stay unmade.
  std::unique_ptr<COsUsbImpl> impl(new COsUsbImpl(nullptr, nullptr, nullptr, nullptr, "", false, 2, nullptr, nullptr,
                                                  nullptr, nullptr, 0, nullptr, 0, false));
  impl->m_posusbinfo = &info;
  impl->m_lIsOpen = 1;
  // A lost connection's partial close would free the sockets, and this one is borrowed:
  // the loss is ignored as during an open (the reads are the point here).
  impl->m_blDisableOsUsbSetConnection = true;
  // The listener object carries the accepted connection; the record borrows it.
  info.apossocket[OS_USBPIPE_BULKIN] = &listener;
  // A request of 0 bytes inside a partial block takes nothing: the number of requests is bounded.
  for (size_t i = 0, n = 0; n < 4096; i = (i + 1) % sizes, ++n) {
    const uint32_t want = static_cast<uint32_t>(data[1 + i * 2] | data[2 + i * 2] << 8);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[want ? want : 1]);
    uint32_t count = 0;
    const EOSSTS status = impl->IoctlSocket(OS_USBIOCTL_BULKIN, nullptr, 0, want ? buffer.get() : nullptr, want,
                                            &count, true, 200);
    if (count > want) abort();
    if (status != OS_STS_SUCCESS || info.apossocket[OS_USBPIPE_BULKIN] == nullptr) break;
  }
  info.apossocket[OS_USBPIPE_BULKIN] = nullptr;  // the target's own object, never the record's to free
  close(peer);
  return 0;
}
