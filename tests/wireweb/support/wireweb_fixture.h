#pragma once
// Helpers of the bridge's tests: a capture of the system-log lines of this
// process, and a scanner world (settings root, script folder, the "Wireweb"
// server) in which the real `wireweb` program runs.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/libsockbridge/UnixCommDevice.h"
#include "tests/platform/support/scanner_test_settings.h"

// Records every line UtilLog writes in this process.
class SystemLogCapture {
 public:
  SystemLogCapture();
  ~SystemLogCapture();
  std::vector<std::string> Lines() const;
  bool Has(const std::string& text) const;
  // The printable column of the hex dump lines, joined.
  std::string DumpText() const;
  void Clear();
};

struct ReplyFrame {
  std::vector<uint32_t> transfers;  // the size of every transfer
  uint32_t total = 0;
  std::string type;  // bytes 4 to 7
  std::string payload;
};

std::string Frame(const std::string& type, const std::string& payload, uint32_t total = 0);
std::string Request(const std::string& line, const std::string& headers = "Host: USB\r\n",
                    const std::string& body = "");

using Scripts = std::map<std::string, std::string>;

class WirewebWorld {
 public:
  // scripts: API name ("config", "scanner", "session", "testenv") -> script file of
  // tests/wireweb/scripts.
  explicit WirewebWorld(const Scripts& scripts = Scripts());
  WirewebWorld(const WirewebWorld&) = delete;
  WirewebWorld& operator=(const WirewebWorld&) = delete;
  ~WirewebWorld();

  const std::string& Root() const { return m_settings.Root(); }
  std::string WorkFolder() const;
  // The account the scripts run as: www-data for root, else this user.
  static std::string RunAsUser();
  static uid_t RunAsUid();

  // Starts `wireweb` with these arguments and the world's settings; returns its pid.
  pid_t Spawn(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extraEnv = {});
  // Exit code of a process started here (or reparented here), -1 when it did not
  // exit normally or ms ran out.
  int WaitExit(pid_t pid, int ms = 20000);
  // Exit code of whichever child ends first (the daemon, handed here when its
  // starter ends), -1 as above.
  int WaitAnyExit(int ms = 20000);

  // Starts the daemon and accepts its connection; false when either failed.
  bool StartDaemon(const std::map<std::string, std::string>& extraEnv = {});
  pid_t DaemonPid() const { return m_daemonPid; }
  int Connection() const { return m_connection; }

  // Sends a frame as the host does: the first transfer holds at most 65,536 bytes.
  void SendFrame(const std::string& frame);
  void SendTransfer(const std::string& bytes);
  // Reads one whole reply frame; false on a read failure or time-out.
  bool ReadReply(ReplyFrame& reply, uint32_t timeoutMs = 20000);

  UnixCommDevice& Server() { return m_server; }

 private:
  std::map<std::string, std::string> Environment(const std::map<std::string, std::string>& extra) const;

  ScannerTestSettings m_settings;
  UnixCommDevice m_server;
  int m_connection = -1;
  pid_t m_daemonPid = -1;
};
