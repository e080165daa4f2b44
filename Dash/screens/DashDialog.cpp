#include "Dash/screens/DashDialog.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPixmap>

#include "Dash/screens/CNetworkStatus.h"
#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/SorrelLowScreenManager.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/settings/scanner_settings.h"

namespace {

DebugLogModule g_log("../Dash/screens/DashDialog", 0U, false);

DashDialog* g_dialog = nullptr;  // GUI thread only

constexpr int kSide = 128;
constexpr int kScreenshotNames = 1000;

// Writes every byte; false on a failure.
bool WriteAll(int fd, const QByteArray& bytes) {
  qint64 put = 0;
  while (put < bytes.size()) {
    ssize_t const n = write(fd, bytes.constData() + put, static_cast<size_t>(bytes.size() - put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += n;
  }
  return true;
}

}  // namespace

void Ui_DashDialog::setupUi(QDialog* dialog) {
  if (dialog->objectName().isEmpty()) dialog->setObjectName("DashDialog");
  dialog->resize(kSide, kSide);
  dialog->setMinimumSize(kSide, kSide);
  dialog->setMaximumSize(kSide, kSide);
  dialog->setContextMenuPolicy(Qt::NoContextMenu);
  dialog->setAutoFillBackground(true);
  dialog->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  mainImage = new QGraphicsView(dialog);
  mainImage->setObjectName("mainImage");
  mainImage->setGeometry(0, 0, kSide, kSide);
  mainImage->setFrameShape(QFrame::NoFrame);
  mainImage->setFrameShadow(QFrame::Plain);
  mainImage->setLineWidth(0);
  mainImage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mainImage->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  dialog->setWindowTitle(QString());
  QMetaObject::connectSlotsByName(dialog);
}

DashDialog* DashDialog::Instance() { return g_dialog; }

DashDialog::DashDialog(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint) {
  g_dialog = this;
  m_ui.setupUi(this);
  DashTrackWindows();  // the capture composes the windows as the display stacks them
  setCursor(Qt::BlankCursor);
  QApplication::setOverrideCursor(Qt::BlankCursor);
  m_translator = std::make_unique<QTranslator>();
  QSize const screen = DashScreenSize();
  if (screen.isValid()) {
    setMaximumSize(screen);
    resize(screen);
    m_ui.mainImage->setGeometry(0, 0, screen.width(), screen.height());
    LogTrace(g_log, __LINE__, static_cast<uint32_t>(screen.width()), "Screen dimensions (width, height)",
             static_cast<uint32_t>(screen.height()), "", "", "");
  } else {
    LogTrace(g_log, __LINE__, 0U, "No QWS screen !!!!", 0U, "", "", "");
  }
  CNetworkStatus::SetConfigurationSource(this);
  m_manager = std::make_unique<SorrelLowScreenManager>(this, [this](const QString& path) { ShowSplash(path); });
  m_manager->ShowScreen(0);
  m_language = -1;
}

DashDialog::~DashDialog() {
  m_manager.reset();  // before the screens, the dialog's children, go
  if (m_language != -1) QCoreApplication::removeTranslator(m_translator.get());
  CNetworkStatus::SetConfigurationSource(nullptr);
  QApplication::restoreOverrideCursor();
  if (g_dialog == this) g_dialog = nullptr;
}

void DashDialog::ShowScreen(int32_t code) { m_manager->ShowScreen(code); }
void DashDialog::SetSequenceCount(int32_t count) { m_manager->SetDocumentCount(count); }
void DashDialog::ShowProgress(uint32_t a, uint32_t b, uint32_t c) { m_manager->ShowProgress(a, b, c); }
void DashDialog::ButtonEvent(int button, int state) { m_manager->HandleButton(button, state); }
void DashDialog::EventNotification(uint32_t id, uint32_t severity, const QString& text) {
  m_manager->SetEvent(id, severity, text);
}
void DashDialog::ClearEvent(uint32_t id) { m_manager->ClearEvent(id); }
void DashDialog::PopulateProfile(const uint8_t* record) {
  LogTrace(g_log, __LINE__, record != nullptr ? record[0] : 0U, "Received unsupported CDisplayProfile message (Id)", 0U,
           "", "", "");
}
void DashDialog::ShowShutdown() { m_manager->ShowShutdown(); }
void DashDialog::SetMeters(const CMeterValues* meters) { m_manager->SetMeters(meters); }
void DashDialog::SetPerfMeters(uint32_t word0, uint32_t word1) { m_perfMeters.SetData(word0, word1); }
void DashDialog::StatusChange(uint32_t iface, uint32_t state) { m_manager->StatusChange(iface, state); }
void DashDialog::RegisterUser(const char* name) { m_manager->RegisterUser(name); }
void DashDialog::UnregisterUser(const char* name) { m_manager->UnregisterUser(name); }
void DashDialog::OnLockNotification(const CLockNotification* record) {
  m_manager->HandleLock(record);
  if (record->kind == 1U) emit DisplayLock(false);
  emit LockNotification(record);
}
void DashDialog::ShowLock() {
  m_manager->ShowLock(0U);
  emit DisplayLock(true);
}
void DashDialog::CalibrationRequested() { m_manager->CalibrationRequested(0U); }
void DashDialog::NotifyNewConfiguration() { emit NewConfigurationNotification(); }

namespace {

// The shipped translations by language number; 0 is US English, the slots without a
// name (4, 13) ship none.
const char* const kLanguageByNumber[] = {"en_us",  "fr_fr",  "de_de", "it_it", nullptr, "pt_br", "es_es", "ja_ja",
                                         "zh_cht", "zh_chs", "ko_kr", "ru_ru", "tr_tr", nullptr, "ar_ar"};

bool ShippedLanguage(int32_t n) {
  return n >= 0 && n < static_cast<int32_t>(sizeof kLanguageByNumber / sizeof kLanguageByNumber[0]) &&
         kLanguageByNumber[n] != nullptr;
}

}  // namespace

QString DashDialog::LanguageResource(int32_t n) {
  return QString(":/strings/resources/strings/dash_%1.qm").arg(ShippedLanguage(n) ? kLanguageByNumber[n] : "en_us");
}

void DashDialog::LoadLanguage(int32_t n) {
  // A number of no shipped language is US English (language 0), so the panel always
  // has its texts; the trace names the number that was asked for.
  if (!ShippedLanguage(n)) {
    LogTrace(g_log, __LINE__, static_cast<uint32_t>(n), "Language not shipped, US English loaded (lang)", 0U, "", "",
             "");
    n = 0;
  }
  // The first load always loads: -1 is no language.
  if (m_language != -1 && n == m_language) return;
  if (m_language != -1) QCoreApplication::removeTranslator(m_translator.get());
  m_language = n;
  // A resource that does not load leaves the translator empty: texts show their keys.
  (void)m_translator->load(LanguageResource(n), QString(), QString(), QString());
  QCoreApplication::installTranslator(m_translator.get());
  DashStrings::BuildStringTable();
  emit NewConfigurationNotification();
  emit LanguageChangeNotification();
}

void DashDialog::ShowSplash(const QString& path) {
  QPixmap const picture(path);
  QGraphicsScene* const scene = new QGraphicsScene(this);
  scene->addPixmap(picture);
  scene->setSceneRect(picture.rect());
  m_ui.mainImage->setScene(scene);
}

void DashDialog::CaptureScreen() {
  for (int i = 0; i < kScreenshotNames; ++i) {
    std::string const path = ScannerTmpPath("SorrelScreenShot_" + std::to_string(i) + ".png");
    // Exclusive creation that never follows a link: a name another user planted (file
    // or link) counts as taken.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;  // the folder refuses files: nothing to report to
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // What the display shows: the screen in front, or the sub-screen a menu opened over
    // it (a window of its own).
    bool ok = buffer.open(QIODevice::WriteOnly) && DashGrabScreen().save(&buffer, "PNG");
    ok = ok && WriteAll(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    if (!ok) (void)unlink(path.c_str());  // no half-written picture stays behind; nothing else to do
    return;
  }
}
