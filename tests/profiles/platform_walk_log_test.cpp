// The folder walk and the day log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/daylog.h"
#include "platform/findfiles.h"
#include "testfiles.h"
#include "testsupport.h"

using qvtest::ScratchDir;

namespace {

// Paths are collected relative to the root by cutting off the root and one separator. A nonzero
// stopAfter clears the continue flag when that many paths have been seen, and 0 never stops the
// walk.
std::vector<std::string> walk(const std::string& root, const std::string& mask, bool recursive,
                              size_t stopAfter = 0) {
  std::vector<std::string> seen;
  qv::FindFiles(
      root, mask, qv::kAnyFileAttributes,
      [&](const std::string& path, bool& go) {
        seen.push_back(path.substr(root.size() + 1));
        if (stopAfter && seen.size() == stopAfter) go = false;
      },
      recursive);
  return seen;
}

// A small tree: files at three levels, dot names, a folder whose name matches the mask, and a
// file that does not match.
void makeTree(const ScratchDir& d) {
  for (const char* f : {"b.pf", "A.PF", ".hidden.pf", "x.txt", "sub2/c.pf", "sub1/d.pf",
                        "sub1/deeper/e.pf", "sub2/deeper/f.pf", ".dot/g.pf", "sub1/.h.pf"})
    d.write(f, "x");
  // This folder's name matches "*.pf", yet no expectation lists it, because only files may be
  // reported.
  d.mkdir("folder.pf");
}

}  // namespace

// The expected order lists the root files first, then depth one, then depth two, each level sorted
// by bytes so "A.PF" comes before "b.pf". Any name starting with a dot is skipped, including the
// ".dot" folder's contents. Matching ignores case.
TEST(FindFiles, RecursiveWalkIsBreadthFirstAndSkipsDotNamesAndFolders) {
  ScratchDir d;
  makeTree(d);
  EXPECT_EQ(walk(d.path(), "*.pf", true),
            (std::vector<std::string>{"A.PF", "b.pf", "sub1/d.pf", "sub2/c.pf", "sub1/deeper/e.pf",
                                      "sub2/deeper/f.pf"}));
  EXPECT_EQ(walk(d.path(), "*.pf", false), (std::vector<std::string>{"A.PF", "b.pf"}));
  EXPECT_EQ(walk(d.path(), "*.*", false), (std::vector<std::string>{"A.PF", "b.pf", "x.txt"}));
}

// The third match clears the flag while sub1 is being read, and nothing after it appears, not even
// sub2's files.
TEST(FindFiles, ClearedContinueFlagEndsTheWholeWalk) {
  ScratchDir d;
  makeTree(d);
  EXPECT_EQ(walk(d.path(), "*.pf", true, 3),
            (std::vector<std::string>{"A.PF", "b.pf", "sub1/d.pf"}));
}

// sub/back links back to the root, yet sub/a.pf appears only once, so the loop is not followed
// again. The file link is reported under its own name. A missing root yields no paths and no
// exception.
TEST(FindFiles, LinkedFolderLoopIsWalkedOnceAndMissingFolderReportsNothing) {
  ScratchDir d;
  d.write("sub/a.pf", "x");
  ASSERT_EQ(::symlink(d.path().c_str(), (d.path() + "/sub/back").c_str()), 0);
  ASSERT_EQ(::symlink((d.path() + "/sub/a.pf").c_str(), (d.path() + "/link.pf").c_str()), 0);
  EXPECT_EQ(walk(d.path(), "*.pf", true), (std::vector<std::string>{"link.pf", "sub/a.pf"}));
  EXPECT_TRUE(walk(d.path() + "/none", "*.pf", true).empty());
}

