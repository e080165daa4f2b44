#pragma once
// A process-private counting semaphore that starts at 0.
#include "Shared/xfc/src/xfc_semaphore.h"

class CCountingSemaphore : public CSemaphore {
 public:
  ~CCountingSemaphore() override;

 protected:
  [[nodiscard]] int InitOsSemaphore(sem_t* semaphore, int shared) override;
};
