#pragma once
// The reader of the registered users' files that the web-API scripts keep: one
// key=value file per user and, in "<user>.data", one "ButtonInfo.NN" file and one
// "Image.NN.png" picture per event button. Nothing here writes them. Values stay
// text exactly as stored (a button text may still be percent-coded).
#include <map>
#include <string>
#include <vector>

// Percent-decodes text, then removes every character a shell or a path could use
// to leave the users' folder: ` ~ & ; * \ { } $ : . / ( ) and blank.
std::string StripShellChars(const std::string& text);

struct RegisteredUser {
  std::string PCID;
  std::string DisplayString;
  std::string DisplayImage;
  std::string JobInfoId;
  std::string EventSeqNum;
  std::string EventType;
  std::string SecurityPin;
  std::string PairingId;
  std::string NumEventButtons;
  std::string LastEvent;
};

struct RegisteredUserButton {
  std::string PCID;
  std::string ButtonNumber;
  std::string Text;
  std::string Image;  // the path of the button's picture, whether it exists or not
  std::string PaperSource;
};

class CRegisteredUsers {
 public:
  CRegisteredUsers();

  // False when the user's file is missing, unreadable or has no line. Fields whose
  // key does not occur keep the caller's value.
  bool ReadUser(const std::string& userName, RegisteredUser& user);
  // Button n (0 to the user's NumEventButtons); false when the user or the button
  // file cannot be read or n is above the count.
  bool ReadEventButton(const std::string& userName, int n, RegisteredUserButton& button);
  // Appends the names ending in ".data" (any case), sorted; 0, or 2 when the folder
  // cannot be opened.
  int ListUsers(std::vector<std::string>& list);

  // The users' folder with its trailing '/'.
  static std::string Folder();

 private:
  // A key not in a table is added with index 0: ignored for users, the PCID of buttons.
  std::map<std::string, int> m_userKeys;
  std::map<int, std::string> m_userNames;
  std::map<std::string, int> m_buttonKeys;
  std::map<int, std::string> m_buttonNames;
};
