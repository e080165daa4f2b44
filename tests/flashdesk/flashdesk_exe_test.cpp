// The shipped installer program itself, run as a child process offscreen, with the
// operator library preloaded to answer its windows (tests/flashdesk/operator): what it
// shows, what it sends the driver and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flashdesk/cdrivercommands.h"
#include "flashdesk/localized_strings.h"
#include "flashdesk/resource.h"
#include "tests/flashdesk/driver_env.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

constexpr int kQtCritical = 3;  // QMessageBox::Icon
constexpr int kQtQuestion = 4;

// One modal window as the operator saw it.
struct Seen {
  std::string kind;  // "box", "file", "unanswered", "failed-new"
  int icon = 0;
  std::string buttons;  // the buttons' texts joined by '|'
  std::string title, text;
};

std::vector<Seen> ParseRecord(const std::string& record) {
  std::vector<Seen> seen;
  std::istringstream in(record);
  std::string line;
  const auto field = [&in](const char* name) {
    std::string head;
    size_t bytes = 0;
    in >> head >> bytes;
    in.get();
    std::string value(bytes, '\0');
    in.read(&value[0], static_cast<std::streamsize>(bytes));
    in.get();
    return head == name ? value : "<missing " + std::string(name) + ">";
  };
  while (std::getline(in, line)) {
    Seen one;
    std::istringstream words(line);
    words >> one.kind;
    if (one.kind == "box") {
      words >> one.icon;
      words.get();
      std::getline(words, one.buttons);
      one.title = field("title");
      one.text = field("text");
    }
    seen.push_back(one);
  }
  return seen;
}

struct Ended {
  bool exited = false;  // ended by exit, not by a signal or the time limit
  int status = -1;
  std::string errors;  // what it wrote to standard error
  std::vector<Seen> seen;
};

// The installer's surroundings: a layout and a simulated driver below the store's system
// directory, a package folder to start it in, and the operator's script and record.
class FlashdeskExe : public ::testing::Test {
 protected:
  FlashdeskExe() {
    std::filesystem::create_directories(m_packages.Path());
    m_env.m_layout.Set("LC_ALL", "en_US.UTF-8");
    m_env.m_layout.Set("QT_QPA_PLATFORM", "offscreen");
    m_env.m_layout.Set("NVQ_DEBUG", "1");
    m_env.MakeStore();
    m_system = m_env.SystemDirectory();
    m_env.m_cfg.reset();  // the program makes its own store in the same layout
    // The system's font library keeps a cache for the whole process, which the leak
    // checker of the sanitizer builds would report at exit; it is not ours to free.
    WriteText(m_files / "lsan.supp", "leak:libfontconfig\n");
  }

  void Package(const std::string& name) { WriteText(m_packages / name, std::string(3000, 'p')); }
  void ClearPackages() {
    for (const auto& entry : std::filesystem::directory_iterator(m_packages.Path())) std::filesystem::remove(entry);
  }

  // Runs the program in the package folder, answering its windows in turn.
  Ended Run(const std::vector<std::string>& answers, const std::string& failNewSize = "") {
    std::string script;
    for (const std::string& answer : answers) script += answer + "\n";
    WriteText(m_files / "script", script);
    WriteText(m_files / "record", "");
    std::vector<std::string> variables = {
        "LD_PRELOAD=" FLASHDESK_OPERATOR_PATH,
        "FLASHDESK_OPERATOR_SCRIPT=" + m_files / "script",
        "FLASHDESK_OPERATOR_RECORD=" + m_files / "record",
        "FLASHDESK_OPERATOR_FAIL_NEW=" + failNewSize,
        // The preloaded operator comes before the sanitizer's runtime, which is fine here.
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1",
        "LSAN_OPTIONS=suppressions=" + m_files / "lsan.supp",
    };
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      bool replaced = false;
      for (const std::string& own : variables)
        replaced |= text.substr(0, text.find('=') + 1) == own.substr(0, own.find('=') + 1);
      if (!replaced) variables.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(&variable[0]);
    envp.push_back(nullptr);

    const std::string errors = m_files / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, m_packages.Path().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char program[] = FLASHDESK_PATH;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ended ended;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program << ": " << spawned;
      return ended;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end within 120 s";
    }
    ended.exited = done == pid && WIFEXITED(status);
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    ended.errors = ReadText(errors);
    ended.seen = ParseRecord(ReadText(m_files / "record"));
    return ended;
  }

  // An orderly end: status 0 and no report of a fault on standard error.
  static void ExpectCleanEnd(const Ended& ended) {
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(0, ended.status) << ended.errors;
    for (const char* fault : {"Sanitizer", "runtime error", "double free", "corruption", "terminate"}) {
      EXPECT_EQ(std::string::npos, ended.errors.find(fault)) << ended.errors;
    }
  }

  DriverEnvironment m_env;
  TempDir m_packages;
  TempDir m_files;
  std::string m_system;
};

