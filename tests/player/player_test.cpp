// The preview player on generated media, with the real SDL (dummy audio driver: it takes samples
// at the real rate) and a surface that records what it was asked to show.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixturegen.h"
#include "media/dispatcher.h"
#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/playback.h"
#include "media/player.h"
#include "media/prober.h"
#include "media/rgbbitmap.h"
#include "testsupport.h"

namespace qv {

// The player's test hook and seek state, for tests that force an order of the threads.
class TPlayerAccess {
 public:
  static void SetTestHook(TCustomPlayer& p, std::function<void(const char*)> hook) {
    p.testHook_ = std::move(hook);
  }
  // True once the playback's pending seek has been carried out by the read thread.
  static bool SeekCarriedOut(TCustomPlayer& p) {
    std::lock_guard<std::recursive_mutex> lock(p.playbackMutex_);
    TPlayback* pb = p.playback_.load();
    return pb && !pb->seekPending.load();
  }
};

}  // namespace qv

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::TPlayState;

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// What the player told the host, in order.
class Host : public qv::TVideoSurface {
 public:
  struct Position {
    int64_t pts;
    Clock::time_point at;
  };

  int answerWidth = 200, answerHeight = 150;  // the OnFileOpen answer
  int clientWidth = 320, clientHeight = 200;  // the host's picture area

  void Attach(qv::TFFPlayer& p) {
    p.OnFileOpen = [this](int64_t d, int32_t fw, int32_t fh, int32_t& sw, int32_t& sh) {
      std::lock_guard<std::mutex> lock(mutex);
      duration = d;
      frameWidth = fw;
      frameHeight = fh;
      sw = answerWidth;
      sh = answerHeight;
    };
    p.OnState = [this](TPlayState s) {
      std::lock_guard<std::mutex> lock(mutex);
      states.push_back(s);
      if (onState) onState(s);
    };
    p.OnPosition = [this](int64_t pts) {
      std::lock_guard<std::mutex> lock(mutex);
      positions.push_back({pts, Clock::now()});
    };
  }

  void ClientSize(int& w, int& h) override {
    w = clientWidth;
    h = clientHeight;
  }
  bool OpenSurface(int w, int h) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++surfaceOpens;
    surfaceWidth = w;
    surfaceHeight = h;
    return true;
  }
  void DisplayPicture(const qv::TVideoPicture& p, const qv::TSurfaceRect& r) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++pictures;
    lastRect = r;
    lastPts = p.pts;
    lastWidth = p.width;
    lastHeight = p.height;
    lastY.assign(p.data[0], p.data[0] + size_t(p.linesize[0]) * size_t(p.height));
    lastLinesize = p.linesize[0];
    shown.push_back({p.pts, p.clock});
    if (keepLuma) {
      std::string& y = luma[p.pts];
      y.clear();
      for (int row = 0; row < p.height; ++row)
        y.append(reinterpret_cast<const char*>(p.data[0]) + ptrdiff_t(row) * p.linesize[0],
                 size_t(p.width));
    }
  }
  void DisplayGray(const uint8_t* px, int stride, int w, int h) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++grays;
    gray.assign(size_t(w) * size_t(h), 0);
    for (int y = 0; y < h; ++y)
      std::copy(px + size_t(y) * size_t(stride), px + size_t(y) * size_t(stride) + w,
                gray.begin() + ptrdiff_t(y) * w);
    grayWidth = w;
    grayHeight = h;
  }

  std::vector<TPlayState> States() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  std::vector<Position> Positions() {
    std::lock_guard<std::mutex> lock(mutex);
    return positions;
  }
  bool Has(TPlayState s) {
    auto v = States();
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  // Forgets what the player told (for the next file).
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    states.clear();
    positions.clear();
    duration = -2;
    frameWidth = frameHeight = 0;
    pictures = lastWidth = lastHeight = 0;
  }
  int64_t LastPosition() {
    std::lock_guard<std::mutex> lock(mutex);
    return positions.empty() ? INT64_MIN : positions.back().pts;
  }

  std::mutex mutex;
  std::function<void(TPlayState)> onState;  // called under the lock
  std::vector<TPlayState> states;
  std::vector<Position> positions;
  int64_t duration = -2;
  int frameWidth = 0, frameHeight = 0;
  int surfaceOpens = 0, surfaceWidth = 0, surfaceHeight = 0;
  int pictures = 0, lastWidth = 0, lastHeight = 0, lastLinesize = 0;
  int64_t lastPts = 0;
  qv::TSurfaceRect lastRect;
  std::vector<uint8_t> lastY;
  int grays = 0, grayWidth = 0, grayHeight = 0;
  std::vector<uint8_t> gray;
  struct Shown {
    int64_t pts, clock;  // the picture's time and the sound clock then (INT64_MIN: no sound)
  };
  std::vector<Shown> shown;
  bool keepLuma = false;              // set before Open
  std::map<int64_t, std::string> luma;  // the Y plane of each picture shown, by its time
};

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    static qv::LoopDispatcher dispatcher;  // the test's thread is the main thread
    qv::SetMainDispatcher(&dispatcher);
    qv::LoggerInstance().SetOnLog(
        [this](const void*, uint32_t, qv::TLogLevel level, const std::string& msg) {
          std::lock_guard<std::mutex> lock(logMutex_);
          log_.push_back({level, msg});
        });
    ASSERT_TRUE(player.LoadLibraries(qv::test::AppDir() + "LibAV")) << player.LastError();
    host.Attach(player);
  }
  void TearDown() override {
    player.Stop(true);
    qv::LoggerInstance().SetOnLog(nullptr);
  }

  // Serves main-thread deliveries until pred() holds or the time is up; returns pred().
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    qv::WaitServing([&] { return pred() || Clock::now() >= end; });
    return pred();
  }
  void Serve(std::chrono::milliseconds time) { WaitFor([] { return false; }, time); }

  bool Logged(qv::TLogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    for (auto& [l, m] : log_)
      if (l == level && m == text) return true;
    return false;
  }

  qv::TFFPlayer player;
  Host host;

 private:
  std::mutex logMutex_;
  std::vector<std::pair<qv::TLogLevel, std::string>> log_;
};

