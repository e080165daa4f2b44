/*
 * Answers the WLAN operations table from plain in-memory state that a test fills beforehand and
 * inspects afterwards. The constructor points g_fake at the object and publishes the table; from
 * then on each operation locks the object's mutex, passes through Enter to be recorded and perhaps
 * failed, and then works on the interface its guid selects. The session argument is ignored, so
 * the state belongs to the one fake that g_fake names. Connect, Disconnect and the profile calls
 * change what later queries report.
 */
#include "hostlib/port/wlan_fake.h"

#include <cstring>

namespace {

// The operations use this without a null check, so the fake must outlive any code that may still
// call them.
OsPortWlanFake* g_fake = nullptr;

constexpr uint32_t kNotFound = 1168;
constexpr uint32_t kNotConnected = 0x80342002;

// Records the call; the scripted failure code, else 0.
uint32_t Enter(const char* name) {
  // Recorded before the failure lookup, so failed calls show up in the list too. The caller
  // already holds the mutex, which is not recursive, so no lock is taken here.
  g_fake->calls.push_back(name);
  auto it = g_fake->failures.find(name);
  // The entry stays in the map, so the call keeps failing until the test removes it. An entry of 0
  // counts as no failure.
  return it == g_fake->failures.end() ? 0 : it->second;
}

void Copy(char* dest, size_t size, const std::string& text) {
  // Cuts the text to leave room for the terminator: "wlan0" into 4 bytes gives n = 3 and "wla".
  // size must be at least 1.
  const size_t n = text.size() < size ? text.size() : size - 1;
  memcpy(dest, text.data(), n);
  dest[n] = 0;
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t at = text.find(open);
  if (at == std::string::npos) return "";
  const size_t from = at + open.size();
  // Searching from the end of the opening mark skips a closing mark that stands earlier in the
  // text. A missing mark on either side gives "".
  const size_t to = text.find(close, from);
  return to == std::string::npos ? "" : text.substr(from, to - from);
}

OsPortWlanSsid FromHex(const std::string& hex) {
  OsPortWlanSsid ssid{};
  // Two digits make one byte: "486F6D" gives 3 bytes, 48 6F 6D. A leftover odd digit is dropped
  // and bytes past 32 are ignored. stoul throws on a pair that does not start like a number.
  for (size_t i = 0; i + 1 < hex.size() && ssid.length < 32; i += 2)
    ssid.bytes[ssid.length++] = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
  return ssid;
}

uint32_t Open(void** session) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("open")) return e;
  // A scripted failure of "open" wins over this one. It is the same code the Linux system layer
  // returns from its Open.
  if (!g_fake->installed) return 1062;
  *session = g_fake;
  return 0;
}

// There is no result to return, so a scripted failure has no effect here; interfaces and
// connections stay as they are.
void Close(void*) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  (void)Enter("close");
}

uint32_t Interfaces(void*, OsPortWlanInterface* list, size_t capacity, size_t* count) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("interfaces")) return e;
  *count = g_fake->interfaces.size();
  // count reports the total even when list is too short: 3 interfaces with capacity 2 fill two
  // entries and report 3.
  for (size_t i = 0; i < capacity && i < *count; ++i) list[i] = g_fake->interfaces[i].info;
  return 0;
}

uint32_t Current(void*, const uint8_t guid[16], OsPortWlanConnection* connection) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("current")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  if (iface == nullptr) return kNotFound;
  // A known interface without a connection gets its own code, so callers can tell it from an
  // unknown guid.
  if (!iface->connected) return kNotConnected;
  *connection = iface->current;
  return 0;
}

uint32_t Networks(void*, const uint8_t guid[16], OsPortWlanNetwork* list, size_t capacity, size_t* count) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("networks")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  if (iface == nullptr) return kNotFound;
  *count = iface->networks.size();
  for (size_t i = 0; i < capacity && i < *count; ++i) {
    list[i] = iface->networks[i];
    const OsPortWlanSsid& s = list[i].ssid;
    // The flag is worked out afresh in the caller's copy, so whatever the test stored in it does
    // not matter. Lengths are compared first, which keeps a short SSID from matching the start of
    // a longer one.
    list[i].connected = iface->connected && iface->current.ssid.length == s.length &&
                        memcmp(iface->current.ssid.bytes, s.bytes, s.length) == 0;
  }
  return 0;
}

