#pragma once
// The panel's display, behind one small interface so the screens read as the panel
// describes them: whether a frame buffer exists, the screen's size and grabs. On the
// scanner Qt runs on "linuxfb"; tests run on "offscreen", whose own screen is not the
// panel's, so there the size is the one configured here.
#include <QCoreApplication>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <memory>

class QWidget;

// The panel's application: with a frame buffer a GUI application on Qt's "linuxfb"
// platform (or what QT_QPA_PLATFORM names, "offscreen" in tests) with the pointer
// hidden, else a console application without widgets. argc and argv must outlive it.
std::unique_ptr<QCoreApplication> DashCreateApplication(bool gui, int& argc, char** argv);

// Whether the frame-buffer device ("/dev/fb0", ScannerDevicePath) exists.
bool DashFrameBufferPresent();
// The size the adapter reports on a platform without a real screen ("offscreen");
// an invalid size means no screen. 128 x 128 by default.
void DashDisplayConfigureSize(QSize size);
// The primary screen's size on "linuxfb" or "xcb", the configured size elsewhere; an
// invalid size when there is no screen (or no GUI application).
QSize DashScreenSize();
// The screen as shown: the whole screen on "linuxfb" and "xcb", a grab of widget (the
// dialog with its raised screen) elsewhere.
QPixmap DashGrabScreen(QWidget* widget);
