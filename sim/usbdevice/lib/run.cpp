// The fixture program's command loop.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/usbdevice/lib/usbdevice.h"

namespace usbdevice {
namespace {

// Takes the word control or a decimal index from 0 to 255. The index is not checked against the
// device's endpoint list.
bool ParseTarget(const std::string& text, int* target) {
  if (text == "control") {
    *target = kControl;
    return true;
  }
  char* end = nullptr;
  const long value = strtol(text.c_str(), &end, 10);
  // For empty text strtol gives 0 with end at the terminator, so without the first test it would
  // pass as endpoint 0. Text like 3x stops at the x and is refused.
  if (text.empty() || *end || value < 0 || value > 255) return false;
  *target = static_cast<int>(value);
  return true;
}

// Decodes two digits at a time, so 0aff appends 10 and 255. Pairs before a bad one are already
// appended when it returns false, so use *bytes only on success.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text == "-") return true;  // an empty transfer
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string two = text.substr(i, 2);
    const long value = strtol(two.c_str(), &end, 16);
    if (*end) return false;
    bytes->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// The inverse of ParseHex: no bytes become "-", so an out line has a word after "out" even for an
// empty transfer.
std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text.empty() ? "-" : text;
}

}  // namespace

// Reads one command a line and ends each with "ok" or "error" and the line itself; data lines come
// before that. End of input leaves like quit but without an "ok", and both destroy the device,
// which unplugs it.
int Run(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: usbdevice FOLDER (commands on standard input)\n");
    return 2;
  }
  SimUsbDevice device(argv[1]);
  std::vector<OsPortUsbEndpoint> endpoints;
  bool custom = false;
  // std::endl flushes, here and after each answer, so a program driving this through a pipe is not
  // left waiting for buffered text.
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    bool ok = true;
    int target = 0;
    std::string text;
    if (command == "endpoint") {
      // Read as unsigned because >> into a uint8_t would take a single character, not a number.
      unsigned type = 0, address = 0, interval = 0, packet = 0;
      ok = static_cast<bool>(words >> type >> address >> interval >> packet);
      if (ok) {
        if (!custom) endpoints.clear();
        custom = true;
        endpoints.push_back(
            {type, static_cast<uint8_t>(address), static_cast<uint8_t>(interval), static_cast<uint16_t>(packet)});
        // SetEndpoints replaces the whole list, so every command passes all endpoints gathered so
        // far; the first one thus displaces the device's defaults.
        device.SetEndpoints(endpoints);
      }
    } else if (command == "channel") {
      OsPortUsbChannelInfo info{};
      ok = static_cast<bool>(words >> info.u32EventChannelSize >> info.u32ReadDataAlignment >>
                             info.u32WriteDataAlignment);
      if (ok) device.SetChannelInfo(info);
    } else if (command == "plug") {
      ok = device.Plug();
    } else if (command == "unplug") {
      device.Unplug();
    } else if (command == "in") {
      std::vector<uint8_t> bytes;
      // text serves twice, first for the target and then for the bytes; && keeps that order and
      // stops at the first failure.
      ok = words >> text && ParseTarget(text, &target) && words >> text && ParseHex(text, &bytes);
      if (ok) device.QueueIn(target, bytes);
    } else if (command == "hold") {
      int on = 0;
      ok = words >> text && ParseTarget(text, &target) && words >> on;
      if (ok) device.Hold(target, on != 0);
    } else if (command == "complete") {
      ok = words >> text && ParseTarget(text, &target) && device.Complete(target);
    } else if (command == "inject") {
      uint32_t error = 0;
      std::string when;
      ok = words >> text && ParseTarget(text, &target) && words >> error >> when && (when == "now" || when == "later");
      if (ok) device.Inject(target, error, when == "later");
    } else if (command == "waitpending") {
      size_t n = 0;
      int ms = 0;
      ok = words >> text && ParseTarget(text, &target) && words >> n >> ms && device.WaitPending(target, n, ms);
    } else if (command == "pending") {
      ok = words >> text && ParseTarget(text, &target);
      if (ok) std::cout << "pending " << device.Pending(target) << std::endl;
    } else if (command == "out") {
      ok = words >> text && ParseTarget(text, &target);
      if (ok) {
        for (const auto& bytes : device.Out(target)) std::cout << "out " << ToHex(bytes) << std::endl;
        // The number of lines varies, so "end" marks where the list stops.
        std::cout << "end" << std::endl;
      }
    } else if (command == "log") {
      for (const std::string& entry : device.Log()) std::cout << "log " << entry << std::endl;
      std::cout << "end" << std::endl;
    } else if (command == "waitlog") {
      int ms = 0;
      // getline takes the rest of the line, so a prefix may hold spaces: "waitlog 500 claim
      // refused" waits up to 500 ms for "claim refused".
      ok = words >> ms && std::getline(words >> std::ws, text) && device.WaitLog(text, ms);
    } else if (command == "quit") {
      // Answered here because the return skips the common answer below.
      std::cout << "ok" << std::endl;
      return 0;
    } else if (command.empty()) {
      // A blank line gets no answer at all.
      continue;
    } else {
      ok = false;
    }
    std::cout << (ok ? "ok" : "error " + line) << std::endl;
  }
  return 0;
}

}  // namespace usbdevice
