#pragma once
// An in-memory WLAN layer for tests (wlan_fake.cpp, linked into tests only): interfaces
// with their networks, current connection and stored profiles; every call is recorded
// by name ("connect", "profileSet", ...) and any call fails with a chosen code.
// A connect by profile takes the SSID from the profile's "<hex>" element.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/port/wlan.h"

class OsPortWlanFake {
 public:
  // Installs itself; the destructor gives the system's layer back.
  OsPortWlanFake();
  ~OsPortWlanFake();
  OsPortWlanFake(const OsPortWlanFake&) = delete;
  OsPortWlanFake& operator=(const OsPortWlanFake&) = delete;

  struct Profile {
    std::string name, xml;
    std::vector<uint8_t> userData;
  };
  struct Interface {
    OsPortWlanInterface info{};
    bool connected = false;
    OsPortWlanConnection current{};
    std::vector<OsPortWlanNetwork> networks;
    std::vector<Profile> profiles;
  };

  static OsPortWlanSsid Ssid(const std::string& text);
  static OsPortWlanNetwork Network(const std::string& ssid, const std::string& profile, uint32_t bssType);

  // The state; lock mutex while changing it from a test thread that runs beside the code.
  std::mutex mutex;
  bool installed = true;   // false: open fails as the system's layer does
  std::vector<Interface> interfaces;
  std::map<std::string, uint32_t> failures;  // call name -> the code it fails with
  std::vector<std::string> calls;
  uint32_t scans = 0;
  OsPortWlanNoticeFn noticeFn = nullptr;
  void* noticeContext = nullptr;

  Interface* Find(const uint8_t guid[16]);
  Profile* FindProfile(Interface* iface, const std::string& name);

 private:
  OsPortWlanOps m_ops{};
};
