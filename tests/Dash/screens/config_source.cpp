#include "tests/Dash/screens/config_source.h"
