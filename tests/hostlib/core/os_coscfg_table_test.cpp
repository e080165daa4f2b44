// The tag table and the defaults checked against a second, independent transcription:
// the numbered name list and the value groups as text, parsed here.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hostlib/core/os_coscfg.h"
#include "tests/hostlib/core/cfg_fixture.h"

namespace {

// "number name" for every tag with a row, in numeric order.
const char* const kNumbered[] = {
    "1 HomeDirectory",
    "2 HomeName",
    "3 RootCommonDirectory",
    "4 RootCommonDirectoryShared",
    "5 CommonDirectory",
    "6 DesktopDirectory",
    "7 DesktopDirectory",
    "8 UserDirectory",
    "9 DriverDirectory",
    "10 RootPath",
    "11 RootPathShared",
    "12 LogDirectory",
    "13 UserRootDirectory",
    "14 UserRootDirectoryShared",
    "15 DeviceDirectoryShared",
    "16 ModelDirectory",
    "17 ModelDirectoryReal",
    "18 MultimediaDirectory",
    "19 LocalLowDirectory",
    "20 DriverName",
    "21 DriverPath",
    "22 SystemDirectory",
    "23 TmpDirectory",
    "24 PrettyFamilyName",
    "25 OsName",
    "26 OsPlatform",
    "27 OsVersion",
    "28 OsBuild",
    "29 DefaultLanguage",
    "30 CONST.INI",
    "31 CONST.INI.SHARED",
    "32 NVQ.LOG",
    "33 SETUP001.INI",
    "34 RAMSCAN.TXT",
    "35 Debug",
    "36 DebugFilter",
    "37 DebugRequest",
    "38 DebugDisplayLength",
    "39 simflatbed",
    "40 simmodel",
    "41 simulation",
    "42 simprinter",
    "43 simprinterhires",
    "44 simiasupported",
    "45 simbackgroundwhite",
    "46 simaddborder",
    "47 simallowsmallerbwres",
    "48 Version.MajorNum",
    "49 Version.MinorNum",
    "50 Version.PatchNum",
    "51 Version.BuildNum",
    "52 Version.Day",
    "53 Version.Month",
    "54 Version.Year",
    "55 Version.Info",
    "56 Manufacturer",
    "57 LinscanVersion",
    "58 TAPIR_LOGDEBUG",
    "59 TAPIR_LOGFILTER",
    "60 TAPIR_LOGFLUSH",
    "61 TAPIR_LOGPATH",
    "63 LogBackup",
    "64 EventsSaved",
    "65 EventsFilename",
    "66 EventsLogpath",
    "67 EventsRelativeTime",
    "68 FirmwareDirectory",
    "69 FirmwareFilename",
    "70 FixTwBool",
    "71 ForceGUI",
    "72 ForceGuiModal",
    "73 ForceGuiSockets",
    "74 ForceImageCacheMemory",
    "75 ForceImageCacheSize",
    "76 ForceInquiryProduct",
    "77 ForceInquiryVendor",
    "78 Magic",
    "79 OldPolarity",
    "80 Orientation",
    "81 UndefinedImageSize",
    "82 ForceAccess",
    "83 ForceAllowCrash",
    "84 ForceAllowRearOnly",
    "85 ForceAutoScanTrue",
    "86 ForceBarcodeSubCommandOff",
    "87 ForceBitmapWidth",
    "88 ForceButtonEventGracePeriod",
    "89 ForceCompression",
    "90 ForceCreateBitmap",
    "91 ForceDelayAdfForFlatbed",
    "92 ForceDesktop",
    "93 ForceDeviceFilename",
    "94 ForceDeviceSelect",
    "95 ForceDisconnectPass",
    "96 ForceDisplayWarmupProgress",
    "97 ForceDownloadCallBacks",
    "98 ForceFeederLoaded",
    "99 ForceFileChunkSize",
    "100 ForceFileCreationMask",
    "101 ForceFileFlagSessionAware",
    "102 ForceTapirCall",
    "103 ForceTapirOff",
    "104 ForceHttpEventAddHostname",
    "105 ForceHttpEventTimeoutFilterSet",
    "106 ForceHttpEventTimeoutGetEvent",
    "107 ForceHttpEventTimeoutPostCoolDown",
    "108 ForceHttpEventTimeoutSettling",
    "109 ForceHttpEventTimeoutWaiting",
    "110 ForceHttpEventLogoutSupported",
    "111 ForceIccProfile",
    "112 ForceImageDump",
    "113 ForceImageDump2",
    "114 ForceLanguage",
    "115 ForceVelexeMaxMemory",
    "116 ForceMaxChunkUsb",
    "117 ForceMaxChunkSocket",
    "118 ForceMaxChunk1394",
    "119 ForceMaxMsg",
    "120 ForceRetryCreateFileName",
    "121 ForceMemoryAllocateHeight",
    "122 ForceMemoryMap",
    "123 ForceMemSetAccess",
    "124 ForceModelName",
    "125 ForceModelNumber",
    "126 ForceMonitorMask",
    "127 ForceMonitorStaticipGetNameInfo",
    "128 ForceNetRetry",
    "129 ForceNetTimeoutCommand",
    "130 ForceNetTimeoutImageFirstCcd",
    "131 ForceNetTimeoutImageFirstCis",
    "132 ForceNetTimeoutImageNext",
    "133 ForceNetDnsQuery",
    "134 ForceNetStaticipProbe",
    "135 ForceNetStaticipRetries",
    "136 ForceNetStaticipRetryTimeout",
    "137 ForceMirageStream",
    "138 ForceOnlineIgnoreWire",
    "139 ForceOpenUsbSetConfiguration",
    "140 ForceOpenUsbClaimInterfaceDelay",
    "141 ForceOpenUsbSetAltSetting",
    "142 ForceOpenUsb16K",
    "143 ForceOpenusbJustOneFetchAndParse",
    "144 ForcePauseTimeout",
    "145 ForcePingFormatWindows",
    "146 ForcePlaySound",
    "147 ForcePortData",
    "148 ForcePortGui",
    "149 ForcePortNegotiate",
    "150 ForcePortTwain",
    "151 ForceProductName",
    "152 ForceProgramName",
    "153 ForceRawTiffFiles",
    "154 ForceReconenctionStart",
    "155 ForceRegistryNotificationRetry",
    "156 ForceRememberPageCount",
    "157 ForceRepeatPlaten",
    "158 ForceSetup001",
    "159 ForceShowUi",
    "160 ForceSimulatePattern",
    "161 SkipIAValidation",
    "162 ForceSkipUsbStrings",
    "163 ForceSocketMonitorTimeout",
    "164 ForceStartDelay",
    "165 ForceThreadAffinity",
    "166 ForceTiffVersion",
    "167 ForceUnitsBehavior",
    "168 ForceUnitsInches",
    "169 ForceUsbMonitorTimeout",
    "170 ForceUsbPipeBulkIn",
    "171 ForceUsbPipeBulkOut",
    "172 ForceUsbPipeInterrupt",
    "173 ForceUsbFindFirstConnectedDelay",
    "174 ForceUsbFindFirstConnectedRetries",
    "175 ForceUsbWire",
    "176 ForceUsbBulkInTimeout",
    "177 ForceUsbBulkOutTimeout",
    "178 ForceUsbUpdatesFilterFile",
    "179 ForceVersion",
    "180 ForceMeasurement",
    "181 ForceUsbReset",
    "182 ForceUsbReset32",
    "183 ForceProbe",
    "184 ForceSpawnRetry",
    "185 ForceOsUsbDrvCall",
    "186 ForceNetAutoConnect",
    "187 ForceNetAdapterIndex",
    "188 ForceNetAddMembershipRetries",
    "189 ForceNetAddMembershipDelay",
    "190 ForceNetSurpriseRemovalWait",
    "191 ForceNetSurpriseRemovalRetry",
    "192 ForceNetSurpriseRemovalTimeout",
    "193 ForceNetSurpriseCountdown",
    "194 ForceNetSurpriseCountdownWait",
    "195 ForceNetNewAdapterDelay",
    "196 ForceNetScanSsidTrigger",
    "197 ForceNetScanSsidDelay",
    "198 ForceNetScanSsidRetries",
    "199 ForceNetScanSsidExpirationRetries",
    "200 ForceNetScanSsidExpirationTimeout",
    "201 ForceNetInitializeButtonMonitoringDelay",
    "202 ForceNetInitializeButtonMonitoringRetries",
    "203 ForceNetInitializeButtonChangingWires",
    "204 ForceNetConnectEcho",
    "205 ForceNetTimeoutLockOutConnect",
    "206 ForceNetTimeoutLockOutConnectEcho",
    "207 ForceNetTimeoutLockOutWrite",
    "208 ForceNetTimeoutLockInConnect",
    "209 ForceNetTimeoutLockInConnectEcho",
    "210 ForceNetTimeoutLockInRead",
    "211 ForceNetTimeoutBulkOutConnect",
    "212 ForceNetTimeoutBulkOutConnectEcho",
    "213 ForceNetTimeoutBulkOutWrite",
    "214 ForceNetTimeoutBulkInConnect",
    "215 ForceNetTimeoutBulkInConnectEcho",
    "216 ForceNetTimeoutBulkInRead",
    "217 ForceNetTimeoutMgrOutConnect",
    "218 ForceNetTimeoutMgrOutConnectEcho",
    "219 ForceNetTimeoutMgrOutWrite",
    "220 ForceNetTimeoutMgrInConnect",
    "221 ForceNetTimeoutMgrInConnectEcho",
    "222 ForceNetTimeoutMgrInRead",
    "223 ForceNetTimeoutBulkOutInterruptConnect",
    "224 ForceNetTimeoutBulkOutInterruptConnectEcho",
    "225 ForceNetTimeoutBulkOutInterruptWrite",
    "226 ForceNetKeepAlive",
    "227 ForceNetCloseDelay",
    "228 ForceNetPingLockTimeout",
    "229 ForceNetAdapterCheckDelay",
    "230 ForceNetSendtoRetries",
    "231 ForceNetSendtoRetryDelay",
    "232 ForceDeviceLockInterval",
    "233 ForceFirewall",
    "234 ForceFirewallProfile",
    "235 ForceWire",
    "236 ForceWireWifiNames",
    "237 ForceMonitorServiceQueryStart",
    "238 ForceMonitorServiceQueryNewNic",
    "239 ForceMonitorServiceQueryPing",
    "240 ForceMonitorServiceQueryRepeat",
    "241 ForceMonitorServiceQueryRepeatDelay",
    "242 ForceMonitorServiceHops",
    "243 ForceNewRegistryProbe",
    "244 ForceDisableSurpriseRemovals",
    "245 (reserved)",
    "246 ForceUseGlobalAlloc",
    "247 ForceUseDnsSd",
    "248 ForceLibcurl",
    "249 Application",
    "250 ApplicationLucca",
    "251 ApplicationImaging",
    "252 ApplicationNvqtst",
    "253 ApplicationKelp",
    "254 ApplicationWhql",
    "255 ApplicationBrisk",
    "256 ApplicationPsp",
    "257 ApplicationWold",
    "258 ApplicationHomeHub",
    "259 ApplicationPhotoshop",
    "260 ApplicationXsane",
    "261 ApplicationScanTwain",
    "262 ApplicationQuickPress",
    "263 ApplicationTwainBridge",
    "266 CompanyName",
    "267 CompanyNameShort",
    "268 Copyright",
    "269 ProductFamily",
    "270 ProductName",
    "271 UrlCompany",
    "272 UrlSupport",
    "273 UrlSupportModel",
    "274 MacMfgIdentity",
    "275 ServiceName"
};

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

struct Row {
  uint32_t number;
  std::string name;
};

std::vector<Row> Transcription() {
  std::vector<Row> rows;
  for (const char* entry : kNumbered) {
    const std::string text = entry;
    const size_t blank = text.find(' ');
    std::string name = text.substr(blank + 1);
    if (name == "(reserved)") name = "Reserved245";
    rows.push_back({static_cast<uint32_t>(std::stoul(text.substr(0, blank))), name});
  }
  for (int q = 0; q <= 100; q += 5) {
    rows.push_back({static_cast<uint32_t>(277 + 2 * q / 5), "JpegQuantization_Y_" + std::to_string(q)});
    rows.push_back({static_cast<uint32_t>(278 + 2 * q / 5), "JpegQuantization_CbCr_" + std::to_string(q)});
  }
  for (int n = 0; n <= 50; ++n) rows.push_back({static_cast<uint32_t>(319 + n), "N" + std::to_string(n)});
  return rows;
}

// The numbers in parentheses of a text, in order.
std::vector<uint32_t> Numbers(const std::string& text) {
  std::vector<uint32_t> numbers;
  for (size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    const size_t close = text.find(')', open);
    const std::string inside = text.substr(open + 1, close - open - 1);
    if (!inside.empty() && inside.find_first_not_of("0123456789") == std::string::npos) numbers.push_back(std::stoul(inside));
  }
  return numbers;
}

// Each "value": names... group of the text as (value, tag numbers).
std::vector<std::pair<std::string, std::vector<uint32_t>>> Groups(const std::string& text) {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> groups;
  for (size_t at = text.find("\": "); at != std::string::npos;) {
    const size_t open = text.rfind('"', at - 1);
    const size_t next = text.find("\": ", at + 3);
    size_t end = next == std::string::npos ? text.size() : text.rfind('"', text.rfind('"', next) - 1);
    const size_t line = text.find("- The empty", at);
    if (line != std::string::npos && line < end) end = line;
    groups.push_back({text.substr(open + 1, at - open - 1), Numbers(text.substr(at, end - at))});
    at = next;
  }
  return groups;
}

std::string ExpectedIdentifier(const Row& row) {
  const std::string y = "JpegQuantization_Y_", cbcr = "JpegQuantization_CbCr_";
  const bool isY = row.name.rfind(y, 0) == 0, isCbCr = row.name.rfind(cbcr, 0) == 0;
  if (isY || isCbCr) {
    std::string quality = row.name.substr((isY ? y : cbcr).size());
    if (quality.size() == 1) quality = "0" + quality;
    return "OS_CFGTAG_JPEGQUANTIZATION_" + std::string(isY ? "Y" : "CBCR") + "_" + quality;
  }
  if (row.number == 7) return "OS_CFGTAG_DESKTOPDIRECTORYSHARED";
  std::string id = "OS_CFGTAG_";
  for (char c : row.name) id += c == '.' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return id;
}

}  // namespace