const std::string& ShortClip() {
  return qv::test::Fixture({.container = "mp4", .duration = 1, .width = 160, .height = 120});
}
const std::string& LongClip() {
  return qv::test::Fixture({.container = "mp4", .duration = 3, .width = 160, .height = 120});
}

// ---- main paths ------------------------------------------------------------------------------

TEST_F(PlayerTest, ShortFilePlaysToItsEndAndStopsWhenTheHostStops) {
  const std::string& clip = ShortClip();
  ASSERT_TRUE(player.Open(clip, &host)) << player.LastError();
  EXPECT_EQ(host.duration, 1000000);
  EXPECT_EQ(host.frameWidth, 160);
  EXPECT_EQ(host.frameHeight, 120);
  ASSERT_TRUE(WaitFor([&] { return host.Has(qv::psEnd); }));
  // psEnd is repeated until the host stops.
  ASSERT_TRUE(WaitFor([&] {
    auto s = host.States();
    return std::count(s.begin(), s.end(), qv::psEnd) >= 2;
  }));
  player.Stop(true);
  EXPECT_FALSE(player.PlayThreadRunning());
  EXPECT_FALSE(player.Playing());

  auto states = host.States();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), qv::psPlay);
  EXPECT_EQ(states.back(), qv::psStop);
  for (size_t i = 1; i + 1 < states.size(); ++i) EXPECT_EQ(states[i], qv::psEnd);

  auto positions = host.Positions();
  ASSERT_GE(positions.size(), 10u);
  for (size_t i = 1; i < positions.size(); ++i)
    EXPECT_GT(positions[i].pts, positions[i - 1].pts - 60000) << "at " << i;
  EXPECT_LE(positions.front().pts, 100000);
  // The last picture stands for its 40 ms: the position reaches the end.
  EXPECT_GE(positions.back().pts, 1000000 - 40000);
  EXPECT_LE(positions.back().pts, 1000000);
  EXPECT_EQ(host.surfaceWidth, 200);
  EXPECT_EQ(host.surfaceHeight, 150);
  EXPECT_GE(host.pictures, 20);
}

TEST_F(PlayerTest, OpenWhilePlayingStopsTheOldPlaybackFirst) {
  ASSERT_TRUE(player.Open(LongClip(), &host)) << player.LastError();
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() > 200000; }));
  const std::string& other =
      qv::test::Fixture({.container = "mkv", .duration = 1, .width = 176, .height = 144});
  ASSERT_TRUE(player.Open(other, &host)) << player.LastError();
  EXPECT_EQ(host.frameWidth, 176);
  ASSERT_TRUE(WaitFor([&] { return host.States().size() >= 3; }));
  auto states = host.States();
  EXPECT_EQ(states[0], qv::psPlay);
  EXPECT_EQ(states[1], qv::psStop);
  EXPECT_EQ(states[2], qv::psPlay);
  // Stop without waiting returns at once; the play thread ends on its own and says so.
  player.Stop(false);
  ASSERT_TRUE(WaitFor([&] { return !player.PlayThreadRunning(); }));
  EXPECT_EQ(host.States().back(), qv::psStop);
}

