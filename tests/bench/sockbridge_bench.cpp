// Messages of 64 KiB and 2 MiB from one process to another: through the socket
// library ("<case>/ours") against a raw AF_UNIX stream moving the same bytes
// ("<case>/raw_unix"). The reader is a child process; each side reads every
// message whole.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/libsockbridge/UnixCommDevice.h"
#include "platform/libsockbridge/UnixCommHost.h"
#include "platform/settings/scanner_settings.h"

namespace {

constexpr size_t k64KiB = 64 * 1024;
constexpr size_t k2MiB = 2 * 1024 * 1024;

// The folder is made on the first call and kept for the life of the process. That call also points
// the process-wide settings at it, so it has to come before a device or host connects, and before
// the fork, whose child inherits the settings.
const std::string& SocketFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/sockbridge-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    ScannerSettings settings = ScannerSettingsGet();
    settings.socketDir = pattern;
    ScannerSettingsReplace(settings);
    return std::string(pattern);
  }();
  return folder;
}

// Blocks until the reader's byte arrives or the pipe ends. The caller must first close its own
// write end, or a reader that died without an ack would leave this read waiting forever.
void Reap(pid_t child, int ack) {
  char byte;
  (void)!read(ack, &byte, 1);  // the reader has taken everything
  close(ack);
  int status = 0;
  (void)waitpid(child, &status, 0);  // its result is the ack above
}

void Ours(benchmark::State& state, size_t size) {
  SocketFolder();
  UnixCommDevice device;
  if (!device.connect("Bench")) {
    state.SkipWithError("no socket");
    return;
  }
  int ack[2];
  if (pipe(ack) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    // The child may get here before the parent has reached device.open, so it tries again every
    // millisecond.
    UnixCommHost host;
    while (!host.connect("Bench") || !host.open()) usleep(1000);
    std::vector<unsigned char> buffer(size);
    uint32_t length = 0;
    while (host.read(buffer.data(), static_cast<uint32_t>(size), length) == sockbridge::kOk) {
    }
    (void)!write(ack[1], "a", 1);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise print twice.
    _exit(0);
  }
  close(ack[1]);
  const int connection = device.open(10);
  std::vector<unsigned char> message(size, 0x5A);
  for (auto _ : state) {
    uint32_t written = 0;
    if (device.write(connection, message.data(), static_cast<uint32_t>(size), written) != sockbridge::kOk) {
      state.SkipWithError("write failed");
      break;
    }
  }
  // The reader leaves its loop only when a read stops returning kOk, so the connection is closed
  // before waiting for the ack.
  device.close(connection);
  Reap(child, ack[0]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void RawUnix(benchmark::State& state, size_t size) {
  const std::string path = SocketFolder() + "/Raw";
  (void)unlink(path.c_str());  // an earlier run's file, if any
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Listening starts before the fork, so the child's connect can queue without retries even if
  // accept has not run yet.
  if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server, 1) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  int ack[2];
  if (pipe(ack) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    std::vector<unsigned char> buffer(size);
    for (;;) {
      size_t got = 0;
      while (got < size) {
        // MSG_WAITALL can still return short, on a signal for instance, so the pieces are added
        // up. At end of stream recv gives 0, got stays below size, and the check after this loop
        // ends the outer one.
        const ssize_t n = recv(fd, buffer.data() + got, size - got, MSG_WAITALL);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < size) break;
    }
    (void)!write(ack[1], "a", 1);
    _exit(0);
  }
  close(ack[1]);
  // Accepted after the fork, so the child holds no copy of this descriptor that would keep the
  // stream open after the parent closes it.
  const int connection = accept(server, nullptr, nullptr);
  std::vector<unsigned char> message(size, 0x5A);
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < size) {
      // MSG_NOSIGNAL turns a vanished reader into an error return instead of a SIGPIPE that would
      // kill the benchmark.
      const ssize_t n = send(connection, message.data() + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  close(connection);
  close(server);
  Reap(child, ack[0]);
  (void)unlink(path.c_str());  // the next run binds again
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Msg64KiBOurs(benchmark::State& state) { Ours(state, k64KiB); }
void Msg64KiBRaw(benchmark::State& state) { RawUnix(state, k64KiB); }
void Msg2MiBOurs(benchmark::State& state) { Ours(state, k2MiB); }
void Msg2MiBRaw(benchmark::State& state) { RawUnix(state, k2MiB); }

}  // namespace

// Wall time is used because this process's CPU time leaves out the reader's work and the time
// spent blocked on a full socket.
BENCHMARK(Msg64KiBOurs)->Name("Msg64KiB/ours")->UseRealTime();
BENCHMARK(Msg64KiBRaw)->Name("Msg64KiB/raw_unix")->UseRealTime();
BENCHMARK(Msg2MiBOurs)->Name("Msg2MiB/ours")->UseRealTime();
BENCHMARK(Msg2MiBRaw)->Name("Msg2MiB/raw_unix")->UseRealTime();

BENCHMARK_MAIN();