TEST(CfgTableTest, EveryRowMatchesTheTranscription) {
  const std::vector<Row> expected = Transcription();
  size_t rows = 0;
  while (g_aoscfgtag[rows].szName) ++rows;
  ASSERT_EQ(rows, 365u);
  ASSERT_EQ(expected.size(), rows);
  std::map<uint32_t, size_t> rowOfNumber;
  for (size_t i = 0; i < rows; ++i) rowOfNumber.emplace(g_aoscfgtag[i].u32Number, i);
  for (const Row& row : expected) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(rowOfNumber.count(row.number), 1u);
    const size_t at = rowOfNumber[row.number];
    EXPECT_STREQ(g_aoscfgtag[at].szName, row.name.c_str());
    EXPECT_EQ(std::string(OsCfgTagIdentifier(at)), ExpectedIdentifier(row));
  }
  for (uint32_t missing : {62u, 264u, 265u, 276u}) EXPECT_EQ(rowOfNumber.count(missing), 0u);
  EXPECT_EQ(g_aoscfgtag[rows].u32Number, 0u);
  EXPECT_STREQ(g_aoscfgtag[0].szName, "HomeDirectory");
  EXPECT_STREQ(g_aoscfgtag[rows - 1].szName, "ServiceName");
}

TEST(CfgTableTest, SectionsInTheirOrder) {
  const char* const names[] = {"dsIdentity", "Brand", "Simulation", "SupportedSizes", "NVQ_ALL.DS"};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_STREQ(g_aoscfgsection[i].szName, names[i]);
    EXPECT_EQ(g_aoscfgsection[i].u32Number, i + 1);
  }
  EXPECT_EQ(g_aoscfgsection[5].szName, nullptr);
}

