// The scripted save broker of the tests.
#include "hostlib/port/savebroker_fake.h"

#include <cstring>
#include <fstream>

#include "hostlib/port/thread.h"

namespace {

// The test paths are plain ASCII; anything else becomes '?'.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

OsPortSaveBrokerFake::OsPortSaveBrokerFake() { OsPortSaveBrokerSet(this); }
OsPortSaveBrokerFake::~OsPortSaveBrokerFake() { OsPortSaveBrokerSet(nullptr); }

// Takes m_mutex itself, and a std::mutex cannot be locked twice by one thread, so the methods
// below call it before they take their own lock.
void OsPortSaveBrokerFake::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back(call);
}

std::vector<std::string> OsPortSaveBrokerFake::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

std::vector<OsPortSaveBrokerFake::Dialog> OsPortSaveBrokerFake::Dialogs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dialogs;
}

std::vector<std::u16string> OsPortSaveBrokerFake::Saved() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_saved;
}

uint64_t OsPortSaveBrokerFake::OwnerThread() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ownerThread;
}

int OsPortSaveBrokerFake::Outstanding() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_outstanding;
}

// The comma records the call first and then yields the scripted flag. The public script fields are
// set without the mutex, so a test sets them before other threads use the broker.
bool OsPortSaveBrokerFake::ModulePresent() { return Record("module"), module; }
bool OsPortSaveBrokerFake::FunctionsPresent() { return Record("functions"), functions; }

void* OsPortSaveBrokerFake::CreateOwner(const char16_t* className, void*) {
  Record("owner " + Narrow(className));
  // A scripted failure is still in the call list but adds nothing to m_outstanding, so no
  // DestroyOwner is due for it.
  if (ownerFails) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ownerThread = OsPortThreadId();
  ++m_outstanding;
  return &m_owner;
}

void OsPortSaveBrokerFake::DestroyOwner(void* owner) {
  // The address of m_owner serves as the window token. A foreign pointer is logged as unknown yet
  // still lowers the count.
  Record(owner == &m_owner ? "destroy" : "destroy unknown");
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_outstanding;
}

uint32_t OsPortSaveBrokerFake::ShowSaveDialog(void* owner, const char16_t* fileName, const char16_t* folder,
                                              const char16_t* filter, const char16_t* defaultExtension,
                                              uint32_t filterIndex, uint32_t flags, char16_t** chosenPath,
                                              void** state) {
  Record("dialog");
  std::lock_guard<std::mutex> lock(m_mutex);
  // The strings are copied, so the caller may free its own afterwards; fileName, folder and filter
  // must not be null. Of the default extension only its presence is kept, and it may be null.
  m_dialogs.push_back({owner, fileName, folder, filter, defaultExtension != nullptr, filterIndex, flags});
  // The request is logged before this return, and the two output pointers stay untouched on a
  // scripted failure.
  if (dialogResult != 0) return dialogResult;
  // One unit more for the terminator: a path of 5 characters takes 6 units, 12 bytes. FreeChosen
  // releases it with the matching delete[].
  char16_t* copy = new char16_t[chosen.size() + 1];
  std::memcpy(copy, chosen.c_str(), (chosen.size() + 1) * sizeof(char16_t));
  *chosenPath = copy;
  *state = &m_state;
  // This counts the path, not the dialog state: FreeChosen lowers it, while Cancel and Save leave
  // it alone.
  ++m_outstanding;
  return 0;
}

void OsPortSaveBrokerFake::FreeChosen(char16_t* chosenPath) {
  Record("free");
  delete[] chosenPath;
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_outstanding;
}

void OsPortSaveBrokerFake::Cancel(void* state) { Record(state == &m_state ? "cancel" : "cancel unknown"); }

uint32_t OsPortSaveBrokerFake::Save(void* state, const char16_t* source) {
  Record(state == &m_state ? "save" : "save unknown");
  {
    // The lock ends with this block, so it is not held during the file copy.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_saved.push_back(source);
  }
  if (saveResult != 0) return saveResult;
  std::ifstream in(Narrow(source), std::ios::binary);
  std::ofstream out(Narrow(chosen), std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return in && out ? 0 : 0x80004005u;
}
