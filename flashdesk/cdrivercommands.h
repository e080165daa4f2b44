#pragma once
// The installer's one channel to the scanner: the scanner driver's library, loaded by a
// name made from the firmware package, driven through its single entry point DriverEntry
// with one XML task per call. Every operation reduces the driver's status report to
// 0 (success) or 1 (failure). One thread makes, uses and destroys an object.
#include <cstddef>
#include <string>

#include "hostlib/base/os_types.h"

class CDriverCommandsImpl;

// The driver's entry point: task text in, reply text out (the library's, valid until
// the next call; null is a failure).
typedef const char* (*DriverEntryProc)(const char* task);

constexpr size_t kDriverNameSize = 32;  // 31 characters and the terminator
constexpr size_t kPackagePathSize = 260;

class CDriverCommands {
 public:
  CDriverCommands();
  ~CDriverCommands();
  CDriverCommands(const CDriverCommands&) = delete;
  CDriverCommands& operator=(const CDriverCommands&) = delete;

  // Loads <SystemDirectory>/nvq_<name>/lib/driver (dotted: <name> without the prefix;
  // dotted and holding "crvl_": below the system directory's parent's "corvel" folder)
  // and looks up DriverEntry. Sends nothing.
  EOSSTS Init(const char* driverName, bool dotted);
  EOSSTS InterfaceOpen();
  EOSSTS SessionBegin();
  // Opens the package only to announce its size; sends nothing when it cannot.
  EOSSTS DownloadBegin(const char* packagePath);
  EOSSTS DownloadRun();
  EOSSTS DownloadEnd();
  EOSSTS SessionEnd();
  EOSSTS InterfaceClose();

 private:
  CDriverCommandsImpl* m_pdrivercommandsimpl;
};

// text with the five XML special characters written as entity references.
void XmlEscapeText(const char* text, std::string* out);
