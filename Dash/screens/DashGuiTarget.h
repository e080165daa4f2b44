/*
 * A stateless interface between the code that requests panel operations and the window that
 * carries them out. DashDialog implements it, passing most calls on to its screen manager.
 */
#pragma once
// The dialog operations the GUI actor's bridge calls (the main dialog implements them;
// tests put a recording target in its place).
#include <QString>
#include <cstdint>

#include "Dash/screens/CLockNotification.h"
#include "Dash/screens/CMeterValues.h"

class DashGuiTarget {
 public:
  // Virtual, so a target can be deleted through a pointer to this interface.
  virtual ~DashGuiTarget() = default;
  virtual void ShowScreen(int32_t code) = 0;
  virtual void SetSequenceCount(int32_t count) = 0;
  virtual void ShowProgress(uint32_t a, uint32_t b, uint32_t c) = 0;
  virtual void ButtonEvent(int button, int state) = 0;
  virtual void LoadLanguage(int32_t n) = 0;
  virtual void EventNotification(uint32_t id, uint32_t severity, const QString& text) = 0;
  virtual void ClearEvent(uint32_t id) = 0;
  // May be null for the dialog, which reads at most the first byte, for its trace.
  virtual void PopulateProfile(const uint8_t* record) = 0;
  virtual void CaptureScreen() = 0;
  virtual void ShowShutdown() = 0;
  virtual void SetMeters(const CMeterValues* meters) = 0;
  virtual void SetPerfMeters(uint32_t word0, uint32_t word1) = 0;
  virtual void RegisterUser(const char* name) = 0;
  virtual void UnregisterUser(const char* name) = 0;
  virtual void ShowLock() = 0;
  // Must not be null: the dialog reads the record's kind to decide whether the display lock ends.
  virtual void OnLockNotification(const CLockNotification* record) = 0;
  virtual void CalibrationRequested() = 0;
  virtual void NotifyNewConfiguration() = 0;
  virtual void StatusChange(uint32_t iface, uint32_t state) = 0;
};
