// The tag table and the defaults checked against a second, independent transcription:
// the numbered name list and the value groups as text, parsed here.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/hostlib/core/cfg_transcription.h"

namespace {

using Row = CfgTagRow;
// The tag table, the section list and the store's defaults are compared with expected values kept
// apart from them. Names and identifiers come through Transcription and ExpectedIdentifier, while
// default values come from kDefaultGroups, which Groups cuts into a value with its tags and
// Numbers reduces to tag numbers. The first two tests read the static tables directly; the last
// asks a freshly made store, so it also covers how the store returns its defaults.
std::vector<Row> Transcription() { return CfgTagTranscription(); }
std::string ExpectedIdentifier(const Row& row) { return CfgTagIdentifier(row); }

// Section-1 defaults, grouped by value: "- "value": Name (number), ..."; several groups may share a line.
const char* const kDefaultGroups =
    R"(- "-1": EventsRelativeTime (67), ForceGuiModal (72), ForceLanguage (114).)"
    R"(- "0": DebugRequest (37), TAPIR_LOGDEBUG (58), TAPIR_LOGFLUSH (60), FixTwBool (70), ForceGuiSockets (73), ForceImageCacheSize (75), Magic (78), ForceAccess (82), ForceAllowCrash (83), ForceAutoScanTrue (85), ForceBitmapWidth (87), ForceCompression (89), ForceCreateBitmap (90), ForceDelayAdfForFlatbed (91), ForceDeviceFilename (93), ForceDeviceSelect (94), ForceDisconnectPass (95), ForceTapirCall (102), ForceTapirOff (103), ForceHttpEventAddHostname (104), ForceHttpEventLogoutSupported (110), ForceMaxChunkUsb (116), ForceMaxChunkSocket (117), ForceMaxChunk1394 (118), ForceMemoryAllocateHeight (121), ForceMemoryMap (122), ForceMemSetAccess (123), ForceModelNumber (125), ForceMonitorStaticipGetNameInfo (127), ForceOnlineIgnoreWire (138), ForceOpenUsbClaimInterfaceDelay (140), ForceOpenusbJustOneFetchAndParse (143), ForcePortGui (148), ForcePortTwain (150), ForceRawTiffFiles (153), ForceRememberPageCount (156), ForceRepeatPlaten (157), SkipIAValidation (161), ForceSkipUsbStrings (162), ForceStartDelay (164), ForceThreadAffinity (165), ForceUsbPipeBulkOut (171), ForceUsbWire (175), ForceUsbBulkInTimeout (176), ForceUsbBulkOutTimeout (177), ForceVersion (179), ForceMeasurement (180), ForceUsbReset32 (182), ForceNetSurpriseRemovalWait (190), ForceNetScanSsidDelay (197), ForceNetScanSsidRetries (198), ForceNetTimeoutLockOutWrite (207), ForceNetTimeoutBulkOutWrite (213), ForceNetTimeoutMgrOutWrite (219), ForceNetTimeoutBulkOutInterruptWrite (225), ForceFirewallProfile (234), ForceWire (235), ForceNewRegistryProbe (243), ForceDisableSurpriseRemovals (244), ApplicationLucca (250), ApplicationImaging (251), ApplicationNvqtst (252), ApplicationKelp (253), ApplicationBrisk (255), ApplicationPsp (256), ApplicationWold (257), ApplicationHomeHub (258), ApplicationPhotoshop (259), ApplicationXsane (260), ApplicationScanTwain (261).)"
    R"(- "1": OldPolarity (79), Orientation (80), UndefinedImageSize (81), ForceAllowRearOnly (84), ForceButtonEventGracePeriod (88), ForceDisplayWarmupProgress (96), ForceFeederLoaded (98), ForceMirageStream (137), ForceOpenUsbSetConfiguration (139), ForceOpenUsbSetAltSetting (141), ForceOpenUsb16K (142), ForceReconenctionStart (154), ForceSetup001 (158), ForceShowUi (159), ForceSimulatePattern (160), ForceUnitsInches (168), ForceUsbPipeInterrupt (172), ForceUsbUpdatesFilterFile (178), ForceUsbReset (181), ForceOsUsbDrvCall (185), ForceNetAutoConnect (186), ForceNetScanSsidExpirationRetries (199), ForceNetScanSsidExpirationTimeout (200), ForceNetConnectEcho (204), ForceNetKeepAlive (226), ForceFirewall (233), ForceMonitorServiceQueryStart (237), ForceMonitorServiceQueryNewNic (238), ForceMonitorServiceQueryPing (239), ForceMonitorServiceHops (242).)"
    R"(- "2": ForceNetRetry (128), ForceUnitsBehavior (167), ForceUsbPipeBulkIn (170), ForceUseGlobalAlloc (246), ForceUseDnsSd (247).)"
    R"(- "3": LogBackup (63), ForceFileFlagSessionAware (101), ForceNetStaticipRetries (135), ForceProbe (183), ForceSpawnRetry (184), ForceNetSurpriseCountdown (193), ForceMonitorServiceQueryRepeat (240).)"
    R"(- "6": ForceUsbFindFirstConnectedRetries (174). "7": ForceMonitorMask (126), ForceTiffVersion (166). "8": ForceNetDnsQuery (133).)"
    R"(- "10": ForceMaxMsg (119), ForceRegistryNotificationRetry (155), ForceNetAddMembershipRetries (188), ForceNetInitializeButtonMonitoringRetries (202).)"
    R"(- "50": ForceNetSurpriseRemovalRetry (191), ForceNetSendtoRetries (230). "60": ForceNetScanSsidTrigger (196).)"
    R"(- "100": ForceNetSurpriseRemovalTimeout (192), ForceNetSendtoRetryDelay (231). "250": ForceDeviceLockInterval (232), ForceMonitorServiceQueryRepeatDelay (241).)"
    R"(- "500": EventsSaved (64), ForceNetAddMembershipDelay (189). "511": ForceFileCreationMask (100).)"
    R"(- "1000": ForceNetStaticipRetryTimeout (136), ForceNetSurpriseCountdownWait (194), ForceNetPingLockTimeout (228).)"
    R"(- "2000": ForceHttpEventTimeoutSettling (108), ForceUsbFindFirstConnectedDelay (173). "3000": ForceNetCloseDelay (227).)"
    R"(- "5000": ForceHttpEventTimeoutWaiting (109), ForceNetTimeoutCommand (129), ForcePauseTimeout (144), ForceNetNewAdapterDelay (195), ForceNetInitializeButtonChangingWires (203).)"
    R"(- "10000": ForceHttpEventTimeoutFilterSet (105), ForceNetTimeoutImageNext (132), ForceNetInitializeButtonMonitoringDelay (201), ForceNetTimeoutLockOutConnect (205), ForceNetTimeoutLockInRead (210), ForceNetTimeoutBulkInRead (216).)"
    R"(- "15000": ForceRetryCreateFileName (120).)"
    R"(- "20000": ForceNetTimeoutLockOutConnectEcho (206), ForceNetTimeoutLockInConnect (208), ForceNetTimeoutLockInConnectEcho (209), ForceNetTimeoutBulkOutConnect (211), ForceNetTimeoutBulkOutConnectEcho (212), ForceNetTimeoutBulkInConnect (214), ForceNetTimeoutBulkInConnectEcho (215), ForceNetTimeoutMgrOutConnect (217), ForceNetTimeoutMgrOutConnectEcho (218), ForceNetTimeoutMgrInConnect (220), ForceNetTimeoutMgrInConnectEcho (221), ForceNetTimeoutBulkOutInterruptConnect (223), ForceNetTimeoutBulkOutInterruptConnectEcho (224).)"
    R"(- "30000": ForceHttpEventTimeoutPostCoolDown (107), ForceNetStaticipProbe (134). "35000": ForceHttpEventTimeoutGetEvent (106). "40000": ForceNetTimeoutImageFirstCis (131). "70000": ForceNetTimeoutImageFirstCcd (130). "99999": ForceNetAdapterCheckDelay (229). "120000": ForceNetTimeoutMgrInRead (222).)"
    R"(- "16777216": ForceFileChunkSize (99). "177592500": ForceImageCacheMemory (74). "1800000000": ForceVelexeMaxMemory (115).)"
    R"(- "00000000": LinscanVersion (57). "WinSta0\Default": ForceDesktop (92). "ping.exe -n 1 -w 10000 %s": ForcePingFormatWindows (145).)"
    R"(- The empty text, set explicitly: Version.Info (55), Manufacturer (56), TAPIR_LOGFILTER (59), TAPIR_LOGPATH (61), EventsFilename (65), EventsLogpath (66), FirmwareDirectory (68), FirmwareFilename (69), ForceGUI (71), ForceInquiryProduct (76), ForceInquiryVendor (77), ForceIccProfile (111), ForceImageDump (112), ForceImageDump2 (113), ForceModelName (124), ForcePlaySound (146), ForceProductName (151), ForceProgramName (152), ForceNetAdapterIndex (187), ForceWireWifiNames (236), ForceLibcurl (248).)";


// The numbers in parentheses of a text, in order.
std::vector<uint32_t> Numbers(const std::string& text) {
  std::vector<uint32_t> numbers;
  // Each search resumes just after the last opening parenthesis, so "EventsRelativeTime (67),
  // ForceGuiModal (72)" gives 67 and then 72. Every opening parenthesis in the text needs a
  // closing one after it.
  for (size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    const size_t close = text.find(')', open);
    const std::string inside = text.substr(open + 1, close - open - 1);
    // The empty case needs its own check, because an empty string has no non-digit either and
    // std::stoul throws when it finds no number.
    if (!inside.empty() && inside.find_first_not_of("0123456789") == std::string::npos) numbers.push_back(std::stoul(inside));
  }
  return numbers;
}

// Each "value": names... group of the text as (value, tag numbers).
std::vector<std::pair<std::string, std::vector<uint32_t>>> Groups(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> groups;
  // A closing quote followed by a colon and a space marks the end of a value, so this sequence
  // must not occur anywhere else in the text. The position stays on the closing quote.
  for (size_t at = text.find("\": "); at != std::string::npos;) {
    // Searching back from just before the closing quote finds the opening one. For the first group
    // the quotes are at positions 2 and 5, so the value is the two characters between them, "-1".
    const size_t open = text.rfind('"', at - 1);
    const size_t next = text.find("\": ", at + 3);
    // A group ends where the next value's opening quote stands. The inner search returns the
    // closing quote at next itself, and the outer one steps back from there to the opening quote.
    // In the line with "6", "7" and "8", the group of "6" therefore stops right before "7" and
    // yields only 174.
    size_t end = next == std::string::npos ? text.size() : text.rfind('"', text.rfind('"', next) - 1);
    const size_t line = text.find("- The empty", at);
    // The list of empty defaults has no quoted value of its own, so without this cut its tags
    // would be taken as part of the last group, the ping command. For earlier groups the list
    // starts beyond their end and changes nothing.
    if (line != std::string::npos && line < end) end = line;
    groups.push_back({text.substr(open + 1, at - open - 1), Numbers(text.substr(at, end - at))});
    // After the last group this is npos, which ends the loop.
    at = next;
  }
  return groups;
}


}  // namespace

