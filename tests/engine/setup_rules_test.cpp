// Set-up rules that protect the user's files and decide the defaults of output streams, through
// the engine component and quorvia-cli transcode.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/component.h"
#include "engine_fixture.h"
#include "fixturegen.h"
#include "media/dispatcher.h"
#include "media/ffloader.h"
#include "media/util.h"
#include "testsupport.h"

namespace qv::test {
namespace {

FixtureRecipe Source() {
  FixtureRecipe s;
  s.container = "mp4";
  s.videoCodec = "libx264";
  s.audioCodec = "aac";
  s.width = 160;
  s.height = 120;
  s.duration = 1;
  return s;
}

// A private copy of a fixture in its own folder (the shared fixture cache must never be a
// conversion's target). Returns the folder, with a trailing "/".
std::string CopyInto(const FixtureRecipe& recipe, const std::string& name) {
  std::string dir = MakeTempSubdir("same");
  EXPECT_TRUE(WriteFile(dir + name, ReadFile(Fixture(recipe)).value()));
  return dir;
}

struct SameFileCase {
  const char* what;
  // Output name made from the folder and the input's name.
  std::string (*output)(const std::string& dir, const std::string& input);
};

const SameFileCase kSameFileCases[] = {
    {"the very name", [](const std::string&, const std::string& in) { return in; }},
    {"a ./ and .. spelling",
     [](const std::string& dir, const std::string&) {
       return dir + "./sub/../a.mp4";
     }},
    {"a symbolic link to it",
     [](const std::string& dir, const std::string& in) {
       EXPECT_EQ(symlink(in.c_str(), (dir + "link.mp4").c_str()), 0);
       return dir + "link.mp4";
     }},
    {"a hard link to it",
     [](const std::string& dir, const std::string& in) {
       EXPECT_EQ(link(in.c_str(), (dir + "hard.mp4").c_str()), 0);
       return dir + "hard.mp4";
     }},
    {"its name through a linked folder",
     [](const std::string& dir, const std::string&) {
       EXPECT_EQ(symlink(dir.c_str(), (dir + "sub/alias").c_str()), 0);
       return dir + "sub/alias/a.mp4";
     }},
};

TEST(SetupRules, AnOutputThatIsAnInputIsRefusedAndTheInputStaysIntact) {
  ASSERT_TRUE(FFLoader().LoadSet(EngineLibraries)) << FFLoader().LastError();
  for (const SameFileCase& c : kSameFileCases) {
    SCOPED_TRACE(c.what);
    std::string dir = CopyInto(Source(), "a.mp4");
    ASSERT_EQ(mkdir((dir + "sub").c_str(), 0755), 0);
    const std::string in = dir + "a.mp4";
    const std::string before = ReadFile(in).value();
    const std::string out = c.output(dir, in);

    TFFmpegEngine engine;
    int32_t index = engine.AddInput(in);
    ASSERT_GE(index, 0) << engine.LastError();
    TOutputOptions o;
    ResetOutputOptions(o);
    EXPECT_FALSE(engine.SetOutput(index, out, &o));
    EXPECT_NE(engine.LastError().find("is the same file as input #0"), std::string::npos)
        << engine.LastError();
    EXPECT_EQ(ReadFile(in).value(), before);
  }
}

TEST(SetupRules, AnotherFileBesideTheInputIsFine) {
  ASSERT_TRUE(FFLoader().LoadSet(EngineLibraries)) << FFLoader().LastError();
  std::string dir = CopyInto(Source(), "a.mp4");
  // An existing other file and a new name, each spelled with "./".
  ASSERT_TRUE(WriteFile(dir + "old.mp4", "x"));
  for (const std::string& out : {dir + "./old.mp4", dir + "./new.mp4"}) {
    TFFmpegEngine engine;
    int32_t index = engine.AddInput(dir + "a.mp4");
    ASSERT_GE(index, 0) << engine.LastError();
    TOutputOptions o;
    ResetOutputOptions(o);
    EXPECT_TRUE(engine.SetOutput(index, out, &o)) << engine.LastError();
  }
}

TEST(SetupRules, CliTranscodeRefusesToOverwriteItsInput) {
  std::string dir = CopyInto(Source(), "a.mp4");
  const std::string before = ReadFile(dir + "a.mp4").value();
  ASSERT_EQ(symlink("a.mp4", (dir + "link.mp4").c_str()), 0);
  // Run inside the folder so that the names are relative, as a user types them.
  CommandOptions inDir;
  inDir.workDir = dir;
  for (const char* out : {"a.mp4", "./a.mp4", "./link.mp4"}) {
    SCOPED_TRACE(out);
    CommandResult r =
        RunCli({"transcode", "-i", "link.mp4", "-vcodec", "libx264", "-acodec", "aac", out},
               inDir);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("is the same file as input"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir + "a.mp4").value(), before);
  }
  ProbeInfo p = FFprobe(dir + "a.mp4");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_NEAR(p.Duration(), 1.0, 0.1);
}


TEST(SetupRules, NamesThatLookWrappedAreTakenLiterally) {
  std::string dir = CopyInto(Source(), "unicode:utf8:in.mp4");
  CommandOptions inDir;
  inDir.workDir = dir;
  CommandResult r = RunCli({"transcode", "-i", "unicode:utf8:in.mp4", "-vcodec", "mpeg4",
                            "-acodec", "aac", "unicode:utf8:out.mp4"},
                           inDir);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_GT(FileSize(dir + "unicode:utf8:out.mp4"), 0);
  EXPECT_LT(FileSize(dir + "out.mp4"), 0);
  ProbeInfo p = FFprobe(dir + "unicode:utf8:out.mp4");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.CodecName(p.FindStream("video")), "mpeg4");
}

