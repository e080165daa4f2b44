#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using Entry = const char* (*)(const char*);

std::string Task(int id, const std::string& body) {
  char header[128];
  snprintf(header, sizeof header, "<task bytes='%020d' id='%020d' reply='%020d'>\n", 0, id, 0);
  return header + body + "</task>\n";
}

std::string Element(const std::string& name) { return "\t<" + name + ">\n\t</" + name + ">\n"; }

// The driver copied into <tmp>/sys/nvq_sim/lib/ and loaded from there.
class SimDriver : public ::testing::Test {
 protected:
  void SetUp() override { Load(SIM_DRIVER_PATH); }
  void TearDown() override {
    if (m_module) dlclose(m_module);
  }
  void Load(const char* built) {
    std::filesystem::create_directories(m_folder);
    std::filesystem::copy_file(built, m_folder + "/driver.so");
    m_module = dlopen((m_folder + "/driver.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, m_module) << dlerror();
    m_entry = reinterpret_cast<Entry>(dlsym(m_module, "DriverEntry"));
  }
  void Script(const std::string& text) { WriteText(m_folder + "/driver.script", text); }
  std::string Transcript() { return ReadText(m_folder + "/driver.transcript"); }
  std::string Call(const std::string& task) {
    const char* reply = m_entry(task.c_str());
    return reply ? reply : "(null)";
  }
  std::string DownloadBegin(const std::string& path, long long size) {
    return Task(3, "\t<downloadbegin>\n\t\t<datafile>\n\t\t\t<filename>" + path + "</filename>\n\t\t\t<datasize>" +
                       std::to_string(size) + "</datasize>\n\t\t\t<dataoffset>0</dataoffset>\n\t\t</datafile>\n" +
                       "\t</downloadbegin>\n");
  }

  TempDir m_temp;
  std::string m_folder = m_temp / "sys/nvq_sim/lib";
  void* m_module = nullptr;
  Entry m_entry = nullptr;
};

TEST_F(SimDriver, AnswersSuccessAndRecordsTheTaskVerbatimWithItsThread) {
  ASSERT_NE(nullptr, m_entry);
  const std::string task = Task(7, Element("interfaceclose"));
  const std::string reply = Call(task);
  EXPECT_EQ(0u, reply.find("<task bytes='" + std::string(17, '0')));
  EXPECT_NE(std::string::npos, reply.find(" reply='00000000000000000007'>\n"));
  EXPECT_NE(std::string::npos, reply.find("\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n"));
  EXPECT_EQ(std::to_string(reply.size()), std::to_string(std::stoull(reply.substr(13, 20))));
  const long thread = static_cast<long>(syscall(SYS_gettid));
  const std::string expected = "load " + std::to_string(getpid()) + " " + std::to_string(thread) + "\n" + "task " +
                               std::to_string(thread) + " " + std::to_string(task.size()) + "\n" + task + "\n";
  EXPECT_EQ(expected, Transcript());
}

TEST_F(SimDriver, AnswersAsTheScriptSays) {
  const struct {
    const char* rule;
    const char* expected;  // a part of the reply; "(null)" for none
    bool success;
  } kRows[] = {
      {"sessionbegin answer null", "(null)", false},
      {"sessionbegin answer garbage", "%%%", false},
      {"sessionbegin answer noreportstatus", "\t<result>\n", false},
      {"sessionbegin answer emptyreportstatus", "\t<reportstatus>\n\t</reportstatus>\n", false},
      {"sessionbegin status busy", "<status>busy</status>", false},
      {"interfaceopen status busy", "<status>success</status>", true},
      {"# nothing", "<status>success</status>", true},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.rule);
    Script(std::string(row.rule) + "\n");
    const std::string reply = Call(Task(2, Element("sessionbegin")));
    EXPECT_NE(std::string::npos, reply.find(row.expected));
    EXPECT_EQ(row.success, reply.find("<reportstatus>\n\t\t<status>success</status>") != std::string::npos);
  }
  Script("sessionbegin answer empty\n");
  EXPECT_EQ("", Call(Task(2, Element("sessionbegin"))));
  Script("sessionbegin answer truncated\n");
  const std::string cut = Call(Task(2, Element("sessionbegin")));
  EXPECT_EQ(std::string::npos, cut.find("</task>"));
  EXPECT_EQ(0u, cut.find("<task "));
}

TEST_F(SimDriver, DownloadCopiesThePackageAndChecksTheAnnouncedSize) {
  const std::string package = m_temp / "pkg & co_1.2.fwpkg";
  WriteText(package, std::string(1000, 'p'));
  const std::string escaped = m_temp.Path() + "/pkg &amp; co_1.2.fwpkg";
  Call(DownloadBegin(escaped, 1000));
  EXPECT_NE(std::string::npos, Call(Task(4, Element("downloadrun"))).find("<status>success</status>"));
  EXPECT_EQ(std::string(1000, 'p'), ReadText(m_folder + "/scanner/pkg & co_1.2.fwpkg"));
  EXPECT_NE(std::string::npos, Transcript().find("note copied 1000 of 1000 bytes to <" + m_folder + "/scanner/"));

  Script("scanner " + m_temp.Path() + "/elsewhere\n");
  Call(DownloadBegin(escaped, 999));
  EXPECT_NE(std::string::npos, Call(Task(4, Element("downloadrun"))).find("<status>failure</status>"));
  EXPECT_NE(std::string::npos, Transcript().find("note copied 1000 of 999 bytes to <" + m_temp.Path() + "/elsewhere/"));
}

TEST_F(SimDriver, DownloadRunWithoutAPackageFails) {
  EXPECT_NE(std::string::npos, Call(Task(1, Element("downloadrun"))).find("<status>failure</status>"));
  Call(DownloadBegin(m_temp / "missing.fwpkg", 10));
  EXPECT_NE(std::string::npos, Call(Task(2, Element("downloadrun"))).find("<status>failure</status>"));
}

TEST_F(SimDriver, BlocksUntilTheFileAppearsAndDelays) {
  const std::string go = m_temp / "go";
  Script("downloadend block " + go + "\nsessionend delay 150\n");
  auto answer = std::async(std::launch::async, [this] { return Call(Task(6, Element("downloadend"))); });
  EXPECT_EQ(std::future_status::timeout, answer.wait_for(std::chrono::milliseconds(200)));
  WriteText(go, "");
  ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(10)));
  EXPECT_NE(std::string::npos, answer.get().find("<status>success</status>"));
  const auto start = std::chrono::steady_clock::now();
  Call(Task(7, Element("sessionend")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(SimDriver, RecordsItsUnload) {
  dlclose(m_module);
  m_module = nullptr;
  const std::string transcript = Transcript();
  EXPECT_EQ(0u, transcript.find("load "));
  EXPECT_NE(std::string::npos, transcript.find("\nunload " + std::to_string(getpid()) + " "));
}

class SimDriverWithoutEntry : public SimDriver {
 protected:
  void SetUp() override { Load(SIM_DRIVER_NOENTRY_PATH); }
};

TEST_F(SimDriverWithoutEntry, LoadsButHasNoDriverEntry) {
  EXPECT_EQ(nullptr, m_entry);
  EXPECT_NE(nullptr, dlsym(m_module, "DriverVersion"));
}

}  // namespace
