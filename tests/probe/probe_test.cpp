// The media prober on generated media: the file information text line by line, the records, the
// stream counts, bad input, and the numbers cross-checked against ffprobe.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fixturegen.h"
#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/prober.h"
#include "media/unicodeprotocol.h"
#include "testsupport.h"

namespace qv {
namespace {

using test::FFprobe;
using test::Fixture;
using test::FixtureRecipe;
using test::ProbeInfo;

// ---- helpers ----------------------------------------------------------------------------------

struct LogLine {
  // Each record keeps the level and the text exactly as the handler received them, and Has
  // compares both fields for equality.
  TLogLevel level;
  std::string text;
};

// Lines that reach the log bridge (library lines and the program's own), for the whole process.
class LogCapture {
 public:
  // The function-local static is built once, on the first call. Its constructor installs the
  // handler, so the first call has to come before the libraries are loaded; SetUp makes that call
  // first.
  static LogCapture& Get() {
    static LogCapture capture;
    return capture;
  }
  // The buffer is swapped out under the lock, so each captured line is handed out only once. Lines
  // that arrive later go into the now empty vector.
  std::vector<LogLine> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogLine> out;
    out.swap(lines_);
    return out;
  }
  // Has drains every captured line through Take, including the lines that do not match. A second
  // Has for the same line is therefore false unless the line was logged again. Call Take first to
  // drop older lines.
  bool Has(TLogLevel level, const std::string& text) {
    for (const LogLine& l : Take())
      if (l.level == level && l.text == text) return true;
    return false;
  }

 private:
  // The constructor is private, so the only way to reach the capture is Get, and at most one
  // handler is ever installed.
  LogCapture() {
    // The bridge must exist before avutil is bound, or the loader makes one without a handler.
    TFFLogger* logger = CurrentLogger();
    // A new TFFLogger is made only when CurrentLogger returns null. Otherwise the existing bridge
    // is reused, and its handler is replaced by the one set below.
    if (!logger) logger = new TFFLogger;
    // The opaque pointer and the numeric argument are ignored. The handler may run on whichever
    // thread logs, so it takes the same mutex as Take.
    logger->SetOnLog([this](const void*, uint32_t, TLogLevel level, const std::string& msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, msg});
    });
  }
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

class ProbeTest : public ::testing::Test {
 protected:
  // Order matters here. The capture comes first, then the libraries are loaded. The lines logged
  // while loading are then thrown away, so each test starts with an empty capture.
  void SetUp() override {
    LogCapture::Get();
    ASSERT_TRUE(FFLoader().LoadSet(EngineLibraries)) << FFLoader().LastError();
    LogCapture::Get().Take();
  }
};

// The text's lines; every line must end with CR LF.
std::vector<std::string> Lines(const std::string& text) {
  // Example: "a\r\n\r\nb\r\n" gives {"a", "", "b"}. Trailing text without CR LF adds a failure and
  // is dropped. A bare LF inside a line also fails. Empty text gives no lines.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "line without CR LF at " << pos << " in\n" << text;
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    lines.push_back(line);
    pos = end + 2;
  }
  return lines;
}

// rfind with position 0 matches only at the start, so this keeps every line beginning "Stream #",
// in text order. That includes the lines listed under a Program line.
std::vector<std::string> StreamLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("Stream #", 0) == 0) out.push_back(l);
  return out;
}

// Only a whole-line match counts; a line that merely contains the text does not.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

// Same starts-with test as StreamLines, for any prefix.
bool HasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// Rounds to the nearest microsecond rather than truncating. A double such as 0.9999999999 s
// therefore becomes 1000000, not 999999.
int64_t Micros(double seconds) { return std::llround(seconds * 1e6); }

// A small video fixture; the tests vary what they need.
FixtureRecipe Small(const std::string& container) {
  // The fixture is 160x120, one second long, with 22050 Hz mono audio. Every other field keeps the
  // FixtureRecipe default, and callers change only what their case needs.
  FixtureRecipe s;
  s.container = container;
  s.width = 160;
  s.height = 120;
  s.duration = 1.0;
  s.sampleRate = 22050;
  s.channels = 1;
  return s;
}

// ---- shared text routines -----------------------------------------------------------------------

TEST(ProbeTexts, FormatFileSizeThresholds) {
  // The thresholds are strict. 1024 stays in bytes and 1025 becomes 1.00 KB, so 1048576 still
  // reads 1024.00 KB. The last case is 5368709120 + 536870912 = 5905580032 bytes, which is 5.5
  // GiB.
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {-5, "-5 Byte"},
      {0, "0 Byte"},
      {1024, "1024 Byte"},
      {1025, "1.00 KB"},
      {1048576, "1024.00 KB"},
      {1048577, "1.00 MB"},
      {1073741824, "1024.00 MB"},
      {1073741825, "1.00 GB"},
      {5368709120 + 536870912, "5.50 GB"},  // beyond 32 bits
  };
  // The byte count is streamed after a failure so that the failing case can be named.
  for (const auto& c : cases) EXPECT_EQ(FormatFileSize(c.bytes), c.text) << c.bytes;
}

TEST(ProbeTexts, FormatTimestamp) {
  // 3723500000 us is 3723.5 s, which is 1 h 2 min 3.5 s, hence "01:02:03.500". A negative value
  // puts its sign in front of the whole text.
  const struct {
    int64_t us;
    const char* text;
  } cases[] = {
      {0, "00:00:00.000"},
      {3723500000, "01:02:03.500"},
      {999999, "00:00:00.999"},  // milliseconds are cut, not rounded
      {59999999, "00:00:59.999"},
      {(100LL * 3600 + 1) * 1000000, "100:00:01.000"},  // hours are not wrapped
      {-1500000, "-00:00:01.500"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.us), c.text) << c.us;
}

