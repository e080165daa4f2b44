/*
 * Builds the please-wait dialog as constant data with one static text control. The control count
 * is derived from the array, so a row added there enters the template by itself.
 */
#include "flashdesk/resource.h"

namespace {

const DialogControl kPleaseWaitControls[] = {
    {IDC_WAIT_TEXT, 7, 7, 201, 33, SS_LEFT | WS_VISIBLE | WS_GROUP, "Please Wait...."},
};

const DialogTemplate kPleaseWait = {
    IDD_PLEASE_WAIT,
    0,
    0,
    215,
    47,
    WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFOREGROUND | DS_SETFONT,
    WS_EX_APPWINDOW,
    "flashdesk",
    "MS Shell Dlg",
    8,
    kPleaseWaitControls,
    sizeof kPleaseWaitControls / sizeof kPleaseWaitControls[0],
};

}  // namespace

const DialogTemplate& PleaseWaitTemplate() { return kPleaseWait; }
