#pragma once
// The probe used when no scanner service takes part: it finds USB scanners itself in
// the registry entries of the still-image device class (the registry port's store on
// this platform) and asks each still-image device file, opened through the host USB
// transport, for its channel information. The driver library's device list is read with
// a template of its own.
#include <cstdint>

#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_types.h"
#include "hostlib/scanner/os_cosusbprobe.h"

class COsUsb;
class COsFile;

// The registry keys the probe reads (under the local machine's hive).
extern const char kOsUsbProbeClassKey[];
extern const char kOsUsbProbeEnumUsbKey[];
extern const char kOsUsbProbeUsbscanEnumKey[];
// The device-list template; its handlers are found by name ("COsUsbProbeLegacy_<handler>").
extern const char kOsUsbProbeLegacyTemplate[];

class COsUsbProbeLegacy : public COsUsbProbeCommon {
 public:
  // owner: the device object's facade (not owned; may be null, the presence check then
  // never takes the lock).
  explicit COsUsbProbeLegacy(COsUsb* owner);
  ~COsUsbProbeLegacy() override = default;

  EOSSTS RegisterDevicesForProbe(const char* deviceList, const char* openXml) override;
  // 0 with a "models" device, 6 without, 1 when the class key cannot be opened.
  EOSSTS Probe() override;
  // Whether the model entry's device is present and its lock taken; both arguments are
  // not used.
  bool Online(OsUsbFind* out, COsFile* watch) override;

  // The device-list template's handlers; the record's object is the probe.
  static EOSSTS COsUsbProbeLegacy_EnterDevicelist(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_ExitDevicelist(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDevice(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_ExitDevicelistDevice(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceGroup(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceDevicetype(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceModel(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceDevicefilename(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceMdnsname(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceDevicefriendlyname(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceFlatbedintegrated(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceFolder(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceUsb(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_ExitDevicelistDeviceUsb(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceUsbVid(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceUsbPid(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceUsbMfg(OsXmlCallback* c);
  static EOSSTS COsUsbProbeLegacy_EnterDevicelistDeviceUsbMdl(OsXmlCallback* c);

  // For tests: the found slot (0 to 31).
  const OsUsbProbeEntry& FoundSlot(uint32_t slot) const { return m_aosusbprobeentryFound[slot]; }

 private:
  struct Device;  // one still-image subkey as the walk reads it
  // The registered entry the template's handlers fill: the one at the registered count,
  // or a spare past a full table (which the device's exit then drops).
  OsUsbProbeEntry& Reading();
  // The class subkey's name, device file and matching id tests; false to skip it.
  bool ReadSubkey(const char* name, bool filter, bool forOnline, Device* device);
  // Opens the device file and asks its channel information: false with its line.
  bool ReadVersion(Device* device);
  // The Enum\USB walk for the subkey's instance: false when none matches.
  bool FindSerial(Device* device);
  // The linked checks.
  bool LinkedInUsbscanEnum(const char* first, const char* second);
  bool LinkedInDeviceClasses(const char* key);
  bool LinkedForProbe(const Device& device, uint32_t model);
  bool LinkedForOnline(const Device& device);
  // Fills the next found entry for the device and registered model k.
  void Record(const Device& device, uint32_t model);

  COsUsb* m_posusb;
  OsUsbProbeEntry m_osusbprobeentrySpare;
  OsUsbProbeEntry m_osusbprobeentrySwap;  // the flatbed ordering's buffer
};
