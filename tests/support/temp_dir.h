#pragma once
// A fresh folder under the system's temporary folder, removed with all its content
// (read-only entries too) when the object goes.
#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_path; }
  // Path() + "/" + name.
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Writes text into a new or truncated file.
void WriteText(const std::string& path, const std::string& text);
// The file's whole content ("" when it cannot be read).
std::string ReadText(const std::string& path);
