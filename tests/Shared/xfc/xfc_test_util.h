#pragma once
// Small helpers of the OS-wrapper tests: queue names unique to one test, waiting
// for a condition, and measuring how long a call took.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace xfc_test {

inline std::string UniqueQueueName(const char* tag) {
  static std::atomic<unsigned> counter{0};
  return "/xfc-test-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(counter.fetch_add(1));
}

// true as soon as condition holds, false after timeoutMs.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Seconds that call took.
inline double Timed(const std::function<void()>& call) {
  auto const start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// text with every run of digits replaced by "#" and the padding after a '['
// dropped ("PID[ 42]" becomes "PID[#]"), so that lines carrying thread ids and
// source lines compare whole.
inline std::string MaskNumbers(const std::string& text) {
  std::string masked;
  for (size_t i = 0; i < text.size();) {
    if (text[i] >= '0' && text[i] <= '9') {
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      masked += '#';
    } else if (text[i] == ' ' && !masked.empty() && masked.back() == '[') {
      ++i;
    } else {
      masked += text[i++];
    }
  }
  return masked;
}

}  // namespace xfc_test
