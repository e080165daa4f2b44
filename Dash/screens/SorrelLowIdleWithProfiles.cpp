/*
 * Lets a registered user's event buttons be paged through and one of them be sent off as a user
 * event. LoadUserProfiles reads the records into m_profiles, ShowProfile puts one entry on the
 * labels, and HandleButton moves m_current or posts the chosen button. The constructor takes the
 * starting number from the settings, and a scan writes it back. SetUserEventActor has to be called
 * before a scan can reach anyone.
 */
#include "Dash/screens/SorrelLowIdleWithProfiles.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPalette>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Dash/external/src/UserEventMessages.h"
#include "Dash/screens/DashScreenLook.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/common/src/StringFileUtils.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {

DebugLogModule g_log("../Dash/screens/SorrelLowIdleWithProfiles", 0U, false);
// Shared by all instances of the screen and not owned here.
QP::QActive* g_userEventActor = nullptr;  // GUI thread only
constexpr int kPictureSide = 64;

// The unsigned decimal value of text (0 for none).
unsigned long Decimal(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 10); }

}  // namespace

void SorrelLowIdleWithProfiles::SetUserEventActor(QP::QActive* actor) { g_userEventActor = actor; }

SorrelLowIdleWithProfiles::SorrelLowIdleWithProfiles(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint),
      m_jobName(new QLabel(this)),
      m_jobGraphic(new QLabel(this)),
      m_profileNumber(new QLabel(this)) {
  setObjectName("SorrelLowIdleWithProfiles");
  setMaximumSize(kDashScreenSide, kDashScreenSide);
  resize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
  const QString family = QCoreApplication::translate("SorrelLowIdleWithProfiles", "Open Sans");

  m_jobName->setObjectName("lblJobName");
  m_jobName->setGeometry(0, 80, kDashScreenSide, 48);
  m_jobName->setAlignment(Qt::AlignCenter);
  m_jobName->setWordWrap(true);
  m_jobName->setAutoFillBackground(true);
  m_jobName->setTextFormat(Qt::PlainText);  // a host's text, never markup
  m_jobName->setFont(DashLabelFont(family, 12));

  m_jobGraphic->setObjectName("lblJobGraphic");
  m_jobGraphic->setGeometry(32, 16, kPictureSide, kPictureSide);
  m_jobGraphic->setAlignment(Qt::AlignCenter);
  m_jobGraphic->setAttribute(Qt::WA_TranslucentBackground);

  m_profileNumber->setObjectName("lblProfileNumber");
  // Same rectangle as the picture, because the number is drawn on top of the default picture.
  m_profileNumber->setGeometry(32, 16, kPictureSide, kPictureSide);
  m_profileNumber->setAlignment(Qt::AlignCenter);
  m_profileNumber->setAttribute(Qt::WA_TranslucentBackground);
  m_profileNumber->setTextFormat(Qt::PlainText);
  QPalette white = m_profileNumber->palette();
  white.setColor(QPalette::WindowText, Qt::white);
  m_profileNumber->setPalette(white);
  m_profileNumber->setFont(DashLabelFont(family, 24));
  m_profileNumber->hide();

  std::string value;
  if (m_status.GetSetting("PROFILE_ID", value) == 0 && !value.empty()) {
    const long stored = std::strtol(value.c_str(), nullptr, 10);
    // Clamped before the cast, since long can be wider than int. Text without a leading number
    // parses as 0 and becomes 1 on the next line, as positions start at 1.
    m_current = stored < INT_MIN ? INT_MIN : stored > INT_MAX ? INT_MAX : static_cast<int>(stored);
    if (m_current == 0) m_current = 1;
  }
}

// Reads the user's record first for the button count, then each button by its position from 1. A
// button that cannot be read is logged and left out, and the rest are still loaded. When the user
// record itself fails, the profiles of the previous load stay in place.
int SorrelLowIdleWithProfiles::LoadUserProfiles(const char* userName) {
  (void)snprintf(m_user, sizeof m_user, "%s", userName);  // at most 64 characters kept
  RegisteredUser user;
  if (!m_users.ReadUser(m_user, user)) {
    LogTrace(g_log, __LINE__, "Failed to User event data", 0U, 0U);
    return 0;
  }
  m_profiles.clear();
  // With this placeholder the first button sits at index 1, so m_current can index the vector
  // directly. It is also why the size checks here ask for at least 2 entries.
  m_profiles.emplace_back();  // entry 0: never shown
  unsigned long count = Decimal(user.NumEventButtons);
  // The count is stored in 8 bits per entry: 300 would wrap to 44 without the cap, with it 255 is
  // kept.
  if (count > kMaxButtons) count = kMaxButtons;
  // A number remembered from a user with more buttons falls back to the first one: 7 becomes 1
  // when this user has 4.
  if (m_current > static_cast<int>(count)) m_current = 1;
  if (count == 0U) return 0;
  for (unsigned i = 1U; i <= count; ++i) {
    RegisteredUserButton button;
    if (!m_users.ReadEventButton(m_user, static_cast<int>(i), button)) {
      LogTrace(g_log, __LINE__, "Failed to load Event button data", i, 0U);
      continue;
    }
    ProfileEntry entry;
    // The scripts may leave a text percent-coded: it is shown decoded once.
    entry.name = QString::fromStdString(UrlDecode(button.Text));
    if (!entry.picture.load(QString::fromStdString(button.Image))) {
      entry.picture = QPixmap(kDefaultPicture);
      entry.defaultPicture = true;
    }
    entry.buttonNumber = static_cast<uint8_t>(Decimal(button.ButtonNumber));
    entry.buttonCount = static_cast<uint8_t>(count);
    m_profiles.push_back(entry);
    // Called inside the loop, right after the push, so ShowProfile checks its range against the
    // entries loaded so far.
    if (static_cast<int>(i) == m_current) ShowProfile(m_current);
  }
  return m_profiles.size() > 1U ? 1 : 0;
}

