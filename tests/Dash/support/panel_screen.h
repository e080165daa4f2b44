#pragma once
// The panel's screen as the operator sees it, for picture checks on the offscreen
// platform, whose windows are never stacked: the panel's own composition of its
// windows in the order the frame-buffer platform stacks them (DashTrackWindows,
// DashGrabScreen in Dash/screens/DashDisplay.h), on the harness's 128 x 128 screen.
#include <QImage>
#include <QString>
#include <string>

class QLabel;

// Starts tracking in the running GUI application (once per application). Windows
// already shown are taken in their creation order.
void TrackPanelWindows();
// The composed screen; black where no window covers it.
QImage GrabPanelScreen();
// Compares an image with a reference picture (PNG): "" when at most 0.5 % of the pixels
// have a channel more than 24 away from the reference (font rendering may differ by a
// shade between library versions; a changed word does not pass), otherwise what differs.
// On a failure the image and a difference picture (black where equal, the channel
// differences scaled up, red where beyond the tolerance) are written into failureFolder
// as <reference name>_new.png and <reference name>_diff.png, named in the text. With
// NVQ_UPDATE_REFERENCE_IMAGES=1 in the environment the reference is rewritten from the
// image and "" returned: after a deliberate change of a screen, run with it and review
// the new pictures in the change.
std::string CompareWithReferenceFile(const QImage& image, const std::string& referencePng,
                                     const std::string& failureFolder);
// The same with the reference picture tests/Dash/references/<name>.png.
std::string CompareWithReference(const QImage& image, const std::string& name, const std::string& failureFolder);

// "" when the plain text, laid out and drawn as the label shows it but unclipped, leaves
// all its ink (pixels a quarter covered or more) inside the label: the rendered height
// and the widest word measured, not the lines counted (a wrapped text's line boxes may
// overflow a label whose ink they keep inside it). Otherwise where the ink goes; a rich
// text is reported as not measured.
std::string TextInkFitsLabel(const QLabel& label, const QString& text);
// "" when text fits the label: its bounding rectangle for the label's font, width,
// alignment and word wrap is no taller than the label (and, without word wrap, no
// wider), the label's indent taken off the side the text is aligned to, and its ink
// stays inside the label (TextInkFitsLabel: a word wider than a wrapping label does
// not fit); otherwise the room it needs.
std::string TextFitsLabel(const QLabel& label, const QString& text);
// "" when text stands on one line no wider than the label (its indent taken off) and its
// ink stays inside the label: for the one-line rows and titles whose height the design
// fixes with their font (a menu row is 16 high for a 15-pixel font whose line box,
// leading included, is taller, so the glyphs themselves must fit).
std::string TextFitsLine(const QLabel& label, const QString& text);
