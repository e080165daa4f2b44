// Fuzz target of the JSON reader: a load (with and without the edit list), then every
// key path the tree holds, found from its tagged text, read into buffers of exactly the
// reported size and one less, plus paths made of the input's own words; the dump and
// the edit list's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/base/os_cosjson.h"
#include "hostlib/base/os_cosmem.h"

namespace {

// Key paths of the named nodes and of array elements, from MakeXml's tags: "<o:name>"
// opens a named node, "<a>", "<o>" and "<z>" an unnamed one.
std::vector<std::string> Paths(const char* xml) {
  struct Level {
    std::string path;
    bool array = false;
    int children = 0;
  };
  std::vector<std::string> paths;
  std::vector<Level> stack;
  for (const char* p = xml; *p && paths.size() < 4096;) {
    if (*p != '<') {
      ++p;
      continue;
    }
    const char* end = strchr(p, '>');
    if (!end) break;
    const std::string tag(p + 1, static_cast<size_t>(end - p - 1));
    p = end + 1;
    if (!tag.empty() && tag[0] == '/') {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    Level level;
    const bool named = tag.size() > 2 && tag[1] == ':';
    level.array = !tag.empty() && tag[0] == 'a';
    if (!stack.empty()) {
      Level& parent = stack.back();
      const int index = parent.children++;
      if (named) {
        level.path = parent.path.empty() ? tag.substr(2) : parent.path + "." + tag.substr(2);
      } else if (parent.array) {
        level.path = parent.path + "[" + std::to_string(index) + "]";
      }
      if (!level.path.empty()) paths.push_back(level.path);
    }
    stack.push_back(level);
  }
  return paths;
}

void Read(COsJson& json, const std::string& path) {
  int32_t type = 0;
  int32_t length = 0;
  bool exists = json.GetValue(path.c_str(), nullptr, 0, &type, true, &length);
  if (!exists || length < 0 || length > (1 << 24)) return;
  for (int32_t size : {length + 1, length}) {
    std::unique_ptr<char[]> out(new char[size > 0 ? size : 1]);
    (void)json.GetValue(path.c_str(), out.get(), size, &type, false, &length);  // either result is fine
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size == 0) return 0;
  const bool build = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  COsJson json;
  int32_t stop = 0;
  if (!json.Load(text.c_str(), &stop, build)) {
    if (stop < 0 || static_cast<size_t>(stop) > text.size()) abort();
    return 0;
  }
  char* xml = nullptr;
  if (!json.MakeXml(&xml)) abort();
  for (const std::string& path : Paths(xml)) Read(json, path);
  OsMemFree(xml, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  // Paths made of the input's own words.
  std::string word;
  std::string path;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '[' ||
        c == ']' || c == '.') {
      word += c;
    } else if (!word.empty()) {
      Read(json, word);
      path = path.size() > 64 ? word : (path.empty() ? word : path + "." + word);
      Read(json, path);
      word.clear();
    }
  }
  Read(json, "");
  if (data[0] & 2) json.Dump(false);
  if (build) {
    char16_t* edited = nullptr;
    (void)json.EditMakeString(&edited);  // a text past the buffer gives false; either is fine
    if (edited) OsMemFree(edited, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  }
  return 0;
}