// Rows are matched by tag number, not by position, so the two lists need not be in the same order.
TEST(CfgTableTest, EveryRowMatchesTheTranscription) {
  const std::vector<Row> expected = Transcription();
  size_t rows = 0;
  while (g_aoscfgtag[rows].szName) ++rows;
  // The count is asserted before any row is used, since the later lookups and the last-row check
  // depend on it.
  ASSERT_EQ(rows, 365u);
  ASSERT_EQ(expected.size(), rows);
  std::map<uint32_t, size_t> rowOfNumber;
  // When two rows share a number, emplace keeps the first. As both lists have the same length, a
  // repeated number in the table would leave one of the transcription's distinct numbers without a
  // row, and the count check below would stop the test.
  for (size_t i = 0; i < rows; ++i) rowOfNumber.emplace(g_aoscfgtag[i].u32Number, i);
  for (const Row& row : expected) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(rowOfNumber.count(row.number), 1u);
    const size_t at = rowOfNumber[row.number];
    EXPECT_STREQ(g_aoscfgtag[at].szName, row.name.c_str());
    // OsCfgTagIdentifier takes the row's position in the table, not its tag number.
    EXPECT_EQ(std::string(OsCfgTagIdentifier(at)), ExpectedIdentifier(row));
  }
  // These numbers are gaps in the numbering, so a tag number cannot serve as a row index.
  for (uint32_t missing : {62u, 264u, 265u, 276u}) EXPECT_EQ(rowOfNumber.count(missing), 0u);
  // The row that ends the table has a null name and the number 0; loops over the table stop at the
  // null name.
  EXPECT_EQ(g_aoscfgtag[rows].u32Number, 0u);
  EXPECT_STREQ(g_aoscfgtag[0].szName, "HomeDirectory");
  EXPECT_STREQ(g_aoscfgtag[rows - 1].szName, "ServiceName");
}