// Runs a batch of jobs through the component, at most parallel at once, and returns the end
// events (index, finished, message) without the batch end.
struct Ended {
  int32_t index;
  bool finished;
  std::string message;
};
std::vector<Ended> RunBatch(TFFmpegEngine& engine, int parallel) {
  std::mutex mutex;  // guards ended and done
  std::vector<Ended> ended;
  bool done = false;
  engine.OnTerminate = [&](void*, int32_t index, bool finished, bool, const std::string& m) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0)
      done = true;
    else
      ended.push_back({index, finished, m});
  };
  engine.Start(parallel);
  // Seen under the lock: the delivery thread has let go of it (which lives on this stack) by then.
  WaitServing([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  });
  std::lock_guard<std::mutex> lock(mutex);
  return ended;
}

TEST(SetupRules, ParallelTwoPassJobsKeepTheirOwnStatistics) {
  ASSERT_TRUE(FFLoader().LoadSet(EngineLibraries)) << FFLoader().LastError();
  // Left to itself the encoder writes its statistics to a fixed name in the working folder.
  const std::string work = MakeTempSubdir("twopass");
  ASSERT_EQ(chdir(work.c_str()), 0);
  const int widths[2] = {160, 320};
  for (int pass = 1; pass <= 2; ++pass) {
    TFFmpegEngine engine;
    for (int j = 0; j < 2; ++j) {
      FixtureRecipe s = Source();
      s.width = widths[j];
      s.height = widths[j] * 3 / 4;
      int32_t index = engine.AddInput(Fixture(s));
      ASSERT_GE(index, 0) << engine.LastError();
      TOutputOptions o;
      ResetOutputOptions(o);
      o.VideoCodec = "libx264";
      o.VideoBitrate = 200000;
      o.ExtOptions = "an=1\npass=" + std::to_string(pass) + "\npasslogfile=" + work + "job" +
                     std::to_string(j);
      ASSERT_TRUE(engine.SetOutput(index, work + "out" + std::to_string(j) + "-" +
                                              std::to_string(pass) + ".mp4",
                                   &o))
          << engine.LastError();
    }
    for (const Ended& e : RunBatch(engine, 2)) EXPECT_TRUE(e.finished) << e.message;
    if (pass == 1) {
      // Each job's statistics name its own picture size.
      for (int j = 0; j < 2; ++j) {
        std::string log = ReadFile(work + "job" + std::to_string(j) + "-0.log").value_or("");
        EXPECT_NE(log.find(std::to_string(widths[j]) + "x" + std::to_string(widths[j] * 3 / 4)),
                  std::string::npos)
            << "job " << j << ": " << log.substr(0, 200);
      }
    }
  }
  EXPECT_LT(FileSize(work + "x264_2pass.log"), 0);
  for (int j = 0; j < 2; ++j) {
    ProbeInfo p = FFprobe(work + "out" + std::to_string(j) + "-2.mp4");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.Width(0), widths[j]);
  }
}

