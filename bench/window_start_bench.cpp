// Start-up of the main window: from the process start to a shown window whose event loop has
// turned once (it answers input from then on), with the shipped profile set of one language.
//
//   quorvia-startbench APP_DIR zh|en     prints: wall_ms=... window_ms=... cpu_ms=... rss_kb=...
//
// wall_ms counts from the kernel's start time of the process (dynamic loading included),
// window_ms from the first line of main. Run it under Xvfb or with QT_QPA_PLATFORM=offscreen.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/mainwindow.h"

namespace {

double processAgeMs() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long start = 0;
  for (int i = 3; i <= 22 && fields >> f; ++i)
    if (i == 22) start = std::stoull(f);
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  up >> uptime;
  return (uptime - double(start) / double(::sysconf(_SC_CLK_TCK))) * 1000.0;
}

// User and system CPU time of the process so far: on a busy machine the wall time mostly measures
// the other processes.
double cpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

long peakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto t0 = std::chrono::steady_clock::now();
  if (argc < 3) {
    std::fprintf(stderr, "usage: quorvia-startbench APP_DIR zh|en\n");
    return 2;
  }
  std::string appDir = argv[1];
  if (appDir.back() != '/') appDir += '/';
  const std::string folder =
      std::string(argv[2]) == "zh" ? "data/Profiles/Chinese" : "data/Profiles/English";
  QApplication app(argc, argv);
  qv::shell::TFrmMain window({appDir, folder});
  window.show();
  QTimer::singleShot(0, &app, [&] {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("wall_ms=%.1f window_ms=%.1f cpu_ms=%.1f rss_kb=%ld profiles=%zu\n",
                processAgeMs(), ms, cpuMs(), peakRssKb(), window.Profiles.Profiles().size());
    app.quit();
  });
  return app.exec();
}
