// The keyboard debug console: line editor with history, command tables and the
// shell for everything else.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Shared/common/src/Console.h"

namespace {

constexpr int kLineSize = 80;  // a line holds 79 characters
// The line plus the " 2>&1" appended for the shell and the terminator.
constexpr int kLineBuffer = 96;
const char kShellSuffix[] = " 2>&1";
static_assert(kLineSize - 1 + sizeof kShellSuffix <= kLineBuffer, "room for the shell suffix");

const ConsoleCommand kBuiltIns[] = {
    {"bootseq", ConsoleShowBootLog, "", "display boot sequence"},
    {"hist", ConsoleShowHistory, "", "display command history"},
    {"help", ConsoleShowMenu, "", "display this menu"},
    {"?", ConsoleShowMenu, "", "display this menu"},
    {"quit", ConsoleQuit, "", "exits the console"},
};
constexpr int kBuiltInCount = sizeof kBuiltIns / sizeof kBuiltIns[0];

const ConsoleCommand* g_table = nullptr;
int g_count = 0;
std::vector<std::string> g_history;  // newest first
char g_empty[] = "";

enum class Key { Continue, End, Abort };

void Recall(char* line, int size, int* length, int index) {
  snprintf(line, static_cast<size_t>(size), "%s", g_history[static_cast<size_t>(index)].c_str());
  *length = static_cast<int>(strlen(line));
}

// Up or down arrow: redraw the prompt and step through the history.
void Arrow(char direction, char* line, int size, int* length, int* index, int h) {
  ConsoleWriteString("\x1b[1K\r");
  (void)ConsoleWriteChar('>');  // a dead output shows at the closing newline, which ends the line
  if (direction == 'A' && h > 0 && *index < h - 1) Recall(line, size, length, ++*index);
  if (direction == 'B' && h > 0 && *index > 0) Recall(line, size, length, --*index);
  ConsolePrintf("%s", line);
}

Key Printable(char c, char* line, int* length) {
  line[(*length)++] = c;
  return ConsoleWriteChar(c) ? Key::Continue : Key::Abort;
}

void Remember(const char* line) {
  if (!g_history.empty() && g_history.front() == line) return;
  if (g_history.size() >= kConsoleHistoryMax) g_history.pop_back();
  g_history.insert(g_history.begin(), line);
}

}  // namespace

int ConsoleReadLine(char* buffer, int size) {
  int const h = static_cast<int>(g_history.size());
  int index = -1;
  int length = 0;
  memset(buffer, 0, static_cast<size_t>(size));
  Key state = Key::Continue;
  bool tooLong = false;  // more than size - 1 characters came: the line is read to its end and refused
  (void)ConsoleWriteChar('>');  // a dead output shows at the closing newline, which ends the line
  while (state == Key::Continue) {
    char chunk[8];
    int const n = ConsoleRead(chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the input is gone: no line will ever end
      state = Key::Abort;
      break;
    }
    for (int i = 0; i < n && state == Key::Continue; ++i) {
      unsigned char const c = static_cast<unsigned char>(chunk[i]);
      if (c == 3) {
        state = Key::Abort;
      } else if (c == 10 || c == 13) {
        state = Key::End;
      } else if (tooLong) {
        // the rest of an over-long line is dropped
      } else if (c == 8 || c == 127) {
        if (length > 0) {
          ConsoleWriteString("\b \b");
          buffer[--length] = '\0';
        }
      } else if (c == 27) {
        if (n > 2 && chunk[1] == '[' && (chunk[2] == 'A' || chunk[2] == 'B')) {
          Arrow(chunk[2], buffer, size, &length, &index, h);
        }
        i = n;  // the rest of the chunk is dropped
      } else if (c >= 32) {
        if (length >= size - 1) {
          tooLong = true;
        } else {
          state = Printable(static_cast<char>(c), buffer, &length);
        }
      }
      // A full line ends by itself when nothing follows; input already waiting (a
      // pasted line) decides: its end of line runs it, a further character refuses it.
      if (state == Key::Continue && !tooLong && length >= size - 1 && i + 1 >= n && !ConsoleInputPending()) {
        state = Key::End;
      }
    }
  }
  buffer[length] = '\0';
  if (!ConsoleWriteChar('\n')) state = Key::Abort;
  if (state == Key::Abort) return -1;
  if (tooLong) {
    ConsolePrintf("ERROR: line longer than %d characters, nothing run\n", size - 1);
    buffer[0] = '\0';
    return 0;
  }
  if (length == 0) return 0;
  Remember(buffer);
  return length;
}

int ConsoleSplitArgs(char* line, int* argc, char* argv[kConsoleMaxArgs]) {
  int count = 0;
  char* p = line;
  while (count < static_cast<int>(kConsoleMaxArgs)) {
    while (*p == ' ' || *p == '\t') *p++ = '\0';
    if (*p == '\0') break;
    argv[count++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  }
  *p = '\0';  // after 16 arguments the rest of the line is not split
  for (int i = count; i < static_cast<int>(kConsoleMaxArgs); ++i) argv[i] = g_empty;
  *argc = count;
  return count;
}

bool ConsoleDispatch(const ConsoleCommand* table, int count, int argc, char* argv[]) {
  bool ran = false;
  for (int i = 0; i < count; ++i) {
    if (strcmp(table[i].name, argv[0]) != 0) continue;
    (void)table[i].handler(argc, argv);
    ran = true;
  }
  return ran;
}

void ConsoleRun(const ConsoleCommand* table, int count) {
  g_table = table;
  g_count = count;
  for (;;) {
    ConsoleStart();
    ConsolePrintf("TYPE 'help' TO DISPLAY THE MENU\n\n");
    char line[kLineBuffer];
    while (ConsoleReadLine(line, kLineSize) >= 0) {
      char copy[kLineBuffer];
      memcpy(copy, line, sizeof copy);
      int argc;
      char* argv[kConsoleMaxArgs];
      if (ConsoleSplitArgs(copy, &argc, argv) == 0) continue;
      if (ConsoleDispatch(g_table, g_count, argc, argv)) continue;
      if (ConsoleDispatch(kBuiltIns, kBuiltInCount, argc, argv)) continue;
      strcat(line, kShellSuffix);
      ConsoleRunShell(line);
    }
    ConsoleClose();
  }
}

void ConsoleShowTable(const ConsoleCommand* table, int count) {
  for (int i = 0; i < count; ++i) {
    char entry[kLineSize];
    snprintf(entry, sizeof entry, "%s %s", table[i].name, table[i].args);
    ConsolePrintf("%-30.30s - %s\n", entry, table[i].help);
  }
}

int ConsoleShowBootLog(int, char*[]) {
  ConsoleWriteBootLog();
  return 0;
}

int ConsoleShowHistory(int argc, char*[]) {
  if (argc != 1) return 0;
  for (size_t i = 0; i < g_history.size(); ++i)
    ConsolePrintf("%d: %s\n", static_cast<int>(i + 1), g_history[i].c_str());
  return 0;
}

int ConsoleShowMenu(int, char*[]) {
  ConsolePrintf("\nEnter one of the commands listed below.\n");
  ConsolePrintf("Use the up/down arrow keys to cycle though the command history\n");
  ConsoleShowTable(g_table, g_count);
  ConsoleShowTable(kBuiltIns, kBuiltInCount);
  return 0;
}

int ConsoleQuit(int, char*[]) {
  ConsoleClose();
  return 0;
}
