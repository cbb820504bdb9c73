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
// An existing output is refused unless -y is given (-n refuses it without asking, as without
// either: nobody is asked). A plain file output is written to a locked temporary file beside it
// (TPartFile) and renamed when its job has ended, so an existing file is replaced (with -y) only by
// a whole new one, and a file that appeared meanwhile is never replaced without -y. An option
// name that neither the engine's option table nor the libraries know is a usage error.
//
// Progress goes to stderr. Ctrl-C (SIGINT), SIGTERM and SIGHUP ask the jobs to stop: they end at
// the next packet and write a complete, shorter file. Further signals are answered on stderr; only
// the fourth ends the program at once.
//
// Exit status: 0 every job finished; 1 a job or its set-up failed, or the output exists (the
// message is on stderr); 2 the arguments could not be read; 3 every job finished, some with
// errors (most packets could not be decoded; the message is on stderr); 128+N the jobs were
// stopped by signal N.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "engine/component.h"
#include "media/dispatcher.h"
#include "media/ffapi.h"
#include "media/util.h"
#include "platform/paths.h"
#include "tasks/tasklist.h"
#include "tasks/taskoutput.h"
#include "tasks/taskprep.h"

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
  bool overwrite = false;       // -y
  bool neverOverwrite = false;  // -n
  TInputOptions input;
  TOutputOptions output;
  std::string inputFile;
  std::string outputFile;
};

int usageError(const std::string& text) {
  std::fprintf(stderr, "transcode: %s\n", text.c_str());
  return UsageError("transcode");
}

// The names of the engine's option table (every other name goes to the libraries' options).
const char* const kEngineOptions[] = {
    "L", "h", "version", "formats", "f", "i", "y", "map", "addinput", "burnsub", "map_meta_data",
    "t", "fs", "ss", "itsoffset", "itsscale", "timestamp", "metadata", "dframes", "benchmark",
    "dump", "hex", "re", "loop_input", "loop_output", "v", "loglevel", "target", "threads",
    "vsync", "async", "adrift_threshold", "vglobal", "copyts", "shortest", "dts_delta_threshold",
    "programid", "xerror", "copyinkf", "b", "vb", "vframes", "r", "s", "aspect", "pix_fmt",
    "croptop", "cropbottom", "cropleft", "cropright", "padtop", "padbottom", "padleft",
    "padright", "padcolor", "intra", "vn", "vdt", "qscale", "rc_override", "vcodec",
    "me_threshold", "sameq", "pass", "passlogfile", "autorotate", "deinterlace", "psnr",
    "vstats", "vstats_file", "vhook", "vfilters", "intra_matrix", "inter_matrix", "top", "dc",
    "vtag", "newvideo", "qphist", "force_fps", "ab", "aframes", "aq", "ar", "ac", "an", "acodec",
    "atag", "vol", "newaudio", "alang", "sample_fmt", "sn", "scodec", "newsubtitle", "slang",
    "stag", "vc", "tvstd", "isync", "muxdelay", "muxpreload", "absf", "vbsf", "sbsf", "apre",
    "vpre", "spre"};

