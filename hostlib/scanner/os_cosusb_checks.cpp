// Host checks, per-pipe object names and the device entry dump.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_format.h"
#include "hostlib/scanner/os_cosusb.h"

namespace {
// The flag and the value belong together: g_sessionAware is written only inside the call_once
// below and read only after that call_once has returned, so readers need no lock. A setting
// changed later is not picked up until the process starts again.
std::once_flag g_sessionAwareOnce;
int g_sessionAware = 1;
}  // namespace

// The configured number picks the answer: 2 gives 2 and 1 gives 1. Without a configuration object
// or a value the text "3" is used, which is neither forced value and so goes on to the system
// test.
int FileFlagSessionAware() {
  // Published once: the first caller decides, every other waits for its answer.
  std::call_once(g_sessionAwareOnce, [] {
    const char* text = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE)
                                           : "3";
    // Base 0 accepts "2", "02" and "0x2" alike. A text without a number gives 0, which is handled
    // like 3: not forced either way.
    const long forced = strtol(text != nullptr ? text : "3", OsCfgEndPtr(), 0);
    OS_LOG(4, "usb>>> FileFlagSessionAware...%d (const.ini)", static_cast<int>(forced));
    if (forced == 2) {
      OS_LOG(4, "usb>>> FileFlagSessionAware forced on...");
      g_sessionAware = 2;
      return;
    }
    // The order matters for cost: a forced 1 ends the condition before the version is looked up. A
    // version code of exactly 14, or the default 0 for an unknown one, fails the test.
    if (forced != 1 && COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false) > 14 && OsUsbIsServerSystem()) {
      // A server process in the services' session would open session-aware; Linux has
      // neither, so this branch is never taken here.
      OS_LOG(4, "usb>>> FileFlagSessionAware turned on...");
      g_sessionAware = 2;
      return;
    }
    OS_LOG(4, "usb>>> FileFlagSessionAware forced off...");
    g_sessionAware = 1;
  });
  return g_sessionAware;
}

// A character filter only, with no name lookup: "scanner-1.local" passes, "my host" fails at the
// space and a tab fails as a control character. Bytes from 0x80 up pass, so names in UTF-8 are
// accepted.
bool OsUsbIsValidHostName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (int i = 0; i < 511 && name[i] != '\0'; ++i) {
    // Compared as unsigned, since with a signed char the byte 0xC3 would be -61, fall below 0x20
    // and be refused as a control character.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
  }
  return true;
}

bool OsUsbIsServerSystem() { return false; }

// The table is indexed by the pipe number itself, so its order must follow the OS_USBPIPE values,
// with a null holding the unused place 0. The texts become part of the object names, so processes
// that share an object must use the same ones.
const char* OsUsbPipeShortName(int32_t pipe) {
  static const char* const kNames[] = {nullptr,        "bulkin",    "bulkout",       "control", "imagefront",
                                       "imagerear",    "interrupt", "bulkinterrupt", "lockin",  "lockout",
                                       "mgrin",        "mgrout",    "bulkoutinterrupt"};
  // Checked before the table is touched: 0, negative numbers and anything past the last pipe
  // answer null instead of reading outside it.
  if (pipe < OS_USBPIPE_BULKIN || pipe > OS_USBPIPE_BULKOUTINTERRUPT) return nullptr;
  return kNames[pipe];
}

// For example vid 0x1234, pid 0xab, serial "S1", pipe 1 and suffix "x" give
// "nvq_1234_00ab_S1_bulkin_x". A null serial or suffix counts as empty, but its underscore stays.
void OsUsbNamedObjectName(char* dest, size_t size, int32_t vid, int32_t pid, const char* serial, int32_t pipe,
                          const char* suffix) {
  if (dest == nullptr || size == 0) return;
  // Emptied first, so an unrecognized pipe leaves an empty name and not what the caller's buffer
  // held before.
  dest[0] = '\0';
  const char* name = OsUsbPipeShortName(pipe);
  if (name == nullptr) {
    OS_LOG(1, "usb>>> unrecognized pipe...%d", pipe);
    return;
  }
  // The serial stays as it is; the named-object layer makes the name safe for a file.
  (void)SStrPrintf(dest, size, "nvq_%04x_%04x_%s_%s_%s", vid, pid, serial != nullptr ? serial : "", name,
                   suffix != nullptr ? suffix : "");  // a name that does not fit is cut by the bound
}

