#pragma once
// A POSIX mutex with default attributes behind one heap record that exists while
// the object is created. Results are 0 or -1; a broken precondition goes to
// AssertFailed.
#include <pthread.h>

class CMutex {
 public:
  CMutex();
  ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  [[nodiscard]] int Create();
  // Destroys an owned mutex; when that fails the record stays (still created).
  [[nodiscard]] int Destroy();
  [[nodiscard]] int Lock();
  [[nodiscard]] int Unlock();
  bool IsCreated() const { return m_pRecord != nullptr; }

 private:
  struct Record {
    bool owner;
    pthread_mutex_t mutex;
  };
  Record* m_pRecord;
};