TEST_F(CfgTest, EveryDefaultMatchesTheTranscription) {
  Make();
  const std::string text = kDefaultGroups;
  size_t checked = 0;
  for (const auto& group : Groups(text)) {
    for (uint32_t tag : group.second) {
      SCOPED_TRACE(std::to_string(tag) + " = " + group.first);
      EXPECT_EQ(std::string(m_cfg->Get(1, tag)), group.first);
      ++checked;
    }
  }
  for (uint32_t tag : Numbers(text.substr(text.find("- The empty text")))) {
    SCOPED_TRACE(tag);
    EXPECT_STREQ(m_cfg->Get(1, tag), "");
    ++checked;
  }
  EXPECT_EQ(checked, 198u);
  EXPECT_STREQ(m_cfg->Get(1, OS_CFGTAG_RESERVED245), "0");
  EXPECT_STREQ(m_cfg->Get(3, OS_CFGTAG_SIMFLATBED), "0");
  EXPECT_STREQ(m_cfg->Get(3, OS_CFGTAG_SIMMODEL), "0");
  for (uint32_t tag = 277; tag <= 318; ++tag) {
    const std::string value = m_cfg->Get(5, tag);
    const int quality = (tag - 277) / 2 * 5;
    const bool table = quality == 40 || quality == 50 || quality == 80 || quality == 90 || quality == 100;
    SCOPED_TRACE(tag);
    EXPECT_EQ(value.size(), table ? 128u : 0u);
  }
  EXPECT_EQ(std::string(m_cfg->Get(5, OS_CFGTAG_JPEGQUANTIZATION_Y_40)).substr(0, 16), "29292929323C4A5C");
  EXPECT_EQ(std::string(m_cfg->Get(5, OS_CFGTAG_JPEGQUANTIZATION_CBCR_90)).substr(112), "4E4F545C687A92B3");
}
