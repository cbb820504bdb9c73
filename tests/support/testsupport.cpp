/*
 * Provides test helpers: a per-process scratch folder, whole-file reads and writes, a fork/exec
 * runner that captures output under a timeout, and parsers for ffprobe output. TempDir creates the
 * folder lazily on first use, and TempPath and MakeTempSubdir build names inside it. RunCommand is
 * where programs are started: RunCli, FFprobe, FFprobePackets, FFmpegDecode and DecodedSizes all
 * call it and parse its captured stdout. FFprobe stores ffprobe's flat key=value lines in
 * ProbeInfo::fields, and the ProbeInfo accessors read them back by rebuilding the same dotted
 * keys.
 */
#include "testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

// environ is the process environment, which ChildEnvironment copies for the child.
extern char** environ;

namespace qv::test {

namespace fs = std::filesystem;

// ---- folders ---------------------------------------------------------------------------------

namespace {

// Owns the scratch folder; the static instance removes it at exit.
class TempFolder {
 public:
  // call_once creates the folder exactly once even if threads race. The pid in the name plus
  // mkdtemp's random suffix keeps concurrent runs apart, and the trailing '/' lets callers append
  // names directly.
  const std::string& Path() {
    std::call_once(once_, [this] {
      std::string base = fs::temp_directory_path().string();
      std::string pattern = base + "/qv-test-" + std::to_string(getpid()) + "-XXXXXX";
      std::vector<char> buf(pattern.begin(), pattern.end());
      buf.push_back('\0');
      if (!mkdtemp(buf.data())) {
        std::fprintf(stderr, "cannot create a temporary folder under %s: %s\n", base.c_str(),
                     std::strerror(errno));
        // Aborting here is deliberate, since every later helper depends on this folder.
        std::abort();
      }
      path_ = std::string(buf.data()) + "/";
      owner_ = getpid();
    });
    return path_;
  }

  ~TempFolder() {
    // A forked child that exits must not remove its parent's folder.
    if (path_.empty() || owner_ != getpid()) return;
    // Setting QV_KEEP_TMP to any value, even an empty one, keeps the files.
    if (std::getenv("QV_KEEP_TMP")) {
      std::fprintf(stderr, "temporary files kept in %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor at exit.
    fs::remove_all(path_, ec);
  }

 private:
  std::once_flag once_;
  std::string path_;  // fixed after the first call
  pid_t owner_ = 0;
};

// The function-local static is built on first use and destroyed at exit, and its destructor
// removes the folder.
TempFolder& Folder() {
  static TempFolder folder;
  return folder;
}

}  // namespace

const std::string& TempDir() { return Folder().Path(); }

// Only the parent folders are created, so "a/b.txt" makes "a/" but not the file. Errors are
// ignored and show up when the file is opened.
std::string TempPath(const std::string& name) {
  std::string path = TempDir() + name;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  return path;
}

std::string MakeTempSubdir(const std::string& prefix) {
  static std::atomic<int> counter{0};
  for (;;) {
    // create_directory returns false without an error when the name exists, so the loop tries the
    // next number: if "run-1" is taken, it tries "run-2". A real error returns "".
    std::string path = TempDir() + prefix + "-" + std::to_string(++counter);
    std::error_code ec;
    if (fs::create_directory(path, ec)) return path + "/";
    if (ec) return "";
  }
}

std::string AppDir() {
  const char* dir = std::getenv("QV_APP_DIR");
  // An unset or empty QV_APP_DIR gives "", so CliPath also gives "".
  if (!dir || !*dir) return "";
  std::string s = dir;
  if (s.back() != '/') s += '/';
  return s;
}

std::string CliPath() {
  std::string dir = AppDir();
  return dir.empty() ? "" : dir + "quorvia-cli";
}

// This returns nullopt when the file cannot be opened or a read sets badbit. An empty file gives
// an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data.data(), std::streamsize(data.size()));
  // The flush result decides success, so write errors still buffered in the stream are reported.
  return bool(out.flush());
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // Missing files and other errors give -1.
  return ec ? -1 : int64_t(size);
}

// ---- running programs ------------------------------------------------------------------------

namespace {

// Fd owns a descriptor and is non-copyable so it is never closed twice. Close resets it to -1,
// which makes repeated calls harmless and lets the poll loop treat fd >= 0 as "still open".
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  // O_CLOEXEC keeps every pipe end out of the exec'd program. The child's dup2 copies on 0-2 do
  // not carry the flag, so they survive the exec.
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd.fd = p[0];
  writeEnd.fd = p[1];
  return true;
}

// The parent environment is copied minus the names in setEnv or unsetEnv, then setEnv is appended,
// so a set value replaces an inherited one instead of duplicating it. An entry without '=' uses
// the whole text as its name.
std::vector<std::string> ChildEnvironment(const CommandOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (options.setEnv.count(name)) continue;
    if (std::find(options.unsetEnv.begin(), options.unsetEnv.end(), name) != options.unsetEnv.end())
      continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : options.setEnv) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandResult result;
  if (argv.empty() || argv[0].empty()) {
    result.err = "no program to run";
    return result;
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  // The const_cast is only for execvpe's signature; argv and envStrings own the strings until the
  // call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings = ChildEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd inR, inW, outR, outW, errR, errW, execR, execW;
  if (!MakePipe(inR, inW) || !MakePipe(outR, outW) || !MakePipe(errR, errW) ||
      !MakePipe(execR, execW)) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }

