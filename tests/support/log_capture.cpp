/*
 * Swaps g_poslog for its own logger, whose sink appends to m_lines under m_mutex. Nested captures
 * must end in reverse order, since each puts back the pointer it found.
 */
#include "tests/support/log_capture.h"

LogCapture::LogCapture(uint32_t mask) : m_log(new COsLog("test", nullptr, mask, nullptr)), m_previous(g_poslog) {
  m_log->SetSink(&LogCapture::Record, this);
  // Installed only once the sink is set, so no line written through the global misses the capture.
  g_poslog = m_log;
}

LogCapture::~LogCapture() {
  m_log->SetSink(nullptr, nullptr);
  delete m_log;
  g_poslog = m_previous;
}

void LogCapture::Record(void* context, const char* source, int line, uint32_t level, const char* text) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard<std::mutex> lock(self->m_mutex);
  self->m_lines.push_back({source, line, level, text});
}

std::vector<LoggedLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

size_t LogCapture::Count(const std::string& text) const {
  size_t n = 0;
  // Lines takes the non-recursive m_mutex and returns a copy, so this must not be called with the
  // lock held.
  for (const auto& l : Lines()) n += l.text == text;
  return n;
}

size_t LogCapture::CountContaining(const std::string& part) const {
  size_t n = 0;
  for (const auto& l : Lines()) n += l.text.find(part) != std::string::npos;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}
