// The task list model: rows at their job index, renumbering when jobs go, progress and end
// texts, the status line.
#include <gtest/gtest.h>

#include "tasks/tasklist.h"

namespace {

qv::TTaskRow row(const std::string& caption, int32_t job) {
  qv::TTaskRow r;
  r.Caption = caption;
  r.State = qv::kStateWaiting;
  r.Task.JobIndex = job;
  r.Task.OutputFile = "/out/" + caption + "_(new).mp4";
  return r;
}

std::string captions(const qv::TTaskList& list) {
  std::string s;
  for (const qv::TTaskRow& r : list.Rows()) s += r.Caption + std::to_string(r.Task.JobIndex) + " ";
  return s;
}

}  // namespace

TEST(TaskList, RowsGoToTheirJobIndexAndMoveUpWhenJobsGo) {
  qv::TTaskList list;
  EXPECT_EQ(list.Insert(0, row("a", 0)), 0u);
  EXPECT_EQ(list.Insert(1, row("c", 1)), 1u);
  EXPECT_EQ(list.Insert(1, row("b", 1)), 1u);  // a job index inside the list places the row there
  list.Row(2).Task.JobIndex = 2;
  EXPECT_EQ(list.Insert(7, row("d", 7)), 3u);  // beyond the end: at the end
  list.Row(3).Task.JobIndex = -1;              // finished
  EXPECT_EQ(captions(list), "a0 b1 c2 d-1 ");
  EXPECT_EQ(list.StatusText(), "共有 4 个项目");
  EXPECT_EQ(list.OutputNames().count("/out/c_(new).mp4"), 1u);

  list.JobRemoved(1);
  list.Take(1);
  EXPECT_EQ(captions(list), "a0 c1 d-1 ");  // a finished row keeps -1
  EXPECT_EQ(list.FindJob(1), 1);
  EXPECT_EQ(list.FindJob(-1), -1);  // -1 names no job, even though row d carries it
  EXPECT_EQ(list.StatusText(), "共有 3 个项目");
}

TEST(TaskList, ProgressTexts) {
  struct Case {
    int32_t frame, fps, current, total;
    float bitRate;
    int64_t size;
    const char* state;
    const char* remaining;
    const char* status;
  } cases[] = {
      // 250 frames in a quarter: 750 to go at 25 fps = 30 s
      {250, 25, 10000, 40000, 512.5f, 2048000, "25%", "00:00:30",
       "已完成 25%, 剩余时间: 00:00:30 | 当前项目: frame = 250 fps = 25 size = 2000KB time = 10 "
       "bitrate = 512.50"},
      // over an hour left; the minutes wrap at 60
      {100, 1, 1000, 38000, 0, 0, "2%", "01:01:40",
       "已完成 2%, 剩余时间: 01:01:40 | 当前项目: frame = 100 fps = 1 size = 0KB time = 1 "
       "bitrate = 0.00"},
      {50, 20, 20000, 22000, 0, 0, "90%", "00:00:00", nullptr},  // a quarter second
      // halves go to the even second
      {5, 2, 1000, 2000, 0, 0, "50%", "00:00:02", nullptr},
      {7, 2, 1000, 2000, 0, 0, "50%", "00:00:04", nullptr},
      {0, 0, 0, 40000, 0, 0, "0%", "N/A", "已完成 0% | 当前项目:"},      // first second
      {-1, -1, 5000, 10000, 0, 0, "50%", "N/A", nullptr},                // audio only
      {100, 25, 5000, -1, 0, 0, "N/A", "N/A", "已完成 0% | 当前项目:"},  // total unknown
      // past the estimate: a running task stays below the finished state's 100%
      {100, 25, 5000, 4000, 0, 0, "99%", "00:00:00", nullptr},
      {100, 25, 4000, 4000, 0, 0, "99%", "00:00:00", nullptr},
  };
  for (const Case& c : cases) {
    qv::TTaskProgress p;
    p.FrameNumber = c.frame;
    p.FPS = c.fps;
    p.CurrentDuration = c.current;
    p.TotalOutputDuration = c.total;
    p.BitRate = c.bitRate;
    p.CurrentSize = c.size;
    SCOPED_TRACE(std::to_string(c.frame) + " frames at " + std::to_string(c.current) + " ms");
    EXPECT_EQ(qv::ProgressStateText(p), c.state);
    EXPECT_EQ(qv::RemainingTimeText(p), c.remaining);
    if (c.status) {
      EXPECT_EQ(qv::ProgressStatusText(p), c.status);
    }
  }
}

