#include "tests/hostlib/core/log_file_fixture.h"

#include <cctype>
#include <cstdlib>

#include "hostlib/port/env.h"

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name), m_had(OsPortEnvGetString(name, &m_old)) {
  (void)OsPortEnvSet(name, value);
}

ScopedEnv::~ScopedEnv() { (void)OsPortEnvSet(m_name.c_str(), m_had ? m_old.c_str() : nullptr); }

namespace {

bool Digits(const std::string& s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A right-aligned number in a field of five.
bool Field5(const std::string& s, size_t from, int* value) {
  if (from + 5 > s.size()) return false;
  const std::string field = s.substr(from, 5);
  const size_t first = field.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  char* end = nullptr;
  *value = static_cast<int>(strtol(field.c_str() + first, &end, 10));
  return *end == '\0';
}

}  // namespace

LogLine ParseLogLine(const std::string& raw) {
  LogLine out;
  if (!Digits(raw, 0, 5) || raw.size() < 70 || raw[5] != ' ' || !Digits(raw, 6, 12) || raw[18] != ' ') return out;
  out.counter = atoi(raw.substr(0, 5).c_str());
  out.time = raw.substr(6, 12);
  out.source = raw.substr(19, 32);
  out.source.erase(out.source.find_last_not_of(' ') + 1);
  if (raw[51] != ' ' || !Field5(raw, 52, &out.line) || raw[57] != ' ' || !Field5(raw, 58, &out.lastError)) return out;
  if (raw.compare(63, 2, " T") != 0) return out;
  size_t at = 65;
  const size_t threadEnd = raw.find(' ', at);
  if (threadEnd == std::string::npos || threadEnd - at < 4 || !Digits(raw, at, threadEnd - at)) return out;
  out.thread = strtoull(raw.c_str() + at, nullptr, 10);
  at = threadEnd + 1;
  if (raw.compare(at, 1, "S") != 0) return out;
  const size_t tagEnd = raw.find(' ', at);
  if (tagEnd == std::string::npos || !Digits(raw, at + 1, tagEnd - at - 1)) return out;
  out.tag = atoi(raw.c_str() + at + 1);
  at = tagEnd + 1;
  if (raw.size() < at + 3 || raw[at] != 'V' || raw[at + 2] != ' ') return out;
  out.kind = raw[at + 1];
  out.text = raw.substr(at + 3);
  out.ok = true;
  return out;
}

std::vector<std::string> ReadLogLines(const std::string& path) {
  const std::string text = ReadText(path);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

LogFileTest::LogFileTest() : m_state("XDG_STATE_HOME", (m_dir / "state").c_str()), m_previous(g_poslog) {}

LogFileTest::~LogFileTest() { g_poslog = m_previous; }

std::vector<LogLine> LogFileTest::Parsed(const std::string& path) const {
  std::vector<LogLine> lines;
  for (const std::string& raw : ReadLogLines(path)) {
    lines.push_back(ParseLogLine(raw));
    EXPECT_TRUE(lines.back().ok) << raw;
  }
  return lines;
}