// ---------------------------------------------------------------------------------------------
// Defaults of output streams, and formats the encoder does not take.

class SetupDefaults : public EngineTest {
 protected:
  // Converts inputs into out with option lines (name=value, one a line, applied after the
  // inputs were opened). Returns the error text, "" on success.
  std::string Convert(const std::vector<std::string>& inputs, const std::string& lines,
                      const std::string& out) {
    for (const std::string& in : inputs)
      if (!job.OpenInput(in)) return "OpenInput: " + job.ErrorText();
    std::string e = ErrorOf([&] { job.ApplyOptionsText(lines, opGeneral); });
    if (!e.empty()) return e;
    if (job.OpenOutput(out, false) < 0) return "OpenOutput: " + job.ErrorText();
    e = ErrorOf([&] { job.ApplyOptionsText(lines, opStream); });
    if (!e.empty()) return e;
    return ErrorOf([&] {
      job.SetupRun();
      job.Transcode();
    });
  }

  // A Matroska file with three audio tracks of different codecs, rates and channel counts,
  // put together from three single-track files by stream copy.
  std::string ThreeTracks() {
    const std::string out = TempPath("three-tracks.mkv");
    if (FileSize(out) > 0) return out;
    FixtureRecipe aac{.container = "m4a", .duration = 0.5, .sampleRate = 44100, .channels = 2};
    FixtureRecipe vorbis{.container = "oga", .duration = 0.5, .sampleRate = 48000, .channels = 2};
    FixtureRecipe flac{.container = "flac", .duration = 0.5, .sampleRate = 22050, .channels = 1};
    TCustomFFmpeg mux;
    mux.Reset();
    for (const FixtureRecipe* s : {&aac, &vorbis, &flac})
      EXPECT_TRUE(mux.OpenInput(Fixture(*s))) << mux.ErrorText();
    mux.SetOption("acodec", "copy");
    EXPECT_EQ(mux.OpenOutput(out, false), 1) << mux.ErrorText();
    for (const char* map : {"0:0", "1:0", "2:0"}) mux.SetOption("map", map);
    for (int k = 0; k < 2; ++k) {
      mux.SetOption("acodec", "copy");
      mux.SetOption("newaudio", "");
    }
    EXPECT_EQ(ErrorOf([&] {
                mux.SetupRun();
                mux.Transcode();
              }),
              "");
    return out;
  }
};

TEST_F(SetupDefaults, AnOutputStreamTakesTheRateAndChannelsOfItsOwnInputStream) {
  const std::string source = ThreeTracks();
  ProbeInfo in = FFprobe(source);
  ASSERT_EQ(in.CountStreams("audio"), 3) << Dump(in);
  const struct {
    const char* map;
    int rate, channels;
  } cases[] = {{"", 44100, 2}, {"0:1", 48000, 2}, {"0:2", 22050, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map);
    job.Reset();
    const std::string out = TempPath(std::string("track") + c.map + ".m4a");
    std::string lines = std::string("acodec=aac\n") + (*c.map ? std::string("map=") + c.map : "");
    ASSERT_EQ(Convert({source}, lines, out), "");
    ProbeInfo p = FFprobe(out);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.SampleRate(0), c.rate);
    EXPECT_EQ(p.Channels(0), c.channels);
  }
}

