/*
 * Runs WinAppMain in a temporary package folder against a window system whose message boxes and
 * file dialogs are scripted beforehand, then checks what the run left behind. The evidence comes
 * from three places: the simulated driver's transcript, the captured log lines and the recorded
 * window calls. Expectations must be queued before Run, in the order the windows appear. The
 * package folder is the working directory, so the files in it decide whether a dialog opens and
 * which driver is used.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "flashdesk/flashdesk.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/flashdesk/driver_env.h"
#include "tests/platform/mfc/support/scripted_winui.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The localized text is itself the printf format, with the file name filling its "%s".
std::string Confirmation(const std::string& name) {
  char text[600];
  snprintf(text, sizeof text, LocalizedText(IDS_CONFIRM_DOWNLOAD).c_str(), name.c_str());
  return text;
}

// The application over a scripted window system, started in a package folder of its
// own, with the store's system directory in the layout's temporary folder.
class FlashdeskApp : public ::testing::Test {
 protected:
  FlashdeskApp() {
    // The locale is set before the application exists and before m_title is read, so expected and
    // shown texts come from the same language.
    m_layout.Set("LC_ALL", "en_US.UTF-8");
    std::filesystem::create_directories(m_packages.Path());
    m_app.reset(new CFlashdeskApp);
    m_capture.reset(new LogCapture(kLogEverything));
    m_title = LocalizedText(IDS_APP_TITLE);
    m_cwd = std::filesystem::current_path();
    std::filesystem::current_path(m_packages.Path());
  }
  ~FlashdeskApp() override {
    // The working directory belongs to the whole process, so it is put back before m_packages is
    // destroyed. The capture and the application then go in reverse order of creation.
    std::filesystem::current_path(m_cwd);
    m_capture.reset();
    m_app.reset();
  }
  std::string System() const { return StoreSystemDirectory(); }
  std::string Package(const std::string& name, size_t size = 100) {
    WriteText(m_packages / name, std::string(size, 'f'));
    return m_packages / name;
  }
  // The file dialog request the application must make; only the initial file differs between the
  // cases.
  FileOpenRequest Dialog(const std::string& initial) {
    FileOpenRequest request;
    request.defaultExtension = "*.fwpkg";
    request.initialFile = initial;
    request.flags = 0x100C;
    request.filter = "(*.fwpkg)|*.fwpkg|";
    return request;
  }
  int Run() { return WinAppMain(&m_ui); }

  LayoutEnvironment m_layout;
  TempDir m_packages;
  std::unique_ptr<CFlashdeskApp> m_app;
  std::unique_ptr<LogCapture> m_capture;
  ScriptedWinUi m_ui;
  std::filesystem::path m_cwd;
  std::string m_title;
};

TEST_F(FlashdeskApp, EveryOutcomeEndsWithItsTextIconAndTasks) {
  // A failure up to sessionbegin stops the driver's tasks there and shows MB_ICONERROR. From
  // downloadbegin on, the box has no icon and sessionend and interfaceclose still run. In "ok"
  // those two closing tasks go wrong, yet the outcome stays a success with no failure line.
  const struct {
    const char* name;
    const char* install;  // "entry", "noentry" or "none"
    const char* script;
    int text;
    uint32_t icon;
    std::vector<std::string> tasks;
    std::vector<std::string> lines;
  } kRows[] = {
      {"nolib", "none", "", IDS_DOWNLOAD_FAILED, MB_ICONERROR, {}, {"Init failed..."}},
      {"noentry", "noentry", "", IDS_DOWNLOAD_FAILED, MB_ICONERROR, {}, {"Init failed..."}},
      {"open",
       "entry",
       "interfaceopen status failure",
       IDS_DOWNLOAD_FAILED,
       MB_ICONERROR,
       {"interfaceopen"},
       {"InterfaceOpen failed..."}},
      {"session",
       "entry",
       "sessionbegin status busy",
       IDS_OPEN_DEVICE_FAILED,
       MB_ICONERROR,
       {"interfaceopen", "sessionbegin"},
       {"SessionBegin failed..."}},
      {"begin",
       "entry",
       "downloadbegin answer noreportstatus",
       IDS_DOWNLOAD_FAILED,
       0,
       {"interfaceopen", "sessionbegin", "downloadbegin", "sessionend", "interfaceclose"},
       {"DownloadBegin failed..."}},
      {"run", "entry", "downloadrun answer null", IDS_DOWNLOAD_FAILED, 0, kAllSeven, {"DownloadRun failed..."}},
      {"both",
       "entry",
       "downloadrun answer garbage\ndownloadend status failure",
       IDS_DOWNLOAD_FAILED,
       0,
       kAllSeven,
       {"DownloadRun failed...", "DownloadEnd failed..."}},
      {"end",
       "entry",
       "downloadend answer emptyreportstatus",
       IDS_DOWNLOAD_FAILED,
       0,
       kAllSeven,
       {"DownloadEnd failed..."}},
      {"ok", "entry", "sessionend status failure\ninterfaceclose answer null", IDS_DOWNLOAD_OK, 0, kAllSeven, {}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    // Exactly one package may be present, or the run would open the file dialog instead of going
    // straight to the confirmation.
    for (const auto& entry : std::filesystem::directory_iterator(m_packages.Path())) std::filesystem::remove(entry);
    const std::string name = std::string(row.name) + "_2.1.fwpkg";
    Package(name);
    // The part of the package name before the underscore selects the driver: "open_2.1.fwpkg" uses
    // nvq_open. A folder for each row also keeps the transcripts apart.
    const std::string folder = std::string("nvq_") + row.name;
    if (std::string(row.install) != "none") InstallSimDriver(System(), folder, std::string(row.install) == "entry");
    if (*row.script) ScriptSimDriver(System(), folder, std::string(row.script) + "\n");
    // The counts below are for this row alone, so lines of earlier rows must go.
    m_capture->Clear();
    m_ui.ExpectMessageBox(Confirmation(name), m_title, MB_YESNO | MB_ICONQUESTION, IDYES);
    m_ui.ExpectMessageBox(LocalizedText(row.text), m_title, MB_OK | row.icon, IDOK);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(row.tasks, SimDriverTasks(System(), folder));
    for (const std::string& line : row.lines) EXPECT_EQ(1u, m_capture->Count(line)) << line;
    size_t failures = 0;
    // Counts all level 1 lines of "flashdesk", so a failure line that the row does not list is
    // caught too; "both" must give 2 and "ok" 0.
    for (const LoggedLine& line : m_capture->Lines()) failures += line.source == "flashdesk" && line.level == 1;
    EXPECT_EQ(row.lines.size(), failures);
  }
  EXPECT_EQ(0u, m_ui.ExpectationsLeft());
}

TEST_F(FlashdeskApp, APackageGoneBeforeTheDownloadIsNeverAnnounced) {
  const std::string package = Package("gone_1.fwpkg");
  InstallSimDriver(System(), "nvq_gone");
  // The package is deleted while the confirmation is being answered: it has been found by then,
  // but the download has not opened it. The session is already open when that fails, so it is
  // closed again without downloadbegin reaching the driver.
  m_ui.ExpectMessageBox(Confirmation("gone_1.fwpkg"), m_title, MB_YESNO | MB_ICONQUESTION, IDYES,
                        [&] { std::remove(package.c_str()); });
  m_ui.ExpectMessageBox(LocalizedText(IDS_DOWNLOAD_FAILED), m_title, MB_OK, IDOK);
  Run();
  EXPECT_EQ((std::vector<std::string>{"interfaceopen", "sessionbegin", "sessionend", "interfaceclose"}),
            SimDriverTasks(System(), "nvq_gone"));
  EXPECT_EQ(1u, m_capture->Count("Failed to open file " + package + "..."));
  EXPECT_EQ(1u, m_capture->Count("DownloadBegin failed..."));
}

TEST_F(FlashdeskApp, TheWorkerDrivesTheWindowAndPostsTheCompletion) {
  Package("win_1.fwpkg");
  InstallSimDriver(System(), "nvq_win");
  m_ui.ExpectMessageBox(Confirmation("win_1.fwpkg"), m_title, MB_YESNO | MB_ICONQUESTION, IDYES);
  m_ui.ExpectMessageBox(LocalizedText(IDS_DOWNLOAD_OK), m_title, MB_OK, IDOK);
  Run();
  const auto calls = m_ui.Calls();
  std::vector<std::string> worker;
  for (const UiCall& call : calls) {
    // Calls of the user-interface thread are left out because they may fall anywhere between the
    // worker's; the worker's own order is fixed.
    if (!call.onUiThread) worker.push_back(call.text);
  }
  const std::vector<std::string> expected = {
      "SetWindowText 1 " + m_title,
      "SetDlgItemText 1 219 " + LocalizedText(IDS_CONNECTING),
      "RedrawWindow 1 0x105",
      "ShowWindow 1 5",
      "BringWindowToTop 1",
      "BeginWaitCursor",
      "UpdateWindow 1",
      "SetDlgItemText 1 219 " + LocalizedText(IDS_DOWNLOADING),
      "RedrawWindow 1 0x105",
      "BringWindowToTop 1",
      "EndWaitCursor",
      "ShowWindow 1 0",
      "MessageBox 0x0 " + m_title + ": " + LocalizedText(IDS_DOWNLOAD_OK),
      "PostThreadMessage 0x9092",
  };
  EXPECT_EQ(expected, worker);
  // The worker's list ends with the window hidden, not destroyed, so its removal has to happen
  // outside that list.
  EXPECT_FALSE(m_ui.Exists(1));
  EXPECT_EQ(0, m_ui.WaitCursorDepth());
  // A message posted to a thread has no window to be dispatched to, so the application has to
  // handle it before DispatchMessage.
  for (const UiCall& call : calls) EXPECT_NE("DispatchMessage 0x9092", call.text);
}

TEST_F(FlashdeskApp, OnePackageNeedsNoDialogNoneOrSeveralOpenIt) {
  // With no package the dialog starts from the pattern itself, and cancelling it still ends with
  // 0.
  m_ui.ExpectFileDialog(Dialog(m_packages / "*.fwpkg"), IDCANCEL);
  EXPECT_EQ(0, Run());

  Package("a_1.fwpkg");
  Package("b_1.fwpkg");
  OsFileInfo info{};
  std::string last;
  // With several packages the dialog starts at the last one found. The test repeats the search
  // because the order of a directory listing is not fixed.
  for (EOSSTS s = OsFileFindFirst((m_packages / "*.fwpkg").c_str(), &info); s == 0; s = OsFileFindNext(&info)) {
    last = info.szPath;
  }
  (void)OsFileFindClose(&info);
  FileOpenResult chosen{m_packages / "a_1.fwpkg", "a_1.fwpkg"};
  m_ui.ExpectFileDialog(Dialog(last), IDOK, chosen);
  m_ui.ExpectMessageBox(Confirmation("a_1.fwpkg"), m_title, MB_YESNO | MB_ICONQUESTION, IDNO);
  EXPECT_EQ(0, Run());
  EXPECT_EQ(m_packages / "a_1.fwpkg", m_app->PackagePath());
  EXPECT_EQ(0u, m_ui.ExpectationsLeft());
  // The capture is never cleared here, so these counts cover both the cancelled and the declined
  // run.
  EXPECT_EQ(0u, m_capture->CountContaining("LoadLibrary"));
  EXPECT_EQ(0u, m_capture->CountContaining("Init"));
}

TEST_F(FlashdeskApp, TheDriverNameComesFromTheFileName) {
  // The driver name is the part before the underscore, or the whole file name without one. Dots in
  // it become underscores and set DottedName: "a.b_c.fwpkg" gives "a_b", while the dot in
  // "abc_1.2.fwpkg" lies behind the underscore and does not count. The last row has the longest
  // accepted name, 31 characters.
  const struct {
    std::string file;
    std::string driver;
    bool dotted;
  } kRows[] = {
      {"abc_1.2.fwpkg", "abc", false},
      {"a.b_c.fwpkg", "a_b", true},
      {"abc.fwpkg", "abc_fwpkg", true},
      {std::string(31, 'd') + "_1.fwpkg", std::string(31, 'd'), false},
  };
  InstallSimDriver(System(), "nvq_abc");
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.file);
    for (const auto& entry : std::filesystem::directory_iterator(m_packages.Path())) std::filesystem::remove(entry);
    Package(row.file);
    // Answering no is enough, since the name is settled before the question; the installed nvq_abc
    // must therefore receive nothing, although the first row names it.
    m_ui.ExpectMessageBox(Confirmation(row.file), m_title, MB_YESNO | MB_ICONQUESTION, IDNO);
    EXPECT_EQ(0, Run());
    EXPECT_EQ(row.driver, m_app->DriverName());
    EXPECT_EQ(row.dotted, m_app->DottedName());
  }
  EXPECT_EQ("", SimDriverTranscript(System(), "nvq_abc"));
}

TEST_F(FlashdeskApp, ADriverNameTooLongIsRefusedBeforeAnythingLoads) {
  // One character more than the 31 that are accepted. The refusal comes before the confirmation,
  // so the failure box is the only window expected.
  const std::string file = std::string(32, 'd') + "_1.fwpkg";
  Package(file);
  m_ui.ExpectMessageBox(LocalizedText(IDS_DOWNLOAD_FAILED), m_title, MB_OK | MB_ICONERROR, IDOK);
  EXPECT_EQ(0, Run());
  EXPECT_EQ(1u, m_capture->Count("Driver name too long...<" + file + ">"));
  EXPECT_EQ(0u, m_capture->CountContaining("LoadLibrary"));
}

}  // namespace
