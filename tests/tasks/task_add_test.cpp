// Preparing tasks on generated media: the row, its task record and recipe (no job, no open file,
// nothing on disk until the batch starts it), output names against the disk and the list,
// failures that leave nothing behind, many files prepared on several threads, removing tasks,
// and running them as a batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "engine/component.h"
#include "fixturegen.h"
#include "media/ffapi.h"
#include "platform/daylog.h"
#include "profiles/optionpanel.h"
#include "profiles/profilereader.h"
#include "profiles/textrules.h"
#include "tasks/enginetaskhost.h"
#include "tasks/taskbatch.h"
#include "tasks/taskbuild.h"
#include "tasks/taskchoices.h"
#include "tasks/taskpool.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using qv::test::Fixture;

namespace {

// Profile whose trailing note gives its 320x240 frame; the letterbox numbers checked in the first
// test are derived from that frame.
const char kMp4Profile[] = "data/Profiles/English/03_pmp/pmp_03_mp4_mpeg4_qvga.pf";  // 320x240
// Profile that keeps the source's own frame size. A source with no video therefore has no size to
// give it, which the failure test relies on.
const char kAutoSizeProfile[] = "data/Profiles/English/04_video/video_04_mp4_mpeg4.pf";

// Every test gets a fresh engine with its libraries loaded, an empty list, a panel aimed at a new
// output folder and a day log in its own folder. outputFiles and logLines therefore see only what
// the current test made.
class TaskAdd : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test runs without an
  // application folder and loaded libraries.
  void SetUp() override {
    ASSERT_FALSE(qv::test::AppDir().empty());
    ASSERT_TRUE(engine.LoadLibraries(qv::test::AppDir() + "LibAV")) << engine.LastError();
    out = folder("out");
    qv::DayLog().Open(qv::test::MakeTempSubdir("log") + "/");
    // Every add names its output inside this test's own folder unless a test changes the panel
    // afterwards.
    panel.OutputFolderText = out;
  }
  void TearDown() override {
    engine.ClearJobs();
    qv::CloseDayLog();
  }

  // A fresh folder, without the trailing "/".
  static std::string folder(const std::string& prefix) {
    std::string f = qv::test::MakeTempSubdir(prefix);
    return f.substr(0, f.size() - 1);
  }
  // The result is dereferenced by callers without a null check, so a profile that cannot be read
  // ends the test at that point.
  std::unique_ptr<qv::TProfile> profile(const std::string& rel) {
    return qv::ReadProfileFile(qv::test::AppDir() + rel);
  }
  // Returns PrepareTask's result: the new row's index on success (0, 1, 2 … in add order) and -1
  // on a refused source. The default text is what the row shows as its profile.
  int add(const std::string& file, const qv::TProfile& p, const std::string& text = "P - d") {
    return qv::PrepareTask(host, engine.Prober(), list, p, text, panel, file);
  }
  // The messages of the day log, without their time stamps.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::ifstream in(qv::DayLog().FilePath());
    for (std::string line; std::getline(in, line);) {
      // Drops a Windows line end so that whole-line comparisons do not depend on how the log was
      // written.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The first 21 characters hold the time stamp. A line of 30 characters keeps its last 9, and
      // a line of 21 or fewer is kept whole.
      lines.push_back(line.size() > 21 ? line.substr(21) : line);
    }
    return lines;
  }
  std::vector<std::string> outputFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
    // Sorted because directory iteration order is unspecified, so comparisons with expected name
    // lists stay stable.
    std::sort(names.begin(), names.end());
    return names;
  }
  static size_t openFiles() {
    size_t n = 0;
    // Counts this process's open descriptors on Linux. The iterator's own descriptor is included
    // in both counts, so only the difference matters.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  qv::TFFmpegEngine engine;
  // The host is built from engine, and engine is declared first, so it is constructed before the
  // host uses it.
  qv::EngineTaskHost host{engine};
  qv::TTaskList list;
  qv::TTaskPanelValues panel;
  std::string out;
};

}  // namespace

