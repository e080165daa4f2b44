// The program `usbcable`: one cable between the hub's gadget files and a host device
// folder, driven by commands on standard input.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/usbcable/lib/usbcable.h"

namespace usbcable {

// Returns 2 for missing arguments, 1 when the first plug fails or an exception arrives, and 0 on
// quit or end of input. Leaving the try block destroys the cable, which unplugs it and joins its
// thread.
int Run(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: usbcable DEVICE_FOLDER SYS_FOLDER HOST_FOLDER [PLUG_MS]\n";
    return 2;
  }
  const int plugMs = argc > 4 ? std::atoi(argv[4]) : 60000;
  try {
    UsbCable cable({argv[1], argv[2], argv[3]});
    std::cout << "listening" << std::endl;  // the gadget may start now
    std::string why;
    if (!cable.Plug(plugMs, &why)) {
      std::cout << "error plug " << why << std::endl;
      return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      bool ok = true;
      if (command == "plug") {
        ok = cable.Plug(plugMs, &why);
      } else if (command == "unplug") {
        cable.Unplug();
      } else if (command == "configuration") {
        std::cout << "configuration " << static_cast<int>(cable.Configuration()) << std::endl;
      } else if (command == "log") {
        for (const std::string& l : cable.Log()) std::cout << "log " << l << "\n";
        std::cout << "end" << std::endl;
      } else if (command == "waitlog") {
        int ms = 0;
        std::string rest;
        words >> ms;
        // Skipping the blanks first matters because WaitLog compares whole lines: "waitlog 500
        // configuration 2" waits up to 500 ms for exactly "configuration 2". A line logged earlier
        // counts too.
        std::getline(words >> std::ws, rest);
        ok = cable.WaitLog(rest, ms);
      } else if (command == "quit") {
        std::cout << "ok" << std::endl;
        return 0;
      } else {
        ok = false;
      }
      // This closes the reply to each command except quit, after any output of its own. A failed
      // replug echoes the command, not the reason in why.
      std::cout << (ok ? "ok" : "error " + line) << std::endl;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace usbcable
