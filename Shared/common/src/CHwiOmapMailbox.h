#pragma once
// The driver wrapper of a hardware mailbox ("/dev/mbox%u", DeviceFiles.h): 32-bit
// words in both directions, and a receive thread that hands each word to the
// callback its value chooses (the last matching range wins; without one the
// default). One instance per process (GetInstance, never destroyed, as its detached
// thread may run until exit); other users (interrupt
// objects fed by a mailbox) may own their own.
#include <cstdint>
#include <mutex>

class CHwiOmapMailbox {
 public:
  typedef void (*RxCallback)(void* context, uint32_t word);
  enum : uint32_t { kMaxMailbox = 13U, kRanges = 3U };

  static CHwiOmapMailbox& GetInstance();

  CHwiOmapMailbox();
  ~CHwiOmapMailbox();
  CHwiOmapMailbox(const CHwiOmapMailbox&) = delete;
  CHwiOmapMailbox& operator=(const CHwiOmapMailbox&) = delete;

  // Opens mailbox (1 to 13) and passes it the two configuration words.
  bool Init(uint32_t mailbox, uint32_t config1, uint32_t config2);
  // The default callback; once only.
  bool InstallRxCallback(RxCallback callback, void* context);
  // A range callback (lowest to highest, both included); at most three. Ranges may
  // be added while the receive thread runs.
  bool InstallRxCallback(RxCallback callback, void* context, uint32_t lowest, uint32_t highest);
  // The detached receive thread (SCHED_FIFO at half the maximum, through
  // ScannerSchedule); false only when it cannot be made.
  bool StartRxThread();
  void Write(uint32_t word);
  bool Read(uint32_t* word);

  // Hands word to its callback, as the receive thread does.
  void Dispatch(uint32_t word);
  uint32_t mailbox() const { return m_mailbox; }
  bool isOpen() const { return m_fd >= 0; }

 private:
  struct Entry {
    RxCallback callback;
    void* context;
    uint32_t lowest;
    uint32_t highest;
  };
  static void* ThreadEntry(void* self);
  void RxThread();

  int m_fd;
  Entry m_callbacks[kRanges + 1U];
  uint32_t m_rangeCount;
  uint32_t m_mailbox;
  uint32_t m_config[2];
  bool m_writeFailed;
  // Guards the callback table: the receive thread reads it while ranges are added.
  // The chosen callback runs after it is released.
  std::mutex m_tableLock;
};
