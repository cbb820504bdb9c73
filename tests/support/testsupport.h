// Shared support for the tests: a scratch folder per test process, running programs without a
// shell, and reading media files back with ffprobe as an independent checker.
//
// Everything here is safe to call from any thread of a test; the temporary folder is created on
// first use and removed when the process exits (keep it with QV_KEEP_TMP=1).
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// ---- folders ---------------------------------------------------------------------------------

// The scratch folder of this test process, with a trailing "/". Created on first call, removed
// with everything in it at exit unless the environment variable QV_KEEP_TMP is set.
const std::string& TempDir();

// TempDir() + name. Creates the parent folders of a name such as "a/b/c.mp4".
std::string TempPath(const std::string& name);

// A fresh, empty sub-folder of TempDir() whose name starts with prefix.
std::string MakeTempSubdir(const std::string& prefix = "dir");

// The program folder under test (env QV_APP_DIR, with a trailing "/"), and the command-line tool
// inside it. Both fail the calling test's expectations by returning "" when QV_APP_DIR is unset.
std::string AppDir();
std::string CliPath();

// Whole-file helpers. ReadFile returns nullopt when the file cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data);
int64_t FileSize(const std::string& path);  // -1 when missing

// ---- running programs ------------------------------------------------------------------------

struct CommandOptions {
  std::string stdinData;                      // written to the child's stdin, then closed
  std::map<std::string, std::string> setEnv;  // added to / replacing the parent's environment
  std::vector<std::string> unsetEnv;          // removed from the child's environment
  std::string workDir;                        // "" = the current folder
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};  // then SIGKILL
  // Called after every read of the child's output, with its process id and all of stdout and
  // stderr read so far: tests that signal the child at a certain point of its run.
  std::function<void(int pid, const std::string& out, const std::string& err)> watch;
};

struct CommandResult {
  int exitCode = -1;      // the exit status; -1 when the program did not exit normally
  int termSignal = 0;     // the signal that ended it, 0 when it exited
  bool timedOut = false;  // killed after CommandOptions::timeout
  bool started = false;   // false when the program could not be run at all (see out/err)
  std::string out;
  std::string err;
  bool ok() const { return started && !timedOut && exitCode == 0; }
};

// Runs argv[0] (searched in PATH when it has no "/") with the given arguments: no shell, so no
// argument is ever interpreted. Collects stdout and stderr completely. The first call makes the
// calling process ignore SIGPIPE, so that a child that stops reading its input harms nobody.
CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

// RunCommand({CliPath(), args...}).
CommandResult RunCli(const std::vector<std::string>& args, const CommandOptions& options = {});

// ---- ffprobe ---------------------------------------------------------------------------------

// The format and stream sections of one ffprobe run, as a flat key -> value map with keys such
// as "format.duration", "format.tags.title", "streams.stream.0.codec_name".
class ProbeInfo {
 public:
  bool ok = false;    // ffprobe ran and exited 0
  std::string error;  // its stderr (or why it could not run)
  std::map<std::string, std::string> fields;

  bool Has(const std::string& key) const;
  std::string Get(const std::string& key, const std::string& fallback = "") const;
  int64_t GetInt(const std::string& key, int64_t fallback = -1) const;
  double GetDouble(const std::string& key, double fallback = -1) const;

  // Format section.
  std::string FormatName() const { return Get("format.format_name"); }
  double Duration() const { return GetDouble("format.duration"); }
  int64_t BitRate() const { return GetInt("format.bit_rate"); }
  // A tag of the file, by case-insensitive name: the format's, else the first stream's that has
  // it (Ogg keeps the file's tags in its streams).
  std::string Tag(const std::string& name) const;

  // Streams: index i as ffprobe numbers them.
  int StreamCount() const;
  std::string Stream(int i, const std::string& key, const std::string& fallback = "") const;
  int64_t StreamInt(int i, const std::string& key, int64_t fallback = -1) const;
  double StreamDouble(int i, const std::string& key, double fallback = -1) const;
  std::string CodecType(int i) const { return Stream(i, "codec_type"); }
  std::string CodecName(int i) const { return Stream(i, "codec_name"); }
  int Width(int i) const { return int(StreamInt(i, "width")); }
  int Height(int i) const { return int(StreamInt(i, "height")); }
  std::string PixFmt(int i) const { return Stream(i, "pix_fmt"); }
  int SampleRate(int i) const { return int(StreamInt(i, "sample_rate")); }
  int Channels(int i) const { return int(StreamInt(i, "channels")); }
  double StreamDuration(int i) const { return StreamDouble(i, "duration"); }
  // "num/den" fields as a number: avg_frame_rate, r_frame_rate, time_base; -1 when absent or
  // 0/0. SampleAspect gives the "num:den" field sample_aspect_ratio as a number.
  double Rational(int i, const std::string& key) const;
  double FrameRate(int i) const { return Rational(i, "avg_frame_rate"); }
  double SampleAspect(int i) const;
  // nb_read_frames when the probe counted frames, else nb_frames; -1 when neither is known.
  int64_t Frames(int i) const;

  // Index of the n-th stream of a type ("video", "audio", "subtitle"), -1 when there is none.
  int FindStream(const std::string& type, int n = 0) const;
  int CountStreams(const std::string& type) const;
};

struct ProbeOptions {
  bool countFrames = false;            // -count_frames (decodes the whole file)
  std::vector<std::string> extraArgs;  // placed before the file name
};

// ffprobe -v error -of flat -show_format -show_streams [...] file:path. The "file:" prefix keeps
// names with ":" or a leading "-" plain file names; format.filename shows it.
ProbeInfo FFprobe(const std::string& path, const ProbeOptions& options = {});

// One packet as ffprobe lists it. Times are in seconds; NaN when the packet has none.
struct ProbePacket {
  double pts = 0, dts = 0, duration = 0;
  int64_t size = 0;
  bool key = false;
};

// The packets of one stream, in file order. selector is an ffprobe stream specifier such as
// "v:0" or "a:0". Empty when the file cannot be read.
std::vector<ProbePacket> FFprobePackets(const std::string& path, const std::string& selector);

// Decodes every stream of a file with ffmpeg into the null muxer and returns the run (its stderr
// holds the decoder's complaints at level "error").
CommandResult FFmpegDecode(const std::string& path);

// The sizes of the first video stream's decoded pictures in order, as "WxH", read by ffprobe.
std::vector<std::string> DecodedSizes(const std::string& path);

// Formats a ProbeInfo for failure messages.
std::string Dump(const ProbeInfo& info);

// While it lives, files of this process cannot grow beyond `bytes` (writes fail with EFBIG, as
// on a full disk).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t oldSignal_{};
};

}  // namespace qv::test