// Draws the entry at that position. An out-of-range number shows the first entry and resets
// m_current with it, so that stepping goes on from what is visible; a number in range leaves
// m_current alone, which is why callers set it beforehand.
void SorrelLowIdleWithProfiles::ShowProfile(int number) {
  if (m_profiles.size() < 2U) return;  // only the placeholder: nothing to show
  if (number < 1 || static_cast<size_t>(number) >= m_profiles.size()) {
    m_current = 1;
    number = 1;
  }
  const ProfileEntry& entry = m_profiles[static_cast<size_t>(number)];
  // The name goes in last, so a "%1" inside a host's text is not taken for a placeholder.
  m_jobName->setText(QString("%1. %2").arg(entry.buttonNumber).arg(entry.name));
  const QPixmap& picture = entry.picture;
  // Larger pictures are stretched to exactly 64 x 64 without keeping their aspect, so 128 x 32
  // becomes a square; smaller ones keep their size and are centred by the label.
  if (picture.width() > kPictureSide || picture.height() > kPictureSide) {
    m_jobGraphic->setPixmap(picture.scaled(kPictureSide, kPictureSide, Qt::IgnoreAspectRatio));
  } else {
    m_jobGraphic->setPixmap(picture);
  }
  if (entry.defaultPicture) {
    m_profileNumber->setText(QString::number(entry.buttonNumber));
    m_profileNumber->raise();
    m_profileNumber->show();
  } else {
    m_profileNumber->hide();
  }
}

void SorrelLowIdleWithProfiles::HandleButton(int button, int) {
  if (m_profiles.size() < 2U) return;
  // Every entry carries the same count, so the first real one is as good as any. With 3 buttons,
  // Up goes from 3 to 1 and Down from 1 to 3.
  const int last = m_profiles[1].buttonCount;
  switch (button) {
    case kButtonUp:
      m_current = m_current < last ? m_current + 1 : 1;
      ShowProfile(m_current);
      break;
    case kButtonDown:
      m_current = m_current <= 1 ? last : m_current - 1;
      ShowProfile(m_current);
      break;
    case kButtonScan:
    case kButtonScanToo: {
      const size_t at = m_current >= 1 && static_cast<size_t>(m_current) < m_profiles.size()
                            ? static_cast<size_t>(m_current) : 1U;
      // What is sent is the button number from the record, not the position in the list; what is
      // stored afterwards is the position.
      PostUserEvent(m_profiles[at].buttonNumber);
      StoreProfileId();
      break;
    }
    default:
      break;
  }
}

void SorrelLowIdleWithProfiles::PostUserEvent(uint32_t button) {
  if (g_userEventActor == nullptr) return;  // no actor (tests without one)
  EUserEventFor* const e = Q_NEW(EUserEventFor, SHARED_USEREVENT_DI_USER_EVENT_SIG);
  if (e == nullptr) return;  // reported by the framework
  // The copy below leaves out the terminator, so the zeros written here end the name.
  std::memset(e->name, 0, sizeof e->name);
  std::memcpy(e->name, m_user, std::strlen(m_user));  // at most 64 characters and its zero
  e->event = UserEvent{0, button};
  // An event that was not accepted is given back to the framework, as no receiver will release it.
  if (!g_userEventActor->POST(e, this)) QP::QF::gc(e);
}

// Reached only from a scan: stepping with Up and Down alone does not change the stored number. The
// apply is requested only after the value was set, so a failed store ends with the log entry.
void SorrelLowIdleWithProfiles::StoreProfileId() {
  const std::string value = std::to_string(m_current);
  if (m_status.SetSetting("PROFILE_ID", value.c_str()) != 0) {
    LogTrace(g_log, __LINE__, "PROFILE_ID not stored", static_cast<uint32_t>(m_current), 0U);
    return;
  }
  // Applied shortly after by the status object, which lives as long as the screen.
  (void)m_status.RequestApply(0);  // always 1; a failed apply is traced there
}
