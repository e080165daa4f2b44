// Windows of the Qt back end: dialogs from templates, message boxes, the file dialog.
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStringList>

#include "platform/mfc/qt/winui_qt_impl.h"

// Shows template dialogs, message boxes and the file dialog with Qt widgets, and keeps the open
// dialogs under integer handles. Each public method passes a lambda to Call, which runs it on the
// user-interface thread and hands back its result, or a fallback when it cannot be run. Create
// enters a dialog into m_windows, the other window operations look it up there through Find, and
// Destroy takes it out. Controls are not stored: Create names each label after its id, and
// SetItemText searches for that name.
void TemplateDialog::reject() {
  if (m_closable) QDialog::reject();
}

// Accepting the close only hides a closable dialog; its handle stays in m_windows until Destroy.
void TemplateDialog::closeEvent(QCloseEvent* event) {
  if (m_closable)
    QDialog::closeEvent(event);
  else
    event->ignore();
}

namespace {

// Dialog units to pixels through the font's average character width and height.
struct DialogUnits {
  explicit DialogUnits(const QFont& font) {
    QFontMetrics metrics(font);
    static const QString kAlphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The advance of 52 letters divided by 52, rounded to nearest in integers: 390 / 26 = 15, (15
    // + 1) / 2 = 8 for a true average of 7.5.
    x = (metrics.horizontalAdvance(kAlphabet) / 26 + 1) / 2;
    y = metrics.height();
  }
  // Four horizontal units make one average character, eight vertical units one line height.
  // Division truncates: with x = 7, 10 units are 70 / 4 = 17 pixels.
  int X(int units) const { return units * x / 4; }
  int Y(int units) const { return units * y / 8; }
  int x, y;
};

Qt::WindowFlags FlagsOf(uint32_t style) {
  // CustomizeWindowHint switches off the default decorations, so title and close button appear
  // only when added below.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
  // WS_CAPTION has two bits; comparing with the whole mask keeps one of them alone from giving a
  // title.
  if ((style & WS_CAPTION) == WS_CAPTION) flags |= Qt::WindowTitleHint;
  if (style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  return flags;
}

// "shown|pattern|..." as Qt name filters ("shown (pattern pattern)").
QStringList NameFilters(const std::string& filter) {
  const QStringList parts = QString::fromUtf8(filter.c_str()).split(QLatin1Char('|'));
  QStringList filters;
  // Steps by pairs, so the empty part after a closing '|' is dropped: "Data|*.a;*.b|" splits into
  // three parts and gives the one filter "Data (*.a *.b)".
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].isEmpty() && parts[i + 1].isEmpty()) break;
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    filters << parts[i] + QStringLiteral(" (") + patterns + QLatin1Char(')');
  }
  return filters;
}

// Strips leading stars and dots, so "*.ext" and "ext" both give "ext"; "*.*" gives an empty
// suffix.
QString Suffix(const std::string& extension) {
  QString suffix = QString::fromUtf8(extension.c_str());
  while (suffix.startsWith(QLatin1Char('*')) || suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
  return suffix;
}

}  // namespace

// Null for an unknown handle, kNoWindow included, because numbering starts at 1.
TemplateDialog* CQtWinUi::Impl::Find(WinWindow window) const {
  auto found = m_windows.find(window);
  return found == m_windows.end() ? nullptr : found->second;
}

