#pragma once
// A singly linked list of fixed-size items kept in chunks of slots from the
// memory manager and guarded by its own spin-lock word.
//
// An iteration is LockFirst (lock true), Next until null, then Unlock, also when
// LockFirst returned null or the loop ends early; item pointers are valid only
// while the lock is held. The lock is not re-entrant: inside a locked section a
// thread calls only Next, Unlock and the forms with the lock flag false
// (LockFirst, AddAndLock at the tail, Remove). Insertion after an item or as the
// new head needs the lock held; Add then releases it, AddAndLock keeps it.
// Every AddAndLock and every LockFind that returned an item is followed by Unlock.
// A list's lock may be held while the memory manager's is taken, never the reverse.
#include <cstdint>

class COsLnkImpl;

// compare(item, key, item size): 0 when equal.
typedef int (*OsLnkCompareFn)(const void* item, const void* key, uint32_t itemSize);

// Byte-wise unsigned comparison over size bytes: -1, 0 or 1; -999 for a null pointer.
int OsLnkCompare(const void* item, const void* key, uint32_t itemSize);

class COsLnk {
 public:
  // compare null selects OsLnkCompare. An item size of 0 or no items per chunk
  // leave the list unusable: every insertion fails.
  COsLnk(uint32_t itemSize, uint32_t itemsPerChunk, OsLnkCompareFn compare);
  // Frees the chunks; items are not visited.
  ~COsLnk();
  COsLnk(const COsLnk&) = delete;
  COsLnk& operator=(const COsLnk&) = delete;

  // Stores a copy and releases the lock word; true when a copy was stored.
  [[nodiscard]] bool Add(const void* item, void* after, bool newHead);
  // Stores a copy (zeros for a null item) and returns it; the lock stays held.
  void* AddAndLock(const void* item, void* after, bool lock, bool newHead);
  // First item or null; the lock stays held (also for an empty list). Null
  // without touching the lock when name, file or line is missing.
  void* LockFirst(const char* name, const char* file, int line, bool lock);
  // First item equal to key with the lock held, or null with the lock released.
  void* LockFind(const char* name, const char* file, int line, const void* key);
  void* Next(void* item);
  bool IsEmpty();
  // How many items were stored and removed since the list was made (read with the lock
  // held): a structure kept beside the list sees by it that the list changed.
  uint64_t Changes();
  // Removes the first item equal to key, or every item with all set.
  void Remove(const void* key, bool all, bool lock);
  // Clears the owner record and releases the lock word, whoever took it.
  void Unlock();

 private:
  COsLnkImpl* m_poslnkimpl;
};