TEST_F(SetupDefaults, VideoDefaultsComeFromTheStreamTheOutputMaps) {
  // Two video streams of other sizes and rates, put together by stream copy.
  FixtureRecipe small{.container = "mp4", .audioCodec = "none", .duration = 0.5, .width = 160,
                    .height = 120, .frameRate = {25, 1}};
  FixtureRecipe large{.container = "mp4", .audioCodec = "none", .duration = 0.5, .width = 320,
                    .height = 240, .frameRate = {30, 1}};
  const std::string both = TempPath("two-videos.mkv");
  {
    TCustomFFmpeg mux;
    mux.Reset();
    ASSERT_TRUE(mux.OpenInput(Fixture(small))) << mux.ErrorText();
    ASSERT_TRUE(mux.OpenInput(Fixture(large))) << mux.ErrorText();
    mux.SetOption("vcodec", "copy");
    ASSERT_EQ(mux.OpenOutput(both, false), 1) << mux.ErrorText();
    mux.SetOption("map", "0:0");
    mux.SetOption("map", "1:0");
    mux.SetOption("vcodec", "copy");
    mux.SetOption("newvideo", "");
    ASSERT_EQ(ErrorOf([&] {
                mux.SetupRun();
                mux.Transcode();
              }),
              "");
  }
  // Without a map the first video stream; with one the mapped stream, except what an option
  // asks for.
  const struct {
    const char* lines;
    int width, height;
    double rate;
  } cases[] = {{"", 160, 120, 25},
               {"map=0:1", 320, 240, 30},
               {"map=0:1\nr=25", 320, 240, 25},
               {"s=240x180\nmap=0:1", 240, 180, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    job.Reset();
    const std::string out = TempPath("video" + std::to_string(&c - cases) + ".mp4");
    ASSERT_EQ(Convert({both}, std::string("vcodec=mpeg4\n") + c.lines, out), "");
    ProbeInfo p = FFprobe(out);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.CountStreams("video"), 1);
    EXPECT_EQ(p.Width(0), c.width);
    EXPECT_EQ(p.Height(0), c.height);
    EXPECT_NEAR(p.FrameRate(0), c.rate, 0.01);
    EXPECT_NEAR(p.SampleAspect(0), 1.0, 0.001);  // square pixels, as both sources have
  }
}