TEST_F(TaskAdd, RowRecordAndRecipeOfANewTask) {
  const std::string& src = Fixture(
      {.container = "avi", .duration = 1, .width = 640, .height = 360, .frameRate = {30000, 1001}});
  auto p = profile(kMp4Profile);
  ASSERT_EQ(add(src, *p, "MP4 - small"), 0);
  // A row is a recipe: no job and nothing on disk until the batch starts it.
  EXPECT_EQ(engine.JobCount(), 0);
  // Preparing a row starts no job and writes no output; the batch does both.
  EXPECT_EQ(outputFiles(), std::vector<std::string>{});

  const qv::TTaskRow& r = list.Row(0);
  EXPECT_EQ(r.Caption, fs::path(src).filename().string());
  EXPECT_EQ(r.Length, "00:00:01");
  // The row shows the size in MB with two decimals, while the task record keeps the exact byte
  // count.
  EXPECT_TRUE(std::regex_match(r.InputSize, std::regex(R"(0\.\d\dMB)"))) << r.InputSize;
  EXPECT_EQ(r.ProfileText, "MP4 - small");
  // A new row is in the waiting state, with no remaining time and selected.
  EXPECT_EQ(r.State, "等待");
  EXPECT_EQ(r.Remaining, "");
  EXPECT_TRUE(r.Selected);

  const qv::TAdvProfile& t = r.Task;
  // -1 means no engine job is attached to the task yet.
  EXPECT_EQ(t.JobIndex, -1);
  EXPECT_EQ(t.InputFile, src);
  // The name is the source stem plus "_(new)" and the profile's extension, placed in the panel's
  // output folder.
  EXPECT_EQ(t.OutputFile, out + "/" + fs::path(src).stem().string() + "_(new).mp4");
  EXPECT_EQ(t.InputSizeText, std::to_string(fs::file_size(src)));
  EXPECT_NE(t.FileInfo.find("Video:"), std::string::npos) << t.FileInfo;
  EXPECT_EQ(t.ProfileName, "MP4 - small");
  EXPECT_EQ(t.FileFormat, "mp4");
  EXPECT_EQ(t.VideoCodec, "mpeg4");
  EXPECT_EQ(t.AudioCodec, "aac");
  // 640x360 scaled to a width of 320 gives 320*360/640 = 180 rows. The remaining 240-180 = 60 rows
  // are split into pads of 30 at top and bottom, checked below.
  EXPECT_EQ(t.FrameSize, "320x180");  // 16:9 into 320x240: letterboxed
  // 30000/1001 is about 29.97.
  EXPECT_EQ(t.FrameRate, "29.97");
  // Bitrates are stored in bit/s. The profile's value 512 becomes 512000, as the changed-profile
  // test shows with 768 and 768000.
  EXPECT_EQ(t.VideoBitrate, 512000);
  EXPECT_EQ(t.AudioBitrate, 128000);
  EXPECT_EQ(t.AudioSampleRate, 44100);
  EXPECT_EQ(t.AudioChannels, 2);
  EXPECT_EQ(t.AudioVolume, 256);

  const qv::TTaskRecipe& recipe = r.Recipe;
  EXPECT_TRUE(recipe.Prepared);
  // The key is kMp4Profile with its "data/Profiles/English/" folder prefix removed.
  EXPECT_EQ(recipe.ProfileKey, "03_pmp/pmp_03_mp4_mpeg4_qvga.pf");
  EXPECT_EQ(recipe.Panel.OutputFolderText, out);
  EXPECT_EQ(recipe.Input.FileName, src);
  EXPECT_EQ(recipe.SourceSize, int64_t(fs::file_size(src)));
  // Pixels counts the source frame, 640*360 = 230400, not the 320x240 output.
  EXPECT_EQ(recipe.Pixels, 640 * 360);
  // There is no temporary output until the batch starts the row.
  EXPECT_EQ(recipe.PartFile, "");
  const qv::TOutputOptions& o = recipe.Output;
  EXPECT_EQ(o.FileName, t.OutputFile);
  EXPECT_EQ(o.PadTop, 30);
  EXPECT_EQ(o.PadBottom, 30);
  EXPECT_EQ(o.PadLeft, 0);
  EXPECT_TRUE(o.DisableSubtitle);
  EXPECT_EQ(o.Info.Date, 0);
  // One successful add writes exactly one log line.
  EXPECT_EQ(logLines(), std::vector<std::string>{"***File has been added to convert list."});
}

