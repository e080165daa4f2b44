#pragma once
// The objects a connection makes besides its own members: the scanner monitor, the
// device probe, the pnp.list slot object and the web-API client's identifier step.
// Each stands in its final place with the constructor, destructor and the calls the
// connection makes; their work comes with the monitor, probe and slot-file code.
#include <cstddef>
#include <cstdint>

class COsUsb;

class COsMonitor {
 public:
  COsMonitor(int32_t mode, const char* deviceList, const char* clientName, void* callback, void* callbackArg,
             int32_t value, const char* filter, int32_t filterValue, bool useNewPnpList);
  virtual ~COsMonitor();
  int32_t Mode() const { return m_lMode; }
  bool UsesNewPnpList() const { return m_blUseNewPnpList; }

 private:
  int32_t m_lMode;
  bool m_blUseNewPnpList;
};

class COsUsbPnpList {
 public:
  // Keeps the device's XML (empty: none); the shared slot file comes with its code.
  COsUsbPnpList(COsUsb* owner, const char* deviceXml, const char* further);
  virtual ~COsUsbPnpList();
  const char* DeviceXml() const { return m_pszDeviceXml != nullptr ? m_pszDeviceXml : ""; }

 private:
  COsUsb* m_posusb;
  char* m_pszDeviceXml;
};

class COsUsbProbe {
 public:
  COsUsbProbe(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList);
  virtual ~COsUsbProbe();
  COsUsbPnpList* PnpList() const { return m_posusbpnplist; }
  bool UsesNewPnpList() const { return m_blUseNewPnpList; }

 private:
  COsUsb* m_posusb;
  COsUsbPnpList* m_posusbpnplist;
  bool m_blUseNewPnpList;
};

// Makes these objects; tests install recording fakes. Every member may be null (the
// library's own then).
struct OsUsbPartFactories {
  COsMonitor* (*monitor)(int32_t mode, const char* deviceList, const char* clientName, void* callback,
                         void* callbackArg, int32_t value, const char* filter, int32_t filterValue,
                         bool useNewPnpList);
  COsUsbProbe* (*probe)(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList);
  COsUsbPnpList* (*pnplist)(COsUsb* owner, const char* deviceXml, const char* further);
};
void OsUsbSetPartFactories(const OsUsbPartFactories* factories);
COsMonitor* OsUsbMakeMonitor(int32_t mode, const char* deviceList, const char* clientName, void* callback,
                             void* callbackArg, int32_t value, const char* filter, int32_t filterValue,
                             bool useNewPnpList);
COsUsbProbe* OsUsbMakeProbe(COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList);
COsUsbPnpList* OsUsbMakePnpList(COsUsb* owner, const char* deviceXml, const char* further);

// The web-API client; without its full set-up it only establishes this PC's identifier:
// "pcid.txt" in vudaduzidevaziro/filters under RootCommonDirectory (or folder), kept
// when it holds a GUID, otherwise replaced by a new one; copied into id.
class COsWireweb {
 public:
  COsWireweb(int32_t maxButtons, const char* folder, void* callback, bool fullSetup, char* id, size_t idSize);
  ~COsWireweb();
};
