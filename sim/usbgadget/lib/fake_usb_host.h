#pragma once
// A stand-in for the USB host on the hub's endpoint files: each "ep<n>" of a function's
// folder is a SOCK_SEQPACKET socket listening at the file's path (the simulation
// build's form of the file), one message per transfer ('D' and its bytes, 'Z' for a
// zero-length packet). An endpoint left out of the list is never served.
#include <string>
#include <vector>

class FakeUsbHost {
 public:
  FakeUsbHost(const std::string& folder, const std::vector<int>& endpoints);
  ~FakeUsbHost();
  FakeUsbHost(const FakeUsbHost&) = delete;
  FakeUsbHost& operator=(const FakeUsbHost&) = delete;

  // Sends one transfer to the gadget's reader of endpoint ep (an OUT endpoint); empty
  // bytes send a zero-length packet. Waits up to ms for the gadget to open the file.
  bool Write(int ep, const std::string& bytes, int ms = 30000);
  // Takes one transfer the gadget wrote to endpoint ep (an IN endpoint): true and its
  // bytes (empty for a zero-length packet), or false after ms or when the file closed.
  bool Read(int ep, std::string* transfer, int ms = 30000);
  // Waits up to ms for the gadget to close endpoint ep's file: true when it did.
  bool WaitClosed(int ep, int ms = 30000);

 private:
  struct Served {
    int ep;
    std::string path;
    int listener;
    int connection;
  };
  Served* find(int ep);
  bool accept(Served& s, int ms);

  std::vector<Served> m_served;
};