TEST(ProbeTexts, FormatRate) {
  // 30000/1001 is 29.97002…, printed with two decimals. 90000 and 1000 become "90k" and "1k", but
  // 12800 stays plain, so the k form is not chosen by size alone. A zero numerator or denominator
  // gives no text at all, not even the comma.
  const struct {
    int num, den;
    const char* text;
  } cases[] = {
      {25, 1, ", 25 tbr"},
      {30000, 1001, ", 29.97 tbr"},
      {24000, 1001, ", 23.98 tbr"},
      {90000, 1, ", 90k tbr"},
      {1000, 1, ", 1k tbr"},
      {12800, 1, ", 12800 tbr"},
      {1, 2, ", 0.50 tbr"},
      {0, 1, ""},
      {25, 0, ""},
  };
  // The rate pair is printed on failure as num/den.
  for (const auto& c : cases)
    EXPECT_EQ(FormatRate(c.num, c.den, "tbr"), c.text) << c.num << "/" << c.den;
}

// The cases group the codes by message. EIO and EOF share the truncation text. INVALIDDATA and
// EINVAL share the header text. Demuxer-not-found, protocol-not-found and EILSEQ all read "Unknown
// format". The last three append the system's own message. Multi-line texts join their lines with
// CR LF and have no final line end.
TEST(ProbeTexts, OpenErrorTextForTodaysCodes) {
  const std::string imageHelp =
      "f: Incorrect image filename syntax.\r\nUse '%d' to specify the image number:\r\n"
      "  for img1.jpg, img2.jpg, ..., use 'img%d.jpg';\r\n"
      "  for img001.jpg, img002.jpg, ..., use 'img%03d.jpg'.";
  const std::string ioError =
      "f: I/O error occurred\r\nUsually that means that input file is truncated and/or "
      "corrupted.";
  const struct {
    int code;
    std::string text;
  } cases[] = {
      {AVERROR(ENOENT), "f: no such file or directory"},
      {AVERROR(EIO), ioError},
      {AVERROR_EOF, ioError},
      {AVERROR(ENOMEM), "f: memory allocation error occurred"},
      {AVERROR_INVALIDDATA, "f: Error while parsing header"},
      {AVERROR(EINVAL), "f: Error while parsing header"},
      {AVERROR(EDOM), imageHelp},
      {AVERROR_DEMUXER_NOT_FOUND, "f: Unknown format"},
      {AVERROR_PROTOCOL_NOT_FOUND, "f: Unknown format"},
      {AVERROR(EILSEQ), "f: Unknown format"},
      {AVERROR(EISDIR), "f: Error while opening file: Is a directory"},
      {AVERROR(EACCES), "f: Error while opening file: Permission denied"},
      {AVERROR(ENAMETOOLONG), "f: Error while opening file: File name too long"},
  };
  // Every text is the name "f", then ": ", then the message for the code.
  for (const auto& c : cases) EXPECT_EQ(OpenErrorText("f", c.code), c.text) << c.code;
  // A percent sign in the name is text, not a format.
  EXPECT_EQ(OpenErrorText("img%d.jpg", AVERROR(ENOENT)), "img%d.jpg: no such file or directory");
}

// ---- the file information text -----------------------------------------------------------------

TEST_F(ProbeTest, FileInfoTextLineByLineWithMetadata) {
  // The artist tag is shown as "Author". The track "3/12" is shown as "#3", and the date fills
  // "Year".
  FixtureRecipe recipe = Small("mp4");
  recipe.tags = {{"title", "Probe Title"},
               {"artist", "Probe Artist"},
               {"album", "Probe Album"},
               {"comment", "Probe Comment"},
               {"copyright", "Probe (c)"},
               {"genre", "Probe Genre"},
               {"date", "2009"},
               {"track", "3/12"},
               {"creation_time", "2020-01-02T03:04:05.000000Z"}};
  const std::string& path = Fixture(recipe);
  ProbeInfo ref = FFprobe(path);
  ASSERT_TRUE(ref.ok) << ref.error;

  // tzset makes the C library reread TZ. The setting stays for the rest of the process, so tests
  // that read local time set their own zone. In this zone 03:04:05 UTC is shown as 11:04:05.
  setenv("TZ", "XST-8", 1);  // eight hours east of UTC, no daylight saving
  tzset();

  TAVProbe probe;
  ASSERT_TRUE(probe.Open(path)) << probe.LastError();
  std::vector<std::string> lines = Lines(probe.FileInfoText());
  // The head has sixteen lines, so this guard keeps the indexed comparisons below in range.
  ASSERT_GE(lines.size(), 16u);

  // The bit rate is divided as an integer: 123999 bit/s reads "123 Kbps". The size line reuses
  // FormatFileSize on ffprobe's byte count, so only the prober's number is checked here.
  const std::vector<std::string> head = {
      "File Name: " + path,
      "Format Name: " + ref.FormatName(),
      "Format Long Name: QuickTime / MOV",
      "File Size: " + FormatFileSize(ref.GetInt("format.size")),
      "StartTime: 0.000000",
      "Duration: " + FormatTimestamp(Micros(ref.Duration())),
      "Bit Rate: " + std::to_string(ref.BitRate() / 1000) + " Kbps",
      "Time Stamp: 2020-01-02 11:04:05",
      "Title: Probe Title",
      "Author: Probe Artist",
      "Copyright: Probe (c)",
      "Comment: Probe Comment",
      "Album: Probe Album",
      "Genre: Probe Genre",
      "Year: 2009",
      "Track: #3",
  };
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << "line " << i;

  // mp4 shows stream identifiers; its streams carry the language "und".
  std::vector<std::string> streams = StreamLines(lines);
  ASSERT_EQ(streams.size(), 2u);
  // Head plus two stream lines accounts for the whole text, so the text has no other lines.
  EXPECT_EQ(lines.size(), head.size() + 2);
  std::smatch m;
  // The first capture is the time base denominator, the second the tbn value and the third the
  // stream duration text.
  ASSERT_TRUE(std::regex_match(
      streams[0], m,
      std::regex(R"(Stream #0\[0x1\]\(und\), 1/(\d+): Video: h264 .*, 160x120.*, 25 tbr, )"
                 R"((\d+) tbn, 50 tbc, StartTime: 0\.000000, Duration: (\S+))")))
      << streams[0];
  EXPECT_EQ("1/" + m[1].str(), ref.Stream(0, "time_base"));
  // For this stream, tbn is the same number as the denominator of the time base.
  EXPECT_EQ(m[2].str(), m[1].str());
  EXPECT_EQ(m[3].str(), FormatTimestamp(Micros(ref.StreamDuration(0))));
  EXPECT_TRUE(std::regex_match(
      streams[1], std::regex(R"(Stream #1\[0x2\]\(und\), 1/22050: Audio: aac .*22050 Hz, mono, )"
                             R"(.*StartTime: 0\.000000, Duration: \d\d:\d\d:\d\d\.\d\d\d)")))
      << streams[1];

  TFileStreamInfo info;
  probe.GetFileStreamInfo(info);
  // The record keeps UTC seconds, while the text shows local time. The TZ set above therefore
  // changes only the text.
  EXPECT_EQ(info.TimeStamp, 1577934245);  // 2020-01-02 03:04:05 UTC
  EXPECT_EQ(info.Duration, Micros(ref.Duration()));
  EXPECT_EQ(info.StartTime, 0);
  // The record's bit rate is in bit/s, as ffprobe reports it. The text line shows Kbps.
  EXPECT_EQ(info.BitRate, ref.BitRate());
}

