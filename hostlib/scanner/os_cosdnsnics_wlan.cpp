// The client requests on wireless adapters: connect to a scanner's network (with the
// previous connection kept for a revert), put the previous connection back, scan.
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/port/access.h"
#include "hostlib/port/wlan.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosdnsnics_impl.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

// Serves three client requests through the WLAN function table m_pwlan and its handle m_pvWlan.
// NicsSet reads the network from the request XML, picks a stored profile or stores one, connects,
// and on request fills m_osnicrevert with the connection it replaced. NicsRevert uses that record
// once, to reconnect or to disconnect. Profiles stored by NicsSet get a mark in their user data,
// and ProfileIsOurs looks for it before either method deletes a profile. NicsScanSsid starts a
// scan and refreshes the list, or just signals the monitor to do so.
constexpr size_t kProfileSize = 65536;
constexpr size_t kProfiles = 64;
// Leaves out the terminating zero: the mark is stored and compared as bare bytes of this length.
constexpr size_t kMarkLength = sizeof OS_NIC_PROFILE_MARK - 1;  // 16

// On failure value becomes an empty string, so callers can ignore the result and test the first
// character. The tag has to fit in 64 characters together with its brackets and slash.
bool Value(const char* xml, const char* tag, char* value, size_t size) {
  char open[64], close[64];
  (void)SStrPrintf(open, sizeof open, "<%s>", tag);
  (void)SStrPrintf(close, sizeof close, "</%s>", tag);
  if (!OsXmlGetTagValue(xml, open, close, value, size, true)) {
    value[0] = 0;
    return false;
  }
  return true;
}

OsPortWlanSsid PortSsid(const OsUsbSsid& ssid) {
  OsPortWlanSsid port{};
  // An SSID has at most 32 bytes; the cap keeps a larger stored length from reading or writing
  // past the arrays.
  port.length = ssid.bLength > 32 ? 32 : ssid.bLength;
  memcpy(port.bytes, ssid.abSsid, port.length);
  return port;
}

bool SameSsid(const OsPortWlanSsid& a, const OsUsbSsid& b) {
  // Lengths are compared first, so net and net2 differ although the first three bytes agree. The
  // comparison is by byte and thus case-sensitive.
  return a.length == b.bLength && memcmp(a.bytes, b.abSsid, a.length) == 0;
}

// Text for an element of the profile XML, which the WLAN service decodes.
void Escape(char* dest, size_t size, const char* text) {
  // The pieces are appended to dest, so it must start as an empty string; size must be at least 1.
  dest[0] = 0;
  for (const char* c = text; *c != 0; ++c) {
    char one[2] = {*c, 0};
    const char* piece = one;
    if (*c == '&') piece = "&amp;";
    else if (*c == '<') piece = "&lt;";
    else if (*c == '>') piece = "&gt;";
    else if (static_cast<unsigned char>(*c) < 0x20) continue;  // no control characters in a profile
    // Stops before a piece that does not fit whole, so an entity is not cut in half. With abc in a
    // buffer of 8, an ampersand would need 3 + 5 + 1 = 9, so the text ends at abc.
    if (strlen(dest) + strlen(piece) + 1 > size) return;
    SStrCat(dest, size, piece);
  }
}

}  // namespace

// The generated open profile: name, SSID hex and text, ESS, automatic, no security.
bool OsDnsOpenProfile(char* xml, size_t size, const char* name, const OsUsbSsid& ssid) {
  // Escaping lengthens text, an ampersand from one character to five. Text that outgrows these
  // buffers is shortened by Escape, not refused.
  char escapedName[3 * 256], escapedSsid[3 * 64];
  Escape(escapedName, sizeof escapedName, name);
  Escape(escapedSsid, sizeof escapedSsid, ssid.szSsid);
  // The hex digits need no escaping. A negative result from the print means the profile did not
  // fit, and it becomes false.
  return SStrPrintf(xml, size,
                    "<?xml version=\"1.0\"?>\n"
                    "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n"
                    "\t<name>%s</name>\n"
                    "\t<SSIDConfig>\n"
                    "\t\t<SSID>\n"
                    "\t\t\t<hex>%s</hex>\n"
                    "\t\t\t<name>%s</name>\n"
                    "\t\t</SSID>\n"
                    "\t</SSIDConfig>\n"
                    "\t<connectionType>ESS</connectionType>\n"
                    "\t<connectionMode>auto</connectionMode>\n"
                    "\t<MSM>\n"
                    "\t\t<security>\n"
                    "\t\t\t<authEncryption>\n"
                    "\t\t\t\t<authentication>open</authentication>\n"
                    "\t\t\t\t<encryption>none</encryption>\n"
                    "\t\t\t\t<useOneX>false</useOneX>\n"
                    "\t\t\t</authEncryption>\n"
                    "\t\t</security>\n"
                    "\t</MSM>\n"
                    "</WLANProfile>\n",
                    escapedName, ssid.szSsidHex, escapedSsid) >= 0;
}