TEST_F(TaskAdd, RowsHoldNoOpenFileAndReserveTheirNamesInMemory) {
  const std::string& src = Fixture({.container = "mp4", .duration = 0.4});
  auto p = profile(kMp4Profile);
  const size_t before = openFiles();
  // Each add returns the next row index, so fifty adds give indices 0 to 49.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(add(src, *p), i);
  EXPECT_EQ(openFiles(), before);
  EXPECT_EQ(outputFiles(), std::vector<std::string>{});
  // The names are reserved by the list alone; none of them exists on disk.
  EXPECT_EQ(list.OutputNames().size(), 50u);  // fifty names, none on disk
}

TEST_F(TaskAdd, H264FromA444SourceIsPlayable8Bit420) {
  const std::string& src =
      Fixture({.container = "mkv", .videoCodec = "libx264", .duration = 0.4, .width = 160,
               .height = 120, .pixFmt = "yuv444p"});
  // Confirms the fixture really is 4:4:4, so the 4:2:0 result below cannot pass by accident.
  ASSERT_EQ(qv::test::FFprobe(src).PixFmt(0), "yuv444p");
  auto p = profile("data/Profiles/English/04_video/video_03_mp4_h264.pf");  // MP4 H.264, Auto
  ASSERT_EQ(add(src, *p), 0);
  ASSERT_TRUE(qv::RunBatch(engine, list, 1, {}));
  qv::test::ProbeInfo info = qv::test::FFprobe(list.Row(0).Task.OutputFile);
  ASSERT_TRUE(info.ok) << info.error;
  const int v = info.FindStream("video");
  EXPECT_EQ(info.PixFmt(v), "yuv420p");
  // Main rather than a 4:4:4 profile shows the encoder kept the preset's tools.
  EXPECT_EQ(info.Stream(v, "profile"), "Main");  // the preset's tools, not High 4:4:4
}

TEST_F(TaskAdd, AutorotateOffInTheTasksLinesSizesFromTheStoredPicture) {
  // A phone clip stored 160x120 and shown turned; the profile keeps the size ("Auto") and its
  // lines leave the pictures as stored.
  const std::string& src = Fixture({.container = "mp4", .audioCodec = "none", .duration = 0.4,
                                    .width = 160, .height = 120, .rotate = 90});
  // value_or("") turns an unreadable file into a failure at the next assertion instead of an
  // exception.
  std::string text = qv::test::ReadFile(qv::test::AppDir() + kAutoSizeProfile).value_or("");
  ASSERT_NE(text.find("</Profile>"), std::string::npos);
  text.insert(text.find("</Profile>"), "  <ExtOptions>\n    autorotate=0\n  </ExtOptions>\n");
  // Written in the parent of out, so outputFiles still lists outputs only.
  ASSERT_TRUE(qv::test::WriteFile(out + "/../stored.pf", text));
  auto p = qv::ReadProfileFile(out + "/../stored.pf");
  ASSERT_EQ(add(src, *p), 0);
  // The stored 160x120 is kept, not the displayed 120x160.
  EXPECT_EQ(list.Row(0).Task.FrameSize, "160x120");
  ASSERT_TRUE(qv::RunBatch(engine, list, 1, {}));
  qv::test::ProbeInfo info = qv::test::FFprobe(
      list.Row(0).Task.OutputFile, {.extraArgs = {"-show_entries", "stream_side_data=rotation"}});
  ASSERT_TRUE(info.ok) << info.error;
  const int v = info.FindStream("video");
  EXPECT_EQ(info.Width(v), 160);
  EXPECT_EQ(info.Height(v), 120);
  EXPECT_NEAR(info.SampleAspect(v), 1.0, 0.001);  // not squeezed
  // The rotation side data is carried into the output, so players still turn the picture.
  EXPECT_EQ(info.Stream(v, "side_data_list.side_data.0.rotation"), "-90");  // players turn it
}

