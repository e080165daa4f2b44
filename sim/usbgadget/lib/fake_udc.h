#pragma once
// A stand-in for the USB device controller behind the hub's three FunctionFS functions:
// it serves each function's ep0 file as a SOCK_SEQPACKET socket listening at the file's
// path (the simulation build's form of the file) and records every message the gadget
// writes to it ('D' and the bytes, or 'Z' for a zero-length write).
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeUdc {
 public:
  // folders: the three mount points (configuration 1 interface 0, configuration 2
  // interfaces 0 and 1), made when missing.
  explicit FakeUdc(const std::vector<std::string>& folders);
  ~FakeUdc();
  FakeUdc(const FakeUdc&) = delete;
  FakeUdc& operator=(const FakeUdc&) = delete;

  // The messages function received so far, in order.
  std::vector<std::string> Received(int function);
  // Waits up to ms for at least count messages on function.
  bool WaitReceived(int function, size_t count, int ms);
  // Sends bytes to function's ep0 reader as one transfer (whole events or parts of
  // them); false when the gadget has not opened the file.
  bool Send(int function, const std::string& bytes);
  // The errno value every zero-length read or write of ep0 is answered with (0: done;
  // EL2HLT: the stall a controller makes). Each is recorded as "r" or "w".
  void SetZeroLengthAnswer(int error) { m_zeroLengthAnswer = error; }

 private:
  void Run();

  std::vector<std::string> m_paths;
  std::vector<int> m_listeners;
  std::vector<int> m_connections;
  int m_wake[2] = {-1, -1};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::vector<std::string>> m_received;
  std::atomic<int> m_zeroLengthAnswer{0};
  std::thread m_thread;
};
