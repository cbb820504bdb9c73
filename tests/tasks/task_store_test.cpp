// The task list on disk: what a restart brings back, what it drops, what it deletes (only our
// own temporary outputs that the list names), and a list file that is not ours.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tasks/taskoutput.h"
#include "tasks/taskstore.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

qv::TTaskRow row(const std::string& source, const char* state, const std::string& output) {
  qv::TTaskRow r;
  r.Task.InputFile = source;
  r.Task.OutputFile = output;
  r.Task.ProfileName = "MP4 H.264 - Small files";
  r.Task.InputSizeText = "12345";
  r.Recipe.ProfileKey = "04_video/video_03_mp4_h264.pf";
  r.Recipe.Panel = {"1280x720", "Normal (1200 kbps)", "128 kbps", "/out"};
  r.Caption = fs::path(source).filename();
  r.Length = "00:01:05";
  r.InputSize = "0.01MB";
  r.State = state;
  return r;
}

class TaskStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = qv::test::MakeTempSubdir("store");
    path = dir + "tasklist.xml";
  }
  std::string source(const std::string& name) {
    const std::string p = dir + name;
    qv::test::WriteFile(p, "media");
    return p;
  }
  std::string dir, path;
};

}  // namespace

TEST_F(TaskStore, RowsComeBackAsTheyWereLeft) {
  qv::TTaskList list;
  // Every state a row can be in, a name with a line break, markup characters, a control
  // character, non-ASCII letters and a byte that is no UTF-8.
  const std::string odd = source("two\nlines &<\"'>\t\x01 片 \xff.mkv");
  list.Insert(-1, row(source("a.mp4"), "等待", dir + "a_(new).mp4"));
  list.Insert(-1, row(source("b.mp4"), "37%", dir + "b_(new).mp4"));
  list.Insert(-1, row(source("c.mp4"), "100%", dir + "c_(new).mp4"));
  qv::TTaskRow failed = row(source("d.mp4"), "失败", dir + "d_(new).mp4");
  failed.Failure = "No space left on device";
  list.Insert(-1, failed);
  list.Insert(-1, row(odd, "N/A", dir + "odd_(new).mp4"));
  list.Insert(-1, row(source("gone.mp4"), "等待", dir + "gone_(new).mp4"));
  // The converting row's temporary output, as a crash leaves it, and one of another file that
  // the list does not name.
  const std::string part = qv::PartFileName(dir + "b_(new).mp4", 4242);
  list.Row(1).Recipe.PartFile = part;
  qv::test::WriteFile(part, "half");
  const std::string stranger = qv::PartFileName(dir + "x_(new).mp4", 4242);
  qv::test::WriteFile(stranger, "someone else's");
  std::string why;
  ASSERT_TRUE(qv::SaveTaskList(list, path, &why)) << why;
  fs::remove(dir + "gone.mp4");

  const qv::TTaskListRestore r = qv::RestoreTaskList(path);
  ASSERT_EQ(r.Rows.size(), 5u);
  EXPECT_EQ(r.DroppedMissingSources, 1u);
  EXPECT_EQ(r.RemovedPartFiles, 1u);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(stranger));
  const char* states[] = {"等待", "等待", "100%", "失败", "等待"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const qv::TTaskRow& got = r.Rows[i];
    const qv::TTaskRow& was = list.Row(i);
    EXPECT_EQ(got.State, states[i]);
    EXPECT_EQ(got.Task.InputFile, was.Task.InputFile);
    EXPECT_EQ(got.Task.OutputFile, was.Task.OutputFile);
    EXPECT_EQ(got.Task.ProfileName, was.Task.ProfileName);
    EXPECT_EQ(got.Recipe.ProfileKey, was.Recipe.ProfileKey);
    EXPECT_EQ(got.Recipe.Panel.Resolution, "1280x720");
    EXPECT_EQ(got.Recipe.Panel.VideoQuality, "Normal (1200 kbps)");
    EXPECT_EQ(got.Recipe.Panel.OutputFolderText, "/out");
    EXPECT_EQ(got.Caption, was.Caption);
    EXPECT_EQ(got.Length, "00:01:05");
    EXPECT_FALSE(got.Recipe.Prepared);  // prepared again when its job starts
    EXPECT_EQ(got.Recipe.PartFile, "");
  }
  EXPECT_EQ(r.Rows[3].Failure, "No space left on device");
  EXPECT_EQ(r.Rows[4].Task.InputFile, odd);
  ASSERT_EQ(r.LogLines.size(), 2u);
  EXPECT_EQ(r.LogLines[0], "***Removed the unfinished output " + part);
  EXPECT_EQ(r.LogLines[1], "***Task of " + dir + "gone.mp4 dropped: the source is gone");
  EXPECT_TRUE(r.SetAside.empty());
}

