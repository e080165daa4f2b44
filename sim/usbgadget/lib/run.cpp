// The fixture program's command loop: one FakeUdc over the three functions and one
// FakeUsbHost per function serving every endpoint file of it.
#include "sim/usbgadget/lib/run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/usbgadget/lib/fake_udc.h"
#include "sim/usbgadget/lib/fake_usb_host.h"

namespace usbgadget {
namespace {

// The functions' folders under the device folder and their endpoint files.
struct Function {
  const char* folder;
  std::vector<int> endpoints;
};
// The position here is the function number used in the commands. Run builds both the folder list
// for FakeUdc and the hosts in this order, so the numbers agree.
const Function kFunctions[] = {
    {"gadgetcfg1intf0", {1, 2, 3, 4, 5, 6}},
    {"gadgetcfg2intf0", {1, 2, 3, 4}},
    {"gadgetcfg2intf1", {1, 2}},
};
// Has to match the entries of kFunctions: ParseFunction uses it as the bound for numbers that
// later index hosts.
constexpr int kFunctionCount = 3;

// FunctionFS event types, in the order of their numbers.
const char* const kEventNames[] = {"BIND", "UNBIND", "ENABLE", "DISABLE", "SETUP", "SUSPEND", "RESUME"};

bool ParseNumber(const std::string& text, long low, long high, long* value) {
  char* end = nullptr;
  // Base 0 takes "16", "0x10" and "020" as the same number. An empty text also leaves end at the
  // closing zero, hence the separate test below.
  const long parsed = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool ParseFunction(std::istream& words, int* function) {
  std::string text;
  long value = 0;
  if (!(words >> text) || !ParseNumber(text, 0, kFunctionCount - 1, &value)) return false;
  *function = static_cast<int>(value);
  return true;
}

bool ParseHex(const std::string& text, std::string* bytes) {
  bytes->clear();
  if (text == "-") return true;  // no bytes
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    long value = 0;
    // The prefix makes base 0 read the pair as hexadecimal. In a pair such as "zz" parsing stops
    // at the x, so it is refused.
    if (!ParseNumber("0x" + text.substr(i, 2), 0, 255, &value)) return false;
    *bytes += static_cast<char>(value);
  }
  return true;
}

std::string ToHex(const std::string& bytes) {
  std::string text;
  char two[3];
  // Unsigned, as a negative char would be widened and print more than two digits.
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text.empty() ? "-" : text;
}

// One 12-byte event: the setup packet (little-endian words), the type, 3 zero bytes.
std::string Event(uint8_t type, const long packet[5]) {
  // packet holds the request type, the request, and then the value, index and length words. A
  // value of 0x0102 puts 0x02 in byte 2 and 0x01 in byte 3.
  std::string e(12, '\0');
  e[0] = static_cast<char>(packet[0]);
  e[1] = static_cast<char>(packet[1]);
  for (int word = 0; word < 3; ++word) {
    e[2 + 2 * word] = static_cast<char>(packet[2 + word] & 0xFF);
    e[3 + 2 * word] = static_cast<char>((packet[2 + word] >> 8) & 0xFF);
  }
  e[8] = static_cast<char>(type);
  return e;
}

bool ParseEventType(const std::string& text, uint8_t* type) {
  for (uint8_t i = 0; i < sizeof kEventNames / sizeof kEventNames[0]; ++i) {
    if (text == kEventNames[i]) {
      *type = i;
      return true;
    }
  }
  // A number is taken as well, so that types without a name can be sent.
  long value = 0;
  if (!ParseNumber(text, 0, 255, &value)) return false;
  *type = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

int Run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: usbgadget DEVICE_FOLDER SYS_FOLDER (commands on standard input)\n");
    return 2;
  }
  const std::string device = argv[1];
  std::vector<std::string> folders;
  std::vector<std::unique_ptr<FakeUsbHost>> hosts;
  for (const Function& f : kFunctions) {
    folders.push_back(device + "/" + f.folder);
    hosts.emplace_back(new FakeUsbHost(folders.back(), f.endpoints));
  }
  // Made after the hosts, so the endpoint files are already listening when the gadget can first
  // reach ep0.
  FakeUdc udc(folders, argv[2]);
  // Printed once all the sockets listen, and flushed so that a process reading a pipe sees it at
  // once.
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    bool ok = true;
    int function = 0;
    std::string text;
    long number = 0;
    if (command == "event") {
      std::string bytes;
      const long none[5] = {0, 0, 0, 0, 0};
      ok = ParseFunction(words, &function);
      uint8_t type = 0;
      // All types on the line are joined into one transfer: "event 0 BIND ENABLE" sends 24 bytes.
      // One bad word ends the loop and nothing is sent.
      while (ok && words >> text) {
        ok = ParseEventType(text, &type);
        bytes += Event(type, none);
      }
      ok = ok && !bytes.empty() && udc.Send(function, bytes);
    } else if (command == "setup") {
      long packet[5] = {0, 0, 0, 0, 0};
      ok = ParseFunction(words, &function);
      for (int i = 0; ok && i < 5; ++i) ok = words >> text && ParseNumber(text, 0, i < 2 ? 255 : 65535, &packet[i]);
      // 4 is the position of SETUP in kEventNames.
      ok = ok && udc.Send(function, Event(4, packet));
    } else if (command == "send") {
      std::string bytes;
      // "-" parses as no bytes and is refused here, unlike in the write command, where it sends a
      // zero-length packet.
      ok = ParseFunction(words, &function) && words >> text && ParseHex(text, &bytes) && !bytes.empty() &&
           udc.Send(function, bytes);
    } else if (command == "stall") {
      ok = words >> text && ParseNumber(text, 0, 4095, &number);
      if (ok) udc.SetZeroLengthAnswer(static_cast<int>(number));
    } else if (command == "writeanswer") {
      long index = 0;
      ok = ParseFunction(words, &function) && words >> text && ParseNumber(text, 0, 1000000, &index) && words >> text;
      // kShortWrite is negative and outside the range accepted below, so it has a word of its own.
      if (ok && text == "short") {
        number = FakeUdc::kShortWrite;
      } else {
        ok = ok && ParseNumber(text, 0, 4095, &number);
      }
      if (ok) udc.SetWriteAnswer(function, static_cast<size_t>(index), static_cast<int>(number));
    } else if (command == "speed") {
      ok = static_cast<bool>(words >> text);
      if (ok) udc.SetCurrentSpeed(text);
    } else if (command == "received") {
      ok = ParseFunction(words, &function);
      if (ok) {
        // The reply has several lines: one for each message, then "end", then the "ok" that closes
        // the command.
        for (const std::string& message : udc.Received(function)) std::cout << "message " << ToHex(message) << std::endl;
        std::cout << "end" << std::endl;
      }
    } else if (command == "waitreceived") {
      long count = 0;
      // The words are function, count and milliseconds. Running out of time is answered as an
      // error, and no other command is read during the wait.
      ok = ParseFunction(words, &function) && words >> text && ParseNumber(text, 0, 1000000, &count) &&
           words >> text && ParseNumber(text, 0, 600000, &number) &&
           udc.WaitReceived(function, static_cast<size_t>(count), static_cast<int>(number));
    } else if (command == "udc") {
      for (const std::string& written : udc.UdcWrites()) std::cout << "udc " << (written.empty() ? "-" : written) << std::endl;
      std::cout << "end" << std::endl;
    } else if (command == "waitudc") {
      long count = 0;
      ok = words >> text && ParseNumber(text, 0, 1000000, &count) && words >> text &&
           ParseNumber(text, 0, 600000, &number) && udc.WaitUdcWrites(static_cast<size_t>(count), static_cast<int>(number));
    } else if (command == "write") {
      long ep = 0;
      std::string bytes;
      // A number up to 15 passes the parser, but an endpoint that the function doesn't list makes
      // Write return false. No time is given, so the default wait of 30 seconds applies.
      ok = ParseFunction(words, &function) && words >> text && ParseNumber(text, 1, 15, &ep) && words >> text &&
           ParseHex(text, &bytes) && hosts[static_cast<size_t>(function)]->Write(static_cast<int>(ep), bytes);
    } else if (command == "read") {
      long ep = 0;
      std::string transfer;
      ok = ParseFunction(words, &function) && words >> text && ParseNumber(text, 1, 15, &ep) && words >> text &&
           ParseNumber(text, 0, 600000, &number) &&
           hosts[static_cast<size_t>(function)]->Read(static_cast<int>(ep), &transfer, static_cast<int>(number));
      // Comes before the closing "ok"; a failed read prints the error line alone.
      if (ok) std::cout << "transfer " << ToHex(transfer) << std::endl;
    } else if (command == "quit") {
      std::cout << "ok" << std::endl;
      // Returning destroys udc and then the hosts, which removes their socket files. The end of
      // the input does the same without an "ok".
      return 0;
    } else if (command.empty()) {
      // A blank line gets no reply, so a caller must not wait for one.
      continue;
    } else {
      ok = false;
    }
    // Closes the reply to a command, also an unknown one. The error repeats the whole line, which
    // shows the caller what was refused.
    std::cout << (ok ? "ok" : "error " + line) << std::endl;
  }
  return 0;
}

}  // namespace usbgadget
