/*
 * Binds the program's button input straight to the libevdev back end.
 */
#include "Dash/external/src/ButtonInput.h"

ButtonInput& ButtonInputProgram() { return ButtonInputLibevdev(); }
