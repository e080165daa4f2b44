#pragma once
// The panel's display, behind one small interface so the screens read as the panel
// describes them: whether a frame buffer exists, the screen's size and grabs. On the
// scanner Qt runs on "linuxfb"; tests run on "offscreen", whose own screen is not the
// panel's, so there the size is the one configured here.
#include <QPixmap>
#include <QSize>
#include <QString>

class QWidget;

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
