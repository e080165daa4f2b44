#pragma once
// The bridge's one processing object: checks the request in the request file,
// builds the CGI environment, writes the body file and runs the web-API script as
// the web user with its output in the output file, watching the link meanwhile.
//
// The three request files live in the private work folder (ScannerTmpPath
// "wireweb", 0700, owned by the scripts' account), reached through a descriptor
// held for the process's life and opened without following links.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/libsockbridge/UnixCommHost.h"
#include "wireweb/RequestParser.h"

constexpr char kRequestFileName[] = "USBDataIn.txt";
constexpr char kBodyFileName[] = "InUSBData.txt";
constexpr char kOutputFileName[] = "OutUSBData.txt";
constexpr char kWorkFolderName[] = "wireweb";
constexpr char kWirewebSocketName[] = "Wireweb";

// The run-as account's ids; false (with the log lines) when it cannot be found.
[[nodiscard]] bool LookupAccount(const std::string& user, uid_t& uid, gid_t& gid);
// Switches the process to the account: supplementary groups, group, then user,
// and makes sure the user id cannot return to 0. A process already running as the
// account succeeds without any call.
[[nodiscard]] bool DropPrivileges(const std::string& user);
// Opens (creating it 0700 for owner) the work folder; -1 with a log line when it is
// a link, not a folder, or another user's.
[[nodiscard]] int OpenWorkFolder(const std::string& path, uid_t owner, gid_t group);

class USBRequestProcessor {
 public:
  // daemon: requests come over the link (watched while a script runs); test mode
  // runs the "testenv" script for every request.
  USBRequestProcessor(bool daemon, bool testMode);
  ~USBRequestProcessor();
  USBRequestProcessor(const USBRequestProcessor&) = delete;
  USBRequestProcessor& operator=(const USBRequestProcessor&) = delete;

  // The work folder's descriptor (taken over) and its path.
  void SetWorkFolder(int descriptor, const std::string& path);
  int WorkFolder() const { return m_workFolder; }
  const std::string& WorkFolderPath() const { return m_workPath; }
  // The request file: a path of the command line, or empty. In daemon mode the
  // request file is always the work folder's.
  void SetRequestFile(const std::string& path) { m_requestFile = path; }
  const std::string& RequestFile() const { return m_requestFile; }

  [[nodiscard]] int32_t USBProcessHTTP();
  void AddCgiVariable(const std::string& name, const std::string& value);
  // Creates or truncates the body file in the work folder with these bytes.
  void WriteBodyFile(const char* data, size_t size);
  [[nodiscard]] int32_t SpawnWebApi(const std::string& scriptPath);

  // Deletes the output, body and request files of the work folder.
  void RemoveRequestFiles();

  const std::string& StatusText(int32_t status) const;
  const std::vector<std::string>& Environment() const { return m_environment; }
  UnixCommHost& Link() { return m_link; }
  // The bytes of a frame that interrupted the last script, to be served next.
  std::vector<uint8_t> TakeInterruptingBytes();

 private:
  [[nodiscard]] bool ReadRequestFile(std::vector<char>& bytes);
  void LogDump(const char* data, size_t size);

  // Members in the order of the tables: status texts, link, CGI names, methods,
  // header names, environment.
  const std::map<int32_t, std::string>& m_statusTexts;
  UnixCommHost m_link;
  const std::map<int32_t, std::string>& m_cgiNames;
  const std::map<std::string, int32_t>& m_methods;
  const std::map<std::string, int32_t>& m_headerNames;
  std::vector<std::string> m_environment;

  bool m_daemon;
  bool m_testMode;
  int m_workFolder = -1;
  std::string m_workPath;
  std::string m_requestFile;
  std::vector<uint8_t> m_interrupting;
};
