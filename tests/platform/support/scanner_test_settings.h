#pragma once
// Gives one test its own scanner settings: a fresh temporary root holding the
// device, socket and tmp folders, the settings store's file and the status folder, its own
// FPGA semaphore and assertion queue names and the "normal"
// scheduling policy. The previous settings come back and the root is removed when
// the object goes.
#include <string>

#include "platform/settings/scanner_settings.h"

class ScannerTestSettings {
 public:
  ScannerTestSettings();
  ~ScannerTestSettings();
  ScannerTestSettings(const ScannerTestSettings&) = delete;
  ScannerTestSettings& operator=(const ScannerTestSettings&) = delete;

  const std::string& Root() const { return m_root; }
  const ScannerSettings& Settings() const { return m_settings; }

 private:
  std::string m_root;
  ScannerSettings m_settings;
  ScannerSettings m_previous;
};
