// quorvia-cli transcode [--jobs N] [--parallel P] [INPUT OPTIONS] -i INPUT [OUTPUT OPTIONS] OUTPUT
//
// One engine job through the engine component, exactly as the window runs its tasks. Every
// "-name value" pair becomes an option line "name=value" in the order given: before -i for the
// input, after it for the output. An option whose next argument starts with "-" and is not a
// number is a switch and gets an empty value. The last argument is always the output.
//
// --jobs N runs N copies of the same conversion (outputs NAME-1.EXT ... NAME-N.EXT) and
// --parallel P starts them P at a time (0: one after another on this thread); both are there for
// measuring the component.
//
// Progress goes to stderr. Ctrl-C (SIGINT), SIGTERM and SIGHUP ask the jobs to stop: they end at
// the next packet and write a complete, shorter file. Further signals are answered on stderr; only
// the fourth ends the program at once.
//
// Exit status: 0 every job finished; 1 a job or its set-up failed (the message is on stderr);
// 2 the arguments could not be read; 3 every job finished, some with errors (most packets could
// not be decoded; the message is on stderr); 130 the jobs were stopped by a signal.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "engine/component.h"
#include "media/dispatcher.h"
#include "media/util.h"
#include "platform/paths.h"
#include "tasks/tasklist.h"

namespace qv::cli {

namespace {

bool isNumber(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  std::strtod(s.c_str(), &end);
  return end && *end == '\0';
}

bool isOptionName(const std::string& s) { return s.size() > 1 && s[0] == '-' && !isNumber(s); }

struct TranscodeArgs {
  int jobs = 1;
  int parallel = 1;
  TInputOptions input;
  TOutputOptions output;
  std::string inputFile;
  std::string outputFile;
};

int usageError(const std::string& text) {
  std::fprintf(stderr, "transcode: %s\n", text.c_str());
  std::fprintf(stderr,
               "usage: quorvia-cli transcode [--jobs N] [--parallel P] [INPUT OPTIONS] -i INPUT "
               "[OUTPUT OPTIONS] OUTPUT\n");
  return 2;
}

bool readCount(const std::string& text, int low, int& out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > 64) return false;
  out = int(v);
  return true;
}

// Returns 0 when the arguments were read, else the exit status after the message.
int parseArgs(const Args& args, TranscodeArgs& t) {
  size_t i = 0;
  // The tool's own switches come first.
  while (i < args.size() && (args[i] == "--jobs" || args[i] == "--parallel")) {
    if (i + 1 >= args.size()) return usageError(args[i] + " needs a number");
    int low = args[i] == "--jobs" ? 1 : 0;
    int& target = args[i] == "--jobs" ? t.jobs : t.parallel;
    if (!readCount(args[i + 1], low, target))
      return usageError("bad number for " + args[i] + ": " + args[i + 1]);
    i += 2;
  }
  if (args.size() < i + 3) return usageError("an input and an output are needed");
  t.outputFile = args.back();
  if (isOptionName(t.outputFile)) return usageError("the last argument must be the output file");
  const size_t end = args.size() - 1;  // the output is never an option's value
  bool haveInput = false;
  std::string* lines = &t.input.ExtOptions;
  while (i < end) {
    const std::string& a = args[i];
    if (!isOptionName(a)) return usageError("unexpected argument: " + a);
    std::string name = a.substr(1);
    std::string value;
    bool hasValue = i + 1 < end && !isOptionName(args[i + 1]);
    if (name == "i") {
      if (haveInput) return usageError("only one input (-i) is supported");
      if (!hasValue) return usageError("-i needs a file name");
      t.inputFile = args[i + 1];
      haveInput = true;
      lines = &t.output.ExtOptions;
      i += 2;
      continue;
    }
    if (hasValue) value = args[i + 1];
    if (name.find('=') != std::string::npos) return usageError("bad option name: " + a);
    if (value.find_first_of("\r\n") != std::string::npos)
      return usageError("option values cannot hold line breaks: -" + name);
    // The output record's sync methods are applied after the option lines, so they are carried
    // in the record itself.
    if (haveInput && (name == "async" || name == "vsync") && isNumber(value)) {
      int v = std::atoi(value.c_str());
      (name == "async" ? t.output.AudioSyncMethod : t.output.VideoSyncMethod) = v;
    }
    *lines += name + "=" + value + "\n";
    i += hasValue ? 2 : 1;
  }
  if (!haveInput) return usageError("no input file (-i INPUT)");
  return 0;
}

// OUTPUT with "-k" before its extension.
std::string numberedName(const std::string& name, int k) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return name + "-" + std::to_string(k);
  return name.substr(0, dot) + "-" + std::to_string(k) + name.substr(dot);
}

