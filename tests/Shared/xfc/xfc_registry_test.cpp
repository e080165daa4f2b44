#include "Shared/xfc/src/xfc_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/qp/support/framework_fixture.h"

// The registry is process-wide, so each test uses sections of its own and looks
// for them in the whole printout.
TEST(RegistryTest, SectionsPrintInByteOrderWithTheirPairsInOrder) {
  CRegistryEntry const e1("regB", "k1", "v1");
  CRegistryEntry const e2("reg\xE9", "k", "accent");
  CRegistryEntry const e3("rega", "k", "small");
  CRegistryEntry const e4("regB", "k2", "v2");
  StdoutCapture capture;
  EXPECT_EQ(CRegistryEntry::PrintAll(), 0);
  const std::string text = capture.Text();
  const size_t upper = text.find("\nregB\n\tk1 - v1\n\tk2 - v2\n");
  const size_t lower = text.find("\nrega\n\tk - small\n");
  const size_t accent = text.find("\nreg\xE9\n\tk - accent\n");
  ASSERT_NE(upper, std::string::npos) << text;
  ASSERT_NE(lower, std::string::npos) << text;
  ASSERT_NE(accent, std::string::npos) << text;
  EXPECT_LT(upper, lower);
  EXPECT_LT(lower, accent);  // 0xE9 sorts after every ASCII byte
}

TEST(RegistryTest, DuplicatePairsBothStayAndPrint) {
  { CRegistryEntry const gone("regDup", "key", "same"); }  // destruction keeps the entry
  CRegistryEntry const again("regDup", "key", "same");
  StdoutCapture capture;
  CRegistryEntry::PrintAll();
  EXPECT_NE(capture.Text().find("\nregDup\n\tkey - same\n\tkey - same\n"), std::string::npos) << capture.Text();
}