// Any doubt counts as not ours: no reading function, no name, a failed read or a short value all
// return false. Callers delete a profile on true, so the error must fall on the side of keeping
// it.
bool COsDnsNics::ProfileIsOurs(const uint8_t guid[16], const char* name) {
  if (m_pwlan->userDataGet == nullptr || name == nullptr || name[0] == 0) return false;
  uint8_t data[64];
  size_t length = 0;
  const uint32_t status = m_pwlan->userDataGet(m_pvWlan, guid, name, data, sizeof data, &length);
  if (status != 0) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: WlangetProfileCustomUserData failed (this is okay, it just means we "
              "don't have one)...%u",
           status);
    return false;
  }
  // The length is tested first because bytes beyond it were not filled in. Data after the mark is
  // tolerated.
  return length >= kMarkLength && memcmp(data, OS_NIC_PROFILE_MARK, kMarkLength) == 0;
}

bool COsDnsNics::ReadProfileFile(const char* path, char* text, size_t size) {
  // The request file's name with its extension replaced by ".profile".
  char profile[1024];
  SStrCpy(profile, sizeof profile, path);
  char* dot = strrchr(profile, '.');
  char* slash = strrchr(profile, '/');
  // A dot counts as an extension only after the last slash: /tmp/job.xml gives /tmp/job.profile,
  // while /a.b/job keeps its folder name and gives /a.b/job.profile.
  if (dot != nullptr && (slash == nullptr || dot > slash)) *dot = 0;
  // sizeof counts the terminating zero, so the suffix needs 9: a name of 1015 characters just fits
  // into 1024, and one of 1016 is refused.
  if (strlen(profile) + sizeof ".profile" > sizeof profile) return false;
  SStrCat(profile, sizeof profile, ".profile");
  size_t length = 0;
  const OsPortOwnedText found = OsPortReadOwnedText(profile, text, size, &length);
  // Having no such file is the ordinary case and is not logged; NicsSet then generates the
  // profile.
  if (found == OS_PORT_OWNED_MISSING) return false;
  if (found != OS_PORT_OWNED_READ) {
    // Request files lie in a folder every client writes: only a file that no other user
    // can have made or changed may choose the profile.
    OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: ignoring profile file...<%s>", profile);
    return false;
  }
  // An empty file counts as no profile.
  return length != 0;
}

