// The XML reader over every prefix and every flipped byte of a valid document.
#include <gtest/gtest.h>

#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"
#include "tests/support/damaged_input.h"
#include "tests/support/log_capture.h"

namespace {

// Walks every node below the root depth-first, reading names, values and a property.
void WalkAll(COsXml& xml, int depth) {
  if (depth > 64) return;
  do {
    char text[64];
    (void)xml.NodeGetName(text, sizeof text);  // damaged documents may have none
    (void)xml.NodeGetValue(text, sizeof text);
    (void)xml.NodeGetProperty("name", text, sizeof text);
    if (xml.NodePush() == OS_STS_SUCCESS) {
      if (xml.NodeChild() == OS_STS_SUCCESS) WalkAll(xml, depth + 1);
      (void)xml.NodePop();  // back to where the push left us
    }
  } while (xml.NodeNext() == OS_STS_SUCCESS);
}

// In the reader's dialect (no comments; single-quoted values), so that the whole
// document loads and the walk reaches every node.
const std::string kValid =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<devicelist count='2'>\n"
    "  <device name='scanner and feeder' id='7'><model>NVQ-1</model><![CDATA[a<b]]></device>\n"
    "  <device name='second'/>\n"
    "</devicelist>\n";

TEST(DamagedXmlTest, EveryPrefixAndFlippedByteLoadsOrFailsInsideItsText) {
  LogCapture capture{kLogEverything};
  COsMem memory(OS_MEM_METHOD_MALLOC, true);
  for (const DamagedInputEnd end : {DamagedInputEnd::kExact, DamagedInputEnd::kNulTerminated}) {
    FeedDamagedInput(kValid, end, [end](char* data, size_t size) {
      COsXml xml;
      const EOSSTS sts = end == DamagedInputEnd::kExact ? xml.DocumentLoad(data, static_cast<long>(size))
                                                         : xml.DocumentLoad(data);
      if (sts == OS_STS_SUCCESS && xml.NodeRoot() == OS_STS_SUCCESS) WalkAll(xml, 0);
      // The same reader then loads the sound document and finds its root.
      ASSERT_EQ(xml.DocumentLoad(kValid.c_str()), OS_STS_SUCCESS);
      char name[32];
      ASSERT_EQ(xml.NodeRoot(), OS_STS_SUCCESS);
      ASSERT_EQ(xml.NodeGetName(name, sizeof name), OS_STS_SUCCESS);
      EXPECT_STREQ(name, "devicelist");
    });
  }
}

}  // namespace