// The local time of the time stamp uses the zone's standard offset, also in summer.
TEST_F(ProbeTest, TimeStampIgnoresDaylightSaving) {
  // The fixture is video only, since the case needs just the time stamp.
  FixtureRecipe recipe = Small("mp4");
  recipe.audioCodec = "none";
  recipe.tags = {{"creation_time", "2020-07-01T12:00:00.000000Z"}};
  // The zone's standard offset is one hour east, and its summer time is two. For 12:00 UTC on July
  // 1 the text must show 13:00, not 14:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  TAVProbe probe;
  ASSERT_TRUE(probe.Open(Fixture(recipe))) << probe.LastError();
  EXPECT_TRUE(HasLine(Lines(probe.FileInfoText()), "Time Stamp: 2020-07-01 13:00:00"))
      << probe.FileInfoText();
}

// Rates as the stream lines write them, and the stream's time base in front of the codec text.
TEST_F(ProbeTest, StreamLineRates) {
  // timeBase is a fragment such as ", 1/90000: Video: mpeg2video" that must appear in the stream
  // line. rates is the rate run that follows the codec text.
  struct Case {
    FixtureRecipe recipe;
    std::string timeBase;
    std::string rates;
  };
  std::vector<Case> cases;
  {
    FixtureRecipe s = Small("ts");
    s.frameRate = {30000, 1001};
    cases.push_back({s, ", 1/90000: Video: mpeg2video", ", 29.97 tbr, 90k tbn"});
  }
  {
    FixtureRecipe s = Small("avi");
    s.videoCodec = "mpeg4";
    cases.push_back({s, ", 1/25: Video: mpeg4", ", 25 tbr, 25 tbn, 25 tbc,"});
  }
  {
    FixtureRecipe s = Small("mkv");
    s.videoCodec = "libx264";
    cases.push_back({s, ", 1/1000: Video: h264", ", 25 tbr, 1k tbn, 50 tbc,"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipe.container);
    const std::string& path = Fixture(c.recipe);
    ProbeInfo ref = FFprobe(path);
    ASSERT_TRUE(ref.ok) << ref.error;
    TAVProbe probe;
    ASSERT_TRUE(probe.Open(path)) << probe.LastError();
    // Indexing the stream lines by the first video stream's index assumes that the lines come in
    // stream order.
    std::string video = StreamLines(Lines(probe.FileInfoText()))[probe.FirstVideoStream()];
    EXPECT_NE(video.find(c.timeBase), std::string::npos) << video;
    EXPECT_NE(video.find(c.rates), std::string::npos) << video;
    // Example: ", 1/90000: Video: mpeg2video" gives substr(2, 9 - 2), which is "1/90000", and that
    // is compared with ffprobe's time base.
    EXPECT_EQ(ref.Stream(probe.FirstVideoStream(), "time_base"),
              c.timeBase.substr(2, c.timeBase.find(':') - 2));
  }
}

// Without a duration, start time or bit rate the text says so; streams without a duration too.
TEST_F(ProbeTest, MissingValuesAreNotAvailable) {
  {
    // A single PNG picture has no duration, start time, bit rate or creation time.
    const std::string& picture = Fixture(Small("png"));
    TAVProbe probe;
    ASSERT_TRUE(probe.Open(picture)) << probe.LastError();
    std::vector<std::string> lines = Lines(probe.FileInfoText());
    // Duration and bit rate still get a line reading N/A. StartTime and Time Stamp lines are left
    // out entirely.
    EXPECT_TRUE(HasLine(lines, "Duration: N/A")) << probe.FileInfoText();
    EXPECT_TRUE(HasLine(lines, "Bit Rate: N/A"));
    EXPECT_FALSE(HasLineStarting(lines, "StartTime:"));
    EXPECT_FALSE(HasLineStarting(lines, "Time Stamp:"));
    std::vector<std::string> streams = StreamLines(lines);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].find("StartTime"), std::string::npos) << streams[0];
    // ", Duration: N/A" is exactly 15 characters, so the line must end with it.
    EXPECT_EQ(streams[0].substr(streams[0].size() - 15), ", Duration: N/A");
    TFileStreamInfo info;
    probe.GetFileStreamInfo(info);
    // In an opened file's record, missing times are -1 while bit rate, time stamp and year are 0.
    // An empty prober instead reports a bit rate of -1.
    EXPECT_EQ(info.Duration, -1);
    EXPECT_EQ(info.StartTime, -1);
    EXPECT_EQ(info.BitRate, 0);
    EXPECT_EQ(info.TimeStamp, 0);
    EXPECT_EQ(info.Year, 0);
    EXPECT_TRUE(info.Title.empty());
  }
  {
    // Matroska keeps a file duration but none per stream.
    const std::string& path = Fixture(Small("mkv"));
    ProbeInfo ref = FFprobe(path);
    ASSERT_TRUE(ref.ok) << ref.error;
    // This guard ensures the fixture really lacks stream durations, so the N/A check below is
    // meaningful.
    ASSERT_LT(ref.StreamDuration(0), 0);  // ffprobe: N/A
    TAVProbe probe;
    ASSERT_TRUE(probe.Open(path)) << probe.LastError();
    std::vector<std::string> lines = Lines(probe.FileInfoText());
    EXPECT_TRUE(HasLine(lines, "Duration: " + FormatTimestamp(Micros(ref.Duration()))));
    for (const std::string& s : StreamLines(lines))
      EXPECT_EQ(s.substr(s.size() - 15), ", Duration: N/A") << s;
  }
}