// Every way the installer can end, through the shipped program: the outcome box and the
// driver's tasks of each row, and an orderly exit after each (a failed install used to
// abort in the exit handlers).
TEST_F(FlashdeskExe, EveryOutcomeEndsTheProgramInOrder) {
  const struct {
    const char* name;
    const char* install;  // "entry", "noentry" or "none"
    const char* script;
    bool failNew;  // the channel object cannot be made
    int text;
    int icon;
    std::vector<std::string> tasks;
  } kRows[] = {
      {"ok", "entry", "", false, IDS_DOWNLOAD_OK, 0, kAllSeven},
      {"nomem", "entry", "", true, IDS_DOWNLOAD_FAILED, kQtCritical, {}},
      {"nolib", "none", "", false, IDS_DOWNLOAD_FAILED, kQtCritical, {}},
      {"noentry", "noentry", "", false, IDS_DOWNLOAD_FAILED, kQtCritical, {}},
      {"open", "entry", "interfaceopen status failure", false, IDS_DOWNLOAD_FAILED, kQtCritical, {"interfaceopen"}},
      {"session",
       "entry",
       "sessionbegin status busy",
       false,
       IDS_OPEN_DEVICE_FAILED,
       kQtCritical,
       {"interfaceopen", "sessionbegin"}},
      {"begin",
       "entry",
       "downloadbegin answer noreportstatus",
       false,
       IDS_DOWNLOAD_FAILED,
       0,
       {"interfaceopen", "sessionbegin", "downloadbegin", "sessionend", "interfaceclose"}},
      {"run", "entry", "downloadrun answer null", false, IDS_DOWNLOAD_FAILED, 0, kAllSeven},
      {"end", "entry", "downloadend status failure", false, IDS_DOWNLOAD_FAILED, 0, kAllSeven},
  };
  const std::string title = LocalizedText(IDS_APP_TITLE);
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    ClearPackages();
    const std::string name = std::string(row.name) + "_2.1.fwpkg";
    Package(name);
    const std::string folder = std::string("nvq_") + row.name;
    if (std::string(row.install) != "none") InstallSimDriver(m_system, folder, std::string(row.install) == "entry");
    if (*row.script) ScriptSimDriver(m_system, folder, std::string(row.script) + "\n");
    const Ended ended = Run({"yes", "ok"}, row.failNew ? std::to_string(sizeof(CDriverCommands)) : "");
    ExpectCleanEnd(ended);
    const size_t boxes = row.failNew ? 3 : 2;
    ASSERT_EQ(boxes, ended.seen.size());
    if (row.failNew) {
      EXPECT_EQ("failed-new", ended.seen[1].kind);
    }
    const Seen& confirm = ended.seen[0];
    EXPECT_EQ(kQtQuestion, confirm.icon);
    EXPECT_EQ("&Yes|&No", confirm.buttons);
    char question[kLocalizedStringSize + 64];
    snprintf(question, sizeof question, LocalizedText(IDS_CONFIRM_DOWNLOAD).c_str(), name.c_str());
    EXPECT_EQ(question, confirm.text);
    const Seen& outcome = ended.seen.back();
    EXPECT_EQ("box", outcome.kind);
    EXPECT_EQ(title, outcome.title);
    EXPECT_EQ(LocalizedText(row.text), outcome.text);
    EXPECT_EQ(row.icon, outcome.icon);
    EXPECT_EQ("OK", outcome.buttons);
    EXPECT_EQ(row.tasks, SimDriverTasks(m_system, folder));
  }
}

TEST_F(FlashdeskExe, NoAndCancelEndTheProgramInOrderWithoutTheDriver) {
  InstallSimDriver(m_system, "nvq_quiet");
  Package("quiet_1.fwpkg");
  Ended ended = Run({"no"});
  ExpectCleanEnd(ended);
  ASSERT_EQ(1u, ended.seen.size());
  EXPECT_EQ(kQtQuestion, ended.seen[0].icon);

  ClearPackages();
  ended = Run({"cancel"});
  ExpectCleanEnd(ended);
  ASSERT_EQ(1u, ended.seen.size());
  EXPECT_EQ("file", ended.seen[0].kind);
  EXPECT_EQ("", SimDriverTranscript(m_system, "nvq_quiet"));
}

// The standard buttons speak the language of the texts (Qt's own translations), and a
// package named in another script reaches the box whole.
TEST_F(FlashdeskExe, TheButtonsAndTheNameFollowTheLanguage) {
  const struct {
    const char* locale;
    const char* yesNo;
  } kRows[] = {
      {"de_DE.UTF-8", "&Ja|&Nein"},
      {"ru_RU.UTF-8", "&Да|&Нет"},
      {"en_GB.UTF-8", "&Yes|&No"},
  };
  Package("прошивка_1.fwpkg");
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.locale);
    m_env.m_layout.Set("LC_ALL", row.locale);
    const Ended ended = Run({"no"});
    ExpectCleanEnd(ended);
    ASSERT_EQ(1u, ended.seen.size());
    EXPECT_EQ(row.yesNo, ended.seen[0].buttons);
    EXPECT_NE(std::string::npos, ended.seen[0].text.find("прошивка_1.fwpkg")) << ended.seen[0].text;
  }
}

}  // namespace
