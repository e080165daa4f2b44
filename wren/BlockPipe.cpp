#include "wren/BlockPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Bytes waiting on a socket, 0 when it cannot say.
int Waiting(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

// Waits until fd has bytes or its end; false on a failing poll.
bool WaitReadable(int fd) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The thread holds SIGPIPE back for good (holdPipeSignal).
thread_local bool t_pipeSignalHeld = false;

// splice into a socket has no MSG_NOSIGNAL: SIGPIPE is held back in this thread while
// it runs, and one it raised is taken before the mask is restored.
class PipeSignalHeld {
 public:
  PipeSignalHeld() : m_pipe(), m_previous(), m_wasHeld(t_pipeSignalHeld) {
    if (m_wasHeld) return;
    (void)sigemptyset(&m_pipe);                              // cannot fail on a valid set
    (void)sigaddset(&m_pipe, SIGPIPE);                       // a valid signal number
    (void)pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);  // fails only for a bad "how"
    m_wasHeld = sigismember(&m_previous, SIGPIPE) == 1;
  }
  ~PipeSignalHeld() {
    if (m_wasHeld) return;  // the thread holds it anyway: a pending one is its own matter
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);  // restores the caller's mask
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t m_pipe;
  sigset_t m_previous;
  bool m_wasHeld;
};

}  // namespace

BlockPipe::BlockPipe() : m_filling(0), m_spilled(0), m_lent(nullptr), m_lentCapacity(0), m_inLent(false) {}

void BlockPipe::lendBuffer(char* buffer, uint32_t capacity) {
  m_lent = buffer;
  m_lentCapacity = buffer != nullptr ? capacity : 0;
}

void BlockPipe::holdPipeSignal() {
  if (t_pipeSignalHeld) return;
  sigset_t pipe;
  (void)sigemptyset(&pipe);                          // cannot fail on a valid set
  (void)sigaddset(&pipe, SIGPIPE);                   // a valid signal number
  (void)pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // fails only for a bad "how"
  t_pipeSignalHeld = true;
}

BlockPipe::~BlockPipe() {
  for (Pipe& pipe : m_pipes) destroy(pipe);
}

bool BlockPipe::make(Pipe& pipe) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.readEnd = ends[0];
  pipe.writeEnd = ends[1];
  pipe.bytes = 0;
  // A smaller pipe only holds less: the next pipe, or the spill buffer, takes the rest.
  (void)fcntl(pipe.writeEnd, F_SETPIPE_SZ, kPipeBytes);
  return true;
}

void BlockPipe::destroy(Pipe& pipe) {
  if (pipe.readEnd >= 0) (void)::close(pipe.readEnd);  // a pipe: nothing to flush
  if (pipe.writeEnd >= 0) (void)::close(pipe.writeEnd);
  pipe = Pipe();
}

bool BlockPipe::pipesEmpty() const {
  for (const Pipe& pipe : m_pipes) {
    if (pipe.bytes > 0) return false;
  }
  return true;
}

uint32_t BlockPipe::size() const {
  uint32_t total = m_spilled;
  for (const Pipe& pipe : m_pipes) total += pipe.bytes;
  return total;
}