TEST_F(PlayerTest, FailedOpensSetLastErrorRaiseNoStateAndLeaveNoThread) {
  const std::string missing = qv::test::TempPath("missing.mp4");
  const std::string garbage = qv::test::TempPath("garbage.mp4");
  ASSERT_TRUE(qv::test::WriteFile(garbage, std::string(4096, '\x5a')));
  struct Case {
    std::string file;
    bool disableAll;
    std::string error;
  } cases[] = {
      {missing, false, qv::OpenErrorText(missing, AVERROR(ENOENT))},
      {garbage, false, qv::OpenErrorText(garbage, AVERROR_INVALIDDATA)},
      {ShortClip(), true, ShortClip() + ": could not open codecs, no stream to play."},
  };
  const int threadsBefore = threadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    player.DisableAudio = player.DisableVideo = c.disableAll;
    EXPECT_FALSE(player.Open(c.file, &host));
    EXPECT_EQ(player.LastError(), c.error);
    EXPECT_FALSE(player.Playing());
    EXPECT_FALSE(player.PlayThreadRunning());
  }
  EXPECT_TRUE(host.States().empty());
  EXPECT_EQ(host.duration, -2) << "OnFileOpen raised";
#if !defined(__SANITIZE_THREAD__)  // the sanitizer starts threads of its own
  EXPECT_EQ(threadCount(), threadsBefore);
#endif
  EXPECT_EQ(player.LastError(), cases[2].error);
}

TEST_F(PlayerTest, SeekGoesToTheTargetAndBeyondTheDurationToTheEnd) {
  const std::string& clip = LongClip();
  ASSERT_TRUE(player.Open(clip, &host)) << player.LastError();
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() > 100000; }));
  size_t before = host.Positions().size();
  player.Seek(2000000);
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() >= 1900000; }));
  // No position in between: the seek jumps.
  auto positions = host.Positions();
  for (size_t i = before; i < positions.size(); ++i)
    EXPECT_TRUE(positions[i].pts < 700000 || positions[i].pts >= 1900000) << positions[i].pts;
  EXPECT_LT(host.LastPosition(), 2600000);

  player.Seek(3600 * int64_t(1000000));
  ASSERT_TRUE(WaitFor([&] { return host.Has(qv::psEnd); }));
  EXPECT_GE(host.LastPosition(), 3000000 - 80000);
  EXPECT_LE(host.LastPosition(), 3000000);
}

TEST_F(PlayerTest, MutedSoundKeepsThePositionAdvancingAtTheNormalSpeed) {
  const std::string& tone =
      qv::test::Fixture({.container = "wav", .duration = 2, .channels = 2});
  player.SetMute(true);
  ASSERT_TRUE(player.Open(tone, &host)) << player.LastError();
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() > 1200000; }));
  auto p = host.Positions();
  // From the first position above 200 ms to the last: media time against wall time.
  auto first = std::find_if(p.begin(), p.end(), [](auto& x) { return x.pts > 200000; });
  ASSERT_NE(first, p.end());
  double media = (p.back().pts - first->pts) / 1e6;
  double wall = std::chrono::duration<double>(p.back().at - first->at).count();
  ASSERT_GT(wall, 0.5);
  // The device takes the silence at the sound's rate: not stopped, and not as fast as decoding
  // would go. (Wide bounds: a busy machine slows the dummy device down a little.)
  EXPECT_GT(media / wall, 0.5);
  EXPECT_LT(media / wall, 1.5);
}

TEST_F(PlayerTest, PauseHoldsThePositionAndResumeGoesOnWithoutAJump) {
  ASSERT_TRUE(player.Open(LongClip(), &host)) << player.LastError();
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() > 500000; }));
  player.TogglePause();
  int64_t atPause = host.LastPosition();
  size_t countAtPause = host.Positions().size();
  Serve(700ms);
  auto p = host.Positions();
  for (size_t i = countAtPause; i < p.size(); ++i)
    EXPECT_NEAR(double(p[i].pts), double(atPause), 100000.0) << "moved while paused";
  auto resumedAt = Clock::now();
  player.TogglePause();
  ASSERT_TRUE(WaitFor([&] { return host.Positions().size() > p.size() + 10; }));
  p = host.Positions();
  // The first position after the resume continues from the pause.
  auto next = std::find_if(p.begin(), p.end(), [&](auto& x) { return x.at >= resumedAt; });
  ASSERT_NE(next, p.end());
  EXPECT_NEAR(double(next->pts), double(atPause), 150000.0);  // a jump would be the 700 ms
  auto s = host.States();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[1], qv::psPause);
  EXPECT_EQ(s[2], qv::psResume);
}

// ---- pictures --------------------------------------------------------------------------------

