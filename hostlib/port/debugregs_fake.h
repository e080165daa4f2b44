#pragma once
// Recording debug registers for tests (debugregs_fake.cpp, linked into tests only):
// each thread's registers live in memory, every call is recorded with its thread, and
// any step fails on request.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/port/debugregs.h"

class OsPortDebugRegsFake : public OsPortDebugRegs {
 public:
  // Installs itself; the destructor gives the system's layer back.
  OsPortDebugRegsFake();
  ~OsPortDebugRegsFake() override;
  OsPortDebugRegsFake(const OsPortDebugRegsFake&) = delete;
  OsPortDebugRegsFake& operator=(const OsPortDebugRegsFake&) = delete;

  // The step that fails ("Suspend", "Read", "Write", "Resume"); empty: none.
  std::string failStep;

  struct Call {
    std::string step;
    uint64_t threadId;
    uint64_t dr7;  // the word written (Write), else 0
  };
  std::vector<Call> Calls() const;
  void ClearCalls();
  OsPortDebugRegisters Registers(uint64_t threadId) const;
  void SetRegisters(uint64_t threadId, const OsPortDebugRegisters& registers);
  // Suspensions not yet resumed.
  int Suspended() const;

  bool Suspend(uint64_t threadId) override;
  bool Read(uint64_t threadId, OsPortDebugRegisters* registers) override;
  bool Write(uint64_t threadId, const OsPortDebugRegisters& registers) override;
  bool Resume(uint64_t threadId) override;

 private:
  bool Fails(const char* step, uint64_t threadId, uint64_t dr7);
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  std::map<uint64_t, OsPortDebugRegisters> m_registers;
  int m_suspended = 0;
};
