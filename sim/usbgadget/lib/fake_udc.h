#pragma once
// A stand-in for the USB device controller behind the hub's three FunctionFS functions:
// it serves each function's ep0 file as a SOCK_SEQPACKET socket listening at the file's
// path (the simulation build's form of the file) and records every message the gadget
// writes to it ('D' and the bytes, or 'Z' for a zero-length write). Given the system
// folder, it also plays the controller's sysfs side: its "current_speed" file and the
// gadget's "UDC" file, a FIFO whose every write it records.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeUdc {
 public:
  // folders: the three mount points (configuration 1 interface 0, configuration 2
  // interfaces 0 and 1), made when missing. sysRoot (the redirected "/sys"), when not
  // empty: "class/udc/48890000.usb/current_speed" is made holding "high-speed" and
  // "kernel/config/usb_gadget/g1/UDC" becomes the FIFO whose writes are recorded.
  explicit FakeUdc(const std::vector<std::string>& folders, const std::string& sysRoot = std::string());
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
  // Keeps the answers of zero-length reads and writes back until
  // ReleaseZeroLengthAnswers sends them, in order (a controller slow to end a setup
  // request's status stage): the gadget waits for them meanwhile, and what Send sends
  // then reaches it before its answer.
  void HoldZeroLengthAnswers();
  void ReleaseZeroLengthAnswers();
  // Each write of a descriptor or strings blob (or of a setup request's data) to ep0 is
  // answered: 0 accepts it whole, an errno value fails it, kShortWrite takes all but its
  // last byte. The answer applies to function's writes from the index-th on (0 first).
  static constexpr int kShortWrite = -1;
  void SetWriteAnswer(int function, size_t index, int answer);
  // Rewrites "current_speed" (its first line is what the gadget reports).
  void SetCurrentSpeed(const std::string& speed);
  // The lines written to the UDC file so far ("48890000.usb" binds, "" unbinds).
  std::vector<std::string> UdcWrites();
  bool WaitUdcWrites(size_t count, int ms);

 private:
  void Run();
  void ReadUdc();
  int32_t WriteAnswer(size_t function, size_t index);

  std::vector<std::string> m_paths;
  std::vector<int> m_listeners;
  std::vector<int> m_connections;
  int m_wake[2] = {-1, -1};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::vector<std::string>> m_received;
  std::atomic<int> m_zeroLengthAnswer{0};
  struct HeldAnswer {
    size_t function;
    int32_t value;
  };
  bool m_holdAnswers = false;            // under m_mutex
  std::vector<HeldAnswer> m_heldAnswers;  // under m_mutex
  struct WriteRule {
    size_t from;
    int answer;
  };
  std::vector<std::vector<WriteRule>> m_writeRules;  // per function, under m_mutex
  std::vector<size_t> m_writes;                       // data writes seen per function
  std::string m_speedPath;
  std::string m_udcPath;
  int m_udc = -1;
  std::string m_udcPartial;
  std::vector<std::string> m_udcWrites;
  std::thread m_thread;
};