TEST_F(PlayerTest, AspectRatioPlacesThePictureAndRedrawsOnlyOnAChange) {
  host.answerWidth = 300;
  host.answerHeight = 150;
  ASSERT_TRUE(player.Open(LongClip(), &host)) << player.LastError();
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() > 200000; }));
  player.TogglePause();
  Serve(100ms);
  auto rect = [&] {
    std::lock_guard<std::mutex> lock(host.mutex);
    return host.lastRect;
  };
  auto opens = [&] {
    std::lock_guard<std::mutex> lock(host.mutex);
    return host.surfaceOpens;
  };
  // 4:3 pictures centred in 300 x 150.
  EXPECT_EQ(rect().x, 50);
  EXPECT_EQ(rect().width, 200);
  EXPECT_EQ(rect().height, 150);

  int before = opens();
  player.SetAspectRatio(0.0f);  // the value it has
  Serve(150ms);
  EXPECT_EQ(opens(), before);

  struct Case {
    float aspect;
    qv::TSurfaceRect expected;
  } cases[] = {{-1.0f, {0, 0, 300, 150}}, {1.0f, {75, 0, 150, 150}}, {4.0f, {0, 38, 300, 74}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aspect);
    int n = opens();
    player.SetAspectRatio(c.aspect);
    ASSERT_TRUE(WaitFor([&] { return opens() > n && rect().width == c.expected.width; }, 2s));
    EXPECT_EQ(rect().x, c.expected.x);
    EXPECT_EQ(rect().y, c.expected.y);
    EXPECT_EQ(rect().height, c.expected.height);
  }
}

TEST_F(PlayerTest, ZeroAnswerMakesThePictureAreaTheHostsClientArea) {
  host.answerWidth = 0;
  host.answerHeight = 0;
  ASSERT_TRUE(player.Open(ShortClip(), &host)) << player.LastError();
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() > 100000; }));
  std::lock_guard<std::mutex> lock(host.mutex);
  EXPECT_EQ(host.surfaceWidth, 320);
  EXPECT_EQ(host.surfaceHeight, 200);
}

TEST_F(PlayerTest, HookChangesThePicturesAndAFailingHookLeavesThemAlone) {
  std::atomic<int> calls{0};
  std::atomic<int64_t> lastHookPts{-1};
  std::atomic<bool> fail{false};
  player.Hook = true;
  player.OnHook = [&](qv::TBitmap& bmp, int64_t pts) {
    ++calls;
    lastHookPts = pts;
    if (fail) throw std::runtime_error("boom");
    for (int y = 0; y < bmp.Height(); ++y) std::fill_n(bmp.ScanLine(y), bmp.Width() * 3, 255);
  };
  ASSERT_TRUE(player.Open(LongClip(), &host)) << player.LastError();
  auto meanY = [&] {
    std::lock_guard<std::mutex> lock(host.mutex);
    double sum = 0;
    for (int y = 0; y < host.lastHeight; ++y)
      for (int x = 0; x < host.lastWidth; ++x)
        sum += host.lastY[size_t(y) * size_t(host.lastLinesize) + size_t(x)];
    return host.lastWidth ? sum / (host.lastWidth * host.lastHeight) : 0.0;
  };
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() > 200000; }));
  EXPECT_GT(meanY(), 230.0) << "white from the hook";
  EXPECT_GT(calls.load(), 3);
  EXPECT_GT(lastHookPts.load(), 100000);

  fail = true;
  EXPECT_TRUE(WaitFor([&] { return meanY() < 200.0; }, 3s)) << "the test pattern again";
  EXPECT_TRUE(Logged(qv::llError, "Error occurs OnHook: boom"));
  player.Stop(true);  // the hook uses this test's locals
}

TEST_F(PlayerTest, WaveformOfATwoChannelToneShowsTwoWhiteSineBands) {
  // 440 Hz at half of full scale on both channels.
  const std::string& tone = qv::test::Fixture(
      {.container = "wav", .duration = 2, .sampleRate = 44100, .channels = 2, .toneHz = 440});
  host.answerWidth = 200;
  host.answerHeight = 100;
  ASSERT_TRUE(player.Open(tone, &host)) << player.LastError();
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() > 500000; }));
  player.TogglePause();  // the paused waveform stays where it is
  Serve(100ms);
  std::lock_guard<std::mutex> lock(host.mutex);
  ASSERT_EQ(host.grayWidth, 200);
  ASSERT_EQ(host.grayHeight, 100);
  EXPECT_EQ(host.pictures, 0);
  auto px = [&](int x, int y) { return host.gray[size_t(y) * 200 + size_t(x)]; };
  for (int x = 0; x < 200; ++x) ASSERT_EQ(px(x, 50), 255) << "band line at column " << x;

  // Each band is 50 rows, middle row 25 (+50); a sample s gives (s * 22) >> 15 rows, at most
  // (16384 * 22) >> 15 = 11 for this tone.
  std::vector<int> bars[2];
  for (int band = 0; band < 2; ++band) {
    const int middle = band * 50 + 25;
    for (int x = 0; x < 200; ++x) {
      int below = 0, above = 0;
      while (middle + below < 100 && px(x, middle + below) == 255) ++below;
      while (middle - 1 - above >= 0 && px(x, middle - 1 - above) == 255) ++above;
      ASSERT_TRUE(below == 0 || above == 0) << "one bar per column";
      bars[band].push_back(below > 0 ? below : -above);
      // Nothing else is lit in the band outside the bar (the band line row excepted).
      for (int y = band * 50; y < band * 50 + 50; ++y) {
        if (y == 50) continue;
        bool inBar = (y >= middle && y < middle + below) || (y < middle && y >= middle - above);
        if (!inBar) {
          ASSERT_EQ(px(x, y), 0) << "x " << x << " y " << y;
        }
      }
    }
  }
  EXPECT_EQ(bars[0], bars[1]) << "same tone on both channels";
  int peak = 0, crossings = 0;
  for (int x = 0; x < 200; ++x) {
    peak = std::max(peak, std::abs(bars[0][size_t(x)]));
    if (x > 0 && (bars[0][size_t(x)] > 0) != (bars[0][size_t(x) - 1] > 0)) ++crossings;
  }
  EXPECT_EQ(peak, 11);
  // 200 samples of a 100.2-sample period: two periods, four sign changes.
  EXPECT_GE(crossings, 3);
  EXPECT_LE(crossings, 5);
}

