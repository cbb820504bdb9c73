// The window's task commands under load, in the real controllers with the real engine (Qt's
// offscreen platform):
//
//   tasks_bench add-folder N    adds a folder of N small generated clips (probe and task
//                               preparation, no conversion) the way "添加目录..." does; prints the
//                               wall time until the last one is in the list, the process's CPU
//                               time meanwhile, the event loop's longest gap and the machine's
//                               load average.
//   tasks_bench stop-restore N  a list of N rows: a batch stopped after 2 s (the window's
//                               Stop), the close (the list saved), and a restore of the saved
//                               list into a fresh window; prints how long each took and the
//                               event loop's longest gap through them.
//   tasks_bench convert N       converts N clips side by side and meanwhile measures the GUI
//                               thread: the longest gap between two turns of its event loop
//                               (a 5 ms timer) and the CPU time the GUI thread itself used.
//
// Run through bench/tasks_bench.sh, which builds it first.
#include <sys/resource.h>

#include <algorithm>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../tests/shell/tasks_harness.h"
#include "platform/heaptuning.h"
#include "shell/qtdispatcher.h"
#include "shell/taskkeeper.h"
#include "tasks/taskpool.h"
#include "tasks/taskstore.h"

namespace fs = std::filesystem;

namespace {

// The process's resident memory now and at its peak (kB), from /proc/self/status.
std::pair<long, long> residentKb() {
  long now = -1, peak = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::sscanf(line, "VmRSS: %ld kB", &now);
      std::sscanf(line, "VmHWM: %ld kB", &peak);
    }
    std::fclose(f);
  }
  return {now, peak};
}

long openFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  return long(r.rlim_cur);
}

double threadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of the whole process (every thread), user and system.
double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The machine's one-minute load average, for reading a figure against the load it ran under.
double loadAverage() {
  double one = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

// Time the calling thread has waited for a CPU while it was runnable (seconds).
double threadRunQueueWait() {
  FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (!f) return 0;
  unsigned long long run = 0, wait = 0;
  if (std::fscanf(f, "%llu %llu", &run, &wait) != 2) wait = 0;
  std::fclose(f);
  return double(wait) / 1e9;
}

qv::test::FixtureRecipe clip(const std::string& container, double seconds, int w, int h) {
  qv::test::FixtureRecipe s;
  s.container = container;
  s.duration = seconds;
  s.width = w;
  s.height = h;
  return s;
}

int addFolder(int count) {
  qvtest::Harness h;
  const std::string dir = qv::test::MakeTempSubdir("bench-folder");
  const char* containers[] = {"avi", "mp4", "mkv", "mpg", "flv"};
  for (int i = 0; i < count; ++i) {
    const std::string c = containers[i % 5];
    fs::path to = fs::path(dir) / ("d" + std::to_string(i / 50)) /
                  ("clip" + std::to_string(i) + "." + c);
    fs::create_directories(to.parent_path());
    fs::copy_file(qv::test::Fixture(clip(c, 1, 160, 120)), to);
  }
  h.prompts.folder = QString::fromStdString(dir);
  int added = -1;
  QObject::connect(h.adder.get(), &qv::TAddFilesController::Finished, [&](int n) { added = n; });
  QElapsedTimer t;
  // The first rows in sight (the first slice handed on).
  qint64 firstRows = -1;
  QObject::connect(h.adder.get(), &qv::TAddFilesController::RowsAdded,
                   [&](const std::vector<uint64_t>&) {
                     if (firstRows < 0) firstRows = t.elapsed();
                   });
  // The window answers while files are added: the longest gap between two turns of its event
  // loop (a 5 ms timer).
  qint64 longest = 0, longestAt = 0, longestLater = 0, last = 0;
  // The GUI thread's own CPU time within the longest gap, and its wait for a free CPU: a busy
  // machine stretches the gaps without any work of the window.
  double lastCpu = threadCpuSeconds(), longestCpu = 0;
  double lastWait = threadRunQueueWait(), longestWait = 0;
  QTimer beat;
  beat.setInterval(5);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 now = t.elapsed();
    const double cpuNow = threadCpuSeconds(), waitNow = threadRunQueueWait();
    if (now - last > longest) {
      longest = now - last;
      longestAt = last;
      longestCpu = cpuNow - lastCpu;
      longestWait = waitNow - lastWait;
    }
    lastCpu = cpuNow;
    lastWait = waitNow;
    // The first file also loads the media libraries: the gaps after it, apart.
    if (last >= 500) longestLater = std::max(longestLater, now - last);
    last = now;
  });
  const double load0 = loadAverage();
  const double cpu0 = processCpuSeconds();
  const long rss0 = residentKb().first;
  t.start();
  beat.start();
  h.adder->AddDir();
  while (added < 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  beat.stop();
  const double seconds = t.elapsed() / 1000.0;
  const double cpu = processCpuSeconds() - cpu0;
  std::printf("add-folder: %d of %d files added in %.2f s (%.1f ms per file), CPU %.2f s; "
              "longest event-loop gap %lld ms (from %.2f s on), after the first 0.5 s %lld ms; "
              "load average %.2f before, %.2f after\n",
              added, count, seconds, 1000.0 * seconds / count, cpu,
              static_cast<long long>(longest), longestAt / 1000.0,
              static_cast<long long>(longestLater), load0, loadAverage());
  std::printf("add-folder: the longest gap: %.0f ms on the CPU, %.0f ms runnable but waiting for "
              "a CPU\n",
              longestCpu * 1000, longestWait * 1000);
  std::printf("add-folder: the first rows in sight after %lld ms\n",
              static_cast<long long>(firstRows));
  const auto [rss, peak] = residentKb();
  std::printf("add-folder: open-file limit %ld; resident memory %.1f MB (peak %.1f MB), "
              "%.1f kB a row\n",
              openFileLimit(), rss / 1024.0, peak / 1024.0,
              double(rss - rss0) / std::max(added, 1));
  // The same files prepared without the window, for comparison: what the task preparation
  // itself costs.
  {
    qv::TFFmpegEngine engine;
    engine.LoadLibraries(qvtest::appDir() + "LibAV");
    qv::EngineTaskHost host(engine);
    qv::TTaskList list;
    const std::vector<std::string> files =
        qv::FolderFiles(dir, qv::GroupMasks(h.profile->GroupName));
    QElapsedTimer p;
    const double prepCpu0 = processCpuSeconds();
    p.start();
    for (const std::string& f : files)
      qv::PrepareTask(host, engine.Prober(), list, *h.profile, h.profileText, h.panel, f);
    std::printf("add-folder: the task preparation alone (no window), one file after another: "
                "%.2f s, CPU %.2f s\n",
                p.elapsed() / 1000.0, processCpuSeconds() - prepCpu0);
    // The same on every core, joined in order, as the window and the command line add.
    qv::TTaskList pooled;
    qv::TPreparePool pool(*h.profile, h.profileText, h.panel);
    const double poolCpu0 = processCpuSeconds();
    p.start();
    pool.Add(files);
    pool.EndOfFiles();
    size_t joined = 0;
    while (!pool.Finished()) {
      pool.WaitReady(std::chrono::milliseconds(100));
      for (qv::TPreparedFile& f : pool.Take()) joined += qv::JoinPreparedFile(host, pooled, f) >= 0;
    }
    std::printf("add-folder: the task preparation alone on %zu workers: %zu rows in %.2f s, "
                "CPU %.2f s\n",
                pool.Workers(), joined, p.elapsed() / 1000.0, processCpuSeconds() - poolCpu0);
    engine.ClearJobs();
  }
  return added == count ? 0 : 1;
}

