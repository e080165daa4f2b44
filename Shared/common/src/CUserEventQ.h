#pragma once
// The event queue of one registered user: "/CUserEventQ.<user>", ten 8-byte events.
// The panel writes a user's button events, broadcasts and the removal notice (event
// 3); the web-API side, outside these programs, reads them for the user's PC. Every
// call opens the queue by name and closes it before returning, so an object holds no
// descriptor. Queues are created 0660 with the programs' group: the reader's account
// belongs to that group.
#include <cstdint>
#include <string>

#include "platform/libtracelog/DebugLog.h"

struct UserEvent {
  int32_t event;
  uint32_t data;  // the button number of button events
};
static_assert(sizeof(UserEvent) == 8, "the queue's message is 8 bytes");

class CUserEventQ {
 public:
  static constexpr int kDeleteEvent = 3;
  static constexpr long kMaxEvents = 10;

  CUserEventQ();
  CUserEventQ(const CUserEventQ&) = delete;
  CUserEventQ& operator=(const CUserEventQ&) = delete;

  void SetLogLevel(int level);
  // 1 to 64 characters, none below 0x20 and none of "<>|/&"; false keeps the name.
  bool SetName(const std::string& userName);
  // Creates the queue unless it exists (an existing one is left as it is).
  bool Create();
  // Never waits: a full queue fails at once.
  bool Write(const UserEvent& event);
  // 0, or the error number (ETIMEDOUT when nothing came within the seconds, EIO for
  // a message of another size).
  int Read(UserEvent& event, int seconds);
  // Writes event 3 for a waiting reader, then removes the queue.
  bool Delete();

  const char* QueueName() const { return m_name; }

 private:
  DebugLog m_log;
  char m_name[128];
};