// A phone video is stored on its side with a display matrix: it is shown upright, sized by its
// shown shape, and the host is told the shown size. Turning the shown picture back must give the
// stored one, whose frame counter then reads as the shown picture's number.
TEST_F(PlayerTest, TurnedVideosAreShownUpright) {
  for (int rotation : {90, 180, 270}) {
    SCOPED_TRACE(rotation);
    const std::string& clip = qv::test::Fixture(
        {.container = "mp4", .duration = 1, .width = 320, .height = 240, .rotate = rotation});
    const bool quarter = rotation != 180;
    host.Reset();
    ASSERT_TRUE(player.Open(clip, &host)) << player.LastError();
    ASSERT_TRUE(WaitFor([&] { return host.LastPosition() > 200000; }));
    player.TogglePause();
    Serve(100ms);
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      EXPECT_EQ(host.frameWidth, quarter ? 240 : 320);
      EXPECT_EQ(host.frameHeight, quarter ? 320 : 240);
      ASSERT_EQ(host.lastWidth, quarter ? 240 : 320);
      ASSERT_EQ(host.lastHeight, quarter ? 320 : 240);
      // Portrait pictures stand in the middle of the 200 x 150 area at full height.
      EXPECT_EQ(host.lastRect.height, 150);
      EXPECT_EQ(host.lastRect.width, quarter ? 112 : 200);
      EXPECT_EQ(host.lastRect.x, quarter ? 44 : 0);
      // Turn the shown picture back (anticlockwise by the rotation) into the stored one.
      const int w = host.lastWidth, h = host.lastHeight;
      std::vector<uint8_t> stored(320 * 240);
      for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
          int sx = x, sy = y;  // where stored pixel (x, y) is in the shown picture
          if (rotation == 90) {
            sx = w - 1 - y;
            sy = x;
          } else if (rotation == 180) {
            sx = w - 1 - x;
            sy = h - 1 - y;
          } else {
            sx = y;
            sy = h - 1 - x;
          }
          stored[size_t(y) * 320 + size_t(x)] =
              host.lastY[size_t(sy) * size_t(host.lastLinesize) + size_t(sx)];
        }
      EXPECT_EQ(qv::test::ReadFrameCounter(stored.data(), 320, 320, 240),
                int(std::lround(host.lastPts / 40000.0)));
    }
    player.Stop(true);
  }
}

// The host is told about the file from a copy taken before the read thread started: the library
// changes the open context as it reads (repeated program tables of a transport stream replace its
// program list and metadata), so nothing may read it from another thread.
TEST_F(PlayerTest, FileInformationComesFromACopyTakenBeforeReading) {
  const std::string& clip =
      qv::test::Fixture({.container = "ts", .duration = 2, .width = 160, .height = 120});
  std::string atOpen;
  bool liveContext = true;
  player.OnFileOpen = [&](int64_t, int32_t, int32_t, int32_t& sw, int32_t& sh) {
    liveContext = player.Prober().FormatContext() != nullptr;
    atOpen = player.Prober().FileInfoText();
    sw = 200;
    sh = 150;
  };
  ASSERT_TRUE(player.Open(clip, &host)) << player.LastError();
  EXPECT_FALSE(liveContext);
  EXPECT_NE(atOpen.find("Format Name: mpegts\r\n"), std::string::npos) << atOpen;
  EXPECT_NE(atOpen.find("Program 1 "), std::string::npos) << atOpen;
  // While the file plays the text stays what it was.
  for (int i = 0; i < 50 && !host.Has(qv::psEnd); ++i) {
    EXPECT_EQ(player.Prober().FileInfoText(), atOpen);
    qv::TVideoStreamInfo video;
    player.Prober().GetVideoStreamInfo(-1, video);
    EXPECT_EQ(video.Width, 160);
    Serve(20ms);
  }
  player.Stop(true);
  EXPECT_TRUE(player.Prober().FileInfoText().empty()) << "cleared when stopped";
}

