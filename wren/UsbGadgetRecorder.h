#pragma once
// The recording gadget back end (simulation build only): each call is one line of its
// record, and the first call whose line begins with the chosen text fails. Its system
// operations make the mount folders and the UDC file under the redirected roots
// instead of mounting.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wren/UsbGadgetBackend.h"

struct UsbGadgetRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string failOn;  // empty: nothing fails

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// The failure a recorded call gives (libusbgx calls; system operations fail with EIO).
constexpr int kUsbGadgetRecordedFailure = -99;

std::unique_ptr<UsbGadgetBackend> makeRecordingBackend(std::shared_ptr<UsbGadgetRecord> record);
