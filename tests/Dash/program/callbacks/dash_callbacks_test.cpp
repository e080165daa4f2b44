// The panel's assertion callback reports the first assertion of the process only and
// returns.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/qp/qassert.h"

namespace {

TEST(DashCallbacks, OnlyTheFirstAssertionIsPrintedAndTheCallReturns) {
  (void)std::fflush(stdout);  // nothing earlier belongs to the capture
  FILE* const capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(capture), 1), 0);
  Q_onAssert("qf_actq", 110);
  Q_onAssert("qf_time", 200);
  (void)std::fflush(stdout);  // the capture is read below
  ASSERT_GE(dup2(saved, 1), 0);
  (void)close(saved);  // restored above
  std::rewind(capture);
  std::string text;
  for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) text += static_cast<char>(c);
  (void)std::fclose(capture);  // a temporary file
  EXPECT_EQ("Assertion failed in qf_actq, id 110\n", text);
}

}  // namespace
