#pragma once
// This test program's Q_onAssert: it records every report and returns, as the
// scanner programs' callbacks do.
#include <string>
#include <utility>
#include <vector>

namespace assert_recorder {

using Report = std::pair<std::string, int>;

void Clear();
std::vector<Report> Reports();

}  // namespace assert_recorder
