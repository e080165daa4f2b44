#pragma once
// Pieces that start, stop and interface-open share: reading one element of an
// arguments or task text, and the early directory layout computed on a throw-away
// configuration before any store exists.
#include <cstddef>

#include "hostlib/base/os_types.h"

// The first <tag> value of text (CDATA unwrapped); false with out empty when absent.
[[nodiscard]] bool OsServicesGetValue(const char* text, const char* tag, char* out, size_t size);

// Root folder, the name of the folder that holds the program (a folder named "lib" is
// passed over), optionally the name of that folder's parent and the root joined with
// the company folder, from a temporary configuration of entity utility: 0 or 1.
EOSSTS OsServicesEarlyLayout(const char* uniqueName, char* root, size_t rootSize, char* programFolder,
                             size_t programFolderSize, char* parent, size_t parentSize, char* companyPath,
                             size_t companySize);