TEST_F(TaskAdd, Mpeg2TransportStream1080iIsInterlacedTopFieldFirst) {
  auto p = profile("data/Profiles/English/05_hd/hd_07_ts_mpeg2_1080.pf");
  ASSERT_EQ(p->Name, "TS MPEG-2 1080i");
  const struct {
    qv::test::FixtureRate rate;
    const char* fields;  // two a frame
  } cases[] = {{{25, 1}, "25/1"}, {{30000, 1001}, "30000/1001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string& src = Fixture({.container = "mp4", .duration = 0.3, .width = 320,
                                      .height = 180, .frameRate = c.rate});
    ASSERT_GE(add(src, *p), 0);
  }
  ASSERT_TRUE(qv::RunBatch(engine, list, 1, {}));
  ASSERT_EQ(list.Count(), 2u);
  // Rows are in add order, so row i belongs to cases[i].
  for (size_t i = 0; i < list.Count(); ++i) {
    SCOPED_TRACE(cases[i].fields);
    qv::test::ProbeInfo info = qv::test::FFprobe(list.Row(i).Task.OutputFile);
    ASSERT_TRUE(info.ok) << info.error;
    const int v = info.FindStream("video");
    EXPECT_EQ(info.CodecName(v), "mpeg2video");
    EXPECT_EQ(info.Width(v), 1920);
    EXPECT_EQ(info.Height(v), 1080);
    EXPECT_EQ(info.Stream(v, "field_order"), "tt");
    EXPECT_EQ(info.Stream(v, "r_frame_rate"), cases[i].fields);
    EXPECT_EQ(info.CodecName(info.FindStream("audio")), "mp2");
  }
}

TEST_F(TaskAdd, OutputNamesAvoidFilesOnDiskAndTasksInTheList) {
  const std::string& src = Fixture({.container = "mp4", .duration = 1});
  const std::string stem = fs::path(src).stem().string();
  auto p = profile(kMp4Profile);
  // With _(new) and _(new_1) already on disk, the first add gets _(new_2). The second add gets
  // _(new_3) because row 0 holds _(new_2) in memory.
  qv::test::WriteFile(out + "/" + stem + "_(new).mp4", "x");
  qv::test::WriteFile(out + "/" + stem + "_(new_1).mp4", "x");
  ASSERT_EQ(add(src, *p), 0);
  ASSERT_EQ(add(src, *p), 1);  // the same source again, before converting
  EXPECT_EQ(list.Row(0).Task.OutputFile, out + "/" + stem + "_(new_2).mp4");
  EXPECT_EQ(list.Row(1).Task.OutputFile, out + "/" + stem + "_(new_3).mp4");

  const std::string beside = folder("src") + "/clip.mp4";
  fs::copy_file(src, beside);
  // The output goes beside each source. The new folder holds no clip_(new).mp4 yet, so no number
  // is added.
  panel.OutputFolderText = qv::kSameFolderAsInput;
  ASSERT_EQ(add(beside, *p), 2);
  EXPECT_EQ(list.Row(2).Task.OutputFile,
            fs::path(beside).parent_path().string() + "/clip_(new).mp4");
  qv::ClearTasks(list, host);
}

// The profile file is read once for many sources, but a file changed or gone in between counts.
TEST_F(TaskAdd, AProfileFileChangedBetweenTwoSourcesIsReadAgain) {
  const std::string& src = Fixture({.container = "mp4", .duration = 1});
  const std::string path = out + "/../changing.pf";
  std::string text = qv::test::ReadFile(qv::test::AppDir() + kMp4Profile).value_or("");
  ASSERT_TRUE(qv::test::WriteFile(path, text));
  auto p = profile(kMp4Profile);
  // Points the profile at the copy, so edits to the copy are what the next add sees.
  p->FilePath = path;
  ASSERT_EQ(add(src, *p), 0);
  // Second add with the file unchanged; it still gives 512000.
  ASSERT_EQ(add(src, *p), 1);
  EXPECT_EQ(list.Row(1).Task.VideoBitrate, 512000);

  // The same size, and a time stamp that a coarse clock could have left alone.
  const auto stamp = fs::last_write_time(path);
  // 512 and 768 have the same number of digits, so the file size stays the same and only the
  // content and time stamp differ.
  text = std::regex_replace(text, std::regex(R"(<b Value="512")"), R"(<b Value="768")");
  ASSERT_TRUE(qv::test::WriteFile(path, text));
  // Moving the stamp 2 seconds forward makes the change visible even to a clock with coarse
  // resolution.
  fs::last_write_time(path, stamp + std::chrono::seconds(2));
  ASSERT_EQ(add(src, *p), 2);
  EXPECT_EQ(list.Row(2).Task.VideoBitrate, 768000);

  fs::remove(path);
  EXPECT_THROW(add(src, *p), qv::EProfileError);
  // The throwing add leaves the list at three rows.
  EXPECT_EQ(list.Count(), 3u);
  qv::ClearTasks(list, host);
}

