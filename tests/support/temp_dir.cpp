/*
 * Gives a test a folder of its own and moves whole texts into and out of files.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "nvq-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place. On failure the path stays empty, and the
  // destructor then removes nothing.
  m_path = mkdtemp(&pattern[0]) ? pattern : std::string();
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  std::error_code ec;
  // Folders made read-only by a test must be writable again before their entries can go.
  for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Symlinks are skipped because permissions follows them and could change something outside the
    // folder.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(m_path, ec);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}
