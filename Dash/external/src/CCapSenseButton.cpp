/*
 * Finds one key device by its vendor and product ids and hands out its presses and releases.
 * FindCapSenseDevice must succeed before ReadButtonEvents, because SearchPass stores the
 * descriptor and handle that reading, resyncing and the destructor share.
 */
#include "Dash/external/src/CCapSenseButton.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "Shared/common/src/DebugLog.h"
#include "platform/settings/scanner_settings.h"

namespace {
DebugLogModule g_log("CCapSenseButton.cpp", 0U, false);

constexpr int kPassFound = 0;
constexpr int kPassNone = 1;
constexpr int kPassEnded = -1;
constexpr int kKeyEvent = 1;  // EV_KEY
constexpr int kAutoRepeat = 2;
}  // namespace

CCapSenseButton::CCapSenseButton(ButtonInput& input) : m_input(input), m_fd(-1), m_handle(nullptr), m_stop(false) {}

CCapSenseButton::~CCapSenseButton() {
  if (m_handle != nullptr || m_fd >= 0) m_input.Release(m_handle, m_fd);
}

int CCapSenseButton::SearchPass(ButtonHandle** handle) {
  for (int i = 0; i < kDevices; ++i) {
    const int fd = m_input.Open(ScannerDevicePath(ScannerDevice::InputEvent, static_cast<unsigned>(i)));
    // A missing event node is skipped, so gaps in the numbering do not end the search.
    if (fd < 0) continue;
    ButtonHandle* const device = m_input.Attach(fd);
    if (device == nullptr) {
      m_input.Release(nullptr, fd);
      // An attach failure on event0 to event8 moves on to the next device; on event9 it gives
      // kPassEnded, and FindCapSenseDevice then gives up without its second pass.
      if (i == kDevices - 1) return kPassEnded;
      continue;
    }
    const ButtonInput::Identity identity = m_input.Identify(device);
    LogTrace(g_log, __LINE__, "Found Input device ID: (vendor, product)", static_cast<uint32_t>(identity.vendor),
             static_cast<uint32_t>(identity.product));
    if (identity.vendor == kVendor && identity.product == kProduct) {
      m_fd = fd;
      m_handle = device;
      *handle = device;
      return kPassFound;
    }
    // Released before the next device is opened, so a pass holds one device at a time.
    m_input.Release(device, fd);
  }
  return kPassNone;
}

int CCapSenseButton::FindCapSenseDevice(ButtonHandle** handle) {
  for (int pass = 0; pass < 2; ++pass) {
    const int result = SearchPass(handle);
    if (result == kPassFound) return 0;
    if (result == kPassEnded) break;
    if (pass == 0) {
      LogTrace(g_log, __LINE__, "Unable to find capsense button device, retrying...", 0U, 0U);
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
  }
  LogTrace(g_log, __LINE__, "Unable to find capsense button device", 0U, 0U);
  return -1;
}

// After a dropped-events notice the device's state is read back as libevdev
// prescribes, until it says the resync is over; none of it is a key press.
void CCapSenseButton::Resync() {
  for (;;) {
    const ButtonInput::Event event = m_input.Next(m_handle, true);
    if (event.status != 1) return;  // -EAGAIN ends it; an error ends it too
  }
}

int CCapSenseButton::ReadButtonEvents(int* code, int* value) {
  if (m_handle == nullptr) {
    LogTrace(g_log, __LINE__, "ReadButtonEvents called without initialization", 0U, 0U);
    return -1;
  }
  while (!m_stop.load()) {
    const ButtonInput::Event event = m_input.Next(m_handle, false);
    // Stop may have been called while Next was blocked; the event that woke the read is then
    // discarded and the outputs stay untouched.
    if (m_stop.load()) break;
    if (event.status == 1) {
      Resync();
      continue;
    }
    if (event.status != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kReadErrorWaitMs));
      continue;
    }
    // Value 1 is a press and 0 a release, so both pass; 2 is a repeat and is dropped, as are
    // events of other types.
    if (event.type != kKeyEvent || event.value == kAutoRepeat) continue;
    *code = event.code;
    *value = event.value;
    return 0;
  }
  return -1;
}