WinWindow CQtWinUi::Impl::Create(const DialogTemplate& dialog) {
  auto* widget = new TemplateDialog(FlagsOf(dialog.style), (dialog.style & WS_SYSMENU) != 0);
  widget->setObjectName(QStringLiteral("dialog%1").arg(dialog.id));
  widget->setWindowTitle(Decode(dialog.caption));
  QFont font = widget->font();
  if (dialog.style & DS_SETFONT) {
    if (dialog.font) font.setFamily(QString::fromUtf8(dialog.font));
    if (dialog.pointSize > 0) font.setPointSize(dialog.pointSize);
    widget->setFont(font);
  }
  // Measured with the font just chosen, so size, position and labels all scale with it.
  const DialogUnits units(font);
  widget->setFixedSize(units.X(dialog.cx), units.Y(dialog.cy));
  widget->move(units.X(dialog.x), units.Y(dialog.y));
  for (size_t i = 0; i < dialog.controlCount; ++i) {
    const DialogControl& control = dialog.controls[i];
    // Every control becomes a label whatever its style; the dialog is its parent and deletes it.
    auto* label = new QLabel(Decode(control.text), widget);
    label->setObjectName(QStringLiteral("item%1").arg(control.id));
    // Keeps Qt from reading markup in a text that happens to look like HTML.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(units.X(control.x), units.Y(control.y), units.X(control.cx), units.Y(control.cy));
    // An explicit hide is remembered, so showing the dialog later does not reveal this label.
    label->setVisible((control.style & WS_VISIBLE) != 0);
  }
  const WinWindow window = m_nextWindow++;
  m_windows[window] = widget;
  // Shown last, when the labels exist; children added to a visible widget would need showing
  // themselves.
  if (dialog.style & WS_VISIBLE) widget->show();
  return window;
}

bool CQtWinUi::Impl::Destroy(WinWindow window) {
  TemplateDialog* widget = Find(window);
  if (!widget) return false;
  // Erased before the delete, so the map never holds a dangling pointer.
  m_windows.erase(window);
  delete widget;
  return true;
}

bool CQtWinUi::Impl::Center(WinWindow window) {
  TemplateDialog* widget = Find(window);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!widget || !screen) return false;
  // The available area leaves out task bars and panels. With 1920x1040 at the origin the center is
  // (959, 519), and a 400x200 dialog moves to (759, 419).
  const QRect area = screen->availableGeometry();
  widget->move(area.center() - QPoint(widget->width() / 2, widget->height() / 2));
  return true;
}

bool CQtWinUi::Impl::SetItemText(WinWindow window, int item, const char* text) {
  TemplateDialog* widget = Find(window);
  auto* label = widget ? widget->findChild<QLabel*>(QStringLiteral("item%1").arg(item)) : nullptr;
  if (!label) return false;
  label->setText(Decode(text));
  return true;
}

int CQtWinUi::Impl::Box(const QString& text, const QString& caption, uint32_t type) {
  const uint32_t buttons = type & MB_TYPEMASK;
  const uint32_t icon = type & MB_ICONMASK;
  // Other button sets or icons are refused with 0 before anything is shown; bits outside both
  // masks are ignored.
  if ((buttons != MB_OK && buttons != MB_YESNO) || (icon != 0 && icon != MB_ICONERROR && icon != MB_ICONQUESTION)) {
    return 0;
  }
  QMessageBox box;
  box.setObjectName(QStringLiteral("messagebox"));
  box.setWindowModality(Qt::ApplicationModal);
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(caption);
  box.setText(text);
  box.setIcon(icon == MB_ICONERROR      ? QMessageBox::Critical
              : icon == MB_ICONQUESTION ? QMessageBox::Question
                                        : QMessageBox::NoIcon);
  if (buttons == MB_YESNO) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);  // a closed box never counts as Yes
  } else {
    box.setStandardButtons(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
  }
  // Runs a nested event loop: calls queued by other threads are still served while the box is
  // open, so m_windows can change meanwhile.
  box.exec();
  const QMessageBox::StandardButton pressed = box.standardButton(box.clickedButton());
  if (buttons == MB_OK) return IDOK;
  return pressed == QMessageBox::Yes ? IDYES : IDNO;
}