  pid_t pid = fork();
  if (pid < 0) {
    result.err = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    // The child's stdin, stdout and stderr become pipe ends.
    dup2(inR.fd, 0);
    dup2(outW.fd, 1);
    dup2(errW.fd, 2);
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) {
      int e = errno;
      (void)!write(execW.fd, &e, sizeof e);
      _exit(127);
    }
    execvpe(args[0], args.data(), envp.data());
    int e = errno;
    (void)!write(execW.fd, &e, sizeof e);
    _exit(127);
  }

  // The parent closes the child's ends, because otherwise out and err would never reach
  // end-of-file while the parent still held a write end.
  inR.Close();
  outW.Close();
  errW.Close();
  execW.Close();

  // The exec pipe closes on a successful exec (O_CLOEXEC) or carries the errno of the failure.
  int execErrno = 0;
  ssize_t n;
  do n = read(execR.fd, &execErrno, sizeof execErrno);
  while (n < 0 && errno == EINTR);
  // A successful exec closes the write end, so the read returns 0. Only a full int means failure.
  bool execFailed = n == sizeof execErrno;

  signal(SIGPIPE, SIG_IGN);  // a child that does not read its stdin must not kill us
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  size_t inPos = 0;
  // Non-blocking stdin makes a full pipe return EAGAIN, so output can still be drained instead of
  // the loop stalling.
  if (options.stdinData.empty() || execFailed)
    inW.Close();
  else
    fcntl(inW.fd, F_SETFL, O_NONBLOCK);

  char buf[65536];
  // The loop ends once both stdout and stderr reach end-of-file. Stdin is polled only while it
  // remains open.
  while (outR.fd >= 0 || errR.fd >= 0) {
    pollfd fds[3];
    int count = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outR.fd >= 0) fds[outIdx = count++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) fds[errIdx = count++] = {errR.fd, POLLIN, 0};
    if (inW.fd >= 0) fds[inIdx = count++] = {inW.fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // duration_cast truncates, so less than 1 ms left already counts as timed out. The child is
    // killed here and reaped by waitpid below.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // The 1 s cap makes the deadline be checked again at least once a second.
    int r = poll(fds, nfds_t(count), int(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      // POLLHUP and POLLERR also lead to a read, so end-of-file or a read error closes the
      // descriptor and the loop can finish.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd.fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, size_t(got));
      else if (got == 0 || errno != EINTR)
        fd.Close();
    };
    drain(outIdx, outR, result.out);
    drain(errIdx, errR, result.err);
    // watch gets the pid and all output gathered so far after each poll wake-up that has events.
    if (options.watch) options.watch(int(pid), result.out, result.err);
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t put =
          write(inW.fd, options.stdinData.data() + inPos, options.stdinData.size() - inPos);
      if (put > 0) inPos += size_t(put);
      // Stdin is closed once fully written or on a hard error such as EPIPE from an exited child,
      // so the child sees end-of-file.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || inPos >= options.stdinData.size())
        inW.Close();
    }
  }
  // This covers a loop that ended early through a timeout or a poll error.
  inW.Close();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // On exec failure, the captured stderr is replaced by this message and started stays false.
  if (execFailed) {
    result.err = "cannot run " + argv[0] + ": " + std::strerror(execErrno);
    return result;
  }
  // exitCode is set only for a normal exit, and termSignal only for death by a signal.
  result.started = true;
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.termSignal = WTERMSIG(status);
  return result;
}

