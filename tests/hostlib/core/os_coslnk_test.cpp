// Lists with their own lock: order, positions, removal, chunk release and threads.
#include "hostlib/base/os_coslnk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/memory.h"
#include "tests/support/log_capture.h"

namespace {

// Requests of a gigabyte and more are only recorded and refused.
size_t g_largest = 0;
// Smaller requests come back zeroed, and a request for 0 bytes is raised to 1 so that null can
// only mean a refusal. The largest refused size stays in g_largest for the test to read.
void* RecordAndRefuseLarge(size_t size) {
  if (size < (size_t{1} << 30)) return calloc(1, size ? size : 1);
  if (size > g_largest) g_largest = size;
  return nullptr;
}

// True when another thread gets the list's lock within a few seconds; a lock left held
// is released so the waiter ends.
bool LockIsFree(COsLnk& list) {
  // IsEmpty takes the list's lock, so it serves as the probe. It runs on another thread because a
  // blocked call on this one could not be timed out.
  auto waiter = std::async(std::launch::async, [&list] { return list.IsEmpty(); });
  if (waiter.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  list.Unlock();
  waiter.wait();
  return false;
}

// The value field tells apart items that share a key, since CompareKey looks at the key alone.
struct Item {
  int key;
  int value;
  char pad[8];
};

// The first argument is a stored item, but the second is a bare int, not an Item. The result is 0
// for a match and 1 otherwise, so it can find items but not sort them.
int CompareKey(const void* item, const void* key, uint32_t) {
  return static_cast<const Item*>(item)->key == *static_cast<const int*>(key) ? 0 : 1;
}

class LnkTest : public ::testing::Test {
 protected:
  ~LnkTest() override { delete m_mem; }
  // Reads the number of live blocks from the memory manager's statistics. A list that has stored
  // something accounts for one block for its chunk array and one for each chunk.
  int32_t Blocks() {
    OsMemStatistics s{};
    (void)m_mem->GetStatistics(&s);
    return s.i32CC;
  }
  // Walks the list from head to tail under one lock. LockFirst keeps the lock even when the list
  // is empty, so Unlock runs in either case. The caller must not hold the lock already, or
  // LockFirst would wait for it.
  std::vector<int> Keys(COsLnk& list) {
    std::vector<int> keys;
    for (auto* item = static_cast<Item*>(list.LockFirst("test", __FILE__, __LINE__, true)); item;
         item = static_cast<Item*>(list.Next(item))) {
      keys.push_back(item->key);
    }
    list.Unlock();
    return keys;
  }
  // Appends each key at the tail. It returns void because ASSERT_TRUE leaves the function with a
  // plain return.
  void AddKeys(COsLnk& list, std::initializer_list<int> keys) {
    for (int key : keys) {
      Item item{key, 0, {}};
      ASSERT_TRUE(list.Add(&item, nullptr, false));
    }
  }
  LogCapture m_capture{kLogEverything};
  // Lists draw their memory from this manager without being handed it, so it must exist before
  // anything is added.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
};

TEST_F(LnkTest, FiveItemsInChunksOfFourTakeTwoChunksAndKeepTheirOrder) {
  // The literal item size has to equal sizeof(Item), because AddKeys hands over whole Items.
  // Adding and walking need no compare function.
  COsLnk list(16, 4, nullptr);
  AddKeys(list, {1, 2, 3, 4, 5});
  EXPECT_EQ(Blocks(), 3);  // the chunk array and two chunks
  EXPECT_EQ(Keys(list), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(m_capture.CountContaining("new COsLnkImpl"), 1u);
}

TEST_F(LnkTest, LockFirstOnAnEmptyListKeepsTheLock) {
  COsLnk list(sizeof(Item), 4, CompareKey);
  EXPECT_EQ(list.LockFirst("test", __FILE__, __LINE__, true), nullptr);
  auto waiter = std::async(std::launch::async, [&list] { return list.IsEmpty(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The waiter is blocked inside IsEmpty until this release; calling get first would wait for
  // ever.
  list.Unlock();
  EXPECT_TRUE(waiter.get());
}

TEST_F(LnkTest, NewHeadInsideALockedSectionGoesFirstAndUnlocks) {
  COsLnk list(sizeof(Item), 4, CompareKey);
  AddKeys(list, {1, 2});
  ASSERT_NE(list.LockFirst("test", __FILE__, __LINE__, true), nullptr);
  Item head{9, 0, {}};
  // Asking for a new head counts as a positioned add, so the caller must already hold the lock.
  // Add ends that section itself, and no Unlock follows.
  EXPECT_TRUE(list.Add(&head, nullptr, true));
  EXPECT_FALSE(list.IsEmpty());  // would wait for ever if the lock were still held
  EXPECT_EQ(Keys(list), (std::vector<int>{9, 1, 2}));
}

TEST_F(LnkTest, AddAfterAnItemLinksBehindItAndKeepsTheLock) {
  COsLnk list(sizeof(Item), 4, CompareKey);
  AddKeys(list, {1, 2, 3});
  auto* first = static_cast<Item*>(list.LockFirst("test", __FILE__, __LINE__, true));
  Item middle{7, 0, {}};
  // The result points to the stored copy, and the lock is still held so that the pointer stays
  // valid until Unlock.
  auto* stored = static_cast<Item*>(list.AddAndLock(&middle, first, false, false));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->key, 7);
  list.Unlock();
  EXPECT_EQ(Keys(list), (std::vector<int>{1, 7, 2, 3}));
  int outside = 0;
  // Giving a position requires a locked section even when the address turns out to be foreign. Add
  // releases it, so Keys can lock again right after.
  ASSERT_NE(list.LockFirst("test", __FILE__, __LINE__, true), nullptr);
  (void)list.Add(&middle, &outside, false);  // not in the list: goes to the tail
  EXPECT_EQ(Keys(list), (std::vector<int>{1, 7, 2, 3, 7}));
}

TEST_F(LnkTest, MisusedLockIsLoggedNotRefused) {
  COsLnk list(sizeof(Item), 4, CompareKey);
  AddKeys(list, {1});
  Item item{2, 0, {}};
  EXPECT_TRUE(list.Add(&item, nullptr, true));
  EXPECT_EQ(m_capture.Count("AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!"), 1u);
  // The last argument false claims that the lock is already held. It is not, so the call logs the
  // caller's details, returns the first item anyway and takes no lock; hence there is no Unlock.
  EXPECT_NE(list.LockFirst("owner", "file.cpp", 3, false), nullptr);
  EXPECT_EQ(m_capture.Count("somebody forgot to lock...<owner> <file.cpp> 3"), 1u);
  EXPECT_EQ(Keys(list), (std::vector<int>{2, 1}));
}

TEST_F(LnkTest, LockFirstWithoutOwnerDetailsDoesNotLock) {
  COsLnk list(sizeof(Item), 4, CompareKey);
  AddKeys(list, {1});
  // A null result here comes without the lock, unlike the null for an empty list. An empty owner
  // or a line number of 0 is enough to be turned away.
  EXPECT_EQ(list.LockFirst("", "file.cpp", 5, true), nullptr);
  EXPECT_EQ(list.LockFirst("owner", "file.cpp", 0, true), nullptr);
  EXPECT_EQ(m_capture.Count("null argument...<> <file.cpp> 5"), 1u);
  EXPECT_EQ(m_capture.Count("null argument...<owner> <file.cpp> 0"), 1u);
  EXPECT_FALSE(list.IsEmpty());
}

TEST_F(LnkTest, LockFindHoldsTheLockOnlyWhenItFinds) {
  COsLnk list(sizeof(Item), 4, CompareKey);
  AddKeys(list, {1, 2, 3});
  int key = 2;
  auto* found = static_cast<Item*>(list.LockFind("test", __FILE__, __LINE__, &key));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->key, 2);
  list.Unlock();
  key = 8;
  EXPECT_EQ(list.LockFind("test", __FILE__, __LINE__, &key), nullptr);
  EXPECT_EQ(list.LockFind("test", __FILE__, __LINE__, nullptr), nullptr);
  // This call would hang if either of the two failed searches had kept the lock.
  EXPECT_FALSE(list.IsEmpty());
}

TEST_F(LnkTest, RemoveTakesOnlyTheFirstEqualItem) {
  COsLnk list(sizeof(Item), 4, CompareKey);
  Item a{5, 1, {}}, b{6, 2, {}}, c{5, 3, {}};
  // The first and last items share key 5, and their values 1 and 3 show which one was removed.
  for (Item* item : {&a, &b, &c}) (void)list.Add(item, nullptr, false);
  int key = 5;
  list.Remove(&key, false, true);
  std::vector<int> values;
  for (auto* item = static_cast<Item*>(list.LockFirst("test", __FILE__, __LINE__, true)); item;
       item = static_cast<Item*>(list.Next(item))) {
    values.push_back(item->value);
  }
  list.Unlock();
  EXPECT_EQ(values, (std::vector<int>{2, 3}));
}

TEST_F(LnkTest, AFreeChunkIsReleasedOnlyWhenOthersHoldThreeFreeSlots) {
  COsLnk list(sizeof(Item), 4, CompareKey);
  AddKeys(list, {0, 1, 2, 3, 4, 5, 6, 7});  // chunk 0 holds 0-3, chunk 1 holds 4-7
  ASSERT_EQ(Blocks(), 3);
  for (int key : {4, 5, 0, 1, 2, 3}) list.Remove(&key, false, true);
  EXPECT_EQ(Blocks(), 3) << "chunk 0 is free but chunk 1 has only 2 free slots";
  int key = 6;
  // Chunk 1 now has three free slots, so the empty chunk 0 goes, although the item just removed
  // was in chunk 1. The chunk array and chunk 1 remain as 2 blocks.
  list.Remove(&key, false, true);
  EXPECT_EQ(Blocks(), 2);
  EXPECT_EQ(Keys(list), (std::vector<int>{7}));
  // Three of these fit into the free slots of chunk 1 and the fourth needs a new chunk, yet the
  // walk still follows the order of adding.
  AddKeys(list, {8, 9, 10, 11});
  EXPECT_EQ(Keys(list), (std::vector<int>{7, 8, 9, 10, 11}));
}

TEST_F(LnkTest, RemoveAllFreesEverySlotButKeepsTheChunks) {
  COsLnk list(sizeof(Item), 2, CompareKey);
  AddKeys(list, {1, 2, 3, 4, 5});
  const int32_t blocks = Blocks();
  // A null key with the second argument true empties the whole list. Five items in chunks of two
  // make 3 chunks and the array, and those 4 blocks stay for reuse.
  list.Remove(nullptr, true, true);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(Blocks(), blocks);
  AddKeys(list, {6});
  EXPECT_EQ(Keys(list), (std::vector<int>{6}));
  EXPECT_EQ(Blocks(), blocks);
}

TEST_F(LnkTest, UnusableOrMemorylessListsStoreNothing) {
  // An item size of 0 makes the list unusable, so each add is refused.
  COsLnk unusable(0, 4, nullptr);
  Item item{1, 0, {}};
  EXPECT_FALSE(unusable.Add(&item, nullptr, false));
  delete m_mem;
  m_mem = nullptr;
  {
    // Building a list without a memory manager works; only the add fails. The inner scope destroys
    // this list before a new manager is created.
    COsLnk list(sizeof(Item), 4, CompareKey);
    EXPECT_FALSE(list.Add(&item, nullptr, false));
    EXPECT_EQ(m_capture.Count("OsMemAlloc failed..."), 1u);
    EXPECT_TRUE(list.IsEmpty());
  }
  m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
}

TEST(LnkCompareTest, ComparesUnsignedBytesAndRefusesNull) {
  const unsigned char a[] = {1, 0x80, 3};
  const unsigned char b[] = {1, 0x7F, 9};
  // As unsigned bytes 0x80 is 128 and exceeds 0x7F, which is 127; read as signed it would be -128
  // and the result would flip. The first difference decides, so the third byte plays no part.
  EXPECT_EQ(OsLnkCompare(a, b, 3), 1);
  EXPECT_EQ(OsLnkCompare(b, a, 3), -1);
  EXPECT_EQ(OsLnkCompare(a, a, 3), 0);
  EXPECT_EQ(OsLnkCompare(a, b, 1), 0);
  // The value -999 lies outside -1, 0 and 1, so a null argument cannot pass for a comparison.
  EXPECT_EQ(OsLnkCompare(nullptr, b, 3), -999);
  EXPECT_EQ(OsLnkCompare(a, nullptr, 3), -999);
}

TEST_F(LnkTest, EightThreadsAddIterateAndRemove) {
  m_capture.Log().SetLevel(0);
  COsLnk list(sizeof(Item), 8, CompareKey);
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&list, &broken, t] {
      for (int round = 0; round < 300; ++round) {
        for (int k = 0; k < 5; ++k) {
          // Keys of different threads never overlap: thread 3 uses 3000 to 3004. Each thread can
          // therefore remove its own items while the others work on the same list.
          Item item{t * 1000 + k, t, {}};
          if (!list.Add(&item, nullptr, false)) broken = true;
        }
        int mine = 0;
        for (auto* item = static_cast<Item*>(list.LockFirst("stress", __FILE__, __LINE__, true)); item;
             item = static_cast<Item*>(list.Next(item))) {
          mine += item->value == t;
        }
        list.Unlock();
        // Other threads' items come and go, but a thread's own five were all added before the walk
        // and are removed only after it.
        if (mine != 5) broken = true;
        for (int k = 0; k < 5; ++k) {
          int key = t * 1000 + k;
          list.Remove(&key, false, true);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(broken.load());
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(LnkTest, LargeItemsSizeTheirChunkInFullAndAFailedAddGivesBackTheLock) {
  OsPortMemSetHooks(RecordAndRefuseLarge, nullptr);
  g_largest = 0;
  // Two slots of 2 GiB + 16: the chunk needs more than 4 GiB, which 32 bits would cut to 48 bytes.
  COsLnk list(0x80000000u, 2, nullptr);
  // A null item asks for a slot without supplying contents, so the test needs no 2 GiB source
  // buffer.
  void* stored = list.AddAndLock(nullptr, nullptr, true, false);
  OsPortMemSetHooks(nullptr, nullptr);
  // Two slots alone come to 4294967328 bytes. The check is for at least that much because the
  // chunk may need room of its own.
  EXPECT_GE(g_largest, 2 * (size_t{0x80000000u} + 16));
  ASSERT_EQ(stored, nullptr);
  EXPECT_EQ(m_capture.Count("OsMemAlloc failed..."), 1u);
  EXPECT_TRUE(LockIsFree(list)) << "a null result leaves the caller nothing to unlock";
}

TEST_F(LnkTest, FailedAddAndLockReleasesOnlyTheLockItTook) {
  COsLnk list(sizeof(Item), 4, CompareKey);
  AddKeys(list, {1});
  OsPortMemSetHooks([](size_t) -> void* { return nullptr; }, nullptr);  // every new chunk fails
  // With key 1 already stored, these fill the four slots of the first chunk, so the next add has
  // to ask for memory and fails.
  AddKeys(list, {2, 3, 4});  // the first chunk still has room
  Item item{5, 0, {}};
  EXPECT_EQ(list.AddAndLock(&item, nullptr, true, false), nullptr);
  EXPECT_TRUE(LockIsFree(list));
  // A positioned add runs inside the caller's section: a failure leaves that lock held.
  auto* first = static_cast<Item*>(list.LockFirst("test", __FILE__, __LINE__, true));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(list.AddAndLock(&item, first, false, false), nullptr);
  // LockIsFree releases a held lock before it returns false, which is why no Unlock follows and
  // Keys can lock below.
  EXPECT_FALSE(LockIsFree(list));
  OsPortMemSetHooks(nullptr, nullptr);
  EXPECT_EQ(Keys(list), (std::vector<int>{1, 2, 3, 4}));
  list.Remove(nullptr, true, true);
}

TEST_F(LnkTest, BuildingAndEmptyingALargeListIsLinear) {
  m_capture.Log().SetLevel(0);
  constexpr int kItems = 100000;
  COsLnk list(sizeof(Item), 16, CompareKey);
  const auto start = std::chrono::steady_clock::now();
  for (int key = 0; key < kItems; ++key) {
    Item item{key, 0, {}};
    ASSERT_TRUE(list.Add(&item, nullptr, false));
  }
  int expected = 0;
  for (auto* item = static_cast<Item*>(list.LockFirst("test", __FILE__, __LINE__, true)); item;
       item = static_cast<Item*>(list.Next(item))) {
    ASSERT_EQ(item->key, expected++);
  }
  list.Unlock();
  EXPECT_EQ(expected, kItems);
  // Removing in the order of adding puts the wanted item at the head each time, so each search is
  // short.
  for (int key = 0; key < kItems; ++key) list.Remove(&key, false, true);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(list.IsEmpty());
  // The full list held 100000 / 16 = 6250 chunks. The last one stays because no other chunk is
  // left to offer free slots.
  EXPECT_EQ(Blocks(), 2) << "the chunk array and the last chunk stay";
  // The limit is generous for linear work, whereas walking the whole list for each add would take
  // about five billion steps.
  EXPECT_LT(seconds, 10.0);
  // Freed slots are found again, lowest first, and the tail follows removals.
  AddKeys(list, {1, 2, 3});
  int two = 2;
  // Removing 2 and then the tail item 3 leaves 1 as the tail, so 4 must be linked behind 1 and not
  // behind a freed slot.
  list.Remove(&two, false, true);
  int three = 3;
  list.Remove(&three, false, true);
  AddKeys(list, {4, 5});
  EXPECT_EQ(Keys(list), (std::vector<int>{1, 4, 5}));
}

}  // namespace
