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
// Starts keeping the stacking order of the application's windows (once per GUI
// application; windows already shown are taken in their creation order). The panel's
// frame-buffer platform stacks its top-level windows: a window that is shown or raised
// goes on top, a hidden one leaves the stack. A platform without a real screen
// ("offscreen") keeps no order, so the grab below composes it from this record. The
// panel never lowers a window, so a change of stacking order always means a raise.
void DashTrackWindows();
// The screen as shown: the whole screen on "linuxfb" and "xcb"; elsewhere the visible
// top-level windows painted bottom to top, each from the corner of a screen of
// DashScreenSize() (every panel window is the screen's size; a sub-screen is a window
// of its own over its menu), black where none covers it.
QPixmap DashGrabScreen();
