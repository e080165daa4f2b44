#include "platform/libsockbridge/UnixCommHost.h"

UnixCommHost::UnixCommHost() : m_fd(-1), m_timeoutMs(0), m_partial(false), m_remaining(0), m_broken(false) {}
UnixCommHost::~UnixCommHost() { close(); }
bool UnixCommHost::connect(const char* name) {
  m_path = name;
  return false;
}
bool UnixCommHost::open() { return false; }
int UnixCommHost::read(void*, uint32_t, uint32_t& length) {
  length = 0;
  return sockbridge::kNotConnected;
}
int UnixCommHost::write(const void*, uint32_t, uint32_t& written) {
  written = 0;
  return sockbridge::kNotConnected;
}
int UnixCommHost::setReadTimeout(uint32_t milliseconds) {
  m_timeoutMs.store(milliseconds);
  return 0;
}
void UnixCommHost::close() {}
void UnixCommHost::disconnect() { m_path.clear(); }