TEST(CfgTableTest, SectionsInTheirOrder) {
  const char* const names[] = {"dsIdentity", "Brand", "Simulation", "SupportedSizes", "NVQ_ALL.DS"};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_STREQ(g_aoscfgsection[i].szName, names[i]);
    // A section's number is its position plus one, so the 1, 3 and 5 passed to Get in the next
    // test mean dsIdentity, Simulation and NVQ_ALL.DS.
    EXPECT_EQ(g_aoscfgsection[i].u32Number, i + 1);
  }
  // A null name closes the section list, as it does the tag table.
  EXPECT_EQ(g_aoscfgsection[5].szName, nullptr);
}

TEST_F(CfgTest, EveryDefaultMatchesTheTranscription) {
  Make();
  const std::string text = kDefaultGroups;
  // The counter guards the parsing: if Groups or Numbers lost entries, the loops would simply
  // check less and still pass.
  size_t checked = 0;
  for (const auto& group : Groups(text)) {
    for (uint32_t tag : group.second) {
      SCOPED_TRACE(std::to_string(tag) + " = " + group.first);
      EXPECT_EQ(std::string(m_cfg->Get(1, tag)), group.first);
      ++checked;
    }
  }
  // The heading of this list holds no parentheses, so Numbers returns just its tags, from 55 to
  // 248.
  for (uint32_t tag : Numbers(text.substr(text.find("- The empty text")))) {
    SCOPED_TRACE(tag);
    EXPECT_STREQ(m_cfg->Get(1, tag), "");
    ++checked;
  }
  // The valued groups supply 177 tags and the empty list 21. The single checks below are not part
  // of this count.
  EXPECT_EQ(checked, 198u);
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_RESERVED245), "0");
  EXPECT_STREQ(m_cfg->Get(3, OS_CFGTAG_SIMFLATBED), "0");
  EXPECT_STREQ(m_cfg->Get(3, OS_CFGTAG_SIMMODEL), "0");
  // These 42 tags are 21 pairs, one pair for each quality from 0 to 100 in steps of 5.
  for (uint32_t tag = 277; tag <= 318; ++tag) {
    const std::string value = m_cfg->Get(5, tag);
    // The division by 2 drops the remainder before the multiplication, so both tags of a pair get
    // the same quality: 293 gives 16 / 2 * 5 = 40, and 294 gives 17 / 2 * 5 = 40 as well.
    const int quality = (tag - 277) / 2 * 5;
    const bool table = quality == 40 || quality == 50 || quality == 80 || quality == 90 || quality == 100;
    SCOPED_TRACE(tag);
    // A JPEG quantization table has 64 entries, written here as two hex digits each, which makes
    // 128 characters. The other qualities have an empty default.
    EXPECT_EQ(value.size(), table ? 128u : 0u);
  }
  // Sixteen characters are the first eight entries of the table.
  EXPECT_EQ(std::string(m_cfg->Get(5, OS_CFGTAG_JPEGQUANTIZATION_Y_40)).substr(0, 16), "29292929323C4A5C");
  // Starting at 112 of 128 characters leaves the last eight entries, so this pair of checks covers
  // the start of one table and the end of another.
  EXPECT_EQ(std::string(m_cfg->Get(5, OS_CFGTAG_JPEGQUANTIZATION_CBCR_90)).substr(112), "4E4F545C687A92B3");
}