int CQtWinUi::Impl::FileOpen(const FileOpenRequest& request, FileOpenResult* result) {
  QFileDialog dialog;
  dialog.setObjectName(QStringLiteral("fileopen"));
  dialog.setWindowModality(Qt::ApplicationModal);
  // Set before the other properties, as Qt requires of this option.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // Hides the pattern list that NameFilters puts in parentheses; the filter itself still applies.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(request.flags & OFN_FILEMUSTEXIST ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  const QStringList filters = NameFilters(request.filter);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  dialog.setDefaultSuffix(Suffix(request.defaultExtension));
  if (!request.initialFile.empty()) {
    const QFileInfo initial(QString::fromUtf8(request.initialFile.c_str()));
    dialog.setDirectory(initial.absolutePath());
    const QString name = initial.fileName();
    if (!name.contains(QLatin1Char('*')) && !name.contains(QLatin1Char('?'))) dialog.selectFile(name);
  }
  // On cancel, result is left untouched.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return IDCANCEL;
  const QString path = dialog.selectedFiles().first();
  result->pathName = path.toUtf8().toStdString();
  result->fileName = QFileInfo(path).fileName().toUtf8().toStdString();
  return IDOK;
}

WinWindow CQtWinUi::CreateDialogFromTemplate(const DialogTemplate& dialog) {
  // Capturing by reference works because Call returns only after the lambda has run.
  return m_impl->Call([&] { return m_impl->Create(dialog); }, kNoWindow);
}

bool CQtWinUi::DestroyWindow(WinWindow window) {
  return m_impl->Call([&] { return m_impl->Destroy(window); }, false);
}

bool CQtWinUi::CenterWindow(WinWindow window) {
  return m_impl->Call([&] { return m_impl->Center(window); }, false);
}

bool CQtWinUi::SetWindowText(WinWindow window, const char* text) {
  return m_impl->Call(
      [&] {
        TemplateDialog* widget = m_impl->Find(window);
        if (widget) widget->setWindowTitle(m_impl->Decode(text));
        return widget != nullptr;
      },
      false);
}

bool CQtWinUi::SetDlgItemText(WinWindow window, int item, const char* text) {
  return m_impl->Call([&] { return m_impl->SetItemText(window, item, text); }, false);
}

bool CQtWinUi::RedrawWindow(WinWindow window, uint32_t flags) {
  return m_impl->Call(
      [&] {
        TemplateDialog* widget = m_impl->Find(window);
        if (!widget) return false;
        // update() only schedules a paint, repaint() paints at once; with neither flag the call
        // still returns true for a known window.
        if (flags & (RDW_INVALIDATE | RDW_ERASE)) widget->update();
        if (flags & RDW_UPDATENOW) widget->repaint();
        return true;
      },
      false);
}

bool CQtWinUi::ShowWindow(WinWindow window, int command) {
  return m_impl->Call(
      [&] {
        TemplateDialog* widget = m_impl->Find(window);
        if (!widget) return false;
        // Any command other than SW_HIDE shows the dialog.
        widget->setVisible(command != SW_HIDE);
        return true;
      },
      false);
}

bool CQtWinUi::BringWindowToTop(WinWindow window) {
  return m_impl->Call(
      [&] {
        TemplateDialog* widget = m_impl->Find(window);
        if (!widget) return false;
        widget->raise();
        widget->activateWindow();
        return true;
      },
      false);
}

bool CQtWinUi::UpdateWindow(WinWindow window) {
  return m_impl->Call(
      [&] {
        TemplateDialog* widget = m_impl->Find(window);
        // A hidden dialog is not painted, yet the result is true: it tells only that the window
        // exists.
        if (widget && widget->isVisible()) widget->repaint();
        return widget != nullptr;
      },
      false);
}

int CQtWinUi::MessageBox(const char* text, const char* caption, uint32_t type) {
  return m_impl->Call([&] { return m_impl->Box(m_impl->Decode(text), m_impl->Decode(caption), type); }, 0);
}

int CQtWinUi::MessageBoxUtf8(const char* text, const char* caption, uint32_t type) {
  return m_impl->Call([&] { return m_impl->Box(QString::fromUtf8(text), QString::fromUtf8(caption), type); }, 0);
}

int CQtWinUi::GetOpenFileName(const FileOpenRequest& request, FileOpenResult* result) {
  // Checked up front, since FileOpen writes through the pointer.
  if (!result) return IDCANCEL;
  // The cast makes Call deduce int as its result type; with the bare enumerator it would be the
  // enum, to which the lambda's int does not convert.
  return m_impl->Call([&] { return m_impl->FileOpen(request, result); }, static_cast<int>(IDCANCEL));
}
