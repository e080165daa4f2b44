/*
 * Keeps debug registers in memory in place of the system's: constructing the object installs it as
 * the current layer, destroying it uninstalls it. Suspend, Read, Write and Resume first go through
 * Fails, which records the call and decides whether it is refused, and only then touch the
 * register map or the suspension count. One mutex guards the records, the map and the count.
 */
#include "hostlib/port/debugregs_fake.h"

#include "hostlib/port/lasterror.h"

OsPortDebugRegsFake::OsPortDebugRegsFake() { OsPortDebugRegsSet(this); }

OsPortDebugRegsFake::~OsPortDebugRegsFake() { OsPortDebugRegsSet(nullptr); }

std::vector<OsPortDebugRegsFake::Call> OsPortDebugRegsFake::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

void OsPortDebugRegsFake::ClearCalls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
}

OsPortDebugRegisters OsPortDebugRegsFake::Registers(uint64_t threadId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_registers.find(threadId);
  // An unknown thread gives default registers, and the lookup adds no entry for it.
  return it == m_registers.end() ? OsPortDebugRegisters{} : it->second;
}

void OsPortDebugRegsFake::SetRegisters(uint64_t threadId, const OsPortDebugRegisters& registers) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_registers[threadId] = registers;
}

int OsPortDebugRegsFake::Suspended() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_suspended;
}

// Records the call before testing failStep, so a refused step still shows in Calls. The lock is
// released on return; the mutex is not recursive, so callers lock only afterwards.
bool OsPortDebugRegsFake::Fails(const char* step, uint64_t threadId, uint64_t dr7) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back({step, threadId, dr7});
  if (failStep != step) return false;
  OsSetLastError(OS_ERROR_ACCESS_DENIED);
  return true;
}

bool OsPortDebugRegsFake::Suspend(uint64_t threadId) {
  if (Fails("Suspend", threadId, 0)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_suspended;
  return true;
}

bool OsPortDebugRegsFake::Read(uint64_t threadId, OsPortDebugRegisters* registers) {
  if (Fails("Read", threadId, 0)) return false;
  *registers = Registers(threadId);
  return true;
}

bool OsPortDebugRegsFake::Write(uint64_t threadId, const OsPortDebugRegisters& registers) {
  if (Fails("Write", threadId, registers.dr7)) return false;
  SetRegisters(threadId, registers);
  return true;
}

bool OsPortDebugRegsFake::Resume(uint64_t threadId) {
  if (Fails("Resume", threadId, 0)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_suspended;
  return true;
}
