// Shared libraries held by a file object and the handler registry, with a real
// driver library built beside the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/module.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossync.h"
#include "tests/support/log_capture.h"

namespace {

typedef const char* (*EntryFunction)(const char*);

// Objects like these are initialised from top to bottom within a file, so kDriver must stay above
// kDriverStem, which cuts three characters off it: ".../nvqdriver.so" becomes ".../nvqdriver".
const std::string kDriver = NVQ_TEST_DRIVER;
// The same library named without its suffix, as callers name libraries.
const std::string kDriverStem = kDriver.substr(0, kDriver.size() - 3);
// The bare file name is what OsPortModuleLoaded is asked about, so the tests see whether the
// process itself still has the library, whatever a COsFile believes.
constexpr const char* kDriverFile = "nvqdriver.so";

// Members are built in order and destroyed in reverse, so the log capture is in place before m_mem
// is created and outlasts it.
class LibraryTest : public ::testing::Test {
 protected:
  // The argument text sits in state shared by the process. Emptying it here keeps one test's text
  // from being published by a load in the next.
  void TearDown() override { OsServicesGetState()->szArguments[0] = '\0'; }
  LogCapture m_capture;
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
};

TEST_F(LibraryTest, LoadsFindsTheEntryAndUnloads) {
  {
    // The block ends the object's life before the last check, which is how the destructor's
    // release becomes visible.
    COsFile file;
    ASSERT_EQ(file.SharedLibraryLoad(kDriverStem.c_str(), OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_TRUE(file.SharedLibraryIsLoaded());
    EXPECT_TRUE(OsPortModuleLoaded(kDriverFile));
    // OS_FILE_MODULE_OWN searches the library this object holds, and mode 1 looks the name up
    // among its exports rather than in the handler registry.
    auto entry = reinterpret_cast<EntryFunction>(file.SharedLibraryGetProc("DriverEntry", OS_FILE_MODULE_OWN, 1));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry("<task></task>"), "<task><reportstatus><status>0</status></reportstatus></task>");
    EXPECT_EQ(file.SharedLibraryGetProc("NoSuchEntry", OS_FILE_MODULE_OWN, 1), nullptr);
    EXPECT_EQ(m_capture.CountContaining("LoadLibrary succeeded...<" + kDriverStem + ">"), 1u);
    file.SharedLibraryFree();
    EXPECT_FALSE(file.SharedLibraryIsLoaded());
    EXPECT_FALSE(OsPortModuleLoaded(kDriverFile));
    file.SharedLibraryFree();  // nothing held: nothing happens
    EXPECT_EQ(m_capture.CountContaining("SharedLibrary: free"), 1u);
    // The name may also carry its suffix. This load is left without a free on purpose: the
    // destructor has to do it.
    ASSERT_EQ(file.SharedLibraryLoad(kDriver.c_str(), OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
  }
  // The destructor released the library it held.
  EXPECT_FALSE(OsPortModuleLoaded(kDriverFile));
}

// The process memory is traced at the start of a load, after a library came in and
// after one this object loaded went out.
TEST_F(LibraryTest, LoadingAndUnloadingTraceTheProcessMemory) {
  COsFile file;
  ASSERT_EQ(file.SharedLibraryLoad(kDriverStem.c_str(), OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
  COsFile existing;
  ASSERT_EQ(existing.SharedLibraryLoad(kDriverStem.c_str(), OS_FILEOPEN_OPENEXISTING, nullptr, 0), OS_STS_SUCCESS);
  existing.SharedLibraryFree();  // not loaded here: no trace
  file.SharedLibraryFree();
  // Reduces the log to the markers of interest in the order they were written, so other lines may
  // come and go without upsetting the comparison.
  std::vector<std::string> seen;
  for (const LoggedLine& line : m_capture.Lines()) {
    for (const char* part : {"SharedLibraryLoad(", "mem>>> pagefaults:", "LoadLibrary succeeded", "SharedLibrary: load",
                             "SharedLibrary: free"}) {
      if (line.text.find(part) != std::string::npos) seen.push_back(part);
    }
  }
  // The first load gives five entries. The second gives four, because taking an existing library
  // has no "LoadLibrary succeeded" line. The borrower's free then adds one entry and the owner's
  // free adds two, its trace being the last: 5 + 4 + 1 + 2 = 12.
  const std::vector<std::string> expected = {
      "SharedLibraryLoad(", "mem>>> pagefaults:",  "LoadLibrary succeeded", "SharedLibrary: load",
      "mem>>> pagefaults:", "SharedLibraryLoad(",  "mem>>> pagefaults:",    "SharedLibrary: load",
      "mem>>> pagefaults:", "SharedLibrary: free", "SharedLibrary: free",   "mem>>> pagefaults:"};
  EXPECT_EQ(seen, expected);
}

TEST_F(LibraryTest, TheLibrarySeesThePublishedArgumentsWhileItLoads) {
  // Line breaks and a tab are included because the library must see the text exactly, not a tidied
  // form of it.
  const char text[] = "<arguments>\n\t<loglevel>3</loglevel>\n</arguments>";
  snprintf(OsServicesGetState()->szArguments, OS_SERVICES_ARGUMENTS_SIZE, "%s", text);
  COsFile file;
  ASSERT_EQ(file.SharedLibraryLoad(kDriverStem.c_str(), OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
  auto seen =
      reinterpret_cast<const char* (*)()>(file.SharedLibraryGetProc("DriverArgumentsSeen", OS_FILE_MODULE_OWN, 1));
  ASSERT_NE(seen, nullptr);
  EXPECT_STREQ(seen(), text);
  // The publication ended with the load.
  volatile uint32_t* lock = &OsServicesGetState()->u32PublicationLock;
  // The try succeeds only on a free lock, and it takes the lock, so the test has to clear it again
  // afterwards.
  ASSERT_EQ(OsSpinLockTry(lock), OS_STS_SUCCESS);
  *lock = 0;
  // Environment variables outlast the test, so both names are removed before another load can see
  // them.
  for (const char* name : {"NVQ_OSSERVICESARGUMENTS", "NVQ_OSSERVICESARGUMENTSUNICODE"}) unsetenv(name);
}

TEST_F(LibraryTest, RefusalsAndFailures) {
  struct Row {
    const char* name;
    EOSFILEOPEN mode;
    const char* alternate;
    EOSSTS status;
    std::string line;
  };
  const std::string missing = kDriverStem + "-missing";
  // A null or relative name is refused as invalid before anything is loaded, while a well-formed
  // name that cannot be loaded is a plain failure. The last three rows name the real driver, so
  // what stops them is the alternate without its plus sign, the mode, or the library not being in
  // the process yet.
  const Row rows[] = {
      {nullptr, OS_FILEOPEN_CREATEALWAYS, nullptr, OS_STS_INVALID, "a_szLibrary is NULL..."},
      {"nvqdriver", OS_FILEOPEN_CREATEALWAYS, nullptr, OS_STS_INVALID,
       "a_szLibrary is not an absolute path...<nvqdriver>"},
      {"./nvqdriver", OS_FILEOPEN_CREATEALWAYS, nullptr, OS_STS_INVALID,
       "a_szLibrary is not an absolute path...<./nvqdriver>"},
      {missing.c_str(), OS_FILEOPEN_CREATEALWAYS, nullptr, OS_STS_FAIL, "LoadLibrary failed...<" + missing + ">"},
      {kDriver.c_str(), OS_FILEOPEN_CREATEALWAYS, ".so", OS_STS_FAIL, "Alternate library must started with + sign"},
      {kDriver.c_str(), OS_FILEOPEN_OPENALWAYS, nullptr, OS_STS_INVALID, "Unrecognized a_eosfileopen...3"},
      {kDriver.c_str(), OS_FILEOPEN_OPENEXISTING, nullptr, OS_STS_FAIL, "LoadLibrary(" + kDriver + ") - existing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // Without clearing, lines from earlier rows would count towards this one.
    m_capture.Clear();
    COsFile file;
    EXPECT_EQ(file.SharedLibraryLoad(row.name, row.mode, row.alternate, 0), row.status);
    EXPECT_FALSE(file.SharedLibraryIsLoaded());
    EXPECT_EQ(m_capture.Count(row.line), 1u);
    EXPECT_EQ(OsGetLastError(), 0u);
  }
  // Three rows named a library that does exist, so this shows that their refusal left nothing
  // loaded behind.
  EXPECT_FALSE(OsPortModuleLoaded(kDriverFile));
}

TEST_F(LibraryTest, AnAlternateSuffixIsTriedAfterTheName) {
  const std::string stem = kDriverStem.substr(0, kDriverStem.size() - 6);  // ".../nvq" of ".../nvqdriver"
  COsFile file;
  // The plus sign marks text to append: ".../nvq" finds nothing, then ".../nvq" with "driver"
  // gives ".../nvqdriver", which loads.
  EXPECT_EQ(file.SharedLibraryLoad(stem.c_str(), OS_FILEOPEN_CREATEALWAYS, "+driver", 0), OS_STS_SUCCESS);
  EXPECT_TRUE(OsPortModuleLoaded(kDriverFile));
  EXPECT_NE(file.SharedLibraryGetProc("DriverEntry", OS_FILE_MODULE_OWN, 1), nullptr);
}

TEST_F(LibraryTest, ExistingModeTakesALoadedLibraryWithoutUnloadingIt) {
  COsFile owner;
  ASSERT_EQ(owner.SharedLibraryLoad(kDriverStem.c_str(), OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
  {
    COsFile borrower;
    ASSERT_EQ(borrower.SharedLibraryLoad(kDriverStem.c_str(), OS_FILEOPEN_OPENEXISTING, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_NE(borrower.SharedLibraryGetProc("DriverEntry", OS_FILE_MODULE_OWN, 1), nullptr);
    borrower.SharedLibraryFree();
    EXPECT_TRUE(OsPortModuleLoaded(kDriverFile));
    // Taken again and still held when the block ends, so the destructor is tested as well as the
    // explicit free: neither may unload the owner's library.
    ASSERT_EQ(borrower.SharedLibraryLoad(kDriver.c_str(), OS_FILEOPEN_OPENEXISTING, nullptr, 0), OS_STS_SUCCESS);
  }
  EXPECT_TRUE(OsPortModuleLoaded(kDriverFile));
  owner.SharedLibraryFree();
  // The owner's single free is enough to unload the library, so the borrower left no extra
  // reference behind.
  EXPECT_FALSE(OsPortModuleLoaded(kDriverFile));
}

// Handlers of the registry.
struct CProbeList {
  static EOSSTS CProbeList_EnterList(OsXmlCallback*) { return OS_STS_SUCCESS; }
  static EOSSTS CProbeList_ExitList(OsXmlCallback*) { return OS_STS_SUCCESS; }
};
// Shows both ways to write an entry. The macro yields the name "CProbeList_EnterList", while the
// second entry spells out a name with a namespace. The lookup compares the whole registered name.
const OsFileHandler kHandlers[] = {
    OS_FILE_HANDLER(CProbeList, EnterList),
    {"probe::CProbeList_ExitList", reinterpret_cast<void*>(&CProbeList::CProbeList_ExitList)}};

TEST_F(LibraryTest, HandlersAreFoundByNameInTheRegistryOnly) {
  // The table is registered for as long as this object lives, so it must stay in scope during the
  // lookups.
  OsFileHandlerTable table(OS_FILEPROC_XMLHANDLER, kHandlers, 2);
  COsFile file;
  // Passing the program's module leads to the registry without a library being loaded;
  // OS_FILE_MODULE_OWN on this empty object is refused further down.
  void* program = OsPortModuleProgram();
  EXPECT_EQ(file.SharedLibraryGetProc("CProbeList_EnterList", program, 2),
            reinterpret_cast<void*>(&CProbeList::CProbeList_EnterList));
  EXPECT_EQ(file.SharedLibraryGetProc("probe::CProbeList_ExitList", program, 2),
            reinterpret_cast<void*>(&CProbeList::CProbeList_ExitList));
  struct Row {
    std::string name;
    uint32_t mode;
    std::string line;  // "" when nothing is logged
  };
  // A name without the class and underscore part is rejected for its form, before any search. A
  // well-formed name that is not registered gets the lookup failure instead. The last name has 512
  // + 2 + 20 = 534 characters and must give null without a log line.
  const Row rows[] = {
      {"EnterList", 2, "Badly constructed szProcedure...<EnterList>"},
      {"probe::EnterList", 2, "Badly constructed szProcedure...<probe::EnterList>"},
      {"CProbeList_Missing", 2, "::GetProcAddress failed...<CProbeList_Missing>"},
      {"CProbeList_ExitList", 2, "::GetProcAddress failed...<CProbeList_ExitList>"},  // registered under its namespace
      {"CProbeList_EnterList", 3, "::GetProcAddress failed...<CProbeList_EnterList>"},  // another mode's registry
      {"CProbeList_EnterList", 7, "Unrecognized 7..."},
      {std::string(512, 'n') + "::CProbeList_EnterList", 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 40));
    m_capture.Clear();
    EXPECT_EQ(file.SharedLibraryGetProc(row.name.c_str(), program, row.mode), nullptr);
    // The total is checked besides the text, so a second, unexpected line fails the row too.
    EXPECT_EQ(m_capture.Lines().size(), row.line.empty() ? 0u : 1u);
    if (!row.line.empty()) {
      EXPECT_EQ(m_capture.Count(row.line), 1u);
    }
  }
  m_capture.Clear();
  EXPECT_EQ(file.SharedLibraryGetProc("CProbeList_EnterList", OS_FILE_MODULE_OWN, 2), nullptr);
  EXPECT_EQ(m_capture.Count("Must open a library first..."), 1u);
  EXPECT_EQ(file.SharedLibraryGetProc(nullptr, program, 2), nullptr);
  EXPECT_EQ(m_capture.Count("a_szProcedure is NULL..."), 1u);
}

// The braces end the table's life at once, and its destructor takes the entries out of the
// registry. Otherwise a lookup could reach an array that is gone.
TEST_F(LibraryTest, AnUnregisteredTableIsNoLongerFound) {
  { OsFileHandlerTable table(OS_FILEPROC_XMLHANDLER, kHandlers, 1); }
  COsFile file;
  EXPECT_EQ(file.SharedLibraryGetProc("CProbeList_EnterList", OsPortModuleProgram(), 2), nullptr);
  EXPECT_EQ(OsFileHandlerRegister(5, kHandlers, 1), OS_STS_INVALID);
}

TEST_F(LibraryTest, ANewLoadFirstReleasesTheLibraryHeldSoFar) {
  const std::string missing = "/nonexistent-nvq/nolibrary";
  // Both modes are tried because the old library has to go even when the new load fails, whichever
  // way the new one is sought.
  const struct {
    const char* name;
    EOSFILEOPEN mode;
  } failing[] = {{missing.c_str(), OS_FILEOPEN_CREATEALWAYS}, {missing.c_str(), OS_FILEOPEN_OPENEXISTING}};
  for (const auto& c : failing) {
    SCOPED_TRACE(c.mode);
    COsFile file;
    ASSERT_EQ(file.SharedLibraryLoad(kDriverStem.c_str(), OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(file.SharedLibraryLoad(c.name, c.mode, nullptr, 0), OS_STS_FAIL);
    EXPECT_FALSE(file.SharedLibraryIsLoaded());
    EXPECT_FALSE(OsPortModuleLoaded(kDriverFile));  // unloaded, not merely forgotten
    m_capture.Clear();
    // The object must not keep a handle to the unloaded library, so even a name that was valid
    // before is refused.
    EXPECT_EQ(file.SharedLibraryGetProc("DriverEntry", OS_FILE_MODULE_OWN, 1), nullptr);
    EXPECT_EQ(m_capture.Count("Must open a library first..."), 1u);
  }
  // A library taken from the process is forgotten by the next load, never unloaded.
  COsFile owner, taker;
  ASSERT_EQ(owner.SharedLibraryLoad(kDriverStem.c_str(), OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
  ASSERT_EQ(taker.SharedLibraryLoad(kDriverStem.c_str(), OS_FILEOPEN_OPENEXISTING, nullptr, 0), OS_STS_SUCCESS);
  EXPECT_EQ(taker.SharedLibraryLoad(missing.c_str(), OS_FILEOPEN_OPENEXISTING, nullptr, 0), OS_STS_FAIL);
  EXPECT_FALSE(taker.SharedLibraryIsLoaded());
  // The taker has dropped its handle, yet the owner's library is still in the process.
  EXPECT_TRUE(OsPortModuleLoaded(kDriverFile));
}

}  // namespace
