#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Shared/gen/src/AMailbox.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"

namespace {

using AMailboxStartTest = MailboxTest;

// The start operations build their link and actor once for the life of the process,
// so each runs in a child process of its own.
struct StartCase {
  void (*start)();
  AMailbox* const* global;
  uint32_t designator;
  uint8_t priority;
  const char* qsName;
};

TEST_F(AMailboxStartTest, EachStartBuildsItsMailboxOnceOnItsDesignatorAndPriority) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const StartCase cases[] = {
      {&startAMailbox, &g_pAMailbox, 1U, 12U, "g_pAMailbox"},
      {&startAMailboxDash, &g_pAMailboxDash, 7U, 11U, "g_pAMailboxDash"},
      {&startAMailboxPrc, &g_pAMailboxPrc, 12U, 13U, "g_pAMailboxPrc"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.qsName);
    EXPECT_EXIT(
        {
          StdoutCapture out;
          c.start();
          c.start();  // a second call builds nothing new
          std::string const text = out.Text();
          AMailbox* const mailbox = *c.global;
          bool const ok = mailbox != nullptr && mailbox->designator() == c.designator &&
                          mailbox->getPrio() == c.priority &&
                          text.find("Mailbox(" + std::to_string(c.designator) + ") Started\n") != std::string::npos &&
                          text.find("Started") == text.rfind("Started");
          fprintf(stderr, "%s", ok ? "started once" : text.c_str());
          _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "started once");
  }
}

}  // namespace