// A header that guesses the duration short (here a Matroska duration of 40 ms on a 2 s file)
// does not hold the position: it follows the pictures, and the end is still noticed.
TEST_F(PlayerTest, PositionFollowsThePicturesPastAShortDurationInTheHeader) {
  const std::string& source =
      qv::test::Fixture({.container = "mkv", .duration = 2, .width = 160, .height = 120});
  std::string bytes = qv::test::ReadFile(source).value();
  // The segment's Duration element: ID 0x4489, size 8 (a double) or 4 (a float), in ms.
  size_t at = bytes.find("\x44\x89\x88");
  if (at != std::string::npos) {
    double v = 40.0;
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) bytes[at + 3 + i] = char(bits >> (56 - 8 * i));
  } else {
    at = bytes.find("\x44\x89\x84");
    ASSERT_NE(at, std::string::npos);
    float v = 40.0f;
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) bytes[at + 3 + i] = char(bits >> (24 - 8 * i));
  }
  const std::string clip = qv::test::TempPath("short-header.mkv");
  ASSERT_TRUE(qv::test::WriteFile(clip, bytes));

  ASSERT_TRUE(player.Open(clip, &host)) << player.LastError();
  EXPECT_EQ(host.duration, 40000);
  ASSERT_TRUE(WaitFor([&] { return host.Has(qv::psEnd); }));
  auto p = host.Positions();
  ASSERT_GE(p.size(), 10u);
  for (size_t i = 1; i < p.size(); ++i) EXPECT_GE(p[i].pts, p[i - 1].pts) << "at " << i;
  EXPECT_GE(p.back().pts, 1900000);
  EXPECT_LE(p.back().pts, 2100000);
}

// Stop on another thread ends an Open that waits for its file (a server that never answers):
// Open returns false, and nothing is left running.
TEST_F(PlayerTest, StopEndsAnOpenThatWaitsForItsFile) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.ts";

  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    player.Stop(false);
  });
  EXPECT_FALSE(player.Open(url, &host));
  stopper.join();
  EXPECT_FALSE(player.LastError().empty());
  EXPECT_FALSE(player.Playing());
  EXPECT_FALSE(player.PlayThreadRunning());
  EXPECT_TRUE(host.States().empty());
  close(server);
}

// A seek taken while the sound decodes its first packet after the open (the user seeks as soon
// as the file is open): that packet is from before the seek and must neither move the sound clock
// back nor be played with the first picture from the target. The test holds the audio thread
// with that packet in hand until the seek has been carried out (or, when the seek waits for the
// sound, a second); the first picture from the target must then be in time with the sound.
TEST_F(PlayerTest, SeekDuringTheFirstSoundDecodeStartsThePicturesWithTheSound) {
  qv::test::FixtureRecipe recipe{.container = "mpg", .duration = 2, .width = 160, .height = 120};
  recipe.muxerOptions = {{"max_delay", "700000"}};  // starts late, at 0.5 s, as discs do
  const std::string& clip = qv::test::Fixture(recipe);

  // Shared with the hook, which the audio thread may still call after the test's body.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool holding = false, released = false;
    void Release() {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      cond.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  qv::TPlayerAccess::SetTestHook(player, [gate](const char* point) {
    if (std::strcmp(point, "audio packet") != 0) return;
    std::unique_lock<std::mutex> lock(gate->mutex);
    if (gate->holding) return;  // only the first packet
    gate->holding = true;
    gate->cond.notify_all();
    gate->cond.wait_for(lock, 5s, [&] { return gate->released; });
  });
  struct ReleaseAtEnd {
    Gate& gate;
    ~ReleaseAtEnd() { gate.Release(); }
  } releaseAtEnd{*gate};

  ASSERT_TRUE(player.Open(clip, &host)) << player.LastError();
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->cond.wait_for(lock, 5s, [&] { return gate->holding; }));
  }
  constexpr int64_t kTarget = 900000, kFrame = 40000;
  player.Seek(kTarget);
  WaitFor([&] { return qv::TPlayerAccess::SeekCarriedOut(player); }, 1s);
  gate->Release();
  auto firstAtTarget = [&]() -> std::optional<Host::Shown> {
    std::lock_guard<std::mutex> lock(host.mutex);
    for (const Host::Shown& s : host.shown)
      if (s.pts >= kTarget - kFrame) return s;
    return std::nullopt;
  };
  ASSERT_TRUE(WaitFor([&] { return firstAtTarget().has_value(); }));
  const Host::Shown first = *firstAtTarget();
  EXPECT_GE(first.pts, kTarget);
  ASSERT_NE(first.clock, INT64_MIN);
  EXPECT_LE(std::llabs(first.pts - first.clock), kFrame)
      << "picture " << first.pts << ", sound clock " << first.clock;
}

