#pragma once
// A POSIX unnamed semaphore behind one heap record that exists while the object is
// created. Results are 0 or -1; a broken precondition goes to AssertFailed.
#include <semaphore.h>

class CSemaphore {
 public:
  CSemaphore();
  virtual ~CSemaphore();
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  [[nodiscard]] int Create();
  // Destroys an owned OS semaphore; when that fails the record stays (still created).
  [[nodiscard]] int Destroy();
  [[nodiscard]] int Post();
  // -1 and 0 wait without limit; any other time-out waits until its deadline.
  [[nodiscard]] int Wait(int timeoutMs = -1);
  bool IsCreated() const { return m_pRecord != nullptr; }

 protected:
  // Initialises the OS semaphore of a new record; 0 or -1.
  [[nodiscard]] virtual int InitOsSemaphore(sem_t* semaphore, int shared) = 0;

 private:
  struct Record {
    bool owner;
    sem_t semaphore;
  };
  Record* m_pRecord;
};