std::string clock(int32_t ms) {
  if (ms < 0) ms = 0;
  return format("%02d:%02d:%02d.%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000 / 10);
}

struct JobResult {
  bool ended = false;
  bool finished = false;
  bool exception = false;
  std::string message;
};

}  // namespace

int cmdTranscode(const Args& args) {
  TranscodeArgs t;
  if (int rc = parseArgs(args, t)) return rc;

  // What the handlers use lives longer than the component that calls them.
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  std::mutex resultsMutex;  // results: written by the terminate handler, read at the end
  std::vector<JobResult> results(size_t(t.jobs));
  std::atomic<bool> allDone{false};
  bool stopAsked = false;  // main thread

  InstallStopSignals("transcode");
  TFFmpegEngine engine;
  if (!engine.LoadLibraries(AppDir() + "LibAV")) {
    std::fprintf(stderr, "transcode: %s\n", engine.LastError().c_str());
    return 1;
  }

  for (int k = 1; k <= t.jobs; ++k) {
    TInputOptions in = t.input;
    in.FileName = t.inputFile;
    int32_t index = engine.AddInput(t.inputFile, &in);
    if (index < 0) {
      std::fprintf(stderr, "transcode: %s\n", engine.LastError().c_str());
      return 1;
    }
    TOutputOptions out = t.output;
    out.FileName = t.jobs > 1 ? numberedName(t.outputFile, k) : t.outputFile;
    if (!engine.SetOutput(index, out.FileName, &out)) {
      std::fprintf(stderr, "transcode: %s\n", engine.LastError().c_str());
      return 1;
    }
  }

  engine.OnProgress = [&](void*, int32_t index, int32_t frame, int32_t fps, int32_t ms, float q,
                          float kbps, int64_t size, int32_t total) {
    std::string line = format("[%d] ", index);
    if (frame >= 0) line += format("frame=%5d fps=%3d q=%4.1f ", frame, fps, double(q));
    line += format("size=%8lldkB time=%s bitrate=%7.1fkbits/s", (long long)(size / 1024),
                   clock(ms).c_str(), double(kbps));
    if (total > 0) line += format(" %3d%%", int(std::min<int64_t>(100, int64_t(ms) * 100 / total)));
    std::fprintf(stderr, tty ? "%s\r" : "%s\n", line.c_str());
    std::fflush(stderr);
    // One after another the jobs run on this thread, so Ctrl-C is noticed here (once: the
    // jobs that never ran end on threads that need this handler to return).
    if (t.parallel == 0 && StopSignalled() && !stopAsked) {
      stopAsked = true;
      engine.Stop(false);
    }
  };
  engine.OnTerminate = [&](void*, int32_t index, bool finished, bool exception,
                           const std::string& message) {
    if (index < 0) {
      allDone = true;
      if (Dispatcher* d = MainDispatcher()) d->wake();
      return;
    }
    std::lock_guard<std::mutex> lock(resultsMutex);
    if (size_t(index) < results.size())
      results[size_t(index)] = {true, finished, exception, message};
  };

  // A signal during the set-up: nothing has run, so nothing is left behind.
  if (StopSignalled()) {
    std::vector<std::string> outputs;
    for (int32_t i = 0; i < engine.JobCount(); ++i)
      outputs.push_back(engine.Job(i).OutputOptions().FileName);
    engine.ClearJobs();
    for (const std::string& path : outputs) RemoveEmptyOutput(path);
    std::fprintf(stderr, "transcode: stopped before the conversion started\n");
    return kExitStopped;
  }

  engine.Start(t.parallel);
  while (!allDone.load()) {
    WaitServing([&] { return allDone.load() || (StopSignalled() && !stopAsked); });
    if (StopSignalled() && !stopAsked) {
      stopAsked = true;
      std::fprintf(stderr,
                   "%stranscode: stopping, the outputs are being finished (%d more signals end "
                   "the program at once)\n",
                   tty ? "\n" : "", kSignalsToEndAtOnce - 1);
      engine.Stop(true);
    }
  }
  if (tty) std::fprintf(stderr, "\n");

  std::lock_guard<std::mutex> lock(resultsMutex);
  int rc = 0;
  for (size_t k = 0; k < results.size(); ++k) {
    const JobResult& r = results[k];
    if (r.finished) {
      // Finished with errors: most packets could not be decoded.
      if (!r.message.empty()) {
        std::fprintf(stderr, "transcode: %s\n", r.message.c_str());
        if (rc == 0) rc = kExitFinishedWithErrors;
      }
      continue;
    }
    if (r.exception) {
      std::fprintf(stderr, "transcode: %s\n", r.message.c_str());
      rc = 1;
    } else if (rc == 0) {
      rc = StopSignalled() ? kExitStopped : 1;
    }
  }
  return rc;
}

}  // namespace qv::cli
