#pragma once
// The save broker of a sandboxed browser process. Such a process may not write outside
// its sandbox, so a copy goes through the browser: the broker shows the user a save
// dialog owned by a window of the calling thread and then writes the chosen file itself.
// No browser sandbox of that kind exists on this platform: the system's broker reports
// its module missing, and tests install a fake (savebroker_fake.h).
#include <cstdint>

class OsPortSaveBroker {
 public:
  virtual ~OsPortSaveBroker() = default;

  // Whether the broker's module is already in the process (it is never loaded for this).
  virtual bool ModulePresent() = 0;
  // Whether the module offers its three calls: save, cancel and the save dialog.
  virtual bool FunctionsPresent() = 0;

  // The owner window of the calling thread, of the named window class (registered once
  // per process; a second registration fails harmlessly). Null when none can be made.
  virtual void* CreateOwner(const char16_t* className, void* creationParameter) = 0;
  virtual void DestroyOwner(void* owner) = 0;

  // Shows the save dialog. 0 when the user chose a path: *chosen (freed with FreeChosen)
  // and *state (for Save or Cancel) are set; any other value is the platform's result
  // of a failure or a cancellation, and nothing is handed out.
  virtual uint32_t ShowSaveDialog(void* owner, const char16_t* fileName, const char16_t* folder, const char16_t* filter,
                                  const char16_t* defaultExtension, uint32_t filterIndex, uint32_t flags,
                                  char16_t** chosen, void** state) = 0;
  virtual void FreeChosen(char16_t* chosen) = 0;
  // Ends a dialog's state without writing anything.
  virtual void Cancel(void* state) = 0;
  // Writes source to the chosen path and ends the state: 0, or the platform's result.
  virtual uint32_t Save(void* state, const char16_t* source) = 0;
};

// The broker in use: the installed one, else the system's.
OsPortSaveBroker* OsPortSaveBrokerGet();
// Installs a broker (it must outlive its use); null gives the system's back.
void OsPortSaveBrokerSet(OsPortSaveBroker* broker);