// A mask must match the whole name, ignoring case; "?" stands for exactly one character, and "*.*"
// also matches a name without a dot.
TEST(FindFiles, MaskMatching) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"x.pf", "*.pf", true},       {"X.PF", "*.pf", true},      {"clip.avi", "*.AVI", true},
      {"x.pfx", "*.pf", false},     {"x.pf.bak", "*.pf", false}, {"noext", "*.*", true},
      {"a.b", "?.b", true},         {"ab.b", "?.b", false},      {"a.pf", "a*b*.pf", false},
      {"aXbY.pf", "a*b*.pf", true}, {"视频.mp4", "*.MP4", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qv::MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

// tm_mon counts from 0, so 10 becomes month 11 in both the file name and the line.
TEST(DayLog, LineAndFileNameFormats) {
  std::tm t{};
  t.tm_year = 2009 - 1900;
  t.tm_mon = 10;
  t.tm_mday = 3;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_EQ(qv::DayLogFileName(t), "20091103.log");
  EXPECT_EQ(qv::FormatLogLine(t, "***File has been added to convert list."),
            "2009-11-03 04:05:09: ***File has been added to convert list.");
  EXPECT_EQ(qv::BridgeLogMessage(1234, 4, "text from the library"),
            "#1234.4: text from the library");
}

TEST(DayLog, SameDayRunsAppendToOneFileInACreatedFolder) {
  ScratchDir d;
  std::string folder = d.path() + "/log/";
  std::tm day{};
  day.tm_year = 2024 - 1900;
  day.tm_mon = 1;
  day.tm_mday = 29;
  day.tm_hour = 23;
  day.tm_min = 59;
  day.tm_sec = 58;
  // A value of -1 lets mktime work out daylight saving itself, so the local time stays 23:59:58.
  day.tm_isdst = -1;
  std::time_t t = std::mktime(&day);

  qv::TDayLog log;
  log.Open(folder, t);
  EXPECT_EQ(log.FilePath(), folder + "20240229.log");
  log.Write("first", t);
  log.Close();
  log.Open(folder, t);
  log.Write("second", t + 5);  // past midnight: still the start day's file
  log.Close();
  EXPECT_EQ(qvtest::readAll(folder + "20240229.log"),
            "2024-02-29 23:59:58: first\r\n2024-03-01 00:00:03: second\r\n");
  EXPECT_THROW(log.Write("after close"), qv::EInOutError);
}

// A folder cannot be made under a regular file, so Open throws and leaves the log closed.
TEST(DayLog, FolderThatCannotBeMadeIsAnError) {
  ScratchDir d;
  d.write("file", "x");
  qv::TDayLog log;
  EXPECT_THROW(log.Open(d.path() + "/file/log/"), qv::EInOutError);
  EXPECT_FALSE(log.IsOpen());
}

// Four threads each write 200 lines, so there must be exactly 800 lines. Each line is checked
// against the regex, and its digit must match its letter ('a' + t), so no line is split or mixed.
TEST(DayLog, LinesFromManyThreadsStayWhole) {
  ScratchDir d;
  qv::TDayLog log;
  log.Open(d.path() + "/");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Write(qv::BridgeLogMessage(t, 5, std::string(50, 'a' + t)));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(qvtest::readAll(log.FilePath()));
  // The backreference \2{49} repeats the captured letter, which makes 50 identical letters.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: #(\d)\.5: ([a-d])\2{49}\r)");
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
  }
  EXPECT_EQ(count, 800);
}


TEST(DayLog, FailedWritesAreReportedCountedAndToldWhenWritingWorksAgain) {
  ScratchDir d;
  qv::TDayLog log;
  log.Open(d.path() + "/");
  log.Write("before");
  std::vector<std::string> reports;
  log.SetFailureHandler([&](const std::string& m) { reports.push_back(m); });
  {
    // The limit equals the file's current size, so any further write fails with "File too large".
    qv::test::FileSizeLimit full(std::filesystem::file_size(log.FilePath()));
    for (const char* line : {"lost 1", "lost 2", "lost 3"}) {
      try {
        log.Write(line);
        ADD_FAILURE() << "no error";
      } catch (const qv::ELogWriteError& e) {
        // With a handler set, each failure is passed to it, the error is marked as reported, and
        // its text names the log file.
        EXPECT_TRUE(e.Reported());
        EXPECT_NE(std::string(e.what()).find(log.FilePath()), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(log.LostLines(), 3);
  }
  // Every failure was reported; the next line tells the gap first.
  EXPECT_EQ(reports.size(), 3u);
  // The first write that succeeds puts a line about the 3 lost lines before "after" and resets the
  // count to 0.
  log.Write("after");
  EXPECT_EQ(log.LostLines(), 0);
  const std::string text = qvtest::readAll(log.FilePath());
  std::regex expected(
      R"(^.{19}: before\r\n.{19}: \*\*\*3 day log lines could not be written: Cannot write to )"
      R"(log file "[^"]+": File too large\r\n.{19}: after\r\n$)");
  EXPECT_TRUE(std::regex_search(text, expected)) << text;

  // Without a handler the error says so; a log that is not open is no write failure.
  log.SetFailureHandler(nullptr);
  {
    qv::test::FileSizeLimit full(std::filesystem::file_size(log.FilePath()));
    try {
      log.Write("lost");
      ADD_FAILURE() << "no error";
    } catch (const qv::ELogWriteError& e) {
      // With no handler set, the same failure is marked as not reported.
      EXPECT_FALSE(e.Reported());
    }
  }
  log.Close();
  // Writing to a closed log throws EInOutError, not ELogWriteError, and with the handler cleared
  // the report count stays at 3.
  EXPECT_THROW(log.Write("closed"), qv::EInOutError);
  EXPECT_EQ(reports.size(), 3u);
}
