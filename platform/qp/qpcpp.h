#pragma once
// The framework layer as the scanner programs include it.
#include "platform/qp/qassert.h"
#include "platform/qp/qep.h"
#include "platform/qp/qf.h"
