#pragma once
// The simulated device as a fixture process of its own: the `usbdevice` program (its
// path in NVQ_USBDEVICE) with its standard input and output as pipes; commands as
// sim/usbdevice/lib/run.cpp reads them. The program ends with the object.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostlib/port/usbpipe.h"

// The `usbdevice` program with its standard input and output as pipes.
class DeviceProgram {
 public:
  explicit DeviceProgram(const std::string& folder) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(NVQ_USBDEVICE, "usbdevice", folder.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_to = fdopen(in[1], "w");
    m_from = fdopen(out[0], "r");
  }
  ~DeviceProgram() {
    if (m_to) fclose(m_to);
    if (m_from) fclose(m_from);
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  std::string Line() {
    char buffer[4096];
    if (!m_from || !fgets(buffer, sizeof buffer, m_from)) return "<eof>";
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // A command and its final answer; lines before it go to *before.
  std::string Command(const std::string& command, std::vector<std::string>* before = nullptr) {
    fprintf(m_to, "%s\n", command.c_str());
    fflush(m_to);
    for (;;) {
      const std::string line = Line();
      if (line == "ok" || line.compare(0, 5, "error") == 0 || line == "<eof>") return line;
      if (before) before->push_back(line);
    }
  }
  // Declares the endpoints and plugs the device in: "ok", or the first other answer.
  std::string Plug(const std::vector<OsPortUsbEndpoint>& endpoints) {
    for (const OsPortUsbEndpoint& e : endpoints) {
      const std::string answer = Command("endpoint " + std::to_string(e.u32PipeType) + " " +
                                         std::to_string(e.u8Address) + " " + std::to_string(e.u8Interval) + " " +
                                         std::to_string(e.u16MaxPacket));
      if (answer != "ok") return answer;
    }
    return Command("plug");
  }
  // Ends the program at once, as a crash would: nothing of it says goodbye.
  void Kill() {
    if (m_pid <= 0 || m_reaped) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_reaped = true;
  }
  int Exit() {
    int status = 0;
    if (waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_reaped = false;
  FILE* m_to = nullptr;
  FILE* m_from = nullptr;
};
