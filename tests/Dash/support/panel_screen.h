#pragma once
// The panel's screen as the operator sees it, for picture checks on the offscreen
// platform, whose windows are never stacked. The panel's frame-buffer platform
// stacks its top-level windows: a window that is shown or raised goes on top, a
// hidden one leaves the stack. The tracker keeps that order for the application's
// top-level widgets, and the grab paints the visible ones bottom to top, each over
// the whole 128 x 128 screen (every panel window is the screen's size). The panel
// never lowers a window, so a change of stacking order always means a raise.
#include <QImage>
#include <string>

// Starts tracking in the running GUI application (once per application). Windows
// already shown are taken in their creation order.
void TrackPanelWindows();
// The composed screen; black where no window covers it.
QImage GrabPanelScreen();
// Compares an image with the reference picture tests/Dash/references/<name>.png:
// "" when they are equal pixel for pixel, otherwise what differs (the image is then
// saved as failureFolder/<name>.png to look at). With NVQ_WRITE_REFERENCES=1 in the
// environment a missing reference is written from the image, and "" returned: after a
// deliberate change of a screen, delete its reference, run, and look at the new one.
std::string CompareWithReference(const QImage& image, const std::string& name, const std::string& failureFolder);