TEST_F(SetupDefaults, RatesAndLayoutsTheEncoderDoesNotTake) {
  FixtureRecipe hiRate{.container = "wav", .duration = 0.5, .sampleRate = 96000, .channels = 2};
  FixtureRecipe eight{.container = "wav", .duration = 0.5, .sampleRate = 48000, .channels = 8};
  const struct {
    const char* what;
    FixtureRecipe source;
    std::string lines;
    std::string error;  // part of the failure; "" for success
    int rate, channels;
    const char* warning;
  } cases[] = {
      {"96 kHz into MP3", hiRate, "", "", 48000, 2, "does not take 96000 Hz"},
      {"7.1 into AVI with MP3", eight, "", "", 48000, 2, "is mixed to 'stereo'"},
      {"7.1 into AAC stays 7.1", eight, "acodec=aac", "", 48000, 8, nullptr},
      {"96 kHz asked of MP3", hiRate, "ar=96000", "sample rate 96000 Hz", 0, 0, nullptr},
      {"six channels asked of MP3", eight, "ac=6", "channel layout '5.1'", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    job.Reset();
    std::string ext = std::string(c.what).find("AVI") != std::string::npos ? ".avi"
                      : std::string(c.what).find("AAC") != std::string::npos ? ".m4a"
                                                                             : ".mp3";
    const std::string out = TempPath(std::string("fmt-") + c.what + ext);
    std::string e = Convert({Fixture(c.source)}, c.lines, out);
    if (!c.error.empty()) {
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
      continue;
    }
    ASSERT_EQ(e, "");
    ProbeInfo p = FFprobe(out);
    ASSERT_TRUE(p.ok) << p.error;
    int a = p.FindStream("audio");
    EXPECT_EQ(p.SampleRate(a), c.rate);
    EXPECT_EQ(p.Channels(a), c.channels);
    EXPECT_NEAR(p.Duration(), 0.5, 0.1);
    if (c.warning) {
      EXPECT_TRUE(Logged(llWarning, c.warning));
    }
  }
}

TEST_F(SetupDefaults, EncodersWithAFixedListOfRatesTakeTheNearest) {
  const struct {
    const char* codec;
    int fps;
    double expected;
  } cases[] = {
      {"mpeg1video", 15, 24000.0 / 1001},  // its unofficial 15/1 is refused by default
      {"mpeg2video", 15, 15},
      {"mpeg2video", 14, 15000.0 / 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.fps));
    job.Reset();
    FixtureRecipe s{.container = "mp4", .audioCodec = "none", .duration = 1, .width = 160,
                  .height = 120, .frameRate = {c.fps, 1}};
    const std::string out = TempPath(std::string("rate-") + c.codec + std::to_string(c.fps) + ".mpg");
    ASSERT_EQ(Convert({Fixture(s)}, std::string("vcodec=") + c.codec, out), "");
    ProbeInfo p = FFprobe(out, {.countFrames = true});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_NEAR(p.FrameRate(0), c.expected, 0.001);
    // One second of pictures at the new rate.
    EXPECT_NEAR(double(p.Frames(0)), c.expected, 2);
    EXPECT_EQ(Logged(llWarning, format("%s does not take %d/1 fps", c.codec, c.fps)),
              c.fps != c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Pictures stored turned (portrait phone videos).

// The first picture of a file as ffmpeg shows it (turned upright by its display matrix), in
// 8-bit gray.
std::string ShownFirstPicture(const std::string& path) {
  CommandResult r = RunCommand({"ffmpeg", "-v", "error", "-i", "file:" + path, "-frames:v", "1",
                                "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

double MeanDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  return sum / double(a.size());
}

TEST_F(SetupDefaults, RotatedPicturesComeOutUpright) {
  const struct {
    int rotate;
    std::string lines;
    int width, height;
    const char* rotation;  // the display matrix ffprobe reads from the output, "" for none
  } cases[] = {
      {90, "", 120, 160, ""},
      {180, "", 160, 120, ""},
      {270, "", 120, 160, ""},
      {90, "autorotate=0", 160, 120, "-90"},  // kept as stored, shown turned by players
      {270, "vcodec=copy", 160, 120, "90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rotate) + " " + c.lines);
    job.Reset();
    FixtureRecipe s{.container = "mp4", .audioCodec = "none", .duration = 0.4, .width = 160,
                  .height = 120, .rotate = c.rotate};
    const std::string in = Fixture(s);
    const std::string out = TempPath(format("turned-%d-%s.mp4", c.rotate, c.lines.c_str()));
    ASSERT_EQ(Convert({in}, "vcodec=libx264\n" + c.lines, out), "");
    ProbeInfo p = FFprobe(out, {.extraArgs = {"-show_entries", "stream_side_data=rotation"}});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.Width(0), c.width);
    EXPECT_EQ(p.Height(0), c.height);
    EXPECT_EQ(p.Stream(0, "side_data_list.side_data.0.rotation"), c.rotation) << Dump(p);
    // Shown the same way as the source.
    EXPECT_LT(MeanDifference(ShownFirstPicture(out), ShownFirstPicture(in)), 8);
  }
}

}  // namespace
}  // namespace qv::test