// True means that connect returned 0 or that the adapter was already on this network. Deleting the
// old profile and writing the revert record come after the connect, so a failure before that
// leaves both as they were.
bool COsDnsNics::NicsSet(const char* path, const char* xml) {
  OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: enter <%s> <%s>", path != nullptr ? path : "", xml != nullptr ? xml : "");
  auto leave = [](bool result) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: exit.");
    return result;
  };
  if (path == nullptr || xml == nullptr || path[0] == 0 || xml[0] == 0) {
    OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
    return leave(false);
  }
  if (m_pvWlan == nullptr) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed...");
    return leave(false);
  }
  char save[16], friendly[256], guidText[64], ssidName[64], ssidHex[128], profileName[256];
  (void)Value(xml, "save", save, sizeof save);
  (void)Value(xml, "nicfriendlyname", friendly, sizeof friendly);
  (void)Value(xml, "nicguid", guidText, sizeof guidText);
  (void)Value(xml, "ssidname", ssidName, sizeof ssidName);
  (void)Value(xml, "ssidnamehex", ssidHex, sizeof ssidHex);
  (void)Value(xml, "ssidprofile", profileName, sizeof profileName);
  // These three are required. save, ssidname and ssidprofile may be missing, and the first of them
  // then counts as not asked for.
  if (friendly[0] == 0 || guidText[0] == 0 || ssidHex[0] == 0) {
    OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
    return leave(false);
  }
  // Two digits stand for a byte: 32 bytes take 64 digits, and 66 digits would be 33 bytes.
  if (strlen(ssidHex) >= 66) {
    OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit SSID is greater then 32...<%s> <%s>", ssidName, ssidHex);
    return leave(false);
  }
  OsGuid guidParsed;
  // The text may come in either of the two notations that the last argument selects.
  if (!GuidFromStr(&guidParsed, guidText, true) && !GuidFromStr(&guidParsed, guidText, false)) {
    OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit bad guid...<%s>", guidText);
    return leave(false);
  }
  uint8_t guid[16];
  memcpy(guid, &guidParsed, 16);

  OsUsbSsid ssid;
  (void)OsUsbSsidClear(&ssid);
  // The hex form decides, as it can carry bytes that a text name cannot. An SSID of length zero is
  // refused as well.
  if (!(ssidHex[0] != 0 ? OsUsbSsidFromHex(&ssid, ssidHex) : OsUsbSsidToHex(&ssid, ssidName)) || ssid.bLength == 0) {
    OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
    return leave(false);
  }
  OsPortWlanConnection previous{};
  // State 1 is what this code takes as connected. previous is needed to the end of the method, for
  // deleting the old profile and for the revert record.
  const bool wasConnected = m_pwlan->current(m_pvWlan, guid, &previous) == 0 && previous.state == 1;
  if (wasConnected && SameSsid(previous.ssid, ssid)) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: exit we're already connected to this SSID...<%s> <%s>", ssid.szSsid,
           ssid.szSsidHex);
    // Nothing has been changed yet, so a revert record from an earlier request stays valid.
    return leave(true);
  }

  char* text = static_cast<char*>(OsMemAlloc(kProfileSize, __FILE__, __LINE__, 0, true, "COsDnsNics::NicsSet"));
  // A pointer to fixed-size rows, so names[p] is the whole name of profile p.
  char(*names)[OS_PORT_WLAN_PROFILE_NAME] = static_cast<char(*)[OS_PORT_WLAN_PROFILE_NAME]>(
      OsMemAlloc(kProfiles * OS_PORT_WLAN_PROFILE_NAME, __FILE__, __LINE__, 0, true, "COsDnsNics::NicsSet"));
  char* stored = static_cast<char*>(OsMemAlloc(kProfileSize, __FILE__, __LINE__, 0, true, "COsDnsNics::NicsSet"));
  // Tests each pointer, so it also works after a partial allocation. Until the buffers are
  // released below, an early return has to call it first.
  auto release = [&]() {
    if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
    if (names != nullptr) OsMemFree(names, __FILE__, __LINE__, 0, true);
    if (stored != nullptr) OsMemFree(stored, __FILE__, __LINE__, 0, true);
  };
  if (text == nullptr || names == nullptr || stored == nullptr) {
    OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit OsMemAlloc failed...");
    release();
    return leave(false);
  }
  // The profile: a trusted ".profile" file beside the request, else the open one.
  char useName[OS_PORT_WLAN_PROFILE_NAME];
  if (ReadProfileFile(path, text, kProfileSize)) {
    // The connect refers to a profile by name, so the name inside the file has to be used; the
    // SSID text stands in if the file has none.
    if (!Value(text, "name", useName, sizeof useName)) SStrCpy(useName, sizeof useName, ssid.szSsid);
  } else {
    SStrCpy(useName, sizeof useName, profileName[0] != 0 ? profileName : ssid.szSsid);
    if (!OsDnsOpenProfile(text, kProfileSize, useName, ssid)) {
      OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit OsMemAlloc failed...");
      release();
      return leave(false);
    }
  }
  // Asked before anything is stored or marked below, so the answer describes the profile as the
  // old connection used it.
  const bool previousOurs = wasConnected && ProfileIsOurs(guid, previous.profile);

  // A stored profile for this SSID is used by its name; only without one is ours stored.
  size_t profiles = 0;
  // A failed listing is treated as no stored profiles, which leads to storing one.
  if (m_pwlan->profileNames(m_pvWlan, guid, names, kProfiles, &profiles) != 0) profiles = 0;
  // The count might exceed the rows supplied, and the loop must not read past them.
  if (profiles > kProfiles) profiles = kProfiles;
  OS_LOG(4, "usbpnp>>> %u profiles found, looking for the first one with SSID=%s...", static_cast<unsigned>(profiles),
         ssid.szSsid);
  // The end of the opening tag and the start of the closing one pin down the whole value: for the
  // SSID ab the search text is hex>6162</, which does not match a profile holding 616263.
  char byHex[96], byName[96];
  (void)SStrPrintf(byHex, sizeof byHex, "hex>%s</", ssid.szSsidHex);
  (void)SStrPrintf(byName, sizeof byName, "name>%s</", ssid.szSsid);
  bool found = false;
  for (size_t p = 0; p < profiles && !found; ++p) {
    if (m_pwlan->profileGet(m_pvWlan, guid, names[p], stored, kProfileSize) != 0) continue;
    char config[4096];
    // Limiting the search to this section keeps the profile's own name element, which stands
    // outside it, from being mistaken for the SSID name.
    if (!OsXmlGetTagValue(stored, "<SSIDConfig>", "</SSIDConfig>", config, sizeof config, false)) continue;
    if (strstr(config, byHex) == nullptr && strstr(config, byName) == nullptr) continue;
    OS_LOG(4, "usbpnp>>> WlanGetProfileList(%d)...%s (we'll use this profile)", static_cast<int>(p), names[p]);
    // From here the existing profile is used as it is. It gets no mark from this method, so one
    // stored by somebody else is not deleted later.
    SStrCpy(useName, sizeof useName, names[p]);
    found = true;
  }
  if (!found) {
    const uint32_t set = m_pwlan->profileSet(m_pvWlan, guid, text);
    if (set != 0) {
      OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit WlanSetProfile failed...%u %u", set, 0u);
      release();
      return leave(false);
    }
    // The mark goes on the profile just stored, so that it can be told ours later.
    const uint32_t tagged =
        m_pwlan->userDataSet == nullptr
            ? 50u
            : m_pwlan->userDataSet(m_pvWlan, guid, useName, reinterpret_cast<const uint8_t*>(OS_NIC_PROFILE_MARK),
                                   kMarkLength);
    // The connection works without the mark. The one effect is that ProfileIsOurs later returns
    // false, and the profile is kept instead of deleted.
    if (tagged != 0)
      OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: WlanSetProfileCustomUserData failed (we're okay with this)...%u",
             tagged);
  }
  // The profile text has been handed over and useName is a separate array, so the buffers are no
  // longer needed.
  release();

  const OsPortWlanSsid portSsid = PortSsid(ssid);
  const uint32_t connected = m_pwlan->connect(m_pvWlan, guid, OS_PORT_WLAN_MODE_PROFILE,
                                              useName[0] != 0 ? useName : ssid.szSsid, &portSsid, OS_PORT_WLAN_BSS_ANY);
  if (connected != 0) {
    OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit WlanConnect failed...%u <%s> <%s> <%s>", connected, friendly,
           guidText, useName);
    return leave(false);
  }
  if (wasConnected) {
    // Two conditions: a profile without our mark belongs to somebody else, and one with the name
    // just used carries the new connection.
    if (previousOurs && strcmp(previous.profile, useName) != 0) {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: deleting old profile...<%s>", previous.profile);
      const uint32_t deleted = m_pwlan->profileDelete(m_pvWlan, guid, previous.profile);
      if (deleted != 0) OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: WlanDeleteProfile failed...%u", deleted);
    } else {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: not our profile, leave it alone...<%s>", previous.profile);
    }
  }
  // Any other text, a missing element included, leaves an earlier revert record in place.
  if (strcmp(save, "true") == 0) {
    OsNicRevert& r = m_osnicrevert;
    // Cleared first so that nothing of an older record survives, such as its bNoPrevious flag.
    r = OsNicRevert{};
    r.bSaved = true;
    memcpy(r.abGuid, guid, 16);
    r.ossidChosen = ssid;
    SStrCpy(r.szProfileChosen, sizeof r.szProfileChosen, useName);
    SStrCpy(r.szNicFriendlyName, sizeof r.szNicFriendlyName, friendly);
    if (wasConnected) {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information...");
      r.ulPreviousState = previous.state;
      r.ulPreviousMode = previous.mode;
      (void)OsUsbSsidClear(&r.ossidPrevious);
      if (previous.ssid.length != 0)
        (void)OsUsbSsidBytesToHex(&r.ossidPrevious, previous.ssid.bytes,
                                  previous.ssid.length > 32 ? 32 : previous.ssid.length);
      r.ulPreviousBssType = previous.bssType;
      SStrNcpy(r.szPreviousProfile, sizeof r.szPreviousProfile, previous.profile, sizeof previous.profile);
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: <%s> <%s> %d %d", r.ossidPrevious.szSsid, r.szPreviousProfile,
             static_cast<int>(r.ulPreviousMode), static_cast<int>(r.ulPreviousBssType));
    } else {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information (there wasn't any)...");
      // Tells NicsRevert to end in a disconnect, as there is no network to go back to.
      r.bNoPrevious = true;
    }
  }
  return leave(true);
}

