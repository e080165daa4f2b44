#pragma once
// The idle screen while a host user is registered: that user's event buttons
// ("profiles") one at a time with number, name and picture; Up and Down step through
// them, Scan sends the chosen one to the user-event actor. The chosen number is kept in
// the settings key "PROFILE_ID". 128 x 128, frameless.
#include <QDialog>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <vector>

#include "Dash/screens/CNetworkStatus.h"
#include "Shared/common/src/CRegisteredUsers.h"
#include "platform/qp/qpcpp.h"

class QLabel;

struct ProfileEntry {
  QString name;
  uint8_t buttonNumber = 0U;
  uint8_t buttonCount = 0U;  // the user's number of event buttons
  QPixmap picture;
  bool defaultPicture = false;
};

class SorrelLowIdleWithProfiles : public QDialog {
  Q_OBJECT

 public:
  static constexpr char kDefaultPicture[] = ":/graphics/resources/profiledefault.png";
  static constexpr int kButtonUp = 0, kButtonScan = 1, kButtonDown = 3, kButtonScanToo = 5;
  // A user's button count beyond this is not read (the count is 8 bits wide).
  static constexpr unsigned kMaxButtons = 255U;

  explicit SorrelLowIdleWithProfiles(QWidget* parent = nullptr);

  // Non-zero when the user's record and at least one button were read.
  int LoadUserProfiles(const char* userName);
  void ShowProfile(int number);
  // Up, Down, Scan (and 5); the state is not looked at.
  void HandleButton(int button, int state);

  // The actor Scan posts the user event to (the user-event actor; tests a recorder);
  // with none the event is dropped. GUI thread only.
  static void SetUserEventActor(QP::QActive* actor);

  int CurrentProfile() const { return m_current; }
  const std::vector<ProfileEntry>& Profiles() const { return m_profiles; }

 private:
  void StoreProfileId();
  void PostUserEvent(uint32_t button);

  QLabel* m_jobName;
  QLabel* m_jobGraphic;
  QLabel* m_profileNumber;
  int m_current = 1;
  char m_user[65] = {};
  std::vector<ProfileEntry> m_profiles;
  CRegisteredUsers m_users;
  CNetworkStatus m_status;  // reads and stores "PROFILE_ID"
};
