#pragma once
// The never-fatal precondition report of the scanner programs, and the task that
// the panel program hands each failing thread to.
#include <cstdint>

#include "Shared/xfc/src/xfc_msg_queue.h"
#include "Shared/xfc/src/xfc_task.h"

// Prints "Assert failed: <expression>, <source>(<line>)" and returns; the caller
// carries on. The motion program's form returns 0. The panel program's form then
// spawns the assertion task on first use and sends it the caller's kernel thread id:
// the send result, or 0 when the task could not be spawned.
int AssertFailed(const char* expression, const char* source, int line);

// Reports expression through AssertFailed when it does not hold; true when it holds.
// A unit defines kXfcUnit, its source path as the reports name it.
#define XFC_CHECK(expression) \
  ((expression) ? true : (static_cast<void>(AssertFailed(#expression, kXfcUnit, __LINE__)), false))

// Drains 4-byte items from its queue until a receive fails; the thread then ends.
class CAssertTask : public CTask {
 public:
  static constexpr int kQueueMessages = 10;
  static constexpr int kItemSize = 4;
  static constexpr int kPriority = 5;
  static constexpr int kStackSize = 20000;

  ~CAssertTask() override;
  CMessageQueue& Queue() { return m_Queue; }

 protected:
  int Run() override;

 private:
  CMessageQueue m_Queue;
};

// The assertion task: the motion program's static one (never spawned), or the panel
// program's once a failed assertion built it (null before).
CAssertTask* AssertTaskIfBuilt();
