#pragma once
// A POSIX message queue behind one heap record that exists while the object is
// created. Results are 0 or -1; a broken precondition goes to AssertFailed and
// system failures print their call and error on the console.
#include <mqueue.h>

#include <string>

class CMessageQueue {
 public:
  static constexpr int kMaxMessages = 10;
  static constexpr int kSendTimeoutSeconds = 10;

  CMessageQueue();
  ~CMessageQueue();
  CMessageQueue(const CMessageQueue&) = delete;
  // Uses rRhs's queue without owning it: deleting this object leaves the queue open
  // and its name in place.
  CMessageQueue& operator=(const CMessageQueue& rRhs);

  // Opens the queue name, creating it (mode 0660, the scanner programs' group) when
  // absent with room for at most 10 messages of msgSize bytes. A name without the
  // leading '/' that POSIX queue names need gets one.
  [[nodiscard]] int Create(const char* name, int maxMsgCount, int msgSize);
  // The owner unlinks the name and closes the queue; the record goes in every case.
  [[nodiscard]] int Delete();
  // Priority 1 when urgent, else 0; waits at most 10 s for room.
  [[nodiscard]] int Send(const void* data, int size, bool urgent);
  // 0 only when a message of exactly size bytes arrived; -1 waits without limit.
  [[nodiscard]] int Receive(void* buffer, int size, int timeoutMs = -1);
  int GetMessageCount() const;
  int PrintAttributes(int unused) const;
  bool IsCreated() const { return m_pRecord != nullptr; }
  // The queue's name as opened, "" while not created.
  std::string Name() const;

 private:
  struct Record {
    bool owner;
    mqd_t descriptor;
    std::string name;
  };
  Record* m_pRecord;
};
