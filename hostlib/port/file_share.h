#pragma once
// The sharing rules of opens, which the system does not have, kept among this
// layer's opens as shared locks on mark bytes far beyond any real file size: each
// open marks what it holds (read, write, delete) and what it refuses to share, then
// looks for another open's mark that conflicts. The marks vanish with the open.
#include <cstdint>

// Marks the open (fd must be readable) and checks the others: false on a conflict,
// with its own marks removed again. Two conflicting opens made at the same instant
// may both be refused; one made after another is refused exactly as the rules say.
[[nodiscard]] bool OsPortShareJoin(int fd, uint32_t access, uint32_t share, bool deletes);