// True also covers the cases where nothing needs doing, for example when the adapter has since
// moved to another network. The record is used up even when the reconnect fails, so a second call
// returns false.
bool COsDnsNics::NicsRevert(const char* path, const char* xml) {
  OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: enter <%s> <%s>", path != nullptr ? path : "",
         xml != nullptr ? xml : "");
  if (path == nullptr || xml == nullptr) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit null argument...");
    return false;
  }
  if (m_pvWlan == nullptr) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit WLAN not installed...");
    return false;
  }
  if (!m_osnicrevert.bSaved) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to...");
    return false;
  }
  // Every path from here forgets the record.
  const OsNicRevert r = m_osnicrevert;
  m_osnicrevert = OsNicRevert{};

  OsPortWlanConnection current{};
  const uint32_t queried = m_pwlan->current(m_pvWlan, r.abGuid, &current);
  // A failed query counts as not connected, so the fields of current are not relied on in that
  // case.
  const bool connected = queried == 0 && current.state == 1;
  if (!r.bNoPrevious) {
    if (queried != 0)
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: WlanQueryInterface failed (we're not connected to an SSID, we'll "
                "keep going)...%d %p",
             static_cast<int>(queried), static_cast<const void*>(nullptr));
    // Somebody has joined a third network since; putting the old one back would override that
    // choice. With no connection at all the revert goes on.
    if (connected && !SameSsid(current.ssid, r.ossidChosen)) {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so "
                "we're leaving things alone)...");
      return true;
    }
    if (r.ossidChosen.bLength == r.ossidPrevious.bLength &&
        memcmp(r.ossidChosen.abSsid, r.ossidPrevious.abSsid, r.ossidChosen.bLength) == 0) {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit we're already connected to this SSID...%*s",
             static_cast<int>(r.ossidChosen.bLength), r.ossidChosen.szSsid);
      return true;
    }
    // The generated profile is set to connect automatically, so if it stayed it could draw the
    // adapter back to the scanner's network.
    if (ProfileIsOurs(r.abGuid, r.szProfileChosen)) {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: deleting old profile...<%s>", r.szProfileChosen);
      const uint32_t deleted = m_pwlan->profileDelete(m_pvWlan, r.abGuid, r.szProfileChosen);
      if (deleted != 0) OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: WlanDeleteProfile failed...%u", deleted);
    } else {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: not our profile, leave it alone...<%s>", r.szProfileChosen);
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: attempting to revert connection...");
    const OsPortWlanSsid ssid = PortSsid(r.ossidPrevious);
    // Mode and BSS type are those recorded by NicsSet. An empty profile name is passed as null,
    // leaving the SSID to identify the network.
    const uint32_t status =
        m_pwlan->connect(m_pvWlan, r.abGuid, r.ulPreviousMode,
                         r.szPreviousProfile[0] != 0 ? r.szPreviousProfile : nullptr, &ssid, r.ulPreviousBssType);
    if (status != 0) {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit WlanConnect failed...%u", status);
      return false;
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: no errors on the revert attempt...");
    return true;
  }
  // Before the request there was no connection, so being disconnected already is the wanted state.
  if (!connected) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected (no network)...");
    return true;
  }
  if (!SameSsid(current.ssid, r.ossidChosen)) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so "
              "we're leaving things alone)...");
    return true;
  }
  // The profile in use now is checked, not the recorded name. It goes before the disconnect, so
  // that an automatic profile cannot reconnect straight afterwards.
  if (ProfileIsOurs(r.abGuid, current.profile)) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: deleting old profile...<%s>", current.profile);
    const uint32_t deleted = m_pwlan->profileDelete(m_pvWlan, r.abGuid, current.profile);
    if (deleted != 0) OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: WlanDeleteProfile failed...%u", deleted);
  }
  const uint32_t status = m_pwlan->disconnect(m_pvWlan, r.abGuid);
  if (status != 0) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: WlanDisconnect failed...%u", status);
    return false;
  }
  OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected...");
  return true;
}

