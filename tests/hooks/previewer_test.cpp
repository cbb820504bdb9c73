// The previewer with a window host that records what it was asked to show.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/dispatcher.h"
#include "media/ffheaders.h"
#include "media/previewer.h"
#include "media/rgbbitmap.h"

namespace {

// Everything the hosts of one test were asked to do, in order, with the thread of each call.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  // Set by the factory; calling it acts as if the user closed the window.
  std::function<void()> closeWindow;  // the previewer's closed notification
  // Counts factory calls, that is, how many windows were asked for.
  int hosts = 0;

  // Stores the calling thread at the same index as the call, so each entry can be checked against
  // the thread that made it.
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

class RecordingHost : public qv::TPreviewWindowHost {
 public:
  explicit RecordingHost(Journal& journal) : journal_(journal) {}
  ~RecordingHost() override { journal_.add("destroy"); }
  void Show(int width, int height) override {
    journal_.add("show " + std::to_string(width) + "x" + std::to_string(height));
  }
  void SetCaption(const std::string& caption) override { journal_.add("caption " + caption); }
  // Records the size and the first byte of row 0, which tells the test bitmaps apart.
  void DrawBitmap(const qv::TBitmap& bitmap) override {
    journal_.add("draw " + std::to_string(bitmap.Width()) + "x" + std::to_string(bitmap.Height()) +
                 " " + std::to_string(bitmap.ScanLine(0)[0]));
  }

 private:
  Journal& journal_;
};

class Previewer : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh factory that writes to its own journal_.
    qv::SetPreviewHostFactory([this](std::function<void()> onClosed) {
      journal_.hosts++;
      journal_.closeWindow = std::move(onClosed);
      return std::make_unique<RecordingHost>(journal_);
    });
  }
  // Both are reset, so no later test reaches this fixture's journal or a dispatcher that is
  // already gone.
  void TearDown() override {
    qv::SetPreviewHostFactory(nullptr);
    qv::SetMainDispatcher(nullptr);
  }
  static qv::TBitmap bitmap(int w, int h, uint8_t firstByte) {
    qv::TBitmap b(w, h);
    b.ScanLine(0)[0] = firstByte;
    return b;
  }

  Journal journal_;
};

TEST_F(Previewer, FirstPictureOpensTheWindowAndCaptionsShowTheTime) {
  qv::TBitmap first = bitmap(40, 30, 1);
  qv::TBitmap larger = bitmap(80, 60, 2);
  qv::TPreviewer previewer;
  EXPECT_TRUE(previewer.ShowPreview(&first, 1, AV_NOPTS_VALUE));
  // 3723456789 in microseconds is 3723 s plus 456789, shown as 01:02:03.456; the last three digits
  // are dropped. AV_NOPTS_VALUE above is shown as N/A.
  EXPECT_TRUE(previewer.ShowPreview(&larger, 2, 3723456789));
  EXPECT_TRUE(previewer.ShowPreview(&first, 3, 0));
  EXPECT_EQ(previewer.FrameNumber(), 3);
  // One window of the first picture's size.
  EXPECT_EQ(
      journal_.snapshot(),
      (std::vector<std::string>{"show 40x30", "caption N/A", "draw 40x30 1", "caption 01:02:03.456",
                                "draw 80x60 2", "caption 00:00:00.000", "draw 40x30 1"}));
  // The larger picture is drawn into the window opened for the first one, and no second window is
  // asked for.
  EXPECT_EQ(journal_.hosts, 1);
}

TEST_F(Previewer, ClosedWindowEndsThePreview) {
  qv::TBitmap b = bitmap(8, 8, 5);
  auto previewer = std::make_unique<qv::TPreviewer>();
  ASSERT_TRUE(previewer->ShowPreview(&b, 1, 0));
  // Acts as if the user closed the window.
  journal_.closeWindow();
  EXPECT_TRUE(previewer->Closed());
  const size_t shown = journal_.snapshot().size();
  // Once closed, calls are refused without reaching the host, and the frame number stays at 1.
  EXPECT_FALSE(previewer->ShowPreview(&b, 2, 40000));
  EXPECT_FALSE(previewer->ShowPreview(&b, 3, 80000));
  EXPECT_EQ(journal_.snapshot().size(), shown);
  EXPECT_EQ(previewer->FrameNumber(), 1);
  // Destroying the previewer destroys its host last.
  previewer.reset();
  EXPECT_EQ(journal_.snapshot().back(), "destroy");
}

TEST_F(Previewer, WithoutAWindowHostThereIsNoPreview) {
  qv::SetPreviewHostFactory(nullptr);
  qv::TBitmap b = bitmap(8, 8, 0);
  qv::TPreviewer previewer;
  EXPECT_FALSE(previewer.ShowPreview(&b, 1, 0));
  EXPECT_TRUE(previewer.Closed());

  // A factory that gives no window counts the same.
  qv::SetPreviewHostFactory([](std::function<void()>) { return nullptr; });
  qv::TPreviewer other;
  EXPECT_FALSE(other.ShowPreview(&b, 1, 0));
}

TEST_F(Previewer, WorkerWaitsForTheMainThreadToDraw) {
  qv::LoopDispatcher dispatcher;
  qv::SetMainDispatcher(&dispatcher);
  const std::thread::id mainThread = std::this_thread::get_id();
  qv::TBitmap b = bitmap(16, 9, 9);

  std::atomic<bool> done{false};
  std::vector<std::string> seenOnReturn;
  bool result = false;
  // The worker's ShowPreview returns only after the main thread has run the host calls, so
  // seenOnReturn already holds them.
  std::thread worker([&] {
    auto previewer = std::make_unique<qv::TPreviewer>();
    result = previewer->ShowPreview(&b, 7, 1000000);
    seenOnReturn = journal_.snapshot();
    // Destroying it from the worker closes the window on the main thread as well.
    previewer.reset();
    done = true;
    // Wakes the dispatcher so that WaitServing rechecks done after the last dispatched call.
    dispatcher.wake();
  });
  qv::WaitServing([&] { return done.load(); });
  worker.join();

  EXPECT_TRUE(result);
  EXPECT_EQ(seenOnReturn,
            (std::vector<std::string>{"show 16x9", "caption 00:00:01.000", "draw 16x9 9"}));
  // Four calls: show, caption, draw and the destroy from the worker's reset, all made on the main
  // thread.
  ASSERT_EQ(journal_.threads.size(), 4u);
  for (std::thread::id t : journal_.threads) EXPECT_EQ(t, mainThread);
  EXPECT_EQ(journal_.calls.back(), "destroy");
}

}  // namespace