uint32_t Scan(void*, const uint8_t guid[16]) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("scan")) return e;
  if (g_fake->Find(guid) == nullptr) return kNotFound;
  // Counts successful scans alone; the network list is left as it is and no notice is sent.
  ++g_fake->scans;
  return 0;
}

uint32_t ProfileNames(void*, const uint8_t guid[16], char (*names)[OS_PORT_WLAN_PROFILE_NAME], size_t capacity,
                      size_t* count) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("profileNames")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  if (iface == nullptr) return kNotFound;
  *count = iface->profiles.size();
  // As with the other lists, count is the total, while names beyond capacity are left out and long
  // ones are cut.
  for (size_t i = 0; i < capacity && i < *count; ++i) Copy(names[i], OS_PORT_WLAN_PROFILE_NAME, iface->profiles[i].name);
  return 0;
}

uint32_t ProfileGet(void*, const uint8_t guid[16], const char* name, char* xml, size_t size) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("profileGet")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  OsPortWlanFake::Profile* p = iface == nullptr ? nullptr : g_fake->FindProfile(iface, name);
  // An unknown interface and an unknown profile give the same code.
  if (p == nullptr) return kNotFound;
  Copy(xml, size, p->xml);
  return 0;
}

uint32_t ProfileSet(void*, const uint8_t guid[16], const char* xml) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("profileSet")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  if (iface == nullptr) return kNotFound;
  // The first name element decides, so a later one nested deeper in the XML is not looked at. XML
  // without one is stored under the name "".
  const std::string name = Between(xml, "<name>", "</name>");
  if (OsPortWlanFake::Profile* p = g_fake->FindProfile(iface, name)) {
    p->xml = xml;
    // Replacing a profile drops its user data; a caller that wants to keep it must set it again
    // afterwards.
    p->userData.clear();
  } else {
    iface->profiles.push_back({name, xml, {}});
  }
  return 0;
}

uint32_t ProfileDelete(void*, const uint8_t guid[16], const char* name) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("profileDelete")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  if (iface == nullptr) return kNotFound;
  for (auto it = iface->profiles.begin(); it != iface->profiles.end(); ++it) {
    if (it->name == name) {
      // Erasing invalidates the iterator, so the loop has to end here. A connection made through
      // the profile stays up.
      iface->profiles.erase(it);
      return 0;
    }
  }
  return kNotFound;
}

uint32_t UserDataGet(void*, const uint8_t guid[16], const char* name, uint8_t* data, size_t size, size_t* length) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("userDataGet")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  OsPortWlanFake::Profile* p = iface == nullptr ? nullptr : g_fake->FindProfile(iface, name);
  // A profile whose user data is empty answers as if it were not found.
  if (p == nullptr || p->userData.empty()) return kNotFound;
  *length = p->userData.size();
  // Cut to the caller's buffer while length keeps the full size: 10 stored bytes with size 4 copy
  // 4 and report 10.
  memcpy(data, p->userData.data(), p->userData.size() < size ? p->userData.size() : size);
  return 0;
}

uint32_t UserDataSet(void*, const uint8_t guid[16], const char* name, const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("userDataSet")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  OsPortWlanFake::Profile* p = iface == nullptr ? nullptr : g_fake->FindProfile(iface, name);
  if (p == nullptr) return kNotFound;
  // Replaces the old data as a whole. A length of 0 leaves it empty, which UserDataGet then
  // reports as not found.
  p->userData.assign(data, data + length);
  return 0;
}