// A loop that records the longest gap between two of its turns while `body` runs (which must
// keep the event loop turning, as the window's commands do while they wait).
template <class F>
qint64 longestGap(F body) {
  QElapsedTimer t;
  qint64 longest = 0, last = 0;
  QTimer beat;
  beat.setInterval(5);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    longest = std::max(longest, t.elapsed() - last);
    last = t.elapsed();
  });
  t.start();
  beat.start();
  body();
  QApplication::processEvents();
  longest = std::max(longest, t.elapsed() - last);
  return longest;
}

int stopRestore(int count) {
  const std::string dir = qv::test::MakeTempSubdir("bench-rows");
  const std::string clipFile = qv::test::Fixture(clip("mp4", 20, 640, 360));
  const std::string listFile = dir + "tasklist.xml";
  {
    qvtest::Harness h;
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(dir + "clip" + std::to_string(i) + ".mp4");
      fs::create_hard_link(clipFile, files.back());  // rows of their own, no disk for copies
    }
    QElapsedTimer t;
    t.start();
    for (const std::string& f : files)
      if (h.add(f) < 0) return 1;
    std::printf("stop-restore: %d rows prepared in %.2f s\n", count, t.elapsed() / 1000.0);
    h.conversion->Start();
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 2000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    h.prompts.answers = {true};
    t.start();
    const qint64 stopGap = longestGap([&] { h.conversion->Stop(); });
    std::printf("stop-restore: Stop with %d rows took %lld ms, longest event-loop gap %lld ms\n",
                count, static_cast<long long>(t.elapsed()), static_cast<long long>(stopGap));
    t.start();
    std::string why;
    const std::string text = qv::TaskListText(h.list);
    const qint64 textMs = t.elapsed();
    if (!qv::WriteTaskListFile(text, listFile, &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    std::printf("stop-restore: saving %d rows took %lld ms (%lld kB): the text %lld ms (on the "
                "GUI thread), the write %lld ms\n",
                count, static_cast<long long>(t.elapsed()),
                static_cast<long long>(fs::file_size(listFile) / 1024),
                static_cast<long long>(textMs), static_cast<long long>(t.elapsed() - textMs));
    // The close of a running batch: stop and save, as Ctrl+Q does.
    h.conversion->Start();
    run.start();
    while (run.elapsed() < 1000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    t.start();
    const qint64 quitGap = longestGap([&] {
      h.conversion->Detach();
      qv::SaveTaskList(h.list, listFile);
    });
    std::printf("stop-restore: the close (stop and save) took %lld ms, longest event-loop gap "
                "%lld ms\n",
                static_cast<long long>(t.elapsed()), static_cast<long long>(quitGap));
  }
  {
    qvtest::Harness h;
    qv::TTaskKeeper keeper(h.list, listFile);
    size_t restored = 0;
    QElapsedTimer t;
    t.start();
    // As the window restores: the file read on a thread of its own, the rows moved into the
    // list (and the view told) a slice at a time.
    QEventLoop loop;
    const qint64 gap = longestGap([&] {
      keeper.BeginRestore([&](int first, int n) { h.model->RowsInserted(first, n); },
                          [&](size_t n) {
                            restored = n;
                            loop.quit();
                          });
      if (keeper.Restoring()) loop.exec();
    });
    std::printf("stop-restore: %zu rows restored in %lld ms, longest event-loop gap %lld ms; "
                "resident memory %.1f MB\n",
                restored, static_cast<long long>(t.elapsed()), static_cast<long long>(gap),
                residentKb().first / 1024.0);
    return restored == size_t(count) ? 0 : 1;
  }
}

// One batch of `count` clips. With `probe`, a 5 ms timer measures the event loop's gaps (and
// itself costs the thread CPU time); without it the thread's CPU time is the window's own.
int convertOnce(int count, bool probe) {
  qvtest::Harness h;
  h.engine.SetProgressInterval(500);  // the window's (the engine's default)
  for (int i = 0; i < count; ++i) {
    const std::string src = qv::test::Fixture(clip("mp4", 20, 640, 360));
    const std::string copy = qv::test::TempPath("src" + std::to_string(i) + ".mp4");
    fs::copy_file(src, copy, fs::copy_options::overwrite_existing);
    if (h.add(copy) < 0) return 1;
  }
  QElapsedTimer beat;
  qint64 longest = 0, last = 0, longestAt = 0;
  double lastCpu = 0, longestCpu = 0;    // GUI thread CPU time spent within the longest gap
  double lastWait = 0, longestWait = 0;  // and the time it waited for a free CPU
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const qint64 now = beat.elapsed();
    const double cpuNow = threadCpuSeconds();
    const double waitNow = threadRunQueueWait();
    if (now - last > longest) {
      longestAt = last;
      longest = now - last;
      longestCpu = cpuNow - lastCpu;
      longestWait = waitNow - lastWait;
    }
    last = now;
    lastCpu = cpuNow;
    lastWait = waitNow;
  });
  int repaints = 0;
  QObject::connect(h.model.get(), &QAbstractItemModel::dataChanged, [&] { ++repaints; });
  h.view.resize(700, 300);
  h.view.show();
  // The window is on screen before a batch starts: its first paint is not part of the run.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 500) QApplication::processEvents(QEventLoop::AllEvents, 50);

  const double cpu0 = threadCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  beat.start();
  lastCpu = threadCpuSeconds();
  lastWait = threadRunQueueWait();
  if (probe) timer.start();
  h.conversion->Start();
  // The window's own loop: nothing but events.
  QEventLoop loop;
  QObject::connect(h.conversion.get(), &qv::TConversionController::BatchEnded, &loop,
                   &QEventLoop::quit);
  if (h.conversion->BatchRunning()) loop.exec();
  timer.stop();
  const double seconds = wall.elapsed() / 1000.0;
  const double cpu = threadCpuSeconds() - cpu0;
  int finished = 0;
  for (const qv::TTaskRow& r : h.list.Rows()) finished += r.State == "100%";
  if (probe)
    std::printf("convert: %d jobs (%d finished) in %.1f s; GUI thread's longest event-loop gap "
                "%lld ms (from %.2f s on: %.0f ms on the CPU, %.0f ms runnable but waiting for "
                "a CPU)\n",
                count, finished, seconds, static_cast<long long>(longest), longestAt / 1000.0,
                longestCpu * 1000, longestWait * 1000);
  else
    std::printf("convert: %d jobs (%d finished) in %.1f s; GUI thread CPU %.3f s = %.2f %% of "
                "one core; %d row repaints\n",
                count, finished, seconds, cpu, 100.0 * cpu / seconds, repaints);
  return finished == count ? 0 : 1;
}

int convert(int count) {
  const int a = convertOnce(count, false);
  const int b = convertOnce(count, true);
  return a | b;
}

}  // namespace

int main(int argc, char** argv) {
  qv::TuneHeapForMediaFiles();  // as the window does
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QObject context;
  qv::shell::QtDispatcher dispatcher(&context);
  qv::SetMainDispatcher(&dispatcher);
  const std::string mode = argc > 1 ? argv[1] : "";
  const int count = argc > 2 ? std::atoi(argv[2]) : 0;
  int rc = 2;
  if (mode == "add-folder" && count > 0) rc = addFolder(count);
  else if (mode == "convert" && count > 0) rc = convert(count);
  else if (mode == "stop-restore" && count > 0) rc = stopRestore(count);
  else std::fprintf(stderr, "usage: tasks_bench add-folder N | stop-restore N | convert N\n");
  qv::SetMainDispatcher(nullptr);
  return rc;
}
