/*
 * Runs the real wireweb program against a local server socket and collects the log lines of the
 * test process. A world lays out the script folder and holds the server end. StartDaemon listens,
 * spawns the starter, accepts the daemon's connection and learns its pid, and only then can
 * SendFrame and ReadReply exchange frames. Spawned processes are reaped by the two wait methods,
 * and the destructor kills a daemon that is still known. The log lines live in one process-wide
 * list behind a mutex, so captures must not overlap.
 */
#include "tests/wireweb/support/wireweb_fixture.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Shared/common/src/StringFileUtils.h"
#include "wireweb/UsbLink.h"

extern char** environ;

namespace {

std::mutex g_logMutex;
// Global because the log sink is a plain function that carries no object along.
std::vector<std::string> g_logLines;

void Record(int /*priority*/, const char* text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.emplace_back(text);
}

std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  // Low byte first whatever the machine's own order: 260 (0x104) becomes 04 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

}  // namespace

SystemLogCapture::SystemLogCapture() {
  // Emptied before the sink is set, so lines of an earlier capture are gone and no new one is
  // lost.
  Clear();
  UtilSetLogSink(&Record);
}

SystemLogCapture::~SystemLogCapture() { UtilSetLogSink(nullptr); }

std::vector<std::string> SystemLogCapture::Lines() const {
  // The copy is made under the lock, so Has and DumpText can walk through it while other threads
  // go on logging.
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_logLines;
}

bool SystemLogCapture::Has(const std::string& text) const {
  for (const std::string& line : Lines()) {
    if (line == text) return true;
  }
  return false;
}

std::string SystemLogCapture::DumpText() const {
  std::string text;
  for (const std::string& line : Lines()) {
    if (line.size() != 65 || line.compare(0, 2, " >") != 0) continue;  // 64 columns and the line feed
    // The text column is 39 to 54, filled up with blanks. Searching back from 54 drops the
    // filling, and with it any blanks that ended the dumped bytes.
    const size_t end = line.find_last_not_of(' ', 54);
    // A row of nothing but blanks ends its search before column 39 and adds nothing. For "abc" the
    // end is 41, so 41 - 38 = 3 characters are taken.
    if (end >= 39) text += line.substr(39, end - 38);
  }
  return text;
}

void SystemLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logLines.clear();
}

std::string Frame(const std::string& type, const std::string& payload, uint32_t total) {
  // The length counts the 8 header bytes too: a payload of 5 gives 13. A total other than 0 is
  // written as given, which allows frames whose length does not match their payload.
  std::string header = Le32(total != 0 ? total : static_cast<uint32_t>(payload.size() + 8));
  header += type;
  // Keeps the header at 8 bytes: a short type is filled up with NULs and a long one is cut after
  // four characters.
  header.resize(8, '\0');
  return header + payload;
}

std::string Request(const std::string& line, const std::string& headers, const std::string& body) {
  // Each header must bring its own line ending; only the empty line is added here. No
  // Content-Length is added for a body.
  return line + "\r\n" + headers + "\r\n" + body;
}

WirewebWorld::WirewebWorld(const Scripts& scripts) {
  // The scripts run as another user: they must reach the work folder and their own files.
  chmod(Root().c_str(), 0711);
  chmod((Root() + "/tmp").c_str(), 0711);
  const std::string api = Root() + "/api";
  mkdir(api.c_str(), 0755);
  for (const auto& script : scripts) {
    // The link carries the API name and its target is the script file, so one script can serve
    // several APIs.
    const std::string target = std::string(NVQ_WIREWEB_SCRIPTS) + "/" + script.second;
    if (symlink(target.c_str(), (api + "/" + script.first).c_str()) != 0) std::abort();
  }
  // Processes the daemon leaves behind come back to this process.
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1);  // without it only the exit codes of direct children are seen
}

WirewebWorld::~WirewebWorld() {
  if (m_connection >= 0) m_server.close(m_connection);
  if (m_daemonPid > 0) {
    // Can be reaped here although another process started it, because the constructor made this
    // process the subreaper.
    kill(m_daemonPid, SIGKILL);
    (void)WaitExit(m_daemonPid, 5000);  // reaped; its code does not matter now
  }
  m_server.disconnect();
}

std::string WirewebWorld::WorkFolder() const { return Root() + "/tmp/wireweb"; }

