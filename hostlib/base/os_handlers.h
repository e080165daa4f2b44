#pragma once
// The process registry of handler functions found by "Class_Function" texts: the XML
// binder's handlers and the simulators' ones. Modules register their tables from
// static objects, so the registry is ready before any constructor runs.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"

// Look-up modes of COsFile::SharedLibraryGetProc.
enum EOSFILEPROC : uint32_t {
  OS_FILEPROC_EXPORT = 1,      // an exported C name such as "DriverEntry"
  OS_FILEPROC_XMLHANDLER = 2,  // "Class_Function" (or "Namespace::Class_Function") taking OsXmlCallback*
  OS_FILEPROC_SIMHANDLER = 3,  // the same name forms, taking SimCallback*
};

// The handler registry. Handlers are found by the text made of the class name, "_" and
// the function name (optionally preceded by a namespace and "::"), never by an address
// read from text. Each module registers a table of its own; the first entry of a name wins.
struct OsFileHandler {
  const char* szName;
  void* pvFunction;
};
#define OS_FILE_HANDLER(Class, Function) \
  OsFileHandler { #Class "_" #Function, reinterpret_cast<void*>(&Class::Class##_##Function) }
// Adds a table (which must outlive its registration) for one handler mode: 0, or 3 for
// a bad mode or table, 2 when the registry is full.
EOSSTS OsFileHandlerRegister(uint32_t mode, const OsFileHandler* table, size_t count);
void OsFileHandlerUnregister(const OsFileHandler* table);
// Registers a table for the lifetime of a static object of the handlers' module.
class OsFileHandlerTable {
 public:
  OsFileHandlerTable(uint32_t mode, const OsFileHandler* table, size_t count) : m_table(table) {
    // A table that did not register is not found, and the lookup says so.
    (void)OsFileHandlerRegister(mode, table, count);
  }
  ~OsFileHandlerTable() { OsFileHandlerUnregister(m_table); }
  OsFileHandlerTable(const OsFileHandlerTable&) = delete;
  OsFileHandlerTable& operator=(const OsFileHandlerTable&) = delete;

 private:
  const OsFileHandler* m_table;
};
// The registered function of mode for the look-up text, or null.
void* OsFileHandlerFind(uint32_t mode, const char* name);
// The registered function of mode (a handler mode) for a "Class_Function" or
// "Namespace::Class_Function" text; null, with a level-64 line, for a text that is not
// of that form or names no registered function.
void* OsFileHandlerLookup(uint32_t mode, const char* procedure);
