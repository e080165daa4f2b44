/*
 * Starts a Python script as a child with its standard output on a pipe, and reads that pipe up to
 * the first newline to learn the port. The destructor signals and reaps the same child.
 */
#include "tests/support/python_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  const std::string path = std::string(NVQ_SOURCE_DIR) + "/sim/peers/" + script;
  std::vector<std::string> words = {"python3", path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so words must stay unchanged until execvp.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    dup2(out[1], 1);
    execvp("python3", argv.data());
    _exit(127);
  }
  // With the parent's write end closed, a child that exits early causes end of file, which ends
  // the wait below.
  close(out[1]);
  if (m_pid < 0) {
    close(out[0]);
    return;
  }
  std::string line;
  for (int waited = 0; waited < 15000 && line.find('\n') == std::string::npos;) {
    pollfd entry{out[0], POLLIN, 0};
    if (poll(&entry, 1, 100) != 1) {
      waited += 100;
      continue;
    }
    char c;
    if (read(out[0], &c, 1) != 1) break;
    line += c;
  }
  close(out[0]);
  if (line.rfind("PORT ", 0) == 0) m_port = atoi(line.c_str() + 5);
}

PythonPeer::~PythonPeer() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int status = 0;
  waitpid(m_pid, &status, 0);
}