TEST_F(TaskAdd, FailuresLeaveNothingBehind) {
  const std::string& song = Fixture({.container = "wav", .videoCodec = "none", .duration = 1});
  const std::string& clip = Fixture({.container = "mp4", .duration = 1});
  auto autoSize = profile(kAutoSizeProfile);
  auto mp4 = profile(kMp4Profile);

  // An encoder the libraries lack is named before any job exists.
  std::string text = qv::test::ReadFile(qv::test::AppDir() + kMp4Profile).value_or("");
  text = std::regex_replace(text, std::regex(R"(<vcodec Value="mpeg4")"),
                            R"(<vcodec Value="nosuchvideo")");
  ASSERT_TRUE(qv::test::WriteFile(out + "/../missing.pf", text));
  auto missing = qv::ReadProfileFile(out + "/../missing.pf");

  qv::TTaskPanelValues badSize = panel;
  // The separator here is an asterisk, and PrepareTask throws EConvertError for this panel.
  badSize.Resolution = "640*480";

  EXPECT_EQ(add(song, *autoSize), -1);  // no video for an "Auto" size: the engine refuses -1x-1
  EXPECT_EQ(add(clip, *missing, "Broken - profile"), -1);
  EXPECT_EQ(add(out + "/none.mp4", *mp4), -1);
  EXPECT_THROW(qv::PrepareTask(host, engine.Prober(), list, *mp4, "P", badSize, clip),
               qv::EConvertError);
  // The prober's format context is closed even when PrepareTask leaves by an exception.
  EXPECT_EQ(engine.Prober().FormatContext(), nullptr);  // closed on the way out

  EXPECT_EQ(engine.JobCount(), 0);
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(outputFiles(), std::vector<std::string>{});
  const std::vector<std::string> lines = logLines();
  // Four failures but three lines: the call that throws writes no log line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "***Cannot do convert, error: Incorrect frame size: the profile makes video; the "
            "source has no picture");
  EXPECT_EQ(lines[1],
            "***Cannot do convert, error: Profile \"Broken - profile\" needs the video encoder "
            "\"nosuchvideo\", which the loaded media libraries do not have");
  // rfind at position 0 equal to 0 tests that the line starts with the prefix.
  EXPECT_EQ(lines[2].rfind("***File load error: ", 0), 0u) << lines[2];
}

