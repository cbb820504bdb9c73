// quorvia-cli play: the preview player without a window.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "media/dispatcher.h"
#include "media/player.h"
#include "media/rgbsurface.h"
#include "platform/paths.h"

namespace qv::cli {

namespace {

std::atomic<bool> gInterrupted{false};
void onSigint(int) { gInterrupted.store(true); }

bool parseSeconds(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end && *end == 0 && !text.empty() && out >= 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: quorvia-cli play FILE [--seek S] [--pause-at S --resume-after S]\n"
               "                        [--volume 0-128] [--mute] [--surface WxH|none] "
               "[--pictures] [--still-time S]\n"
               "                        [--audio-stream INDEX] [--subtitle N]\n");
  return 2;
}

}  // namespace

// Plays FILE to its end. One line per event on stdout: "<ms since Open> state <psX>",
// "<ms since Open> position <microseconds>", and with --pictures "<ms> picture <pts> <offset>"
// for every picture shown (offset: picture time minus sound clock, microseconds, or "-") and
// "<ms> seek <target>" when the seek is asked for. A picture file or an image sequence ends
// --still-time seconds (default 0) after its last picture is shown. --audio-stream plays that
// stream of the file (its index) instead of the first sound stream; --subtitle draws text
// subtitle stream N (from 0 among the subtitle streams) on the pictures.
// Exit 0 at the end of the file, 1 when the file cannot be played (reason on stderr), 2 for
// unusable arguments, 130 after Ctrl-C.
int cmdPlay(const Args& args) {
  std::string file;
  double seek = -1, pauseAt = -1, resumeAfter = -1, stillTime = 0;
  int volume = -1, audioStream = -1, subtitle = -1;
  bool mute = false, pictures = false;
  int surfaceW = 200, surfaceH = 150;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--seek") {
      if (!value(v) || !parseSeconds(v, seek)) return usage();
    } else if (a == "--still-time") {
      if (!value(v) || !parseSeconds(v, stillTime)) return usage();
    } else if (a == "--pause-at") {
      if (!value(v) || !parseSeconds(v, pauseAt)) return usage();
    } else if (a == "--resume-after") {
      if (!value(v) || !parseSeconds(v, resumeAfter)) return usage();
    } else if (a == "--volume") {
      if (!value(v)) return usage();
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || v.empty() || n < 0 || n > 128) return usage();
      volume = int(n);
    } else if (a == "--audio-stream" || a == "--subtitle") {
      if (!value(v)) return usage();
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || v.empty() || n < 0 || n > 9999) return usage();
      (a == "--subtitle" ? subtitle : audioStream) = int(n);
    } else if (a == "--mute") {
      mute = true;
    } else if (a == "--pictures") {
      pictures = true;
    } else if (a == "--surface") {
      if (!value(v)) return usage();
      if (v == "none") {
        surfaceW = surfaceH = 0;
      } else if (std::sscanf(v.c_str(), "%dx%d", &surfaceW, &surfaceH) != 2 || surfaceW <= 0 ||
                 surfaceH <= 0) {
        return usage();
      }
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usage();
    } else if (file.empty()) {
      file = a;
    } else {
      return usage();
    }
  }
  if (file.empty() || (pauseAt >= 0) != (resumeAfter >= 0)) return usage();

  TFFPlayer player;
  if (!player.LoadLibraries(ProgramPaths().LibraryDir())) {
    std::fprintf(stderr, "%s\n", player.LastError().c_str());
    return 1;
  }
  if (volume >= 0) player.SetAudioVolume(volume);
  player.ImageSequenceEnd = static_cast<int64_t>(stillTime * 1000000.0);
  player.SetMute(mute);
  if (audioStream >= 0) player.SetAudioStream(audioStream);
  if (subtitle >= 0 && !player.SetSubtitle(subtitle)) {
    std::fprintf(stderr, "%s\n", player.LastError().c_str());
    return 1;
  }

  std::mutex outMutex;
  const auto t0 = std::chrono::steady_clock::now();
  auto line = [&](const char* fmt, auto... values) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    std::lock_guard<std::mutex> lock(outMutex);
    std::printf("%lld ", static_cast<long long>(ms));
    std::printf(fmt, values...);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  std::atomic<bool> ended{false};
  std::atomic<int64_t> lastPosition{INT64_MIN};
  player.OnFileOpen = [&](int64_t, int32_t, int32_t, int32_t& sw, int32_t& sh) {
    sw = surfaceW;
    sh = surfaceH;
  };
  player.OnState = [&](TPlayState s) {
    line("state %s", PlayStateName(s));
    if (s == psEnd && !ended.exchange(true)) {
      player.Stop(false);
      if (Dispatcher* d = MainDispatcher()) d->wake();
    }
  };
  player.OnPosition = [&](int64_t pts) {
    lastPosition.store(pts);
    line("position %" PRId64, pts);
  };

  // The pictures are painted as the window's panel paints them, into an image of the surface's
  // size, and reported when asked.
  TRGBSurface surface(surfaceW, surfaceH);
  struct ReportingSurface : TVideoSurface {
    TRGBSurface* inner;
    std::function<void(const TVideoPicture&)> report;
    void ClientSize(int& w, int& h) override { inner->ClientSize(w, h); }
    bool OpenSurface(int w, int h) override { return inner->OpenSurface(w, h); }
    void DisplayPicture(const TVideoPicture& p, const TSurfaceRect& r) override {
      inner->DisplayPicture(p, r);
      if (report) report(p);
    }
    void DisplayGray(const uint8_t* px, int stride, int w, int h) override {
      inner->DisplayGray(px, stride, w, h);
    }
  } reporting;
  reporting.inner = &surface;
  if (pictures) {
    reporting.report = [&](const TVideoPicture& p) {
      if (p.clock == INT64_MIN)
        line("picture %" PRId64 " -", p.pts);
      else
        line("picture %" PRId64 " %" PRId64, p.pts, p.pts - p.clock);
    };
  }

  std::signal(SIGINT, onSigint);
  // Ctrl-C reaches the player from a watcher: the handler itself may only set the flag. It ends
  // an open that is still under way as well as the playback.
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (!finished.load()) {
      if (gInterrupted.load()) {
        player.Stop(false);
        if (Dispatcher* d = MainDispatcher()) d->wake();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct JoinWatcher {
    std::atomic<bool>& finished;
    std::thread& watcher;
    ~JoinWatcher() {
      finished.store(true);
      watcher.join();
    }
  } joinWatcher{finished, watcher};

  if (!player.Open(file, surfaceW > 0 ? &reporting : nullptr)) {
    if (gInterrupted.load()) return 130;
    std::fprintf(stderr, "%s\n", player.LastError().c_str());
    return 1;
  }
  if (seek >= 0) {
    const int64_t target = static_cast<int64_t>(seek * 1000000.0);
    if (pictures) line("seek %" PRId64, target);
    player.Seek(target);
  }

  auto waitUntil = [&](const std::function<bool()>& done) {
    WaitServing([&] {
      return done() || ended.load() || gInterrupted.load() || !player.PlayThreadRunning();
    });
  };
  if (pauseAt >= 0) {
    const int64_t at = static_cast<int64_t>(pauseAt * 1000000.0);
    waitUntil([&] { return lastPosition.load() != INT64_MIN && lastPosition.load() >= at; });
    if (!ended.load() && !gInterrupted.load() && player.PlayThreadRunning()) {
      player.TogglePause();
      const auto resumeAt = std::chrono::steady_clock::now() +
                            std::chrono::microseconds(static_cast<int64_t>(resumeAfter * 1e6));
      waitUntil([&] { return std::chrono::steady_clock::now() >= resumeAt; });
      if (player.Playing()) player.TogglePause();
    }
  }
  waitUntil([] { return false; });
  player.Stop(true);
  if (gInterrupted.load()) return 130;
  if (!ended.load()) {
    std::fprintf(stderr, "%s\n", player.LastError().c_str());
    return 1;
  }
  return 0;
}

}  // namespace qv::cli
