#pragma once
// The plain idle screen: the background picture with the word for "ready" (or
// "shutting down") underneath; 128 x 128, frameless.
#include <QDialog>

class QLabel;

class SorrelLowIdle : public QDialog {
  Q_OBJECT

 public:
  static constexpr char kBuiltInBackground[] = ":/graphics/resources/quillonBackground.png";
  static constexpr char kBackgroundFile[] = "background.png";  // in the panel's fixed files

  explicit SorrelLowIdle(QWidget* parent = nullptr);

  // "lblState" shows SHUTTING_DOWN and is raised.
  void ShowShuttingDown();

 public slots:
  // "lblState" shows READY in the language now loaded.
  void LanguageChanged();

 private:
  QLabel* m_background;
  QLabel* m_state;
};

// The background rule: the file when it loads (scaled fast, keeping its aspect, to
// the screen's width or height when it is larger than the screen), else the built-in.
QPixmap SorrelLowIdleBackground(const QString& file, QSize screen);
