// What the namespace launcher gives every case it runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The buffer is copied through to end of file because files under /proc report a size of zero, so
// a read sized from the file's length would get nothing. A file that cannot be opened gives an
// empty text.
std::string ReadAll(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(NamespaceLauncher, QueueLimitIs32AndOnlyLoopbackExists) {
  EXPECT_EQ(ReadAll("/proc/sys/fs/mqueue/msg_max"), "32\n");
  std::istringstream devices(ReadAll("/proc/net/dev"));
  std::string line;
  std::string names;
  int row = 0;
  while (std::getline(devices, line)) {
    if (++row <= 2) continue;  // the two heading lines
    // A row such as "    lo: 0 0 ..." adds "    lo", with the padding before the name. A second
    // device would append its own name and make the comparison below fail.
    names += line.substr(0, line.find(':'));
  }
  EXPECT_EQ(names.substr(names.find_first_not_of(' ')), "lo");
}

TEST(NamespaceLauncher, LoopbackIsUp) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname must write
  // it back before the connect can use it.
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(server, 1), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listen queue completes the connection without an accept, so one thread can play both ends.
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
  close(client);
  close(server);
}

// Without the added address a connection to 127.0.0.3 would leave from 127.0.0.1.
TEST(NamespaceLauncher, ConnectionsToTheAddedAddressesLeaveFromThem) {
  for (const char* text : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(text);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, text, &address.sin_addr), 1);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &localSize), 0);
    // The client was not bound, so this is the source address the kernel chose.
    EXPECT_EQ(local.sin_addr.s_addr, address.sin_addr.s_addr);
    close(client);
    close(server);
  }
}

}  // namespace
