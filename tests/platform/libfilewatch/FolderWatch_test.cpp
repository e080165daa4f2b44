// The folder watch that tells a reader whether a file may have changed since it last
// asked: every kind of change of the file is seen, a change of another file is not, and
// a folder that cannot be watched answers "changed" every time.
#include "platform/libfilewatch/FolderWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Replaces path with text as the store and the status items do: a temporary file
// renamed over the name.
void Replace(const std::string& path, const std::string& text) {
  WriteText(path + ".new", text);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// Writes text over the start of the file without truncating it or making it anew.
void RewriteInPlace(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(close(fd), 0);
}

TEST(FolderWatch, EveryChangeOfTheFileIsSeenAndAChangeOfAnotherIsNot) {
  struct Case {
    const char* name;
    bool fileFirst;  // the file exists before the first question
    std::function<void(const TempDir&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"nothing", true, [](const TempDir&) {}, false},
      {"replaced by rename", true, [](const TempDir& d) { Replace(d / "watched", "A=2\n"); }, true},
      {"rewritten in place, same size, same second", true,
       [](const TempDir& d) { RewriteInPlace(d / "watched", "A=2\n"); }, true},
      {"mode changed", true, [](const TempDir& d) { ASSERT_EQ(chmod((d / "watched").c_str(), 0600), 0); }, true},
      {"deleted", true, [](const TempDir& d) { ASSERT_EQ(unlink((d / "watched").c_str()), 0); }, true},
      {"created after being absent", false, [](const TempDir& d) { WriteText(d / "watched", "A=1\n"); }, true},
      {"renamed away", true,
       [](const TempDir& d) { ASSERT_EQ(rename((d / "watched").c_str(), (d / "gone").c_str()), 0); }, true},
      {"another file written and replaced", true,
       [](const TempDir& d) {
         WriteText(d / "other", "B=1\n");
         Replace(d / "other", "B=2\n");
         ASSERT_EQ(unlink((d / "other").c_str()), 0);
       },
       false},
      {"the folder's own mode changed", true, [](const TempDir& d) { ASSERT_EQ(chmod(d.Path().c_str(), 0750), 0); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    if (c.fileFirst) WriteText(folder / "watched", "A=1\n");
    FolderWatch watch;
    EXPECT_TRUE(watch.mayHaveChanged(folder.Path(), "watched")) << "never asked before";
    ASSERT_TRUE(watch.watching());
    EXPECT_FALSE(watch.mayHaveChanged(folder.Path(), "watched")) << "nothing happened yet";
    c.change(folder);
    EXPECT_EQ(watch.mayHaveChanged(folder.Path(), "watched"), c.changed);
    EXPECT_FALSE(watch.mayHaveChanged(folder.Path(), "watched")) << "a change is reported once";
  }
}

TEST(FolderWatch, EachNameIsAnsweredForItself) {
  TempDir folder;
  FolderWatch watch;
  EXPECT_TRUE(watch.mayHaveChanged(folder.Path(), "8"));
  EXPECT_TRUE(watch.mayHaveChanged(folder.Path(), "16")) << "a name asked about first";
  WriteText(folder / "16", "1");
  EXPECT_FALSE(watch.mayHaveChanged(folder.Path(), "8"));
  EXPECT_TRUE(watch.mayHaveChanged(folder.Path(), "16"));
  WriteText(folder / "8", "x");
  EXPECT_FALSE(watch.mayHaveChanged(folder.Path(), "16"));
  EXPECT_TRUE(watch.mayHaveChanged(folder.Path(), "8")) << "kept while another name was asked about";
}

// The folder at the path is no longer the watched one: the new one is watched from the
// question on, and that question answers "changed".
TEST(FolderWatch, AFolderReplacedAtItsPathIsWatchedAnew) {
  struct Case {
    const char* name;
    bool below;  // the watched folder is "up/f", else "f"
    std::function<void(const TempDir&)> change;
  };
  const Case cases[] = {
      {"deleted and made again", false,
       [](const TempDir& d) {
         ASSERT_EQ(unlink((d / "f/watched").c_str()), 0);
         ASSERT_EQ(rmdir((d / "f").c_str()), 0);
         ASSERT_EQ(mkdir((d / "f").c_str(), 0700), 0);
       }},
      {"renamed away and another renamed in", false,
       [](const TempDir& d) {
         ASSERT_EQ(rename((d / "f").c_str(), (d / "old").c_str()), 0);
         ASSERT_EQ(rename((d / "next").c_str(), (d / "f").c_str()), 0);
       }},
      {"a folder above it renamed away and another put in its place", true,
       [](const TempDir& d) {
         ASSERT_EQ(rename((d / "up").c_str(), (d / "up-old").c_str()), 0);
         ASSERT_EQ(mkdir((d / "up").c_str(), 0700), 0);
         ASSERT_EQ(rename((d / "next").c_str(), (d / "up/f").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.below) {
      ASSERT_EQ(mkdir((root / "up").c_str(), 0700), 0);
    }
    const std::string path = c.below ? root / "up/f" : root / "f";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root / "next").c_str(), 0700), 0);
    WriteText(path + "/watched", "A=1\n");
    WriteText(root / "next/watched", "A=2\n");
    FolderWatch watch;
    EXPECT_TRUE(watch.mayHaveChanged(path, "watched"));
    EXPECT_FALSE(watch.mayHaveChanged(path, "watched"));
    c.change(root);
    EXPECT_TRUE(watch.mayHaveChanged(path, "watched"));
    ASSERT_TRUE(watch.watching());
    EXPECT_FALSE(watch.mayHaveChanged(path, "watched"));
    WriteText(path + "/watched", "A=3\n");
    EXPECT_TRUE(watch.mayHaveChanged(path, "watched")) << "the new folder is the one watched";
  }
}

TEST(FolderWatch, AFolderMissingAtFirstAnswersChangedUntilItIsWatched) {
  TempDir root;
  const std::string path = root / "later";
  FolderWatch watch;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(watch.mayHaveChanged(path, "watched"));
    EXPECT_FALSE(watch.watching());
  }
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_TRUE(watch.mayHaveChanged(path, "watched")) << "the first question of the watch";
  EXPECT_TRUE(watch.watching());
  EXPECT_FALSE(watch.mayHaveChanged(path, "watched"));
  EXPECT_TRUE(watch.mayHaveChanged(root / "other", "watched")) << "another folder: watched anew or not at all";
}

// Lost events leave nothing known: every name answers "changed".
TEST(FolderWatch, AnOverflowedQueueAnswersChanged) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queued = 0;
  if (!(limit >> queued) || queued > 100000) GTEST_SKIP() << "the queue holds " << queued << " events";
  TempDir folder;
  FolderWatch watch;
  EXPECT_TRUE(watch.mayHaveChanged(folder.Path(), "watched"));
  // Two files in turn, so that no event merges with the one before it.
  const int first = open((folder / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int second = open((folder / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  for (long i = 0; i <= queued; ++i) {
    ASSERT_EQ(write(first, "x", 1), 1);
    ASSERT_EQ(write(second, "x", 1), 1);
  }
  EXPECT_EQ(close(first), 0);
  EXPECT_EQ(close(second), 0);
  EXPECT_TRUE(watch.mayHaveChanged(folder.Path(), "watched"));
  EXPECT_FALSE(watch.mayHaveChanged(folder.Path(), "watched"));
}

TEST(FolderWatch, FoldersAndNamesOfPaths) {
  EXPECT_EQ(FolderWatchFolderOf("/var/lib/scanner/settings"), "/var/lib/scanner");
  EXPECT_EQ(FolderWatchNameOf("/var/lib/scanner/settings"), "settings");
  EXPECT_EQ(FolderWatchFolderOf("/settings"), "/");
  EXPECT_EQ(FolderWatchNameOf("/settings"), "settings");
  EXPECT_EQ(FolderWatchFolderOf("settings"), ".");
  EXPECT_EQ(FolderWatchNameOf("settings"), "settings");
}

// What a watch of the folder does not cover is read afresh at every use.
TEST(FolderWatch, OnlyAnAbsentFileOrOneWithOneNameIsCoveredByItsFolder) {
  TempDir folder;
  WriteText(folder / "plain", "A=1\n");
  WriteText(folder / "linked", "A=1\n");
  ASSERT_EQ(link((folder / "linked").c_str(), (folder / "second").c_str()), 0);
  ASSERT_EQ(symlink((folder / "plain").c_str(), (folder / "symbolic").c_str()), 0);
  ASSERT_EQ(mkdir((folder / "folder").c_str(), 0700), 0);
  EXPECT_TRUE(SingleNameFile(folder / "plain"));
  EXPECT_TRUE(SingleNameFile(folder / "absent"));
  EXPECT_FALSE(SingleNameFile(folder / "linked"));
  EXPECT_FALSE(SingleNameFile(folder / "symbolic"));
  EXPECT_FALSE(SingleNameFile(folder / "folder"));
  EXPECT_FALSE(SingleNameFile(folder / "plain/below")) << "not a folder: unreadable, never kept";
}

}  // namespace