uint32_t Connect(void*, const uint8_t guid[16], uint32_t mode, const char* profile, const OsPortWlanSsid* ssid,
                 uint32_t bssType) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("connect")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  if (iface == nullptr) return kNotFound;
  // Built aside and stored at the end, so a connect that fails leaves the earlier connection
  // untouched.
  OsPortWlanConnection c{};
  c.state = 1;
  c.mode = mode;
  c.bssType = bssType;
  // A profile name wins over ssid when both are given; an empty name counts as none.
  if (profile != nullptr && profile[0] != 0) {
    OsPortWlanFake::Profile* p = g_fake->FindProfile(iface, profile);
    if (p == nullptr) return kNotFound;
    Copy(c.profile, sizeof c.profile, p->name);
    c.ssid = FromHex(Between(p->xml, "<hex>", "</hex>"));
  } else if (ssid != nullptr) {
    c.ssid = *ssid;
  } else {
    return 87;
  }
  // The connection is up at once, without a notice, and its SSID need not be in the network list.
  iface->connected = true;
  iface->current = c;
  return 0;
}

uint32_t Disconnect(void*, const uint8_t guid[16]) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("disconnect")) return e;
  OsPortWlanFake::Interface* iface = g_fake->Find(guid);
  if (iface == nullptr) return kNotFound;
  iface->connected = false;
  // Cleared so that no old SSID or profile lingers; disconnecting an idle interface succeeds as
  // well.
  iface->current = OsPortWlanConnection{};
  return 0;
}

uint32_t Notify(void*, OsPortWlanNoticeFn callback, void* context) {
  std::lock_guard<std::mutex> hold(g_fake->mutex);
  if (uint32_t e = Enter("notify")) return e;
  // Just kept: none of the operations calls it, so a test that wants a notice calls noticeFn with
  // noticeContext itself.
  g_fake->noticeFn = callback;
  g_fake->noticeContext = context;
  return 0;
}

}  // namespace

OsPortWlanFake::OsPortWlanFake() {
  // Set before the table is published, because an operation may be called as soon as it is.
  g_fake = this;
  // Filled by position, so the order must match the members of OsPortWlanOps.
  m_ops = {Open,       Close,       Interfaces,    Current,     Networks,    Scan,    ProfileNames, ProfileGet,
           ProfileSet, ProfileDelete, UserDataGet, UserDataSet, Connect,     Disconnect, Notify};
  OsPortWlanSetOps(&m_ops);
}

OsPortWlanFake::~OsPortWlanFake() {
  // The table is withdrawn before g_fake is cleared, so new calls no longer reach these
  // operations. Calls still running must have ended by now.
  OsPortWlanSetOps(nullptr);
  g_fake = nullptr;
}

OsPortWlanSsid OsPortWlanFake::Ssid(const std::string& text) {
  OsPortWlanSsid ssid{};
  // Counts bytes, not characters, and keeps at most 32; no terminator is added.
  ssid.length = static_cast<uint32_t>(text.size() < 32 ? text.size() : 32);
  memcpy(ssid.bytes, text.data(), ssid.length);
  return ssid;
}

// connected stays false here, since Networks sets it from the interface's current connection.
OsPortWlanNetwork OsPortWlanFake::Network(const std::string& ssid, const std::string& profile, uint32_t bssType) {
  OsPortWlanNetwork n{};
  Copy(n.profile, sizeof n.profile, profile);
  n.ssid = Ssid(ssid);
  n.bssType = bssType;
  n.bssidCount = 1;
  n.connectable = true;
  n.signalQuality = 80;
  return n;
}

// Takes no lock, as the operations call it with the mutex held. The pointer goes stale once
// interfaces grows or shrinks.
OsPortWlanFake::Interface* OsPortWlanFake::Find(const uint8_t guid[16]) {
  for (Interface& i : interfaces)
    if (memcmp(i.info.guid, guid, 16) == 0) return &i;
  return nullptr;
}

// Exact, case-sensitive match on an interface that must not be null. Adding or removing profiles
// makes the pointer stale.
OsPortWlanFake::Profile* OsPortWlanFake::FindProfile(Interface* iface, const std::string& name) {
  for (Profile& p : iface->profiles)
    if (p.name == name) return &p;
  return nullptr;
}
