// The tubes' data activity folded into as few posts as keep every block followed by a
// lock-timer restart.
#include "wren/ActivityFold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(ActivityFold, BlocksFoldIntoThePendingPostAndTheLookCoversThoseReadAfterItWasTaken) {
  ActivityFold fold;
  EXPECT_TRUE(fold.blockRead()) << "the first block posts";
  EXPECT_FALSE(fold.blockRead()) << "folded into the unread post";
  fold.taken();
  EXPECT_FALSE(fold.blockRead()) << "folded until the look";
  EXPECT_TRUE(fold.recheck()) << "a block read after the take needs a restart of its own";
  EXPECT_FALSE(fold.recheck()) << "covered by that restart";
  EXPECT_TRUE(fold.blockRead()) << "after the look a block posts again";

  fold.taken();
  EXPECT_FALSE(fold.recheck()) << "nothing read after the take";
  EXPECT_TRUE(fold.blockRead());
  fold.postFailed();
  EXPECT_TRUE(fold.blockRead()) << "a post that reached no queue silences nothing";
  fold.reset();
  EXPECT_TRUE(fold.blockRead()) << "a new queue holds no pending post";
}

// Readers on several threads against a reader that takes posts and looks again after
// each take, as TubeMaster does: once it is idle, no block is left without a restart
// after it (a block folded into a post nobody looks at again would show in the last look).
TEST(ActivityFold, NoBlockIsLeftUncoveredWhenManyThreadsReadWhileTheReaderTakesAndLooks) {
  for (int round = 0; round < 20; ++round) {
    ActivityFold fold;
    std::atomic<int> posts{0};
    std::atomic<int> running{4};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&fold, &posts, &running, t] {
        for (int i = 0; i < 5000 + t * 37; ++i) {
          if (fold.blockRead()) posts.fetch_add(1);
        }
        running.fetch_sub(1);
      });
    }
    bool armed = false;
    int spins = 0;
    uint64_t restarts = 0;
    while (running.load() > 0 || posts.load() > 0 || armed) {
      if (posts.load() > 0) {
        posts.fetch_sub(1);
        fold.taken();
        ++restarts;
        armed = true;
      } else if (armed && ++spins % 3 == 0) {
        armed = false;
        if (fold.recheck()) ++restarts;
      } else {
        std::this_thread::yield();
      }
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_FALSE(fold.recheck()) << "round " << round << ": blocks left without a restart after them";
    EXPECT_GT(restarts, 0U);
    EXPECT_LT(restarts, 4U * 5000U) << "round " << round << ": nothing was folded";
  }
}

}  // namespace
