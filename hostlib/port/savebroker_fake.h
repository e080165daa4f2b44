#pragma once
// A scripted save broker for tests (savebroker_fake.cpp, linked into tests only). It
// answers with what the test set and records each call with the calling thread; its
// Save really copies the source to the chosen path, as the broker would.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/port/savebroker.h"

class OsPortSaveBrokerFake : public OsPortSaveBroker {
 public:
  // Installs itself; the destructor gives the system's broker back.
  OsPortSaveBrokerFake();
  ~OsPortSaveBrokerFake() override;
  OsPortSaveBrokerFake(const OsPortSaveBrokerFake&) = delete;
  OsPortSaveBrokerFake& operator=(const OsPortSaveBrokerFake&) = delete;

  // The script.
  bool module = true;
  bool functions = true;
  bool ownerFails = false;
  uint32_t dialogResult = 0;  // 0: the user chose `chosen`
  std::u16string chosen;
  uint32_t saveResult = 0;  // 0: the copy is written

  // What was asked.
  struct Dialog {
    void* owner;
    std::u16string fileName, folder, filter;
    bool defaultExtension;
    uint32_t filterIndex, flags;
  };
  std::vector<std::string> Calls() const;
  std::vector<Dialog> Dialogs() const;
  std::vector<std::u16string> Saved() const;  // the sources handed to Save
  // The kernel id of the thread that made the owner window (0: none made).
  uint64_t OwnerThread() const;
  // Owner windows and dialog paths not yet given back.
  int Outstanding() const;

  bool ModulePresent() override;
  bool FunctionsPresent() override;
  void* CreateOwner(const char16_t* className, void* creationParameter) override;
  void DestroyOwner(void* owner) override;
  uint32_t ShowSaveDialog(void* owner, const char16_t* fileName, const char16_t* folder, const char16_t* filter,
                          const char16_t* defaultExtension, uint32_t filterIndex, uint32_t flags, char16_t** chosen,
                          void** state) override;
  void FreeChosen(char16_t* chosen) override;
  void Cancel(void* state) override;
  uint32_t Save(void* state, const char16_t* source) override;

 private:
  void Record(const std::string& call);
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::vector<Dialog> m_dialogs;
  std::vector<std::u16string> m_saved;
  uint64_t m_ownerThread = 0;
  int m_outstanding = 0;
  int m_owner = 0;
  int m_state = 0;
};
