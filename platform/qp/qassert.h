#pragma once
// Framework assertions. Every program supplies Q_onAssert and it returns to the
// caller, so a checking site tests the result and never continues into the step
// the check protects.

extern "C" void Q_onAssert(char const* module, int location);

// Names the module that this file's assertions report.
#define Q_DEFINE_THIS_MODULE(name_) static char const Q_this_module_[] = name_;

// True (after reporting module and id_) when test_ does not hold.
#define Q_FAILED(id_, test_) (!(test_) && (Q_onAssert(Q_this_module_, (id_)), true))
