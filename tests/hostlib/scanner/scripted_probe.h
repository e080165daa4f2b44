#pragma once
// A device probe that answers from tables a test writes, installed as the probe every
// connection makes (OsUsbSetPartFactories). The script is copied into each probe made
// while it is installed; the newest probe is reachable for the test.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/scanner/os_cosusbparts.h"

struct ProbeScript {
  std::vector<OsUsbProbeEntry> found;
  std::vector<OsUsbProbeEntry> registered;
  EOSSTS registerStatus = OS_STS_SUCCESS;
  EOSSTS probeStatus = OS_STS_SUCCESS;
  bool simulation = false;
  // The presence check answers from here when scriptedOnline is set: present, and the
  // device as now listed.
  bool scriptedOnline = false;
  bool present = false;
  OsUsbFind listed{};
  // How long the scripted presence check takes (the real probes pause there).
  int onlineDelayMs = 0;
};

class ScriptedProbe : public COsUsbProbe {
 public:
  ScriptedProbe(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList, const ProbeScript& script)
      : COsUsbProbe(owner, pnplist, useNewPnpList, NoChoice{}), m_script(script) {}
  EOSSTS RegisterDevicesForProbe(const char* deviceList, const char* openXml) override {
    ++registrations;
    registeredList = deviceList != nullptr ? deviceList : "";
    registeredOpen = openXml != nullptr ? openXml : "(null)";
    return m_script.registerStatus;
  }
  EOSSTS Probe() override {
    ++probes;
    return m_script.probeStatus;
  }
  bool IsSimulation() override { return m_script.simulation; }
  OsUsbProbeEntry* FindFirst() override {
    m_search = -1;
    return FindNext();
  }
  OsUsbProbeEntry* FindNext() override { return At(m_script.found, ++m_search); }
  OsUsbProbeEntry* GetFirstRegistered() override { return At(m_script.registered, m_registeredAt = 0); }
  OsUsbProbeEntry* GetNextRegistered() override { return At(m_script.registered, ++m_registeredAt); }
  OsUsbProbeEntry* GetFirstProbed() override { return At(m_script.found, m_probedAt = 0); }
  OsUsbProbeEntry* GetNextProbed() override { return At(m_script.found, ++m_probedAt); }
  EOSSTS ProbeAgain(void*) override {
    ++probesAgain;
    return OS_STS_SUCCESS;
  }
  bool Online(OsUsbFind* out, COsFile* watch) override {
    if (!m_script.scriptedOnline) return COsUsbProbe::Online(out, watch);
    ++onlineCalls;
    ++insideOnline;
    if (m_script.onlineDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_script.onlineDelayMs));
    if (out != nullptr) *out = m_script.listed;
    --insideOnline;
    return m_script.present;
  }
  ProbeScript& Script() { return m_script; }

  int registrations = 0;
  int probes = 0;
  // Counted on the watch's thread.
  std::atomic<int> probesAgain{0};
  std::atomic<int> onlineCalls{0};
  // Presence checks running now.
  std::atomic<int> insideOnline{0};
  std::string registeredList;
  std::string registeredOpen;

 private:
  static OsUsbProbeEntry* At(std::vector<OsUsbProbeEntry>& table, int index) {
    return index >= 0 && static_cast<size_t>(index) < table.size() ? &table[static_cast<size_t>(index)] : nullptr;
  }
  ProbeScript m_script;
  int m_search = -1;
  int m_registeredAt = 0;
  int m_probedAt = 0;
};

// Installs the script for every probe made while it lives.
class ProbeInstaller {
 public:
  explicit ProbeInstaller(const ProbeScript& script) {
    Script() = script;
    Newest() = nullptr;
    OsUsbPartFactories factories{};
    factories.probe = [](COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList) -> COsUsbProbe* {
      Newest() = new ScriptedProbe(owner, pnplist, useNewPnpList, Script());
      return Newest();
    };
    OsUsbSetPartFactories(&factories);
  }
  ~ProbeInstaller() {
    OsUsbSetPartFactories(nullptr);
    Newest() = nullptr;
  }
  ProbeInstaller(const ProbeInstaller&) = delete;
  ProbeInstaller& operator=(const ProbeInstaller&) = delete;
  // The probe made last (the connection owns it).
  static ScriptedProbe*& Newest() {
    static ScriptedProbe* probe = nullptr;
    return probe;
  }
  static ProbeScript& Script() {
    static ProbeScript script;
    return script;
  }
};

// A probe entry of a wire with group, model and origin (1 registered, 2 found).
inline OsUsbProbeEntry ProbeEntry(int32_t wire, const char* group, const char* model, uint32_t origin = 2) {
  OsUsbProbeEntry entry{};
  entry.osusbfind.eosusbwire = wire;
  SStrCpy(entry.osusbfind.szGroup, sizeof entry.osusbfind.szGroup, group);
  SStrCpy(entry.osusbfind.szModelName, sizeof entry.osusbfind.szModelName, model);
  entry.ulProbeOrigin = origin;
  return entry;
}