std::string WirewebWorld::RunAsUser() {
  if (geteuid() == 0) return "www-data";
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

// 33 is the uid of www-data on Debian systems; it must stay the same account that RunAsUser names.
uid_t WirewebWorld::RunAsUid() { return geteuid() == 0 ? 33 : geteuid(); }

std::map<std::string, std::string> WirewebWorld::Environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equal = std::strchr(*entry, '=');
    // Cut at the first '=', so a value may contain more of them.
    if (equal != nullptr) env[std::string(*entry, static_cast<size_t>(equal - *entry))] = equal + 1;
  }
  env["SCANNER_TMP_DIR"] = Root() + "/tmp";
  env["SCANNER_SOCKET_DIR"] = Root() + "/sock";
  env["SCANNER_DEVICE_DIR"] = Root() + "/dev";
  env["SCANNER_WIREWEB_API_DIR"] = Root() + "/api";
  env["SCANNER_WIREWEB_USER"] = RunAsUser();
  // Applied last, so a test can override both the inherited values and the world's own.
  for (const auto& item : extra) env[item.first] = item.second;
  return env;
}

pid_t WirewebWorld::Spawn(const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& extraEnv) {
  // NVQ_TEST_BUILD_DIR must be set, as a std::string cannot be made from a null pointer.
  const std::string program = std::string(std::getenv("NVQ_TEST_BUILD_DIR")) + "/wireweb/app/wireweb";
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envText;
  for (const auto& item : Environment(extraEnv)) envText.push_back(item.first + "=" + item.second);
  std::vector<char*> argv;
  // These pointers lead into args and envText, which must not change or go away before execve.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // All strings and arrays are built before the fork: in the child, an allocation could block on a
  // lock that another thread held at that moment.
  const pid_t pid = fork();
  if (pid == 0) {
    // Started as root with groups of root's: none may reach the scripts.
    const gid_t groups[] = {0, 4};
    if (geteuid() == 0 && setgroups(2, groups) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. 127 differs from the 126 above, so the exit code tells
    // which step went wrong, and _exit skips the exit handlers copied from the test process.
    _exit(127);
  }
  return pid;
}

int WirewebWorld::WaitExit(pid_t pid, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Once reaped, the pid may be given to another process, so the destructor must no longer
      // kill it.
      if (pid == m_daemonPid) m_daemonPid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Checked after waitpid, so even 0 ms makes one try. A pid that is not a child of this process
    // ends the wait at once.
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int WirewebWorld::WaitAnyExit(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    // Takes any child of the test process, so no other child may be running whose exit code is
    // needed later.
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done > 0) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool WirewebWorld::StartDaemon(const std::map<std::string, std::string>& extraEnv) {
  // The server must exist before the program starts, or the daemon would find nothing to connect
  // to.
  if (!m_server.connect("Wireweb")) return false;
  const pid_t starter = Spawn({"-b"}, extraEnv);
  // The starter has to end with 0; the daemon it leaves behind is another process with another
  // pid.
  if (WaitExit(starter) != 0) return false;
  m_connection = m_server.open(20);
  if (m_connection < 0) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  // The socket names the process that connected, which is how the daemon's pid becomes known.
  if (getsockopt(m_connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  m_daemonPid = peer.pid;
  return true;
}

void WirewebWorld::SendTransfer(const std::string& bytes) {
  uint32_t written = 0;
  if (m_server.write(m_connection, bytes.data(), static_cast<uint32_t>(bytes.size()), written) != 0) std::abort();
}

void WirewebWorld::SendFrame(const std::string& frame) {
  // With transfers of 65,536 bytes, a frame of 70,000 goes out as 65,536 and 4,464.
  for (size_t at = 0; at < frame.size(); at += kUsbTransferBytes) {
    SendTransfer(frame.substr(at, kUsbTransferBytes));
  }
  // The loop sends nothing for an empty frame, so its one empty transfer is sent here.
  if (frame.empty()) SendTransfer("");
}

bool WirewebWorld::ReadReply(ReplyFrame& reply, uint32_t timeoutMs) {
  reply = ReplyFrame();
  if (m_server.setReadTimeout(m_connection, timeoutMs) != 0) return false;
  std::vector<char> buffer(kUsbFrameBytes + 16);
  uint32_t length = 0;
  if (m_server.read(m_connection, buffer.data(), static_cast<uint32_t>(buffer.size()), length) != 0) return false;
  // The first transfer must hold the whole header, since length and type are read from it below.
  if (length < 8) return false;
  reply.transfers.push_back(length);
  reply.total = USBFrameLength(reinterpret_cast<const uint8_t*>(buffer.data()));
  reply.type.assign(buffer.data() + 4, 4);
  reply.payload.assign(buffer.data() + 8, length - 8);
  // Starts with the full first transfer, header included, because the total counts the header too.
  uint64_t seen = length;
  while (seen < reply.total) {
    if (m_server.read(m_connection, buffer.data(), static_cast<uint32_t>(buffer.size()), length) != 0) return false;
    reply.transfers.push_back(length);
    reply.payload.append(buffer.data(), length);
    seen += length;
  }
  // False also when more bytes came than the header announced; reply then still holds what was
  // read.
  return seen == reply.total;
}
