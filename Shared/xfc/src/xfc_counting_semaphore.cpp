/*
 * Creates the semaphore empty, so a wait blocks until a post.
 */
#include "Shared/xfc/src/xfc_counting_semaphore.h"

CCountingSemaphore::~CCountingSemaphore() = default;

int CCountingSemaphore::InitOsSemaphore(sem_t* semaphore, int shared) {
  return sem_init(semaphore, shared, 0U) == 0 ? 0 : -1;
}