// ---- the chosen tracks ---------------------------------------------------------------------------

// The tone of 16-bit samples (channel 0 of `channels`) in windows of `window` samples: the
// sample rate over the median distance of the rising zero crossings of each window (so that a
// window that is partly silent still tells its tone); 0 for a silent window.
std::vector<double> TonePerWindow(const std::string& raw, int rate, int channels, int window) {
  const auto* s = reinterpret_cast<const int16_t*>(raw.data());
  const size_t frames = raw.size() / 2 / size_t(channels);
  std::vector<double> tones;
  for (size_t at = 0; at + size_t(window) <= frames; at += size_t(window)) {
    std::vector<size_t> crossings;
    for (size_t i = at + 1; i < at + size_t(window); ++i) {
      const int a = s[(i - 1) * size_t(channels)], b = s[i * size_t(channels)];
      if (a < -500 && b >= 0) crossings.push_back(i);
    }
    std::vector<size_t> periods;
    for (size_t k = 1; k < crossings.size(); ++k) periods.push_back(crossings[k] - crossings[k - 1]);
    if (periods.size() < 3) {
      tones.push_back(0);
      continue;
    }
    std::nth_element(periods.begin(), periods.begin() + ptrdiff_t(periods.size() / 2),
                     periods.end());
    tones.push_back(double(rate) / double(periods[periods.size() / 2]));
  }
  return tones;
}

// The other sound track comes in where the playback stands: the sound before the switch is the
// first track's tone (440 Hz), after it the second's (880 Hz), for as long as the rest of the
// file lasts (not from its start again), and the position goes on from where it was. SDL's disk
// driver writes what the player plays.
TEST_F(PlayerTest, SwitchingTheSoundTrackPlaysTheOtherTrackFromWhereItStands) {
  const std::string& clip = qv::test::Fixture({.container = "mkv", .duration = 3, .width = 160,
                                               .height = 120, .channels = 1,
                                               .audioStreams = 2});
  const std::string raw = qv::test::TempPath("switch-sound.raw");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  struct RestoreDriver {
    ~RestoreDriver() { setenv("SDL_AUDIODRIVER", "dummy", 1); }
  } restore;

  player.SetAudioStream(1);  // the first sound track (stream 0 is the video)
  ASSERT_TRUE(player.Open(clip, &host)) << player.LastError();
  EXPECT_EQ(player.PlayingAudioStream(), 1);
  ASSERT_TRUE(WaitFor([&] { return host.LastPosition() >= 1000000; }));
  const int64_t switchedAt = host.LastPosition();
  const size_t before = host.Positions().size();
  player.SetAudioStream(2);
  ASSERT_TRUE(WaitFor([&] { return player.PlayingAudioStream() == 2; }, 2s));
  ASSERT_TRUE(WaitFor([&] { return host.Has(qv::psEnd); }));
  player.Stop(true);

  // The position goes on from where it stood.
  auto positions = host.Positions();
  ASSERT_GT(positions.size(), before);
  for (size_t i = before; i < positions.size(); ++i)
    EXPECT_GE(positions[i].pts, switchedAt - 100000) << "at " << i;
  EXPECT_LE(positions[before].pts, switchedAt + 300000);

  const std::string sound = qv::test::ReadFile(raw).value_or("");
  constexpr int kRate = 44100, kWindow = 2205;  // 50 ms
  const std::vector<double> tones = TonePerWindow(sound, kRate, 1, kWindow);
  ASSERT_GT(tones.size(), 40u);
  double first = 0, second = 0;  // seconds of each tone
  size_t lastFirst = 0, firstSecond = tones.size();
  for (size_t i = 0; i < tones.size(); ++i) {
    if (std::fabs(tones[i] - 440) <= 40) {
      first += 0.05;
      lastFirst = i;
    } else if (std::fabs(tones[i] - 880) <= 40) {
      second += 0.05;
      firstSecond = std::min(firstSecond, i);
    }
  }
  EXPECT_LT(lastFirst, firstSecond) << "the first track after the switch";
  const double at = switchedAt / 1e6;
  EXPECT_NEAR(first, at, 0.3);
  EXPECT_NEAR(second, 3.0 - at, 0.3);
}