TEST_F(TaskStore, AFileThatIsNotOurListIsSetAside) {
  const std::string valid = "<?xml version=\"1.0\"?>\n<QuorviaTaskList version=\"1\">\n"
                            "  <Task source=\"" + source("a.mp4") + "\" state=\"waiting\"/>\n"
                            "</QuorviaTaskList>\n";
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"another version", "<QuorviaTaskList version=\"7\"><Task source=\"/a\"/></QuorviaTaskList>"},
      {"foreign", "<Profile><Name>x</Name></Profile>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qv::test::WriteFile(path, c.content));
    const qv::TTaskListRestore r = qv::RestoreTaskList(path);
    EXPECT_TRUE(r.Rows.empty());
    ASSERT_FALSE(r.SetAside.empty());
    EXPECT_EQ(r.SetAside.rfind(path + ".damaged-", 0), 0u) << r.SetAside;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(qv::test::ReadFile(r.SetAside).value_or("?"), c.content);  // kept as it was
    ASSERT_EQ(r.LogLines.size(), 1u);
    EXPECT_EQ(r.LogLines[0].rfind("***Task list " + path + " not restored: it ", 0), 0u)
        << r.LogLines[0];
    fs::remove(r.SetAside);
  }
  // The valid one for contrast, and no file at all.
  ASSERT_TRUE(qv::test::WriteFile(path, valid));
  EXPECT_EQ(qv::RestoreTaskList(path).Rows.size(), 1u);
  fs::remove(path);
  const qv::TTaskListRestore none = qv::RestoreTaskList(path);
  EXPECT_TRUE(none.Rows.empty() && none.LogLines.empty() && none.SetAside.empty());
}