bool classKnows(const AVClass* cls, const char* name) {
  return cls && ff::avutil.av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// Whether the engine can do anything with an option of this name: a row of its table, an option
// of the codec, format, scaler or resampler contexts (also with a stream letter in front, "ab"
// style), or a private option of any encoder, decoder, muxer or demuxer. Needs the libraries.
bool knownOption(const std::string& name) {
  for (const char* n : kEngineOptions)
    if (name == n) return true;
  const char* n = name.c_str();
  if (classKnows(ff::avcodec.avcodec_get_class(), n) ||
      classKnows(ff::avformat.avformat_get_class(), n) ||
      classKnows(ff::swscale.sws_get_class(), n) ||
      (ff::swresample.swr_get_class && classKnows(ff::swresample.swr_get_class(), n)))
    return true;
  if (name.size() > 1 && (name[0] == 'a' || name[0] == 'v' || name[0] == 's') &&
      classKnows(ff::avcodec.avcodec_get_class(), n + 1))
    return true;
  void* it = nullptr;
  while (const AVCodec* c = ff::avcodec.av_codec_iterate(&it))
    if (classKnows(c->priv_class, n)) return true;
  it = nullptr;
  while (const AVOutputFormat* f = ff::avformat.av_muxer_iterate(&it))
    if (classKnows(f->priv_class, n)) return true;
  it = nullptr;
  while (const AVInputFormat* f = ff::avformat.av_demuxer_iterate(&it))
    if (classKnows(f->priv_class, n)) return true;
  return false;
}

// The first option line whose name no one knows ("" when all are known).
std::string unknownOptionIn(const std::string& lines) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    const std::string name = lines.substr(start, lines.find('=', start) - start);
    if (!knownOption(name)) return name;
    start = end + 1;
  }
  return {};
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
  while (i < args.size() && (args[i] == "--jobs" || args[i] == "--parallel" || args[i] == "-y" ||
                             args[i] == "-n")) {
    if (args[i] == "-y" || args[i] == "-n") {
      (args[i] == "-y" ? t.overwrite : t.neverOverwrite) = true;
      ++i;
      continue;
    }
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
    if (name == "y" || name == "n") {  // anywhere, as the tool's own switches
      (name == "y" ? t.overwrite : t.neverOverwrite) = true;
      ++i;
      continue;
    }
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
  if (t.overwrite && t.neverOverwrite) return usageError("-y and -n exclude each other");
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
  if (!engine.LoadLibraries(ProgramPaths().LibraryDir())) {
    std::fprintf(stderr, "transcode: %s\n", engine.LastError().c_str());
    return 1;
  }
  for (const std::string* lines : {&t.input.ExtOptions, &t.output.ExtOptions})
    if (std::string name = unknownOptionIn(*lines); !name.empty())
      return usageError("unknown option -" + name);

  // The outputs: refused when they exist (unless -y), else written through temporary files.
  std::vector<std::string> outputs;
  std::vector<std::unique_ptr<TPartFile>> parts;
  for (int k = 1; k <= t.jobs; ++k) {
    const std::string name = t.jobs > 1 ? numberedName(t.outputFile, k) : t.outputFile;
    struct stat st, in;
    const bool plain = UsesPartFile(name, t.output);
    // Written under another name and renamed, the output would replace its own input (the
    // engine's check compares the names it opens): refused here, with -y too.
    if (plain && ::stat(name.c_str(), &st) == 0 && ::stat(t.inputFile.c_str(), &in) == 0 &&
        st.st_dev == in.st_dev && st.st_ino == in.st_ino) {
      std::fprintf(stderr,
                   "transcode: Output file '%s' is the same file as input '%s'; choose another "
                   "output name\n",
                   name.c_str(), t.inputFile.c_str());
      return 1;
    }
    if (plain && ::stat(name.c_str(), &st) == 0 && (!t.overwrite || S_ISDIR(st.st_mode))) {
      std::fprintf(stderr, "transcode: %s exists%s\n", name.c_str(),
                   S_ISDIR(st.st_mode) ? " and is a folder"
                   : t.neverOverwrite  ? ""
                                       : " (-y replaces it)");
      return 1;
    }
    auto part = std::make_unique<TPartFile>();
    std::string why;
    if (plain && !part->Create(name, &why)) {
      std::fprintf(stderr, "transcode: %s\n", why.c_str());
      return 1;
    }
    outputs.push_back(name);
    parts.push_back(std::move(part));
  }
  // Every temporary file goes unless its job's output was renamed to its name.
  struct RemoveParts {
    std::vector<std::unique_ptr<TPartFile>>& parts;
    ~RemoveParts() {
      for (auto& p : parts) p->Remove();
    }
  } removeParts{parts};

  for (int k = 1; k <= t.jobs; ++k) {
    TInputOptions in = t.input;
    in.FileName = t.inputFile;
    int32_t index = engine.AddInput(t.inputFile, &in);
    if (index < 0) {
      std::fprintf(stderr, "transcode: %s\n", engine.LastError().c_str());
      return 1;
    }
    TOutputOptions out = t.output;
    const std::string& final = outputs[size_t(k - 1)];
    out.FileName = final;
    if (parts[size_t(k - 1)]->Held()) {
      // The container the final name asks for, unless an option line chose one.
      if (!OptionLineValue(out.ExtOptions, "f")) out.FileFormat = ContainerForOutput(final, out);
      out.FileName = parts[size_t(k - 1)]->Path();
    }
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
    engine.ClearJobs();
    for (size_t k = 0; k < outputs.size(); ++k)
      if (!parts[k]->Held()) RemoveEmptyOutput(outputs[k]);
    std::fprintf(stderr, "transcode: stopped before the conversion started\n");
    return StoppedExitStatus();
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
    // A finished job, or one stopped by a signal that closed its file: the output takes its name
    // (replacing a file there only with -y).
    TPartFile& part = *parts[k];
    struct stat st;
    if (part.Held() && !r.exception && ::stat(part.Path().c_str(), &st) == 0 && st.st_size > 0) {
      const int err = t.overwrite ? RenameReplacing(part.Path(), outputs[k])
                                  : RenameNoReplace(part.Path(), outputs[k]);
      if (err == 0) {
        part.Release();
      } else {
        std::fprintf(stderr, "transcode: cannot write %s: %s\n", outputs[k].c_str(),
                     err == EEXIST ? "a file appeared under that name (-y replaces it)"
                                   : std::strerror(err));
        rc = 1;
        continue;
      }
    }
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
      rc = StopSignalled() ? StoppedExitStatus() : 1;
    }
  }
  return rc;
}

}  // namespace qv::cli
