// Kernel GPIO character devices through libgpiod. Global line numbers are mapped
// through the chips' bases: the chips "/dev/gpiochip0", 1, ... in order, each
// starting where the previous one's lines end (the SoC's banks of 32 lines).
#include <gpiod.h>
#include <time.h>

#include <cstdint>

#include "platform/libpins/Gpio.h"
#include "platform/settings/scanner_settings.h"

namespace {

constexpr char kConsumer[] = "scanner";
constexpr unsigned kMaxChips = 32U;

struct Handle {
  gpiod_chip* chip;
  gpiod_line* line;
};

// The chip holding global line, opened, and the line's offset on it.
gpiod_chip* OpenChipOf(uint32_t line, unsigned& offset) {
  uint32_t base = 0U;
  for (unsigned n = 0U; n < kMaxChips; ++n) {
    gpiod_chip* chip = gpiod_chip_open(ScannerDevicePath(ScannerDevice::GpioChip, n).c_str());
    if (chip == nullptr) return nullptr;
    const uint32_t count = gpiod_chip_num_lines(chip);
    if (line < base + count) {
      offset = line - base;
      return chip;
    }
    base += count;
    gpiod_chip_close(chip);
  }
  return nullptr;
}

// A requested line of its own chip; nullptr when it cannot be had.
bool Request(uint32_t global, uint32_t type, bool input, int value, Handle& h) {
  unsigned offset = 0U;
  h.chip = OpenChipOf(global, offset);
  if (h.chip == nullptr) return false;
  h.line = gpiod_chip_get_line(h.chip, offset);
  int rc = -1;
  if (h.line != nullptr) {
    if (!input) {
      rc = gpiod_line_request_output(h.line, kConsumer, value);
    } else if (type == Gpio::kRising) {
      rc = gpiod_line_request_rising_edge_events(h.line, kConsumer);
    } else if (type == Gpio::kFalling) {
      rc = gpiod_line_request_falling_edge_events(h.line, kConsumer);
    } else if (type == Gpio::kBoth) {
      rc = gpiod_line_request_both_edges_events(h.line, kConsumer);
    } else {
      rc = gpiod_line_request_input(h.line, kConsumer);
    }
  }
  if (rc != 0) {
    gpiod_chip_close(h.chip);  // releases the line too
    h.chip = nullptr;
    h.line = nullptr;
    return false;
  }
  return true;
}

}  // namespace

Gpio::Gpio() : m_line(0U), m_type(kInput), m_open(false), m_input(true), m_seen(0U), m_impl(nullptr) {}

Gpio::~Gpio() { close(); }

void Gpio::close() {
  Handle* h = static_cast<Handle*>(m_impl);
  if (h != nullptr) {
    gpiod_line_release(h->line);
    gpiod_chip_close(h->chip);
    delete h;
  }
  m_impl = nullptr;
  m_open = false;
}

bool Gpio::configure(uint32_t line, uint32_t type) {
  if (type > kBoth) return false;
  // The kernel takes the direction and edges with the request, at open.
  m_line = line;
  m_type = type;
  return true;
}

bool Gpio::open(uint32_t line, bool input) {
  close();
  if (line != m_line) m_type = input ? kInput : kOutput;  // not configured: a plain line
  Handle h{nullptr, nullptr};
  if (!Request(line, m_type, input, 0, h)) return false;
  m_impl = new Handle(h);
  m_line = line;
  m_input = input;
  m_open = true;
  return true;
}

bool Gpio::read(bool& level) {
  if (!m_open) return false;
  const int value = gpiod_line_get_value(static_cast<Handle*>(m_impl)->line);
  if (value < 0) return false;
  level = value != 0;
  return true;
}

bool Gpio::write(bool level) {
  if (!m_open || m_input) return false;
  return gpiod_line_set_value(static_cast<Handle*>(m_impl)->line, level ? 1 : 0) == 0;
}

bool Gpio::get(uint32_t line, bool& level) {
  Handle h{nullptr, nullptr};
  if (!Request(line, kInput, true, 0, h)) return false;
  const int value = gpiod_line_get_value(h.line);
  gpiod_chip_close(h.chip);
  if (value < 0) return false;
  level = value != 0;
  return true;
}

bool Gpio::set(uint32_t line, bool level) {
  Handle h{nullptr, nullptr};
  if (!Request(line, kOutput, false, level ? 1 : 0, h)) return false;
  gpiod_chip_close(h.chip);
  return true;
}

bool Gpio::waitForChange(bool& level, int timeoutMs) {
  if (!m_open) return false;
  gpiod_line* const line = static_cast<Handle*>(m_impl)->line;
  const bool edges = m_type == kRising || m_type == kFalling || m_type == kBoth;
  timespec deadline{};
  (void)clock_gettime(CLOCK_MONOTONIC, &deadline);  // cannot fail for this clock
  const int64_t end = static_cast<int64_t>(deadline.tv_sec) * 1000 + deadline.tv_nsec / 1000000 + timeoutMs;
  for (;;) {
    if (!edges) {
      const int value = gpiod_line_get_value(line);
      if (value < 0) return false;
      if ((value != 0) != level) {
        level = value != 0;
        return true;
      }
    }
    timespec wait{1, 0};  // plain lines are looked at again every 10 ms
    if (!edges) wait = {0, 10000000L};
    if (timeoutMs >= 0) {
      timespec now{};
      (void)clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t left = end - (static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
      if (left <= 0) return false;
      const int64_t asked = static_cast<int64_t>(wait.tv_sec) * 1000 + wait.tv_nsec / 1000000;
      if (left < asked) wait = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    }
    if (!edges) {
      (void)nanosleep(&wait, nullptr);  // an interrupted sleep just looks again
      continue;
    }
    const int rc = gpiod_line_event_wait(line, &wait);
    if (rc < 0) return false;
    if (rc == 0) continue;
    gpiod_line_event event;
    if (gpiod_line_event_read(line, &event) != 0) return false;
    level = event.event_type == GPIOD_LINE_EVENT_RISING_EDGE;
    return true;
  }
}
