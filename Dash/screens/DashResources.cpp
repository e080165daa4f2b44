#include "Dash/screens/DashResources.h"

#include <QtGlobal>

// Outside any namespace, as the resource initialiser requires.
static void InitStrings() {
  Q_INIT_RESOURCE(dash_strings);
  Q_INIT_RESOURCE(dash_graphics);
}

void DashInitResources() {
  static bool const done = (InitStrings(), true);
  (void)done;
}
