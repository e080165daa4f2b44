// The firmware installer. The application object starts the host library when it is
// built, before main, and stops it when the program ends.
#include "flashdesk/flashdesk.h"
#include "platform/mfc/qt/winui_qt.h"

CFlashdeskApp theApp;

int main() {
  CQtWinUi ui(GetLocalizedCodePage());
  // The standard buttons speak the language of the texts; without Qt's translations
  // for it they stay English.
  (void)ui.LoadStandardTranslations(GetLocalizedLocaleName());
  return WinAppMain(&ui);
}