CommandResult RunCli(const std::vector<std::string>& args, const CommandOptions& options) {
  // CliPath may be "", and RunCommand then reports "no program to run".
  std::vector<std::string> argv{CliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, options);
}

// ---- ffprobe ---------------------------------------------------------------------------------

namespace {

// Values of the flat writer are double-quoted with backslash escapes; numbers are bare.
std::string Unquote(std::string_view v) {
  // Unquoted values are returned unchanged. A backslash makes the next character literal, so
  // "a\"b" becomes a"b, and a lone trailing backslash is kept.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

bool ParseDouble(const std::string& s, double& value) {
  // "N/A" is ffprobe's marker for an unknown value. The whole text must parse, so "12abc" fails.
  if (s.empty() || s == "N/A") return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && p == s.data() + s.size();
}

// "30000/1001" gives about 29.97 and a plain number parses as itself. Bad text or a zero
// denominator gives -1, so "1:0" gives -1 while "0:1" gives 0.
double ParseRatio(const std::string& s, char sep) {
  auto pos = s.find(sep);
  if (pos == std::string::npos) {
    double v;
    return ParseDouble(s, v) ? v : -1;
  }
  double num, den;
  if (!ParseDouble(s.substr(0, pos), num) || !ParseDouble(s.substr(pos + 1), den) || den == 0)
    return -1;
  return num / den;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool ProbeInfo::Has(const std::string& key) const { return fields.count(key) != 0; }

std::string ProbeInfo::Get(const std::string& key, const std::string& fallback) const {
  auto it = fields.find(key);
  return it == fields.end() ? fallback : it->second;
}

int64_t ProbeInfo::GetInt(const std::string& key, int64_t fallback) const {
  std::string s = Get(key);
  int64_t value;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A missing key yields an empty string and so the fallback. "25.0" also falls back because the
  // whole text must be an integer.
  return (ec == std::errc() && p == s.data() + s.size() && !s.empty()) ? value : fallback;
}

double ProbeInfo::GetDouble(const std::string& key, double fallback) const {
  double value;
  return ParseDouble(Get(key), value) ? value : fallback;
}

std::string ProbeInfo::Tag(const std::string& name) const {
  // Containers differ in the case of the keys they read back (TITLE in some, title in others)
  // and in where they keep them: Ogg holds the file's tags in its first stream's comments.
  const std::string wanted = Lower(name);
  // A key matches when it starts with the prefix and its remainder equals the wanted name,
  // ignoring case.
  auto find = [&](const std::string& prefix) -> const std::string* {
    for (const auto& [key, value] : fields) {
      if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
          Lower(key.substr(prefix.size())) == wanted)
        return &value;
    }
    return nullptr;
  };
  // Format tags win over stream tags, and streams are searched in index order.
  if (const std::string* v = find("format.tags.")) return *v;
  for (int i = 0, n = StreamCount(); i < n; ++i)
    if (const std::string* v = find("streams.stream." + std::to_string(i) + ".tags.")) return *v;
  return "";
}

int ProbeInfo::StreamCount() const {
  // When nb_streams comes back negative, streams are counted by consecutive streams.stream.N.index
  // keys.
  int64_t n = GetInt("format.nb_streams");
  if (n >= 0) return int(n);
  int count = 0;
  while (Has("streams.stream." + std::to_string(count) + ".index")) ++count;
  return count;
}

std::string ProbeInfo::Stream(int i, const std::string& key, const std::string& fallback) const {
  return Get("streams.stream." + std::to_string(i) + "." + key, fallback);
}

int64_t ProbeInfo::StreamInt(int i, const std::string& key, int64_t fallback) const {
  return GetInt("streams.stream." + std::to_string(i) + "." + key, fallback);
}

double ProbeInfo::StreamDouble(int i, const std::string& key, double fallback) const {
  return GetDouble("streams.stream." + std::to_string(i) + "." + key, fallback);
}

double ProbeInfo::Rational(int i, const std::string& key) const {
  return ParseRatio(Stream(i, key), '/');
}

double ProbeInfo::SampleAspect(int i) const {
  return ParseRatio(Stream(i, "sample_aspect_ratio"), ':');
}

int64_t ProbeInfo::Frames(int i) const {
  int64_t n = StreamInt(i, "nb_read_frames");
  // nb_read_frames is present only after -count_frames; otherwise the container's nb_frames is
  // used.
  return n >= 0 ? n : StreamInt(i, "nb_frames");
}

int ProbeInfo::FindStream(const std::string& type, int n) const {
  for (int i = 0, count = StreamCount(); i < count; ++i)
    if (CodecType(i) == type && n-- == 0) return i;
  return -1;
}

int ProbeInfo::CountStreams(const std::string& type) const {
  int found = 0;
  for (int i = 0, count = StreamCount(); i < count; ++i) found += CodecType(i) == type;
  return found;
}

ProbeInfo FFprobe(const std::string& path, const ProbeOptions& options) {
  std::vector<std::string> argv{"ffprobe", "-v",           "error",        "-of",
                                "flat",    "-show_format", "-show_streams"};
  if (options.countFrames) argv.push_back("-count_frames");
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  // "file:" keeps names that start with "-" or contain ":" from being read as options/protocols.
  argv.push_back("file:" + path);
  CommandResult run = RunCommand(argv);

  ProbeInfo info;
  info.ok = run.ok();
  info.error = run.err;
  // Output is parsed even after a non-zero exit, as long as ffprobe started. For example,
  // streams.stream.0.codec_type="video" is stored as video under that key.
  if (!run.started) return info;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // A repeated key overwrites the earlier value.
    info.fields[line.substr(0, eq)] = Unquote(std::string_view(line).substr(eq + 1));
  }
  return info;
}

std::vector<ProbePacket> FFprobePackets(const std::string& path, const std::string& selector) {
  // p=0 drops the section name and nk=0 keeps the key names, so cells look like pts_time=0.040000
  // and are matched by name, whatever their order.
  CommandResult run = RunCommand(
      {"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
       "packet=pts_time,dts_time,duration_time,size,flags", "-of", "csv=p=0:nk=0", "file:" + path});
  std::vector<ProbePacket> packets;
  if (!run.ok()) return packets;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find('=') == std::string::npos) continue;  // blank separator lines
    ProbePacket p;
    // NaN marks a missing or "N/A" time.
    p.pts = p.dts = p.duration = std::numeric_limits<double>::quiet_NaN();
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) {
      auto eq = cell.find('=');
      if (eq == std::string::npos) continue;
      std::string key = cell.substr(0, eq), value = cell.substr(eq + 1);
      double d;
      if (key == "pts_time" && ParseDouble(value, d))
        p.pts = d;
      else if (key == "dts_time" && ParseDouble(value, d))
        p.dts = d;
      else if (key == "duration_time" && ParseDouble(value, d))
        p.duration = d;
      else if (key == "size" && ParseDouble(value, d))
        p.size = int64_t(d);
      else if (key == "flags")
        p.key = value.find('K') != std::string::npos;
    }
    packets.push_back(p);
  }
  return packets;
}

