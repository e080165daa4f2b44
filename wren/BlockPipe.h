#pragma once
// A block held in the kernel on its way through the hub: the relay moves a block's
// payload from one socket into pipes (splice) and from the pipes into the next socket,
// so the hub never copies the bytes itself; the two ends copy them once each, as over
// a direct connection. The block still crosses whole (store and forward): nothing of it
// is sent before all of it arrived, and it goes out in order, byte for byte.
//
// A pipe holds a limited number of page pieces (about 1 MiB without CAP_SYS_RESOURCE),
// so a block fills up to kPipes pipes in turn; what does not fit waits in a buffer of
// its own. A block for which the splices would cost more than a copy (a small one, or
// one where the kernel's splice into a socket is slower than a send from a buffer) is
// copied into a buffer instead (fillCopied). One thread at a time uses a block pipe.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/libsockbridge/SockBridge.h"
#include "platform/libwreniface/CommunicationAgent.h"

class BlockPipe {
 public:
  static constexpr int kPipes = 4;
  static constexpr int kPipeBytes = 1 << 20;  // asked for; the kernel may give less

  BlockPipe();
  ~BlockPipe();
  BlockPipe(const BlockPipe&) = delete;
  BlockPipe& operator=(const BlockPipe&) = delete;

  // Takes exactly count bytes from the blocking socket fd: 0, EHOSTDOWN when the peer's
  // end came first, or an errno; moved says how many came (they stay held).
  [[nodiscard]] int fill(int fd, uint32_t count, uint32_t* moved);
  // As fill, but into a buffer (one copy) rather than pipes: a small block then goes
  // out with its header in one send. With ahead given, the bytes that already wait
  // behind the block (up to its room: the next message's length prefix) come in the
  // same call when the block lands in the lent buffer.
  [[nodiscard]] int fillCopied(int fd, uint32_t count, uint32_t* moved, sockbridge::Ahead* ahead = nullptr);
  // With this set, a fill that took its block whole notes whether its sender streams:
  // the caller's busy count, when given, was positive (blocks before it still wait to be
  // written), or more bytes already waited on the socket behind it (one more system call
  // per block, none when bytes were read ahead or the count answered).
  void noteFollowing(bool note, const std::atomic<int>* busy = nullptr) {
    m_noteFollowing = note;
    m_busy = busy;
  }
  // The sender of the block just filled streams (as noted above). A relay hands such a
  // block to a thread that writes it while the next is read; a block alone goes out
  // sooner written at once. Read once at the fill: a count that has fallen since (the
  // earlier blocks written meanwhile) does not make a block of a stream one alone.
  bool followed() const { return m_followed; }
  // A buffer of the owner's (capacity bytes, outliving this object) that fillCopied
  // uses for a block that fits it, instead of a buffer of its own.
  void lendBuffer(char* buffer, uint32_t capacity);
  // Sends everything held to the blocking socket fd, in order, and holds nothing
  // afterwards: 0 or an errno (EPIPE: the peer went). No SIGPIPE is raised.
  [[nodiscard]] int empty(int fd);
  // Copies everything held into buffer (room for size() bytes) and holds nothing
  // afterwards: 0 or an errno.
  [[nodiscard]] int copyOut(void* buffer);
  // The bytes held when a buffer holds them all (no pipe holds any), else null: a
  // writer sends them with what goes before them in one call.
  const char* buffered() const { return pipesEmpty() ? spilledBytes() : nullptr; }
  // Drops everything held.
  void clear();
  uint32_t size() const;
  // Holds SIGPIPE back in the calling thread for good (a relay's own thread): its
  // empties then need no signal-mask calls per block.
  static void holdPipeSignal();

 private:
  struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    uint32_t bytes = 0;
  };
  static bool make(Pipe& pipe);
  static void destroy(Pipe& pipe);
  int spill(int fd, uint32_t count, uint32_t* moved);

  Pipe m_pipes[kPipes];
  int m_filling;              // the pipe being filled; kPipes: they are full
  std::vector<char> m_spill;  // what did not fit in the pipes
  uint32_t m_spilled;
  char* m_lent;  // the owner's buffer, or null
  uint32_t m_lentCapacity;
  bool m_inLent;  // the spilled bytes are in the lent buffer (and no pipe holds any)
  bool m_noteFollowing = false;
  const std::atomic<int>* m_busy = nullptr;
  bool m_followed = false;  // set by every fill
  int fillPipes(int fd, uint32_t count, uint32_t* moved);
  int copyIn(int fd, uint32_t count, uint32_t* moved, sockbridge::Ahead* ahead);
  // Notes what waits behind a block that came whole (readAhead bytes of it came with the
  // block); passes error on.
  int noted(int fd, int error, uint32_t readAhead = 0);
  const char* spilledBytes() const { return m_inLent ? m_lent : m_spill.data(); }
  bool pipesEmpty() const;
};

// An agent that moves blocks through a BlockPipe instead of a buffer. Both operations
// act as the agent's read and write; ENOTSUP means "not on this port or connection
// now": nothing was read or written, and the caller uses read or write.
class PipeAgent {
 public:
  virtual ~PipeAgent() = default;
  virtual int readToPipe(CommunicationAgent::ReadPortType port, BlockPipe& block, uint32_t size, uint32_t* length,
                         uint16_t connection) = 0;
  // Writes what block holds as one block; block holds nothing afterwards.
  virtual int writeFromPipe(CommunicationAgent::ReadPortType port, BlockPipe& block, uint32_t* written,
                            uint16_t connection) = 0;
};