TEST_F(TaskStore, SavingIsAtomicAndSaysWhyItFails) {
  qv::TTaskList list;
  list.Insert(-1, row(source("a.mp4"), "等待", dir + "a_(new).mp4"));
  ASSERT_TRUE(qv::SaveTaskList(list, path));
  const std::string before = qv::test::ReadFile(path).value_or("");
  // A missing folder is made; a file in the folder's place fails, and the reason names it.
  EXPECT_TRUE(qv::SaveTaskList(list, dir + "new/config/tasklist.xml"));
  std::string why;
  EXPECT_FALSE(qv::SaveTaskList(list, dir + "a.mp4/tasklist.xml", &why));
  EXPECT_NE(why.find("a.mp4"), std::string::npos) << why;
  list.Insert(-1, row(source("b.mp4"), "等待", dir + "b_(new).mp4"));
  ASSERT_TRUE(qv::SaveTaskList(list, path));
  EXPECT_NE(qv::test::ReadFile(path).value_or(""), before);
  // No temporary file stays beside it.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// The temporary names: hidden, ours, within the file system's name limit.
TEST(TaskOutput, TemporaryNames) {
  EXPECT_EQ(qv::PartFileName("/out/clip_(new).mp4", 77), "/out/.clip_(new).mp4.part-77");
  EXPECT_TRUE(qv::IsPartFileName("/out/.clip_(new).mp4.part-77"));
  for (const char* other : {"/out/clip.mp4", "/out/.clip.part-", "/out/.clip.part-7x",
                            "/out/clip.mp4.part-7", "/out/.part-7"})
    EXPECT_FALSE(qv::IsPartFileName(other)) << other;
  // A final name of 255 bytes in three-byte letters: the temporary one is cut, never split
  // inside a letter.
  std::string name;
  while (name.size() + 3 <= 251) name += "片";
  name += ".mp4";
  const std::string part = qv::PartFileName("/out/" + name, 123456);
  const std::string file = part.substr(5);
  EXPECT_LE(file.size(), 255u);
  EXPECT_TRUE(qv::IsPartFileName(part));
  EXPECT_EQ((file.size() - 1 - std::string(".part-123456").size()) % 3, 0u);
  EXPECT_EQ(qv::NextFreeOutputName("/nonexistent/x_(new_4).mp4", {"/nonexistent/x_(new_4).mp4"}),
            "/nonexistent/x_(new).mp4");
}

namespace {
// A process id whose process has ended.
long deadPid() {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  return long(gone);
}
}  // namespace

// A list cut by a power cut at any byte, or only missing its closing tag: the rows before the
// damage come back, the file is kept aside, and the leftover temporaries of the rows read go
// (those of rows lost with the damage cannot be told from another run's and stay).
TEST_F(TaskStore, ADamagedListKeepsTheRowsThatCanBeRead) {
  const std::string outDir = qv::test::MakeTempSubdir("damagedout");
  qv::TTaskList list;
  std::vector<std::string> outputs;
  for (int i = 0; i < 4; ++i) {
    outputs.push_back(outDir + "r" + std::to_string(i) + "_(new).mp4");
    list.Insert(-1, row(source("r" + std::to_string(i) + ".mp4"), i == 1 ? "100%" : "等待",
                        outputs.back()));
  }
  ASSERT_TRUE(qv::SaveTaskList(list, path));
  const std::string whole = qv::test::ReadFile(path).value_or("");
  // Where row i's element starts, and where the closing tag does.
  std::vector<size_t> at;
  for (size_t p = whole.find("<Task "); p != std::string::npos; p = whole.find("<Task ", p + 1))
    at.push_back(p);
  ASSERT_EQ(at.size(), 4u);
  const size_t closing = whole.find("</QuorviaTaskList>");
  const long pid = deadPid();
  const struct {
    const char* name;
    std::string content;
    size_t rows;  // read before the damage
  } cases[] = {
      {"cut inside the start tag", whole.substr(0, at[0] - 10), 0},
      {"cut before the first row", whole.substr(0, at[0]), 0},
      {"cut inside row 1's source", whole.substr(0, at[0] + 20), 0},
      {"cut inside row 3", whole.substr(0, at[2] + (at[3] - at[2]) / 2), 2},
      {"cut one byte short of row 4's end", whole.substr(0, closing - 4), 3},
      {"closing tag missing", whole.substr(0, closing), 4},
      {"closing tag cut", whole.substr(0, closing + 5), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& o : outputs) {
      ASSERT_TRUE(qv::test::WriteFile(qv::PartFileName(o, pid), "half"));
    }
    ASSERT_TRUE(qv::test::WriteFile(path, c.content));
    const qv::TTaskListRestore r = qv::RestoreTaskList(path);
    ASSERT_EQ(r.Rows.size(), c.rows);
    for (size_t i = 0; i < c.rows; ++i) EXPECT_EQ(r.Rows[i].Task.OutputFile, outputs[i]);
    if (c.rows > 1) {
      EXPECT_EQ(r.Rows[1].State, "100%");
    }
    const bool ours = std::string(c.name) != "cut inside the start tag";
    EXPECT_EQ(r.Damaged, ours);
    ASSERT_FALSE(r.SetAside.empty());
    EXPECT_EQ(qv::test::ReadFile(r.SetAside).value_or("?"), c.content);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(r.RemovedPartFiles, c.rows);
    for (size_t i = 0; i < outputs.size(); ++i)
      EXPECT_EQ(fs::exists(qv::PartFileName(outputs[i], pid)), i >= c.rows) << i;
    fs::remove(r.SetAside);
  }
}

// A kill between giving a finished job's output its final name and the next save: the row was
// saved as finishing, and comes back finished when its output is whole under the final name
// (renamed now when only the flushed temporary was left), else waiting and converted again.
TEST_F(TaskStore, AFinishingRowIsNeverConvertedTwice) {
  const std::string output = dir + "f_(new).mp4";
  const std::string part = qv::PartFileName(output, deadPid());
  const struct {
    const char* name;
    bool partThere, outputThere;
    const char* state;
    const char* outputContent;  // afterwards; nullptr: none
  } cases[] = {
      {"renamed before the kill", false, true, "100%", "whole"},
      {"killed before the rename", true, false, "100%", "flushed"},
      {"the name went to another file meanwhile", true, true, "等待", "whole"},
      {"neither file", false, false, "等待", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(output);
    qv::TTaskList list;
    list.Insert(-1, row(source("f.mp4"), "37%", output));
    list.Row(0).Recipe.PartFile = part;
    list.Row(0).Recipe.Finishing = true;
    ASSERT_TRUE(qv::SaveTaskList(list, path));
    if (c.partThere) {
      ASSERT_TRUE(qv::test::WriteFile(part, "flushed"));
    }
    if (c.outputThere) {
      ASSERT_TRUE(qv::test::WriteFile(output, "whole"));
    }
    const qv::TTaskListRestore r = qv::RestoreTaskList(path);
    ASSERT_EQ(r.Rows.size(), 1u);
    EXPECT_EQ(r.Rows[0].State, c.state);
    EXPECT_EQ(r.Rows[0].Task.OutputFile, output);
    EXPECT_FALSE(fs::exists(part));
    if (c.outputContent) {
      EXPECT_EQ(qv::test::ReadFile(output).value_or(""), c.outputContent);
    } else {
      EXPECT_FALSE(fs::exists(output));
    }
  }
}
