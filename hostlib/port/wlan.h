#pragma once
// The wireless side of the network adapters: the WLAN interfaces, each one's current
// connection and visible networks, a scan, stored profiles with a user-data tag,
// connect, disconnect and change notices. A layer is a table of operations; the
// system's (wlan_linux.cpp) has no WLAN service to speak to and reports that it is not
// installed, so the callers switch the wireless side off. Tests install the in-memory
// layer of wlan_fake.h. Results are 0 or an error code of the Windows numbering.
// Profiles are UTF-8 XML texts here.
#include <cstddef>
#include <cstdint>

constexpr size_t OS_PORT_WLAN_PROFILE_NAME = 256;

struct OsPortWlanSsid {
  uint32_t length;  // 0 to 32
  uint8_t bytes[32];
};

struct OsPortWlanInterface {
  uint8_t guid[16];
  char description[256];
  uint32_t state;  // 1 connected, 4 disconnected, other values as the service tells
};

// BSS types and connection modes as the callers name them.
enum : uint32_t {
  OS_PORT_WLAN_BSS_INFRASTRUCTURE = 1,
  OS_PORT_WLAN_BSS_INDEPENDENT = 2,  // ad hoc
  OS_PORT_WLAN_BSS_ANY = 3,
  OS_PORT_WLAN_MODE_PROFILE = 0,
  OS_PORT_WLAN_MODE_TEMPORARY_PROFILE = 1,
  OS_PORT_WLAN_MODE_DISCOVERY_SECURE = 2,
  OS_PORT_WLAN_MODE_DISCOVERY_UNSECURE = 3,
  OS_PORT_WLAN_MODE_AUTO = 4,
};

struct OsPortWlanConnection {
  uint32_t state;  // 1 connected
  uint32_t mode;   // OS_PORT_WLAN_MODE_*
  char profile[OS_PORT_WLAN_PROFILE_NAME];
  OsPortWlanSsid ssid;
  uint32_t bssType;
};

struct OsPortWlanNetwork {
  char profile[OS_PORT_WLAN_PROFILE_NAME];  // empty when no profile stands for it
  OsPortWlanSsid ssid;
  uint32_t bssType;
  uint32_t bssidCount;
  bool connectable;
  uint32_t notConnectableReason;
  uint32_t phyTypeCount;
  uint32_t signalQuality;  // 0 to 100
  bool securityEnabled;
  uint32_t authentication;
  uint32_t cipher;
  uint32_t flags;
  bool connected;
};

// Notice sources and the callback that receives them (on a thread of the layer).
enum : uint32_t {
  OS_PORT_WLAN_SOURCE_ACM = 8,
  OS_PORT_WLAN_SOURCE_MSM = 0x10,
};
typedef void (*OsPortWlanNoticeFn)(void* context, uint32_t source, uint32_t code);

struct OsPortWlanOps {
  // A session, or the error that says why none (1062: the service is not there).
  uint32_t (*open)(void** session);
  void (*close)(void* session);
  // At most capacity interfaces; *count gets how many there are.
  uint32_t (*interfaces)(void* session, OsPortWlanInterface* list, size_t capacity, size_t* count);
  // The current connection; an error when the interface is not connected.
  uint32_t (*current)(void* session, const uint8_t guid[16], OsPortWlanConnection* connection);
  uint32_t (*networks)(void* session, const uint8_t guid[16], OsPortWlanNetwork* list, size_t capacity,
                       size_t* count);
  uint32_t (*scan)(void* session, const uint8_t guid[16]);  // may be null: no scan
  uint32_t (*profileNames)(void* session, const uint8_t guid[16], char (*names)[OS_PORT_WLAN_PROFILE_NAME],
                           size_t capacity, size_t* count);
  // The profile's XML text, cut to size.
  uint32_t (*profileGet)(void* session, const uint8_t guid[16], const char* name, char* xml, size_t size);
  // Stores a profile (its name is inside the text), replacing one of that name.
  uint32_t (*profileSet)(void* session, const uint8_t guid[16], const char* xml);
  uint32_t (*profileDelete)(void* session, const uint8_t guid[16], const char* name);
  // The profile's user data (at most size bytes; *length gets its whole length); may be null.
  uint32_t (*userDataGet)(void* session, const uint8_t guid[16], const char* name, uint8_t* data, size_t size,
                          size_t* length);
  uint32_t (*userDataSet)(void* session, const uint8_t guid[16], const char* name, const uint8_t* data,
                          size_t length);  // may be null
  // Connects by profile name (null: without a profile, to ssid), with mode and BSS type.
  uint32_t (*connect)(void* session, const uint8_t guid[16], uint32_t mode, const char* profile,
                      const OsPortWlanSsid* ssid, uint32_t bssType);
  uint32_t (*disconnect)(void* session, const uint8_t guid[16]);
  // Registers (callback null: unregisters) for every notice.
  uint32_t (*notify)(void* session, OsPortWlanNoticeFn callback, void* context);
};

// The layer in use: the installed one, else the system's.
const OsPortWlanOps* OsPortWlan();
// Installs a layer (null: the system's again).
void OsPortWlanSetOps(const OsPortWlanOps* ops);