// Programs are listed with their streams, provider and service name.
TEST_F(ProbeTest, ProgramsListTheirStreams) {
  FixtureRecipe recipe = Small("ts");
  // The service id 7 becomes the program number in the "Program" line.
  recipe.muxerOptions = {{"mpegts_service_id", "7"}};
  recipe.tags = {{"service_provider", "Quorvia Labs"}, {"service_name", "Channel Seven"}};
  const std::string& path = Fixture(recipe);
  TAVProbe probe;
  ASSERT_TRUE(probe.Open(path)) << probe.LastError();
  EXPECT_EQ(probe.ProgramCount(), 1);
  std::vector<std::string> lines = Lines(probe.FileInfoText());
  size_t at = 0;
  while (at < lines.size() && lines[at].rfind("Program ", 0) != 0) ++at;
  ASSERT_LT(at, lines.size()) << probe.FileInfoText();
  EXPECT_EQ(lines[at], "Program 7 Quorvia Labs@Channel Seven");
  // The program line and its two streams are the last three lines of the text.
  ASSERT_EQ(lines.size(), at + 3);
  // Transport streams show their PIDs as stream identifiers.
  EXPECT_EQ(lines[at + 1].rfind("Stream #0[0x100], 1/90000: Video: mpeg2video", 0), 0u)
      << lines[at + 1];
  EXPECT_EQ(lines[at + 2].rfind("Stream #1[0x101], 1/90000: Audio: mp2", 0), 0u) << lines[at + 2];
}

// ---- counts, records and ffprobe --------------------------------------------------------------

TEST_F(ProbeTest, AgreesWithFFprobe) {
  // The set covers several containers, an audio-only mp3 and a video-only mp4 with 4:3 pixels, so
  // both first-stream lookups get a -1 case.
  std::vector<FixtureRecipe> recipes;
  recipes.push_back(Small("mp4"));
  recipes.push_back(Small("avi"));
  recipes.push_back(Small("mkv"));
  recipes.push_back(Small("ts"));
  recipes.push_back(Small("flv"));
  {
    FixtureRecipe s = Small("mp3");
    s.videoCodec = "none";
    recipes.push_back(s);
  }
  {
    FixtureRecipe s = Small("mp4");
    s.audioCodec = "none";
    s.sampleAspect = {4, 3};
    recipes.push_back(s);
  }
  for (const FixtureRecipe& recipe : recipes) {
    const std::string& path = Fixture(recipe);
    SCOPED_TRACE(path);
    ProbeInfo ref = FFprobe(path);
    ASSERT_TRUE(ref.ok) << ref.error;
    TAVProbe probe;
    ASSERT_TRUE(probe.Open(path)) << probe.LastError();

    EXPECT_EQ(probe.StreamCount(), ref.StreamCount());
    EXPECT_EQ(probe.VideoStreamCount(), ref.CountStreams("video"));
    EXPECT_EQ(probe.AudioStreamCount(), ref.CountStreams("audio"));
    EXPECT_EQ(probe.SubtitleStreamCount(), ref.CountStreams("subtitle"));
    EXPECT_EQ(probe.FirstVideoStream(), ref.FindStream("video"));
    EXPECT_EQ(probe.FirstAudioStream(), ref.FindStream("audio"));
    // None of these fixtures is expected to hold subtitles, so the first subtitle stream is -1.
    EXPECT_EQ(probe.FirstSubtitleStream(), -1);
    EXPECT_EQ(probe.FileSize(), ref.GetInt("format.size"));
    EXPECT_EQ(probe.MediaFileName(), path);

    TFileStreamInfo file;
    probe.GetFileStreamInfo(file);
    EXPECT_EQ(file.Duration, Micros(ref.Duration()));

    std::vector<std::string> streams = StreamLines(Lines(probe.FileInfoText()));
    // Without this guard, the per-stream loop could index past the stream lines.
    ASSERT_EQ(static_cast<int>(streams.size()), ref.StreamCount());
    for (int i = 0; i < ref.StreamCount(); ++i) {
      // Any stream that is not video is treated as audio. That holds because these fixtures hold
      // only video and audio.
      std::string kind = ref.CodecType(i) == "video" ? ": Video: " : ": Audio: ";
      EXPECT_NE(streams[i].find(kind + ref.CodecName(i)), std::string::npos) << streams[i];
      std::string duration =
          ref.StreamDuration(i) >= 0 ? FormatTimestamp(Micros(ref.StreamDuration(i))) : "N/A";
      // The comparison runs from the last ", Duration: " to the end of the line, so the duration
      // is the final field.
      EXPECT_EQ(streams[i].substr(streams[i].rfind(", Duration: ")), ", Duration: " + duration);
    }

    int v = ref.FindStream("video");
    // The audio-only case has no video stream, so the video record checks are skipped.
    if (v < 0) continue;
    TVideoStreamInfo video;
    // Index -1 asks for the first video stream, which is stream v in ffprobe's numbering.
    probe.GetVideoStreamInfo(-1, video);
    EXPECT_EQ(video.Width, ref.Width(v));
    EXPECT_EQ(video.Height, ref.Height(v));
    EXPECT_DOUBLE_EQ(double(video.FrameRateNum) / video.FrameRateDen,
                     ref.Rational(v, "r_frame_rate"));
    // The name of the decoder for the codec ffprobe names, with its long name.
    const AVCodecDescriptor* desc =
        ff::avcodec.avcodec_descriptor_get_by_name(ref.CodecName(v).c_str());
    ASSERT_NE(desc, nullptr) << ref.CodecName(v);
    const AVCodec* decoder = ff::avcodec.avcodec_find_decoder(desc->id);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(video.CodecName, std::string(decoder->name) + "(" + decoder->long_name + ")");
    EXPECT_EQ(video.PixelFormat, ff::avutil.av_get_pix_fmt(ref.PixFmt(v).c_str()));
    // A sample aspect ratio of zero or less counts as square pixels. With 4:3 pixels at 160x120,
    // the expectation is 4/3 * 160/120 = 16/9, about 1.7778.
    double sar = ref.SampleAspect(v) > 0 ? ref.SampleAspect(v) : 1.0;
    EXPECT_NEAR(video.DisplayAspectRatio, sar * ref.Width(v) / ref.Height(v), 1e-4);
    // When ffprobe has no stream duration, the record must hold -1.
    if (ref.StreamDuration(v) >= 0)
      EXPECT_EQ(video.DurationUs, Micros(ref.StreamDuration(v)));
    else
      EXPECT_EQ(video.DurationUs, -1);
  }
}