// Works in two ways. The path UpdateList is a command, not a file: it signals the monitor and
// returns. Any other path is a request file, and the scan runs here in the caller's thread.
bool COsDnsNics::NicsScanSsid(const char* path, const char* text, COsThread* thread) {
  OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: enter <%s> <%s> %p", path != nullptr ? path : "",
         text != nullptr ? text : "", static_cast<void*>(thread));
  if (path != nullptr && strcmp(path, "UpdateList") == 0) {
    // Stored before the signal, so that the thread acting on the signal finds the time already
    // set.
    m_llScanRequest = OsTimeNow();
    SetCancel(OSDNS_CANCEL_SCANSSID);
    return true;
  }
  // Done before the WLAN checks, so the request file is removed even where no scan is possible. A
  // failed delete is just logged.
  if (path != nullptr && path[0] != 0) {
    const EOSSTS deleted = OsFileDelete(path, OS_FILETYPE_FILE, false, false);
    if (deleted != OS_STS_SUCCESS) OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: delete failed...%d <%s>",
                                          static_cast<int>(deleted), path);
  }
  if (m_pvWlan == nullptr) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan...");
    return false;
  }
  // The scan function can be missing from the table even when the WLAN handle exists.
  if (m_pwlan->scan == nullptr) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlanscan...");
    return false;
  }
  OsPortWlanInterface interfaces[16];
  size_t count = 0;
  if (m_pwlan->interfaces(m_pvWlan, interfaces, 16, &count) != 0 || count == 0) {
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan interfaces...");
    return false;
  }
  for (size_t i = 0; i < count && i < 16; ++i) {
    const uint32_t scanned = m_pwlan->scan(m_pvWlan, interfaces[i].guid);
    // One adapter's failure neither stops the others nor changes the result.
    if (scanned != 0) OS_LOG(1, "usbpnp>>> COsDnsNics::NicsScanSsid: WlanScan failed...%u", scanned);
  }
  const int32_t delay = scanner_cfg::CfgNumber(OS_CFGTAG_FORCENETSCANSSIDDELAY, 0);
  // The wait is cut into slices so that an abort is noticed early: a delay of 250 sleeps 100, 100
  // and 50, then leaves with waited at 300. With a delay of 0 the abort test still runs once.
  for (int32_t waited = 0;; waited += 100) {
    // thread may be null, in which case only the stop request counts. An abort returns before the
    // list is refreshed.
    if ((thread != nullptr && thread->GetRunState() != 1) || Stopping()) {
      OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: aborted...");
      return false;
    }
    if (waited >= delay) break;
    (void)OsSleep(delay - waited < 100 ? delay - waited : 100, __FILE__, __LINE__);
  }
  (void)UpdateList(nullptr, nullptr, nullptr);
  OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: exit...");
  return true;
}
