#include "platform/libsockbridge/UnixCommDevice.h"

struct UnixCommDevice::Connection {};

UnixCommDevice::UnixCommDevice() : m_listenFd(-1), m_partial(false) {}
UnixCommDevice::~UnixCommDevice() { disconnect(); }
bool UnixCommDevice::connect(const char* name) {
  m_path = name;
  return false;
}
int UnixCommDevice::open(int) { return -1; }
int UnixCommDevice::read(int, void*, uint32_t, uint32_t& length) {
  length = 0;
  return sockbridge::kNotConnected;
}
int UnixCommDevice::write(int, const void*, uint32_t, uint32_t& written) {
  written = 0;
  return sockbridge::kNotConnected;
}
int UnixCommDevice::setReadTimeout(int, uint32_t) { return sockbridge::kNotConnected; }
void UnixCommDevice::setPartialReads(bool partial) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_partial = partial;
}
void UnixCommDevice::close(int) {}
void UnixCommDevice::disconnect() {}
bool UnixCommDevice::isListening() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_listenFd >= 0;
}
std::shared_ptr<UnixCommDevice::Connection> UnixCommDevice::find(int) const { return nullptr; }