TEST_F(ProbeTest, VideoStreamInfoRejectsWrongStreams) {
  FixtureRecipe audioOnly = Small("mp3");
  audioOnly.videoCodec = "none";
  // This index plan is what the cases below rely on: index 2 lies past both streams and index 1 is
  // audio.
  FixtureRecipe both = Small("mp4");  // video is stream 0, audio stream 1
  const struct {
    const FixtureRecipe* recipe;
    int index;
    const char* error;
  } cases[] = {
      {&audioOnly, -1, "no video stream."},
      {&both, 2, "stream index #2 is invalid."},
      {&both, 1, "stream #1 is not video stream."},
      {&both, -2, "stream index #-2 is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TAVProbe probe;
    ASSERT_TRUE(probe.Open(Fixture(*c.recipe))) << probe.LastError();
    // Lines logged while opening are dropped, so Has sees only what GetVideoStreamInfo logs.
    LogCapture::Get().Take();
    TVideoStreamInfo info;
    // The stale values show that a rejected request resets the record rather than leaving it
    // untouched.
    info.Width = 1234;
    info.CodecName = "stale";
    probe.GetVideoStreamInfo(c.index, info);
    EXPECT_EQ(probe.LastError(), c.error);
    EXPECT_TRUE(LogCapture::Get().Has(llError, c.error));
    // After rejection, width and aspect ratio are -1 and the codec name is empty.
    EXPECT_EQ(info.Width, -1);
    EXPECT_EQ(info.DisplayAspectRatio, -1.0f);
    EXPECT_TRUE(info.CodecName.empty());
  }
}

TEST_F(ProbeTest, EmptyProberAnswersFileNotLoaded) {
  TAVProbe probe;
  // A prober with no file reports -1 for counts and stream lookups, and a null context.
  EXPECT_EQ(probe.StreamCount(), -1);
  EXPECT_EQ(probe.FirstVideoStream(), -1);
  EXPECT_EQ(probe.ProgramCount(), -1);
  EXPECT_EQ(probe.FormatContext(), nullptr);

  const struct {
    const char* name;
    std::function<bool(TAVProbe&)> emptyResult;
  } queries[] = {
      {"FileInfoText", [](TAVProbe& p) { return p.FileInfoText().empty(); }},
      {"MediaFileName", [](TAVProbe& p) { return p.MediaFileName().empty(); }},
      {"FileSize", [](TAVProbe& p) { return p.FileSize() == -1; }},
      {"GetFileStreamInfo",
       [](TAVProbe& p) {
         TFileStreamInfo i;
         i.Duration = 5;
         i.Title = "x";
         p.GetFileStreamInfo(i);
         // An empty prober sets both duration and bit rate to -1 and clears the title.
         return i.Duration == -1 && i.BitRate == -1 && i.Title.empty();
       }},
      {"GetVideoStreamInfo",
       [](TAVProbe& p) {
         TVideoStreamInfo i;
         i.Width = 5;
         p.GetVideoStreamInfo(0, i);
         return i.Width == -1;
       }},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.name);
    // A fresh prober for each query shows that this query alone sets the error and the warning.
    // Has also drains the capture, so an earlier query's warning cannot satisfy a later check.
    TAVProbe fresh;
    EXPECT_TRUE(q.emptyResult(fresh));
    EXPECT_EQ(fresh.LastError(), "file not loaded.");
    EXPECT_TRUE(LogCapture::Get().Has(llWarning, "file not loaded."));
  }

  // After a file was closed the prober is empty again.
  ASSERT_TRUE(probe.Open(Fixture(Small("mp4")))) << probe.LastError();
  // After Close, counts and the size read -1 again, and the last error reads "file not loaded.".
  probe.Close();
  EXPECT_EQ(probe.StreamCount(), -1);
  EXPECT_EQ(probe.AudioStreamCount(), -1);
  EXPECT_EQ(probe.FileSize(), -1);
  EXPECT_EQ(probe.LastError(), "file not loaded.");
}

