#pragma once
// A line of the hub's debug console as its commands read it: the first character is the
// command, the level is the decimal number that starts at the second character (0 when
// none, held to the range of int), and the target letters are the third character to the
// end ("c5t" and "c 5 t" name level 5 and target t; "ct" names no target).
#include <string>

struct ConsoleLine {
  char command = '\0';
  int level = 0;
  std::string targets;
};

// line is NUL-terminated, without its line feed.
ConsoleLine ParseConsoleLine(const char* line);
