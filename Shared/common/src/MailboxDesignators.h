#pragma once
// The designators 0 to 15 that name the ends of the mailbox links: both ends of a
// link use its name, one as server, one as client.
#include <cstdint>

enum class MailboxEnd : uint8_t {
  Invalid,       // no link
  Server,        // listens on the named local socket, one connection at a time
  Client,        // connects to it
  SharedMemory,  // the shared-memory link to the second core; invalid for sockets
};

struct MailboxDesignator {
  uint8_t designator;
  const char* linkName;  // null when the designator names no socket link
  MailboxEnd end;
  const char* usedBy;
};

constexpr unsigned kMailboxDesignatorCount = 16U;

// The entry of designator, or null beyond 15.
const MailboxDesignator* MailboxDesignatorInfo(unsigned designator);