// Files prepared on several workers join in the order given, exactly as one after another
// would have added them: the same rows, output names given out in that order (sources of one
// name in different folders), the day log's lines in that order, failures in their places.
// A cancelled pool throws away what it has and ends.
TEST_F(TaskAdd, APoolOfWorkersGivesTheRowsOfOneFileAfterAnother) {
  auto p = profile(kMp4Profile);
  std::vector<std::string> files;
  const std::string clips[] = {Fixture({.container = "mp4", .duration = 1}),
                               Fixture({.container = "avi", .duration = 0.5, .width = 160, .height = 120}),
                               Fixture({.container = "mkv", .duration = 1, .width = 640, .height = 360})};
  const std::string junk = out + "/../junk.mp4";
  ASSERT_TRUE(qv::test::WriteFile(junk, "no media in here"));
  // Eighteen copies, each in its own folder under the name clip plus its extension. Failing
  // entries follow i = 3 (odd, junk), i = 10 (even, gone.mp4) and i = 17 (odd, junk), giving 21
  // files and the refusal order junk, gone, junk checked below.
  for (int i = 0; i < 18; ++i) {
    const std::string dir = folder("pool" + std::to_string(i));
    files.push_back(dir + "/clip" + fs::path(clips[i % 3]).extension().string());
    fs::copy_file(clips[i % 3], files.back());
    if (i % 7 == 3) files.push_back(i % 2 ? junk : out + "/gone.mp4");
  }
  // With _(new) taken, the eighteen rows get _(new_1) to _(new_18).
  qv::test::WriteFile(out + "/clip_(new).mp4", "x");  // taken on disk

  // The sequential baseline. Its failures return -1 and are ignored here.
  for (const std::string& f : files) add(f, *p);
  const std::vector<std::string> oneByOne = logLines();
  qv::TTaskList sequential;
  // Moves the baseline rows out and leaves list empty for the pool.
  std::swap(sequential, list);

  qv::TPreparePool pool(*p, "P - d", panel, 3, 4);
  std::atomic<int> told{0};
  // The counter is atomic because the pool reports readiness from its workers.
  pool.OnReady = [&] { ++told; };
  for (const std::string& f : files) pool.Add(f, "label of " + f);
  pool.EndOfFiles();
  std::vector<std::string> labels, refused;
  // Every join happens on this thread, in the order taken, which is what makes names and log lines
  // match the sequential run.
  while (!pool.Finished()) {
    pool.WaitReady(std::chrono::milliseconds(200));
    for (qv::TPreparedFile& f : pool.Take(5)) {
      labels.push_back(f.Label);
      std::string why;
      if (qv::JoinPreparedFile(host, list, f, &why) < 0) refused.push_back(f.File + ": " + why);
    }
  }
  EXPECT_GT(told.load(), 0);
  ASSERT_EQ(labels.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(labels[i], "label of " + files[i]);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].rfind(junk + ": ", 0), 0u) << refused[0];
  EXPECT_EQ(refused[1].rfind(out + "/gone.mp4: ", 0), 0u) << refused[1];
  EXPECT_EQ(refused[2].rfind(junk + ": ", 0), 0u) << refused[2];
  ASSERT_EQ(list.Count(), sequential.Count());
  ASSERT_EQ(list.Count(), 18u);
  for (size_t i = 0; i < list.Count(); ++i) {
    const qv::TTaskRow &a = list.Row(i), &b = sequential.Row(i);
    EXPECT_EQ(a.Task.InputFile, b.Task.InputFile);
    EXPECT_EQ(a.Task.OutputFile, b.Task.OutputFile) << i;
    EXPECT_EQ(a.Recipe.Output.FileName, a.Task.OutputFile);
    EXPECT_EQ(a.Task.FileInfo, b.Task.FileInfo);
    EXPECT_EQ(a.Recipe.Output.ExtOptions, b.Recipe.Output.ExtOptions);
    EXPECT_EQ(a.Recipe.Output.FrameSize, b.Recipe.Output.FrameSize);
    // Joining the three texts compares length, size and profile key in one check.
    EXPECT_EQ(a.Length + a.InputSize + a.Recipe.ProfileKey, b.Length + b.InputSize + b.Recipe.ProfileKey);
  }
  EXPECT_EQ(list.Row(0).Task.OutputFile, out + "/clip_(new_1).mp4");
  EXPECT_EQ(list.Row(17).Task.OutputFile, out + "/clip_(new_18).mp4");
  const std::vector<std::string> all = logLines();
  // Compares only the log lines written after the sequential run with the sequential lines.
  EXPECT_EQ(std::vector<std::string>(all.begin() + ptrdiff_t(oneByOne.size()), all.end()),
            oneByOne);

  // Cancelled with files left: what was ready is thrown away, nothing more comes.
  qv::TPreparePool cancelled(*p, "P - d", panel, 2, 2);
  cancelled.Add(files);
  cancelled.WaitReady(std::chrono::seconds(10));
  // Cancelling after something is ready shows that finished work is discarded too.
  cancelled.Cancel();
  EXPECT_TRUE(cancelled.Finished());
  EXPECT_TRUE(cancelled.Take().empty());
  // After a cancel, Add is ignored and leaves nothing outstanding.
  cancelled.Add(files.front());
  EXPECT_EQ(cancelled.Outstanding(), 0u);
  qv::ClearTasks(list, host);
  qv::ClearTasks(sequential, host);
}

