/*
 * Collects assertion reports from whichever thread raises them in one list guarded by a mutex,
 * which tests empty with Clear and read as a copy through Reports.
 */
#include "tests/platform/qp/assert_recorder.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<assert_recorder::Report> g_reports;

}  // namespace

extern "C" void Q_onAssert(char const* module, int location) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_reports.emplace_back(module, location);
}

namespace assert_recorder {

void Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_reports.clear();
}

std::vector<Report> Reports() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_reports;
}

}  // namespace assert_recorder