CommandResult FFmpegDecode(const std::string& path) {
  // This decodes every stream into the null muxer, so decoding errors land in the result's err.
  // -nostdin stops ffmpeg from reading the terminal.
  return RunCommand({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", "file:" + path,
                     "-f", "null", "-"});
}

std::vector<std::string> DecodedSizes(const std::string& path) {
  CommandResult run =
      RunCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "frame=width,height", "-of", "default=nw=1", "file:" + path});
  std::vector<std::string> sizes;
  size_t at = 0;
  // Only lines ending in a newline are scanned. Each width starts a new entry and the following
  // height completes it, so width=1920 then height=1080 gives "1920x1080", and a height before any
  // width is dropped.
  for (size_t end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = run.out.substr(at, end - at);
    if (line.rfind("width=", 0) == 0) sizes.push_back(line.substr(6));
    if (line.rfind("height=", 0) == 0 && !sizes.empty()) sizes.back() += "x" + line.substr(7);
  }
  return sizes;
}

std::string Dump(const ProbeInfo& info) {
  // A status line is followed by every field as key=value, one per line.
  std::string s = info.ok ? "ffprobe ok\n" : "ffprobe failed: " + info.error + "\n";
  for (const auto& [key, value] : info.fields) s += key + "=" + value + "\n";
  return s;
}

}  // namespace qv::test