TEST_F(TaskAdd, RemovingTasksTouchesNoFile) {
  auto p = profile(kMp4Profile);
  std::vector<std::string> sources;
  for (int i = 0; i < 3; ++i) {
    // A different tone per source gives three distinct fixture files.
    sources.push_back(Fixture({.container = "mp4", .duration = 1, .toneHz = 300.0 + i}));
    ASSERT_EQ(add(sources.back(), *p), i);
  }
  // Files that appeared under a task's name, or beside it, are the user's: never touched.
  const std::string second = list.Row(1).Task.OutputFile;
  // An empty file placed under row 1's reserved name.
  qv::test::WriteFile(second, "");
  qv::test::WriteFile(out + "/mine.mp4", "");

  qv::RemoveTask(list, host, 1);
  ASSERT_EQ(list.Count(), 2u);
  // Removing row 1 moves the former row 2 to index 1.
  EXPECT_EQ(list.Row(1).Task.InputFile, sources[2]);
  qv::ClearTasks(list, host);
  EXPECT_TRUE(list.Empty());
  std::vector<std::string> expected{fs::path(second).filename(), "mine.mp4"};
  std::sort(expected.begin(), expected.end());
  // Both files survive removing a task and clearing the list.
  EXPECT_EQ(outputFiles(), expected);
}

TEST_F(TaskAdd, BatchRunsEveryTaskAndStopsWhenAsked) {
  auto p = profile(kMp4Profile);
  const std::string& shortClip = Fixture({.container = "mp4", .duration = 1});
  const std::string& longClip =
      Fixture({.container = "mp4", .duration = 30, .width = 160, .height = 120});
  ASSERT_EQ(add(shortClip, *p), 0);
  // The same source twice; the two rows get different output names.
  ASSERT_EQ(add(shortClip, *p), 1);
  std::vector<size_t> changed;
  qv::TBatchHandlers handlers;
  handlers.RowChanged = [&](size_t row) { changed.push_back(row); };
  EXPECT_TRUE(qv::RunBatch(engine, list, int32_t(list.Count()), handlers));
  EXPECT_EQ(engine.JobCount(), 0);  // cleared after the batch
  for (const qv::TTaskRow& r : list.Rows()) {
    EXPECT_EQ(r.State, "100%");
    EXPECT_EQ(r.Task.JobIndex, -1);
    // Every row finished, released its job and produced an output with one video stream.
    EXPECT_EQ(qv::test::FFprobe(r.Task.OutputFile).CountStreams("video"), 1);
  }
  EXPECT_NE(std::find(changed.begin(), changed.end(), 1u), changed.end());

  // Stopped at its first report: no file under the final name, no temporary file, the row
  // waits again with its name; the next batch converts it whole under that very name.
  list.Clear();
  // Empties the list and the folder, so the stop case starts with nothing left over.
  for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
  ASSERT_EQ(add(longClip, *p), 0);
  const std::string output = list.Row(0).Task.OutputFile;
  // Frequent reports let the handler act while the 30-second clip is still converting.
  engine.SetProgressInterval(100);
  std::atomic<bool> stop{false};
  bool sawPart = false;
  handlers.RowChanged = [&](size_t) {
    // Records whether a temporary output existed when the first report arrived, then asks the
    // batch to stop.
    sawPart = sawPart || !list.Row(0).Recipe.PartFile.empty();
    stop = true;
  };
  handlers.StopRequested = &stop;
  // RunBatch returns false when the batch was stopped.
  EXPECT_FALSE(qv::RunBatch(engine, list, 1, handlers));
  ASSERT_TRUE(stop);
  EXPECT_TRUE(sawPart);
  EXPECT_EQ(list.Row(0).State, "等待");
  EXPECT_EQ(list.Row(0).Task.JobIndex, -1);
  EXPECT_EQ(list.Row(0).Task.OutputFile, output);
  EXPECT_EQ(list.Row(0).Recipe.PartFile, "");
  EXPECT_EQ(engine.JobCount(), 0);
  EXPECT_EQ(outputFiles(), std::vector<std::string>{});

  // With the handlers cleared nothing requests a stop, so this run converts the row whole.
  handlers = {};
  EXPECT_TRUE(qv::RunBatch(engine, list, 1, handlers));
  EXPECT_EQ(list.Row(0).Task.OutputFile, output);
  qv::test::ProbeInfo info = qv::test::FFprobe(output);
  ASSERT_TRUE(info.ok) << info.error;
  // A length over 29 seconds of the 30-second source shows the whole clip was converted.
  EXPECT_GT(info.Duration(), 29);
  EXPECT_EQ(outputFiles(), std::vector<std::string>{fs::path(output).filename()});
}