TEST(TaskList, EventsUpdateTheirRowsAndTheStatusFollowsTheSelectedRow) {
  qv::TTaskList list;
  for (int i = 0; i < 3; ++i) list.Insert(i, row(std::string(1, char('a' + i)), i));
  qv::TTaskProgress p;
  p.FrameNumber = 10;
  p.FPS = 5;
  p.CurrentDuration = 1000;
  p.TotalOutputDuration = 2000;

  p.Index = 1;
  EXPECT_FALSE(list.ApplyProgress(p).has_value());  // nothing selected: the first row's job
  EXPECT_EQ(list.Row(1).State, "50%");
  EXPECT_EQ(list.Row(1).Remaining, "00:00:02");
  EXPECT_EQ(list.Row(0).State, qv::kStateWaiting);
  p.Index = 0;
  EXPECT_TRUE(list.ApplyProgress(p).has_value());
  list.SelectOnly(2);
  EXPECT_FALSE(list.ApplyProgress(p).has_value());
  p.Index = 2;
  EXPECT_EQ(list.ApplyProgress(p).value_or(""), qv::ProgressStatusText(p));
  p.Index = 9;
  EXPECT_FALSE(list.ApplyProgress(p).has_value());

  EXPECT_EQ(list.ApplyTerminate(0, false), 0);  // stopped or failed: unchanged
  EXPECT_EQ(list.Row(0).State, "50%");
  EXPECT_EQ(list.Row(0).Task.JobIndex, 0);
  EXPECT_EQ(list.ApplyTerminate(1, true), 1);
  EXPECT_EQ(list.Row(1).State, qv::kStateFinished);
  EXPECT_EQ(list.Row(1).Remaining, "00:00:02");  // keeps its last text
  EXPECT_EQ(list.Row(1).Task.JobIndex, -1);
  EXPECT_EQ(list.ApplyTerminate(1, true), -1);  // no row has job 1 any more
}

// Rows are found by Id through every kind of change (the index is kept at the end and made
// afresh after others); removing many rows at once keeps the others' order and frees their
// output names only.
TEST(TaskList, RowsAreFoundByIdAcrossChangesAndManyGoAtOnce) {
  qv::TTaskList list;
  for (const char* c : {"a", "b", "c", "d", "e", "f"}) list.Insert(-1, row(c, -1));
  auto ids = [&] {
    std::string s;
    for (const qv::TTaskRow& r : list.Rows())
      s += r.Caption + "@" + std::to_string(list.FindId(r.Id)) + " ";
    return s;
  };
  const uint64_t idOfA = list.Row(0).Id, idOfF = list.Row(5).Id;
  EXPECT_EQ(ids(), "a@0 b@1 c@2 d@3 e@4 f@5 ");
  list.Take(5);  // the last
  EXPECT_EQ(list.FindId(idOfF), -1);
  list.Insert(0, row("g", -1));  // in front: every place moves
  list.Take(2);                  // "b", in the middle
  EXPECT_EQ(ids(), "g@0 a@1 c@2 d@3 e@4 ");
  list.SortRows([](const qv::TTaskRow& x, const qv::TTaskRow& y) { return x.Caption > y.Caption; });
  EXPECT_EQ(ids(), "g@0 e@1 d@2 c@3 a@4 ");
  EXPECT_EQ(list.FindId(idOfA), 4);

  list.Row(1).State = qv::kStateFinished;
  list.Row(3).State = qv::kStateFailed;
  EXPECT_EQ(list.RemoveRows([](const qv::TTaskRow& r) { return r.State != qv::kStateWaiting; }),
            2u);
  EXPECT_EQ(ids(), "g@0 d@1 a@2 ");
  EXPECT_EQ(list.OutputNames(), (std::set<std::string>{"/out/a_(new).mp4", "/out/d_(new).mp4",
                                                       "/out/g_(new).mp4"}));
  EXPECT_EQ(list.RemoveRows([](const qv::TTaskRow&) { return false; }), 0u);
  list.Clear();
  EXPECT_EQ(list.FindId(idOfA), -1);
}