// The text subtitle chosen is drawn on the pictures at its times, as the conversion burns it in:
// a picture within a cue differs from the decoded one and matches the burned-in picture (a
// lossless conversion with the subtitle burned in), one outside the cues is the decoded picture.
TEST_F(PlayerTest, ChosenSubtitleIsDrawnAtItsTimesAsTheBurnIn) {
  const std::string& clip = qv::test::Fixture({.container = "mkv", .duration = 2, .width = 160,
                                               .height = 120, .subtitleCodec = "subrip"});
  // Cues: "Subtitle 1" from 0 to 0.8 s, "Subtitle 2" from 1 to 1.8 s; stream 2 of the file.
  const std::string burned = qv::test::TempPath("burned.mkv");
  qv::test::CommandResult r = qv::test::RunCli({"transcode", "-y", "-i", clip, "-sn", "1",
                                                "-vcodec", "ffv1", "-acodec", "flac",
                                                "-burnsub", "0:2", burned});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  // The Y plane of picture n of a file (as decoded, in its own range).
  auto lumaOf = [](const std::string& file, int n) {
    qv::test::CommandResult f = qv::test::RunCommand(
        {"ffmpeg", "-v", "error", "-i", file, "-vf", "select=eq(n\\," + std::to_string(n) + ")",
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    return f.out.substr(0, std::min(f.out.size(), size_t(160 * 120)));
  };
  auto counter = [](const std::string& y) {
    return y.size() == 160u * 120u
               ? qv::test::ReadFrameCounter(reinterpret_cast<const uint8_t*>(y.data()), 160, 160, 120)
               : -1;
  };
  // Mean absolute difference of two Y planes.
  auto differ = [](const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 255.0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    return sum / double(a.size());
  };

  host.keepLuma = true;
  ASSERT_TRUE(player.SetSubtitle(0)) << player.LastError();
  ASSERT_TRUE(player.Open(clip, &host)) << player.LastError();
  ASSERT_TRUE(WaitFor([&] { return host.Has(qv::psEnd); }));
  player.Stop(true);

  // Positions from the file's start (its pictures start 23 ms after it, behind the sound's
  // priming): the cues are at 0.4 s and 1.4 s, and not at 0.92 s and 1.92 s.
  struct Case {
    double time;
    bool inCue;
  } cases[] = {{0.4, true}, {0.92, false}, {1.4, true}, {1.92, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    std::string shown;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      auto it = host.luma.lower_bound(std::llround(c.time * 1e6));
      ASSERT_NE(it, host.luma.end());
      shown = it->second;
    }
    // The same picture of the source and of the conversion, found by the pictures' counter.
    const int n = counter(shown);
    ASSERT_GE(n, 0);
    const std::string plain = lumaOf(clip, n), withSubtitle = lumaOf(burned, n);
    ASSERT_EQ(counter(plain), n);
    ASSERT_EQ(counter(withSubtitle), n);
    if (c.inCue) {
      EXPECT_GT(differ(shown, plain), 0.2);  // a line of small text on the picture
      EXPECT_LT(differ(shown, withSubtitle), 0.25 * differ(shown, plain));
    } else {
      EXPECT_LT(differ(shown, plain), 0.1);
    }
  }
}

// ---- the packet queue ------------------------------------------------------------------------

TEST_F(PlayerTest, PacketQueueCountsBytesWithTheNodeChargeAndHandsOutInOrder) {
  uint8_t flushData[] = "FLUSH";
  qv::TPacketQueue q;
  q.Init(flushData);
  AVPacket* pkt = ff::avcodec.av_packet_alloc();
  for (int size : {100, 2000, 0}) {
    ASSERT_EQ(ff::avcodec.av_new_packet(pkt, size), 0);
    pkt->pts = size;
    ASSERT_EQ(q.Put(pkt), 0);
    ff::avcodec.av_packet_unref(pkt);
  }
  pkt->data = flushData;
  ASSERT_EQ(q.Put(pkt), 0);
  pkt->data = nullptr;
  EXPECT_EQ(q.Count(), 4);
  EXPECT_EQ(q.Size(), 100 + 2000 + 0 + 4 * qv::TPacketQueue::kNodeCharge);

  for (int size : {100, 2000, 0}) {
    ASSERT_EQ(q.Get(pkt, false), 1);
    EXPECT_EQ(pkt->size, size);
    EXPECT_EQ(pkt->pts, size);
  }
  ASSERT_EQ(q.Get(pkt, false), 1);
  EXPECT_EQ(pkt->data, flushData);
  pkt->data = nullptr;
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.Get(pkt, false), 0);

  // A blocked reader wakes up with -1 when the queue is aborted.
  std::atomic<int> got{2};
  std::thread reader([&] {
    AVPacket* p = ff::avcodec.av_packet_alloc();
    got = q.Get(p, true);
    ff::avcodec.av_packet_free(&p);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.load(), 2);
  q.Abort();
  reader.join();
  EXPECT_EQ(got.load(), -1);
  ff::avcodec.av_packet_free(&pkt);
}

}  // namespace