int BlockPipe::spill(int fd, uint32_t count, uint32_t* moved) {
  if (m_spill.size() < static_cast<size_t>(m_spilled) + count) m_spill.resize(static_cast<size_t>(m_spilled) + count);
  while (count > 0) {
    const ssize_t got = recv(fd, m_spill.data() + m_spilled, count, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EHOSTDOWN;
    m_spilled += static_cast<uint32_t>(got);
    *moved += static_cast<uint32_t>(got);
    count -= static_cast<uint32_t>(got);
  }
  return 0;
}

int BlockPipe::noted(int fd, int error, uint32_t readAhead) {
  m_followed =
      error == 0 && m_noteFollowing && ((m_busy != nullptr && m_busy->load() > 0) || readAhead > 0 || Waiting(fd) > 0);
  return error;
}

int BlockPipe::fillCopied(int fd, uint32_t count, uint32_t* moved, sockbridge::Ahead* ahead) {
  const int error = copyIn(fd, count, moved, ahead);
  return noted(fd, error, ahead != nullptr ? ahead->got : 0);
}

int BlockPipe::fill(int fd, uint32_t count, uint32_t* moved) { return noted(fd, fillPipes(fd, count, moved)); }

int BlockPipe::copyIn(int fd, uint32_t count, uint32_t* moved, sockbridge::Ahead* ahead) {
  *moved = 0;
  if (ahead != nullptr) ahead->got = 0;
  if (size() != 0 || m_lent == nullptr || count > m_lentCapacity) return spill(fd, count, moved);
  m_inLent = true;
  if (ahead != nullptr && ahead->room > 0 && count > 0) {
    // What is there already, the block and what follows it, in one call; a block still
    // on its way is waited for below, without reading ahead.
    iovec parts[2] = {{m_lent, count}, {ahead->bytes, ahead->room}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t got;
    do {
      got = recvmsg(fd, &message, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (got == 0) return EHOSTDOWN;
    if (got > 0) {
      const uint32_t payload = std::min(static_cast<uint32_t>(got), count);
      m_spilled = payload;
      *moved = payload;
      count -= payload;
      ahead->got = static_cast<uint32_t>(got) - payload;
    }
  }
  while (count > 0) {
    const ssize_t got = recv(fd, m_lent + m_spilled, count, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EHOSTDOWN;
    m_spilled += static_cast<uint32_t>(got);
    *moved += static_cast<uint32_t>(got);
    count -= static_cast<uint32_t>(got);
  }
  return 0;
}

int BlockPipe::fillPipes(int fd, uint32_t count, uint32_t* moved) {
  *moved = 0;
  bool again = false;  // bytes came after a local socket said it had none: try once more
  while (count > 0) {
    if (m_spilled > 0 || m_filling >= kPipes) return spill(fd, count, moved);
    Pipe& pipe = m_pipes[m_filling];
    if (pipe.writeEnd < 0 && !make(pipe)) {
      m_filling = kPipes;  // no more pipes: the rest waits in the buffer
      continue;
    }
    // Never waits for room in the pipe: a full pipe is left for the next one.
    const ssize_t got = splice(fd, nullptr, pipe.writeEnd, nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got > 0) {
      pipe.bytes += static_cast<uint32_t>(got);
      *moved += static_cast<uint32_t>(got);
      count -= static_cast<uint32_t>(got);
      again = false;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) {
      if (errno == EINVAL && pipe.bytes == 0) {
        m_filling = kPipes;  // this socket cannot splice: the buffer takes the block
        continue;
      }
      return errno;
    }
    // Nothing moved: the pipe is full while bytes wait, the socket has nothing yet
    // (a local socket), or the peer ended.
    if (Waiting(fd) > 0) {
      if (!again && pipe.bytes > 0) {
        again = true;
        continue;
      }
      again = false;
      ++m_filling;
      continue;
    }
    if (got == 0) return EHOSTDOWN;
    if (!WaitReadable(fd)) return errno;
  }
  return 0;
}

int BlockPipe::empty(int fd) {
  PipeSignalHeld held;
  int error = 0;
  for (Pipe& pipe : m_pipes) {
    while (error == 0 && pipe.bytes > 0) {
      // Later pieces follow: the socket need not push this one out on its own.
      const bool more = size() > pipe.bytes;
      const ssize_t sent =
          splice(pipe.readEnd, nullptr, fd, nullptr, pipe.bytes, SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0));
      if (sent > 0) {
        pipe.bytes -= static_cast<uint32_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      error = sent == 0 ? EPIPE : errno;
    }
  }
  size_t at = 0;
  while (error == 0 && at < m_spilled) {
    const ssize_t sent = send(fd, spilledBytes() + at, m_spilled - at, MSG_NOSIGNAL);
    if (sent > 0) {
      at += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    error = sent == 0 ? EPIPE : errno;
  }
  clear();
  return error;
}

int BlockPipe::copyOut(void* buffer) {
  char* at = static_cast<char*>(buffer);
  int error = 0;
  for (Pipe& pipe : m_pipes) {
    while (error == 0 && pipe.bytes > 0) {
      const ssize_t got = ::read(pipe.readEnd, at, pipe.bytes);
      if (got > 0) {
        at += got;
        pipe.bytes -= static_cast<uint32_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      error = got == 0 ? EIO : errno;
    }
  }
  // Bytes held in the lent buffer may already be where they are asked for.
  if (error == 0 && m_spilled > 0 && spilledBytes() != at) std::memcpy(at, spilledBytes(), m_spilled);
  clear();
  return error;
}

void BlockPipe::clear() {
  // A pipe that still holds bytes goes; an empty one is kept for the next block.
  for (Pipe& pipe : m_pipes) {
    if (pipe.bytes > 0) destroy(pipe);
  }
  m_filling = 0;
  m_spilled = 0;
  m_inLent = false;
  m_followed = false;
}
