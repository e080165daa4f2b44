#pragma once
// The tubes' data activity folded. Every block a tube reads asks TubeMaster to restart
// the lock timer (0x10F); one restart requested after a block stands for it and for every
// block before it. A post per block woke TubeMaster per block (tens of thousands a second
// on the data path) and took room in the queue other processes post to.
//
// A block posts only when no activity of the tubes is pending. TubeMaster, taking it,
// restarts the timer and leaves it pending for a short while, then looks again: blocks
// read meanwhile get one more restart, requested after them, as a post of their own would
// have. So every block is still followed by a restart, at most one look later.
#include <atomic>
#include <cstdint>

class ActivityFold {
 public:
  // A tube read a block (any thread): true when it is to post 0x10F.
  bool blockRead() {
    m_blocks.fetch_add(1);
    return !m_pending.exchange(true);
  }
  // That post reached no queue: the next block posts.
  void postFailed() { m_pending.store(false); }
  // The queue's reader took a 0x10F, before acting on it: it covers every block so far.
  void taken() { m_covered = m_blocks.load(); }
  // The reader's look after a take: true when blocks came since the last restart (one
  // more is due now). From here on a block posts again; the flag is cleared before the
  // count is read, so a block that still found it set is counted here.
  bool recheck() {
    m_pending.store(false);
    const uint64_t blocks = m_blocks.load();
    if (blocks == m_covered) return false;
    m_covered = blocks;
    return true;
  }
  // A queue made anew holds none of the tubes' posts.
  void reset() { m_pending.store(false); }

 private:
  std::atomic<uint64_t> m_blocks{0};
  std::atomic<bool> m_pending{false};
  uint64_t m_covered = 0;  // the queue's reader only
};
