#pragma once
// Shared libraries loaded at run time.

// Gives back a module that was loaded by name; null does nothing.
void OsPortLibraryFree(void* module);