// ---- opening ----------------------------------------------------------------------------------

// Bad input: Open says why, leaves the prober empty and keeps the reason past later successes.
TEST_F(ProbeTest, BadInputFailsCleanly) {
  // The directory is named "folder.mp4", so its extension gives no hint of what it is.
  const std::string dir = test::MakeTempSubdir("bad");
  const std::string missing = dir + "/missing.mp4";
  const std::string folder = test::MakeTempSubdir("folder.mp4");
  const std::string empty = dir + "/empty.mp4";
  ASSERT_TRUE(test::WriteFile(empty, ""));
  const std::string random = dir + "/random.bin";
  {
    // The fixed seed makes the 64 KiB identical on every run. Each char keeps only the low byte of
    // the 32-bit value.
    std::mt19937 gen(1234);
    std::string bytes(64 * 1024, '\0');
    for (char& b : bytes) b = static_cast<char>(gen());
    ASSERT_TRUE(test::WriteFile(random, bytes));
  }
  FixtureRecipe truncatedRecipe = Small("mp4");
  truncatedRecipe.truncateAt = 0.5;  // the index is written last: it is gone
  const std::string& truncated = Fixture(truncatedRecipe);
  // An AVI whose header announces a video stream but which holds no frame of it.
  const std::string lying = dir + "/lying.avi";
  {
    FixtureRecipe s = Small("avi");
    s.videoCodec = "mpeg4";
    s.audioCodec = "none";
    // The file is cut just after the four-letter "movi" tag, so the header survives but no frame
    // data does.
    std::string avi = test::ReadFile(Fixture(s)).value();
    size_t movi = avi.find("movi");
    ASSERT_NE(movi, std::string::npos);
    ASSERT_TRUE(test::WriteFile(lying, avi.substr(0, movi + 4)));
  }

  const struct {
    std::string path;
    std::string format;
    std::string error;
  } cases[] = {
      {missing, "", missing + ": no such file or directory"},
      {folder, "", folder + ": Error while opening file: Is a directory"},
      {empty, "", empty + ": Error while parsing header"},
      {random, "", random + ": Error while parsing header"},
      {truncated, "", truncated + ": Error while parsing header"},
      {lying, "", lying + ": could not find codec parameters"},
      {random, "no_such_demuxer", "Unknown input format: no_such_demuxer"},
  };
  TAVProbe probe;
  const std::string& good = Fixture(Small("mp4"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A good file is opened first, so each failure must also drop a file that was already open.
    ASSERT_TRUE(probe.Open(good)) << probe.LastError();
    EXPECT_FALSE(probe.Open(c.path, c.format));
    EXPECT_EQ(probe.LastError(), c.error);
    // After a failed Open the prober holds no context, reports -1 counts and has no forced format
    // name.
    EXPECT_EQ(probe.FormatContext(), nullptr);
    EXPECT_EQ(probe.StreamCount(), -1);
    EXPECT_EQ(probe.VideoStreamCount(), -1);
    EXPECT_TRUE(probe.InputFormatName().empty());
    // A success does not clear the reason.
    ASSERT_TRUE(probe.Open(good));
    EXPECT_EQ(probe.LastError(), c.error);
  }
}

TEST_F(ProbeTest, ForcedInputFormat) {
  const std::string& ts = Fixture(Small("ts"));
  TAVProbe probe;
  // Forcing "mpegts" records the name, and the prober owns the context it opened.
  ASSERT_TRUE(probe.Open(ts, "mpegts")) << probe.LastError();
  EXPECT_EQ(probe.InputFormatName(), "mpegts");
  EXPECT_EQ(probe.StreamCount(), 2);
  EXPECT_TRUE(probe.OwnsContext());
  // Reopening without a format clears the recorded name.
  ASSERT_TRUE(probe.Open(ts)) << probe.LastError();
  EXPECT_EQ(probe.InputFormatName(), "");
}

// Without the libraries the prober refuses to work, naming the first one missing.
TEST_F(ProbeTest, CheckLibrariesNamesTheMissingLibrary) {
  const struct {
    TLibraryKind kind;
    const char* text;
  } cases[] = {{lkAVCodec, "LibAVCodec not loaded."},
               {lkAVFormat, "LibAVFormat not loaded."},
               {lkAVUtil, "LibAVUtil not loaded."},
               {lkSwScale, "LibSwScale not loaded."}};
  for (const auto& c : cases) {
    // Only one library is missing per case, because the set is reloaded at the end of each
    // iteration.
    FFLoader().Unload(c.kind);
    TAVProbe probe;
    try {
      // Open throws a runtime_error whose text names the missing library.
      probe.Open("whatever.mp4");
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // AttachContext throws even for a null context, so the library check comes first.
    EXPECT_THROW(probe.AttachContext(nullptr), std::runtime_error);
    ASSERT_TRUE(FFLoader().LoadSet(EngineLibraries)) << FFLoader().LastError();
  }
  // With every library loaded again, the static check passes.
  EXPECT_NO_THROW(TCustomAVProbe::CheckLibraries());
}

// Names outside the character set go through the Unicode names and come back unchanged.
TEST_F(ProbeTest, NonAsciiNameOpensAndComesBack) {
  // setlocale is process-wide, so the "C" locale is restored after the loop.
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
    FixtureRecipe recipe = Small("mp4");
    // The name mixes Cyrillic, CJK and a Latin letter with a tilde, none of which exist in the "C"
    // character set.
    recipe.name = "видео 测试 ñ.mp4";
    const std::string& path = Fixture(recipe);
    TAVProbe probe;
    ASSERT_TRUE(probe.Open(path)) << probe.LastError();
    // The prober reports the original path in both locales, including the text's first line and
    // the size on disk.
    EXPECT_EQ(probe.MediaFileName(), path);
    EXPECT_EQ(Lines(probe.FileInfoText())[0], "File Name: " + path);
    EXPECT_EQ(probe.FileSize(), test::FileSize(path));
    // Only under "C" does the context's URL hold the form that IsUnicodeName recognises. Under
    // UTF-8 the plain name is kept.
    EXPECT_EQ(IsUnicodeName(probe.FormatContext()->url), std::string(locale) == "C");
  }
  std::setlocale(LC_ALL, "C");
}

// ---- attached contexts and sizes ----------------------------------------------------------------

// A context whose reader cannot seek, as a player or a pipe would hand over.
struct ForeignContext {
  std::FILE* file = nullptr;
  AVFormatContext* ic = nullptr;
  AVIOContext* pb = nullptr;

  // fread returns 0 both at end of file and on error. The reader reports both as AVERROR_EOF and
  // never returns zero bytes.
  static int Read(void* opaque, uint8_t* buf, int size) {
    size_t n = std::fread(buf, 1, static_cast<size_t>(size), static_cast<std::FILE*>(opaque));
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  }
  bool Open(const std::string& path, const char* format) {
    file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    // The buffer comes from av_malloc because avio may free and replace it. For the same reason,
    // the destructor frees pb->buffer and not this pointer.
    auto* buffer = static_cast<unsigned char*>(ff::avutil.av_malloc(32768));
    // Without a seek callback the reader cannot seek, so the demuxer cannot learn the size from
    // it.
    pb = ff::avformat.avio_alloc_context(buffer, 32768, 0, file, &Read, nullptr, nullptr);
    ic = ff::avformat.avformat_alloc_context();
    // Setting pb before avformat_open_input makes the demuxer use this reader and leave it open.
    // The destructor frees it instead.
    ic->pb = pb;
    if (ff::avformat.avformat_open_input(&ic, path.c_str(),
                                         ff::avformat.av_find_input_format(format), nullptr) < 0)
      return false;
    // The stream info search runs under the shared CodecLock, as the prober's other direct search
    // in this file does.
    std::lock_guard<std::recursive_mutex> lock(CodecLock());
    return ff::avformat.avformat_find_stream_info(ic, nullptr) >= 0;
  }
  ~ForeignContext() {
    // The input is closed before the reader it used is freed. Each step also copes with the null
    // members left when Open stopped early.
    ff::avformat.avformat_close_input(&ic);
    if (pb) {
      ff::avutil.av_freep(&pb->buffer);
      ff::avformat.avio_context_free(&pb);
    }
    if (file) std::fclose(file);
  }
};

TEST_F(ProbeTest, AttachedContextIsDescribedButNotClosed) {
  const std::string& ts = Fixture(Small("ts"));
  ForeignContext foreign;
  ASSERT_TRUE(foreign.Open(ts, "mpegts"));
  {
    TAVProbe probe;
    // The prober takes the context without owning it.
    probe.AttachContext(foreign.ic);
    EXPECT_FALSE(probe.OwnsContext());
    EXPECT_EQ(probe.FormatContext(), foreign.ic);
    EXPECT_EQ(probe.StreamCount(), 2);
    EXPECT_EQ(probe.FirstVideoStream(), 0);
    EXPECT_EQ(probe.FirstAudioStream(), 1);
    // The file name comes from the context's URL.
    EXPECT_EQ(probe.MediaFileName(), ts);
    // The reader cannot tell the size: the file on disk does.
    EXPECT_EQ(probe.FileSize(), test::FileSize(ts));
    EXPECT_EQ(StreamLines(Lines(probe.FileInfoText())).size(), 2u);
    // Close drops the pointer, and the context is attached once more so that destroying the prober
    // is also covered.
    probe.Close();
    EXPECT_EQ(probe.FormatContext(), nullptr);
    probe.AttachContext(foreign.ic);
  }  // destroying the prober leaves the context alone
  // The streams are still present and a packet can still be read, so the context was not closed.
  EXPECT_EQ(foreign.ic->nb_streams, 2u);
  AVPacket* pkt = ff::avcodec.av_packet_alloc();
  EXPECT_GE(ff::avformat.av_read_frame(foreign.ic, pkt), 0);
  ff::avcodec.av_packet_free(&pkt);
}

// Files over 4 GiB: both from the container and from the disk when the reader cannot tell.
TEST_F(ProbeTest, SizeBeyondFourGiB) {
  const std::string& ts = Fixture(Small("ts"));
  const std::string big = test::TempPath("big/huge.ts");
  std::filesystem::copy_file(ts, big, std::filesystem::copy_options::overwrite_existing);
  // The size is 5368709120 + 1316 = 5368710436 bytes. That is just over 5 GiB, past any 32-bit
  // count. truncate extends the copy with a hole, so only the head is read as data.
  const int64_t size = 5LL * 1024 * 1024 * 1024 + 188 * 7;  // sparse: only the head is data
  ASSERT_EQ(::truncate(big.c_str(), size), 0);
  ASSERT_EQ(DiskFileSize(big), size);

  TAVProbe probe;
  ASSERT_TRUE(probe.Open(big)) << probe.LastError();
  EXPECT_EQ(probe.FileSize(), size);
  // 5368710436 / 1073741824 is 5.0000012, which prints as "5.00 GB".
  EXPECT_TRUE(HasLine(Lines(probe.FileInfoText()), "File Size: 5.00 GB"));

  ForeignContext foreign;
  ASSERT_TRUE(foreign.Open(big, "mpegts"));
  // The seekless reader cannot tell the size, so the size must come from the disk.
  probe.AttachContext(foreign.ic);
  EXPECT_EQ(probe.FileSize(), size);
  // Locals are destroyed in reverse order, so foreign would go before the prober. Close drops the
  // prober's pointer before that happens.
  probe.Close();
  std::filesystem::remove(big);
}

// A container that gives the pixels another shape than the codec does: the line says both.
TEST_F(ProbeTest, StreamAspectDifferentFromCodecAspect) {
  const std::string& path = Fixture(Small("avi"));
  AVFormatContext* ic = nullptr;
  // The context is opened directly with the encoded name and is not owned by any prober. It is
  // closed at the end of the test.
  ASSERT_GE(OpenInputFile(&ic, EncodeFileName(path), nullptr, nullptr), 0);
  {
    // Taken the same way as in ForeignContext::Open.
    std::lock_guard<std::recursive_mutex> lock(CodecLock());
    ASSERT_GE(ff::avformat.avformat_find_stream_info(ic, nullptr), 0);
  }
  // The array is filled after the stream info search, so its third case copies the codec's aspect
  // ratio as found.
  const struct {
    AVRational stream;
    std::string expected;  // "" = no PAR/DAR part
  } cases[] = {
      {{4, 3}, ", PAR 4:3 DAR 16:9"},                       // 160x120 with 4:3 pixels
      {{0, 1}, ""},                                         // the stream says nothing
      {ic->streams[0]->codecpar->sample_aspect_ratio, ""},  // both agree
  };
  for (const auto& c : cases) {
    // Only the stream's ratio changes while the codec's stays put, so the difference between them
    // decides whether PAR and DAR appear.
    ic->streams[0]->sample_aspect_ratio = c.stream;
    TAVProbe probe;
    // A fresh prober per case attaches without owning, so destroying it leaves the context open
    // for the next case.
    probe.AttachContext(ic);
    std::string line = StreamLines(Lines(probe.FileInfoText()))[0];
    if (c.expected.empty())
      EXPECT_EQ(line.find(", PAR "), std::string::npos) << line;
    else
      EXPECT_NE(line.find(c.expected + ", 25 tbr"), std::string::npos) << line;
  }
  CloseInputFile(&ic);
}

TEST_F(ProbeTest, TurnedPicturesAreDescribedAsShown) {
  const struct {
    int rotate;
    int width, height;
    const char* text;  // in the stream line; "" = no rotation part
  } cases[] = {
      {0, 160, 120, ""},
      {90, 120, 160, ", rotated 90 (shown 120x160), 25 tbr"},
      {180, 160, 120, ", rotated 180 (shown 160x120), 25 tbr"},
      {270, 120, 160, ", rotated 270 (shown 120x160), 25 tbr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotate);
    FixtureRecipe s = Small("mp4");
    s.width = 160;
    s.height = 120;
    s.sampleAspect = {4, 3};
    s.rotate = c.rotate;
    TAVProbe probe;
    ASSERT_TRUE(probe.Open(Fixture(s))) << probe.LastError();
    TVideoStreamInfo video;
    probe.GetVideoStreamInfo(-1, video);
    // Quarter turns swap the shown width and height, while the coded size stays 160x120.
    EXPECT_EQ(video.Rotation, c.rotate);
    EXPECT_EQ(video.Width, c.width);
    EXPECT_EQ(video.Height, c.height);
    EXPECT_EQ(video.CodedWidth, 160);
    EXPECT_EQ(video.CodedHeight, 120);
    // 4:3 pixels: the stored picture is shown 16:9, a quarter turn makes it 9:16.
    EXPECT_NEAR(video.DisplayAspectRatio, c.width > c.height ? 16.0 / 9 : 9.0 / 16, 1e-4);
    std::string line = StreamLines(Lines(probe.FileInfoText()))[0];
    // An empty expected text means the line must not mention a rotation at all.
    if (*c.text)
      EXPECT_NE(line.find(c.text), std::string::npos) << line;
    else
      EXPECT_EQ(line.find("rotated"), std::string::npos) << line;
  }
}

TEST(ProbeTexts, DiskFileSize) {
  const std::string file = test::TempPath("disk/three.bin");
  ASSERT_TRUE(test::WriteFile(file, "abc"));
  EXPECT_EQ(DiskFileSize(file), 3);
  // A directory, a missing file and an empty path all give -1.
  EXPECT_EQ(DiskFileSize(test::TempPath("disk")), -1);
  EXPECT_EQ(DiskFileSize(test::TempPath("disk/none")), -1);
  EXPECT_EQ(DiskFileSize(""), -1);
}

// ---- command line -------------------------------------------------------------------------------

TEST_F(ProbeTest, CommandLinePrintsTheText) {
  const std::string& path = Fixture(Small("avi"));
  TAVProbe probe;
  ASSERT_TRUE(probe.Open(path)) << probe.LastError();
  std::string expected = probe.FileInfoText();
  // Only the CR of each CR LF is erased, so the expected output has plain LF line ends, as the
  // command prints.
  for (size_t p; (p = expected.find("\r\n")) != std::string::npos;) expected.erase(p, 1);

  test::CommandResult ok = test::RunCli({"probe", path});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, expected);

  const std::string missing = test::TempPath("cli/missing.mp4");
  test::CommandResult bad = test::RunCli({"probe", missing});
  // A missing file exits with 1 and prints nothing on standard output. The error text goes to
  // standard error, ending in LF.
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find(missing + ": no such file or directory\n"), std::string::npos) << bad.err;

  // A call without a file name exits with 2, which is distinct from the failure to open.
  EXPECT_EQ(test::RunCli({"probe"}).exitCode, 2);
}

}  // namespace
}  // namespace qv
