/*
 * Turns the key=value files of a user and of that user's buttons into structs of strings. The
 * constructor fills tables that give each key a number; the readers load a file as lines, split
 * each line and switch on that number to pick the field. ReadEventButton goes through ReadUser
 * first, because the user's button count limits which buttons may be read. Looking up an unknown
 * key adds it to a table, so even reading changes the object and two threads must not share one
 * without a lock.
 */
#include "Shared/common/src/CRegisteredUsers.h"

#include <climits>
#include <cstdlib>
#include <new>

#include "Shared/common/src/StringFileUtils.h"
#include "platform/settings/scanner_settings.h"

namespace {

// The key and value of each line that has a key: the runs between '=' characters,
// so a value ends at its first '=' and "k==v" gives v.
template <typename Store>
void ForEachKeyValue(const std::vector<std::string>& lines, Store store) {
  for (const std::string& line : lines) {
    const std::vector<std::string> runs = Tokenize(line, "=");
    if (runs.empty()) continue;
    // A key without a value is stored as an empty string, so it clears the field instead of
    // leaving the caller's value.
    store(runs[0], runs.size() > 1 ? runs[1] : std::string());
  }
}

// atoi's result for decimal text, without its undefined overflow: 0 for a non-number,
// out-of-range values clamped.
int DecimalCount(const std::string& text) {
  const long value = strtol(text.c_str(), nullptr, 10);
  // The clamps matter where long is wider than int; with a 32-bit long, strtol has already limited
  // the value.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

std::string StripShellChars(const std::string& text) {
  // Decoding has to come first, or a percent-coded separator would slip past the removal:
  // "bob%2F..%2Fx" becomes "bob/../x" and then "bobx".
  std::string clean = UrlDecode(text);
  for (const char c : std::string("`~&;*\\{}$:./() ")) {
    std::string kept;
    kept.reserve(clean.size());
    for (const char d : clean) {
      if (d != c) kept.push_back(d);
    }
    clean.swap(kept);
  }
  return clean;
}

CRegisteredUsers::CRegisteredUsers() {
  // These numbers must match the cases in ReadUser. 0 has to stay unused here, since it is what
  // the lookup gives for a key that is not in the table.
  static const std::pair<const char*, int> kUserKeys[] = {
      {"PCID", 1},      {"DisplayString", 2}, {"DisplayImage", 3},     {"JobInfoId", 4},
      {"EventSeqNum", 5}, {"EventType", 6},   {"SecurityPin", 8},      {"PairingId", 7},
      {"EventButtons", 9}, {"NumEventButtons", 10}, {"LastEvent", 11}};
  for (const auto& key : kUserKeys) {
    m_userKeys[key.first] = key.second;
    m_userNames[key.second] = key.first;
  }
  static const std::pair<const char*, int> kButtonKeys[] = {
      {"PCID", 0}, {"ButtonNumber", 1}, {"Text", 2}, {"Image", 3}, {"PaperSource", 4}};
  for (const auto& key : kButtonKeys) {
    m_buttonKeys[key.first] = key.second;
    // Number 0 is named "ButtonPCID" in the number-to-name table only; the key looked for in a
    // button file is still "PCID".
    m_buttonNames[key.second] = key.second == 0 ? "ButtonPCID" : key.first;
  }
}

std::string CRegisteredUsers::Folder() { return ScannerTmpPath("www_registered_users") + "/"; }

bool CRegisteredUsers::ReadUser(const std::string& userName, RegisteredUser& user) {
  const std::string name = StripShellChars(userName);
  // An empty name would read the users' folder itself, which opens and gives a line.
  if (name.empty()) return false;
  const std::vector<std::string> lines = LoadTextLines(Folder() + name);
  if (lines.empty()) return false;
  ForEachKeyValue(lines, [&](const std::string& key, const std::string& value) {
    switch (m_userKeys[key]) {
      // The PCID alone is decoded and stripped; the other fields keep the file's text.
      case 1: user.PCID = StripShellChars(value); break;
      case 2: user.DisplayString = value; break;
      case 3: user.DisplayImage = value; break;
      case 4: user.JobInfoId = value; break;
      case 5: user.EventSeqNum = value; break;
      case 6: user.EventType = value; break;
      case 7: user.PairingId = value; break;
      case 8: user.SecurityPin = value; break;
      case 10: user.NumEventButtons = value; break;
      case 11: user.LastEvent = value; break;
      default: break;  // 0: unknown key; 9: the list of buttons, not kept
    }
  });
  return true;
}

bool CRegisteredUsers::ReadEventButton(const std::string& userName, int n, RegisteredUserButton& button) {
  try {
    const std::string name = StripShellChars(userName);
    const std::string dataFolder = Folder() + name + ".data";
    // The number is padded to at least two digits, so button 3 is read from "ButtonInfo.03" and
    // button 12 from "ButtonInfo.12".
    const std::string buttonPath = StringFormat("%s/ButtonInfo.%02d", dataFolder.c_str(), n);
    const std::string imagePath = StringFormat("%s/Image.%02d.png", dataFolder.c_str(), n);
    RegisteredUser user;
    if (!ReadUser(name, user)) return false;
    // With a count of "4", button 4 passes and 5 is refused. A user file without the count leaves
    // the text empty, which counts as 0.
    if (DecimalCount(user.NumEventButtons) < n) return false;
    const std::vector<std::string> lines = LoadTextLines(buttonPath);
    if (lines.empty()) return false;
    ForEachKeyValue(lines, [&](const std::string& key, const std::string& value) {
      switch (m_buttonKeys[key]) {
        case 0: button.PCID = value; break;
        case 1: button.ButtonNumber = value; break;
        case 2: button.Text = value; break;
        case 4: button.PaperSource = value; break;
        default: break;  // 3: the image is the file next to it, never the file's word
      }
    });
    button.Image = imagePath;
    return true;
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported like an unreadable file; fields stored before that point
    // stay changed in button.
    return false;
  }
}

int CRegisteredUsers::ListUsers(std::vector<std::string>& list) { return GetDir(Folder(), list, "", ".data"); }