// The log lines come first, then the same entry for standard output. The early return stands
// before both, so with logging off "veltxt" prints nothing either.
void OsUsbDumpDeviceEntry(const char* title, const OsUsbFind* e) {
  if (e == nullptr || g_poslog == nullptr || OsLogGetLevel() == 0) return;  // level 4 lines are written only while logging is on
  const char* t = title != nullptr ? title : "";
  OS_LOG(4, "*** %s ***", t);
  OS_LOG(4, "eosusbwire.................................%s %d", OsUsbWireText(e->eosusbwire), e->bDeviceConfigMatch);
  OS_LOG(4, "Mdns/Service/Host..........................<%s> <%s> <%s>", e->szMdnsName, e->szService, e->szHost);
  OS_LOG(4, "DeviceFriendly/Friendly....................<%s>", e->szDeviceFriendlyName);
  OS_LOG(4, "Group/Type/Integrated......................<%s> <%s> <%s>", e->szGroup, e->szDeviceType,
         e->szFlatbedIntegrated);
  OS_LOG(4, "Mfg/Mdl....................................<%s> <%s>", e->szMfg, e->szMdl);
  OS_LOG(4, "Model/Folder/Directory.....................<%s> <%s> <%s>", e->szModelName, e->szFolder, e->szDirectory);
  OS_LOG(4, "Serial/USB Serial/Net Serial...............<%s> <%s> <%s>", e->szSerialNumber, e->szUsbSerialNumber,
         e->szNetSerialNumber);
  OS_LOG(4, "Version/VID/PID/Rev........................0x%x 0x%04x 0x%04x 0x%04x", e->eosusbversion, e->lVid, e->lPid,
         e->ulRevision);
  OS_LOG(4, "Adapter/IPv4/IPv6/LockIn/LockOut/EventIn...%d <%s>/<%s> <%s>/<%s>/<%s>", e->ulAdapterIndex, e->szIpv4,
         e->szIpv6, e->szLockPortIn, e->szLockPortOut, e->szEventPortIn);
  OS_LOG(4, "Suffix/Description/Friendly/MTU............<%s> <%s> <%s> %d", e->szDnsSuffix, e->szAdapterDescription,
         e->szNicFriendlyName, e->ulMtu);
  OS_LOG(4, "SSID/SSIDHEX...............................<%s> <%s>", e->ossid.szSsid, e->ossid.szSsidHex);
  OS_LOG(4, "Priority/Weight/TTL........................%d %d %d", e->usPriority, e->usWeight, e->ulTtl);
  OS_LOG(4, "Resource (flatbed).........................<%s> <%s> <%s>", e->szResourceModelName,
         e->szResourceDeviceType, e->szResourceDevicefilename);
  // TXT strings: each zero-terminated, ended by an empty one, never past the array.
  const size_t textSize = sizeof e->achText;
  // With "ab", zero, "c", zero, zero the position goes 0, 3, 5 and stops at the empty string. The
  // bound is tested before the byte is read, because a string that fills the array leaves the
  // position one past its size.
  for (size_t at = 0; at < textSize && e->achText[at] != '\0';) {
    const size_t length = strnlen(e->achText + at, textSize - at);
    // One byte larger than the array, so that a string filling it without a terminator still has
    // room for the zero added here.
    char piece[sizeof e->achText + 1];
    memcpy(piece, e->achText + at, length);
    piece[length] = '\0';
    OS_LOG(4, "Text.......................................%s", piece);
    at += length + 1;
  }

  // The search is case-sensitive and accepts "veltxt" anywhere in the application name. Without a
  // configuration the name is empty and nothing is printed.
  const char* application = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION) : "";
  if (application == nullptr || strstr(application, "veltxt") == nullptr) return;
  // The TXT strings are not formatted into this buffer but written one by one afterwards, so a cut
  // here does not lose them.
  char text[8192];
  (void)SStrPrintf(
      text, sizeof text,
      "\r\n*** %s ***\r\neosusbwire..............................%s\r\nMdns/Service/Host.......................<%s> "
      "<%s> <%s>\r\nDeviceFriendly..........................<%s>\r\nGroup/Type/Integrated...................<%s> "
      "<%s> <%s>\r\nMfg/Mdl.................................<%s> "
      "<%s>\r\nModel/Folder/Directory..................<%s> <%s> <%s>\r\nSerial/USB Serial/Net "
      "Serial............<%s> <%s> <%s>\r\nVersion/VID/PID/Rev.....................0x%x 0x%04x 0x%04x "
      "0x%04x\r\nAdapter/IPv4/IPv6/LockIn/LockOut........%u <%s> <%s> <%s> "
      "<%s>\r\nSuffix/Description/Friendly/MTU.........<%s> <%s> <%s> %u\r\nSSID/SSIDHEX............................<%s> "
      "<%s>\r\nPriority/Weight/TTL.....................%u %u %u\r\nResource (flatbed)......................<%s> <%s> "
      "<%s>\r\n",
      t, OsUsbWireText(e->eosusbwire), e->szMdnsName, e->szService, e->szHost, e->szDeviceFriendlyName, e->szGroup,
      e->szDeviceType, e->szFlatbedIntegrated, e->szMfg, e->szMdl, e->szModelName, e->szFolder, e->szDirectory,
      e->szSerialNumber, e->szUsbSerialNumber, e->szNetSerialNumber, e->eosusbversion, e->lVid, e->lPid,
      e->ulRevision, e->ulAdapterIndex, e->szIpv4, e->szIpv6, e->szLockPortIn, e->szLockPortOut, e->szDnsSuffix,
      e->szAdapterDescription, e->szNicFriendlyName, e->ulMtu, e->ossid.szSsid, e->ossid.szSsidHex, e->usPriority,
      e->usWeight, e->ulTtl, e->szResourceModelName, e->szResourceDeviceType,
      e->szResourceDevicefilename);  // a text too long for the buffer is cut
  // Written as plain data, not as a format, so a '%' in a device's own text is harmless.
  fputs(text, stdout);
  for (size_t at = 0; at < textSize && e->achText[at] != '\0';) {
    const size_t length = strnlen(e->achText + at, textSize - at);
    fputs("Text....................................", stdout);
    // Written by counted length, because the last string may reach the array's end without a
    // terminator.
    fwrite(e->achText + at, 1, length, stdout);
    fputs("\r\n", stdout);
    at += length + 1;
  }
  // Standard output may be buffered when it goes to a file or pipe; the flush makes the dump
  // appear now.
  fflush(stdout);
}
