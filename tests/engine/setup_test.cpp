// Opening inputs and outputs, creating streams, and the set-up phase of a run.
#include <cstdlib>
#include <ctime>

#include "engine/presets.h"
#include "engine_fixture.h"
#include "fixturegen.h"
#include "media/ffapi.h"
#include "media/unicodeprotocol.h"
#include "testsupport.h"

namespace qv::test {
namespace {

FixtureRecipe Clip(const char* video = "mpeg4", const char* audio = "aac", double duration = 0.5) {
  FixtureRecipe s;
  s.container = "mp4";
  s.videoCodec = video;
  s.audioCodec = audio;
  s.width = 160;
  s.height = 120;
  s.duration = duration;
  return s;
}

class SetupTest : public EngineTest {
 protected:
  void Input(const FixtureRecipe& recipe) {
    ASSERT_TRUE(job.OpenInput(Fixture(recipe))) << job.ErrorText();
  }
};

TEST_F(SetupTest, InputsThatCannotBeOpened) {
  // An AVI whose header announces a video stream but which holds no frame of it.
  FixtureRecipe s = Clip("mpeg4", "none");
  s.container = "avi";
  // Cutting the file just after the four bytes of the "movi" tag keeps the header and its stream
  // list but drops every frame chunk, so the header announces a video stream that has no data.
  std::string avi = ReadFile(Fixture(s)).value();
  size_t movi = avi.find("movi");
  ASSERT_NE(movi, std::string::npos);
  const std::string lying = TempPath("lying.avi");
  ASSERT_TRUE(WriteFile(lying, avi.substr(0, movi + 4)));
  const std::string missing = TempPath("missing.mp4");

  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {lying, lying + ": could not find codec parameters"},
      {missing, missing + ": no such file or directory"},
  };
  // Each failed open must replace the error text with exactly the expected message, which begins
  // with the path that was given.
  for (const auto& c : cases) {
    EXPECT_FALSE(job.OpenInput(c.name));
    EXPECT_EQ(job.ErrorText(), c.error);
  }
  // A decoder name set before the open applies to that open, so even a valid fixture fails when
  // the name is unknown.
  job.SetOption("vcodec", "no_such_decoder");
  EXPECT_FALSE(job.OpenInput(Fixture(Clip())));
  EXPECT_EQ(job.ErrorText(), "Unknown decoder 'no_such_decoder'");
  // After the failed open, the pending codec name is gone and no input was added to the list.
  EXPECT_TRUE(job.Options().VideoCodecName.empty());  // pending names are cleared in any case
  EXPECT_TRUE(job.InputFiles().empty());
}

// The option state read after the open holds the probed size, frame rate, sample rate and channel
// count of the new input.
TEST_F(SetupTest, OpenInputTakesOverTheInputsProperties) {
  FixtureRecipe s = Clip();
  s.frameRate = {30, 1};
  s.sampleRate = 22050;
  s.channels = 1;
  // An "ss" set before the open is used up as a seek: StartTime reads 0 afterwards, and 0.2 s
  // (200000 microseconds) shows up as a negative TsOffset on that input.
  job.SetOption("ss", "0.2");
  Input(s);
  const TOptionState& o = job.Options();
  EXPECT_EQ(o.FrameWidth, 160);
  EXPECT_EQ(o.FrameHeight, 120);
  EXPECT_EQ(av_cmp_q(o.FrameRate, AVRational{30, 1}), 0);
  EXPECT_EQ(o.AudioSampleRate, 22050);
  EXPECT_EQ(o.AudioChannels, 1);
  EXPECT_EQ(o.StartTime, 0);  // consumed by the seek
  // TotalOutputDuration is in milliseconds, so the 0.5 s clip gives about 500, with a tolerance of
  // 60.
  EXPECT_NEAR(double(job.TotalOutputDuration()), 500, 60);
  // The start offset is taken off every timestamp of that input.
  EXPECT_LE(job.InputFiles()[0].TsOffset, -200000);
}

TEST_F(SetupTest, OutputFailures) {
  Input(Clip());
  const std::string out = TempPath("out.mkv");
  const std::string plain = TempPath("plain.txt");
  ASSERT_TRUE(WriteFile(plain, "x"));
  const std::string tooLong = TempPath(std::string(300, 'n') + ".mkv");
  const struct {
    const char* options;
    std::string file;
    std::string error;
  } cases[] = {
      {"", TempPath("x.qqq"),
       "Unable to find a suitable output format for '" + TempPath("x.qqq") + "'"},
      {"vfilters=scale=320:240\npadtop=8", out,
       "Cannot enable pad options and the filters which resize frame at the same time. "
       "(crop, rotate, scale, transpose, etc.)"},
      {"vfilters=hflip,Transpose=1\npadtop=8", out,
       "Cannot enable pad options and the filters which resize frame at the same time. "
       "(crop, rotate, scale, transpose, etc.)"},
      {"vfilters=hflip\ncroptop=8", out,
       "Cannot enable crop options and filters at the same time."},
      {"vcodec=no_such_encoder", out, "new_video_stream fail: Unknown encoder 'no_such_encoder'"},
      {"vcodec=mp2", out, "new_video_stream fail: Invalid encoder type 'mp2'"},
      {"acodec=libamr_nb", out, "new_audio_stream fail: Unknown encoder 'libamr_nb'"},
      {"rc_override=1,2", out, "new_video_stream fail: error parsing rc_override"},
      // The system's reason follows the name.
      {"", TempPath("no/such/dir/out.mkv"),
       "Could not open '" + TempPath("no/such/dir/out.mkv") + "': No such file or directory"},
      {"", plain + "/out.mkv", "Could not open '" + plain + "/out.mkv': Not a directory"},
      {"", tooLong, "Could not open '" + tooLong + "': File name too long"},
  };
  // Each case resets the job and opens the input again, so options and outputs from the previous
  // case cannot carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    job.Reset();
    Input(Clip());
    job.ApplyOptionsText(c.options, opGeneral);
    // The missing-folder case depends on the folder not existing, so any copy left in the temp
    // folder is removed before the open.
    if (c.file.find("no/such/dir") != std::string::npos) {
      std::string dir = TempPath("no");
      std::system(("rm -rf '" + dir + "'").c_str());
    }
    // On failure OpenOutput returns -1 and adds nothing to the output list.
    EXPECT_EQ(job.OpenOutput(c.file, false), -1);
    EXPECT_EQ(job.ErrorText(), c.error);
    EXPECT_TRUE(job.OutputFiles().empty());
  }
  // Padding with a filter that keeps the size is fine.
  job.Reset();
  Input(Clip());
  // hflip keeps the frame size, so padding is allowed with it, and OpenOutput returns 1 for the
  // one output it opened.
  job.ApplyOptionsText("vfilters=hflip\npadtop=8", opGeneral);
  EXPECT_EQ(job.OpenOutput(out, false), 1) << job.ErrorText();
}

TEST_F(SetupTest, StreamsFollowTheKindsOfTheInput) {
  // An audio-only input into a format with a default video coder: no video stream.
  Input(Clip("none", "aac"));
  // mp4 would normally get a video stream by default, but this input has no video, so only one
  // audio stream is created.
  ASSERT_EQ(job.OpenOutput(TempPath("audio.mp4"), false), 1) << job.ErrorText();
  AVFormatContext* oc = job.OutputFiles()[0].ctx();
  ASSERT_EQ(oc->nb_streams, 1u);
  EXPECT_EQ(oc->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  // "an" removes a kind, "newaudio" adds one to the last output.
  job.Reset();
  Input(Clip());
  // "an" drops audio from the next output, so it starts with video only.
  job.SetOption("an", "1");
  ASSERT_EQ(job.OpenOutput(TempPath("video.mkv"), false), 1) << job.ErrorText();
  EXPECT_EQ(job.OutputFiles()[0].ctx()->nb_streams, 1u);
  // The pending acodec and alang are used when "newaudio" is applied in the stream phase, which
  // adds a second stream to the output opened last.
  job.SetOption("acodec", "mp2");
  job.SetOption("alang", "ger");
  job.ApplyOptionsText("newaudio=", opStream);
  ASSERT_EQ(job.OutputFiles()[0].ctx()->nb_streams, 2u);
  EXPECT_EQ(job.OutputFiles()[0].ctx()->streams[1]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
}

TEST_F(SetupTest, HeadersAreValidAndTheMappingIsLogged) {
  Input(Clip("libx264", "aac"));
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  // The mapping line and the probe both report "aac" for this name.
  o.AudioCodec = "libfaac";  // retired name: today's AAC encoder
  o.FrameSize = "96x72";
  o.AudioSampleRate = 32000;
  o.AudioChannels = 1;
  o.VideoBitrate = 300000;
  o.Info.Title = "Ein Titel";
  o.Info.Author = "Someone";
  o.Info.Year = 2009;
  o.ExtOptions = "metadata=comment=first\nmetadata=comment=second";
  job.ApplyOutputOptions(o);
  // The name has a space and a non-ASCII letter, so both the engine's opening and ffprobe must
  // handle such a path.
  const std::string out = TempPath("set-up ü.avi");
  ASSERT_EQ(job.OpenOutput(out, false), 1) << job.ErrorText();
  ASSERT_EQ(ErrorOf([&] { job.SetupRun(); }), "");
  EXPECT_TRUE(Logged(llVerbose, "Stream mapping:"));
  const std::vector<std::string> expected = {"  Stream #0.0 -> #0.0 (mpeg4)",
                                             "  Stream #0.1 -> #0.1 (aac)"};
  // MappingLines holds the same lines that are logged under "Stream mapping:", one per output
  // stream, written as input file.stream -> output file.stream with the encoder in brackets.
  EXPECT_EQ(job.MappingLines(), expected);
  for (const auto& l : expected) EXPECT_TRUE(Logged(llVerbose, l)) << l;
  // The output size of 96x72 differs from the 160x120 source, so set-up marks the video for
  // resampling; the audio stream is marked too.
  EXPECT_TRUE(job.OutputStreams()[0]->VideoResample);
  EXPECT_TRUE(job.OutputStreams()[1]->AudioResample);
  // The loop would write packets and the trailer; the file is complete without packets too.
  ASSERT_GE(ff::avformat.av_write_trailer(job.OutputFiles()[0].ctx()), 0);
  job.Cleanup();

  ProbeInfo p = FFprobe(out);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.StreamCount(), 2);
  EXPECT_EQ(p.CodecName(0), "mpeg4");
  EXPECT_EQ(p.Width(0), 96);
  EXPECT_EQ(p.Height(0), 72);
  EXPECT_EQ(p.CodecName(1), "aac");
  EXPECT_EQ(p.SampleRate(1), 32000);
  EXPECT_EQ(p.Channels(1), 1);
  EXPECT_EQ(p.Tag("title"), "Ein Titel");
  EXPECT_EQ(p.Tag("artist"), "Someone");
  EXPECT_EQ(p.Tag("date"), "2009");
  // Of the two "comment" entries, the probe reads "first".
  EXPECT_EQ(p.Tag("comment"), "first");
}

// Stands in for the component where a test only needs a callback to be connected.
struct NullEvents : TJobEvents {
  // These handlers do nothing; the cases below only need CustomHook to point at some object.
  void DispatchBeforeHook(TCustomFFmpeg&, int64_t, THookAction&) override {}
  void DispatchCustomHook(TCustomFFmpeg&, TBitmap&, int32_t, int64_t, bool&, bool&) override {}
  void DispatchPreviewBitmap(TCustomFFmpeg&, const TBitmap&, int32_t, int64_t) override {}
  void DispatchProgress(TCustomFFmpeg&, const TProgressValues&) override {}
  void DispatchTerminate(TCustomFFmpeg&) override {}
} customHookStub;

TEST_F(SetupTest, StreamCopyRefusalsAndMapErrors) {
  const struct {
    std::string options;
    uint8_t flags;
    bool customHook;
    const char* error;
  } cases[] = {
      {"vcodec=copy", 1, false,
       "-vcodec copy and PostHooks are incompatible (frames are not decoded)"},
      {"vcodec=copy", 2, false,
       "-vcodec copy and PostHooks are incompatible (frames are not decoded)"},
      {"vcodec=copy", 0, true,
       "-vcodec copy and CustomHook are incompatible (frames are not decoded)"},
      {"vcodec=copy\nvhook=" + AppDir() + "hooks/libqv_hook_invert.so", 0, false,
       "-vcodec copy and -vhook are incompatible (frames are not decoded)"},
      {"acodec=copy\nvol=512", 0, false,
       "-acodec copy and -vol are incompatible (frames are not decoded)"},
      {"map=0.0", 0, false, "Number of stream maps must match number of output streams"},
      {"map=0.0\nmap=0.7", 0, false, "Could not find input stream #0.7"},
      {"map=0.0\nmap=0.1:1.0", 0, false, "Could not find sync stream #1.0"},
      {"map=0.1\nmap=0.0", 0, false,
       "Codec type mismatch for mapping #0.1 (audio) -> #0.0 (video)"},
      {"map_meta_data=3:0", 0, false, "Invalid output file index 3 map_meta_data(3,0)"},
      {"map_meta_data=0:2", 0, false, "Invalid input file index 2 map_meta_data(0,2)"},
      {"pass=2\npasslogfile=/nonexistent/log", 0, false,
       "Cannot read log file /nonexistent/log-0.log for pass-2 encoding"},
      {"vcodec=copy\nacodec=copy", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    job.Reset();
    // The hook settings go into Control before SetupRun, because the copy refusals are checked
    // there; OpenOutput succeeds in every case, as the next assertion requires.
    job.Control.Flags = c.flags;
    job.Control.CustomHook = c.customHook ? &customHookStub : nullptr;
    Input(Clip());
    job.ApplyOptionsText(c.options, opGeneral);
    ASSERT_EQ(job.OpenOutput(TempPath("copy.mkv"), false), 1) << job.ErrorText();
    // Map and pass-log errors come from SetupRun, not from OpenOutput. An empty expected text
    // means both streams copy without error.
    EXPECT_EQ(ErrorOf([&] { job.SetupRun(); }), c.error);
  }
}

TEST_F(SetupTest, JoinMapsEachInputToItsSegment) {
  const double durations[] = {0.4, 0.6, 0.8};
  for (double d : durations) Input(Clip("mpeg4", "aac", d));
  job.ApplyOptionsText("vcodec=mpeg4\nacodec=mp2", opGeneral);
  // Opening with joining on returns the number of inputs joined into the single output, here 3.
  ASSERT_EQ(job.OpenOutput(TempPath("joined.mkv"), true), 3) << job.ErrorText();
  EXPECT_TRUE(job.Joining());
  int64_t sum = 0;
  // Ctx->duration is in microseconds, so dividing by 1000 gives milliseconds: 400 + 600 + 800 adds
  // up to about 1800.
  for (auto& in : job.InputFiles()) sum += in.Ctx->duration / 1000;
  EXPECT_EQ(job.TotalOutputDuration(), sum);
  EXPECT_NEAR(double(sum), 1800, 150);
  // While joining, a second output is refused and the job keeps its single output.
  EXPECT_EQ(job.OpenOutput(TempPath("second.mkv"), false), -1);
  EXPECT_EQ(job.ErrorText(), "Cannot join more than one output file.");

  ASSERT_EQ(ErrorOf([&] { job.SetupRun(); }), "");
  // Each input maps onto the same two output streams, in input order.
  const std::vector<std::string> expected = {
      "  Stream #0.0 -> #0.0 (mpeg4)", "  Stream #0.1 -> #0.1 (mp2)",
      "  Stream #1.0 -> #0.0 (mpeg4)", "  Stream #1.1 -> #0.1 (mp2)",
      "  Stream #2.0 -> #0.0 (mpeg4)", "  Stream #2.1 -> #0.1 (mp2)"};
  EXPECT_EQ(job.MappingLines(), expected);
}

TEST_F(SetupTest, EveryBuiltinPresetEncodesWithLibx264) {
  for (const TOptionsPreset& preset : kBuiltinPresets) {
    SCOPED_TRACE(preset.Name);
    job.Reset();
    Input(Clip("mpeg4", "none"));
    job.ApplyOptionsText(std::string("vcodec=libx264\nvpre=") + preset.Name, opGeneral);
    ASSERT_EQ(job.OpenOutput(TempPath("preset.mkv"), false), 1) << job.ErrorText();
    ASSERT_EQ(ErrorOf([&] { job.SetupRun(); }), "");
    // No "was not used" warning means libx264 took every key of the preset.
    EXPECT_FALSE(Logged(llWarning, "was not used"));
    // A few frames through the opened encoder, then drained.
    AVCodecContext* enc = job.OutputStreams()[0]->Encoder.get();
    // The frame is built by hand to the encoder's own pixel format and size, so it can be sent
    // without conversion.
    AVFrame* frame = ff::avutil.av_frame_alloc();
    AVPacket* pkt = ff::avcodec.av_packet_alloc();
    frame->format = enc->pix_fmt;
    frame->width = enc->width;
    frame->height = enc->height;
    ASSERT_GE(ff::avutil.av_frame_get_buffer(frame, 0), 0);
    int packets = 0;
    // Passes 0 to 2 send frames with flat luma values of 16, 56 and 96 and pts 0 to 2. Pass 3
    // sends null to drain the encoder, so delayed packets are also counted, for a total of 3.
    for (int i = 0; i <= 3; ++i) {
      if (i < 3) {
        // The encoder may still hold a reference to the previous buffer, so the frame is made
        // writable before it is filled again.
        ff::avutil.av_frame_make_writable(frame);
        for (int y = 0; y < enc->height; ++y)
          memset(frame->data[0] + y * frame->linesize[0], 16 + 40 * i, enc->width);
        frame->pts = i;
      }
      ASSERT_GE(ff::avcodec.avcodec_send_frame(enc, i < 3 ? frame : nullptr), 0);
      while (ff::avcodec.avcodec_receive_packet(enc, pkt) >= 0) {
        ++packets;
        ff::avcodec.av_packet_unref(pkt);
      }
    }
    EXPECT_EQ(packets, 3);
    ff::avcodec.av_packet_free(&pkt);
    ff::avutil.av_frame_free(&frame);
  }
}

TEST_F(SetupTest, UnusedPrivateOptionsAreReported) {
  Input(Clip());
  // crf belongs to other encoders than mpeg4; muxrate to the MPEG muxers, not to Matroska.
  job.ApplyOptionsText("vcodec=mpeg4\ncrf=23\nmuxrate=1000000\nan=1", opGeneral);
  ASSERT_EQ(job.OpenOutput(TempPath("unused.mkv"), false), 1) << job.ErrorText();
  ASSERT_EQ(ErrorOf([&] { job.SetupRun(); }), "");
  EXPECT_TRUE(
      Logged(llWarning, "Option \"crf\" was not used by encoder mpeg4 of output stream #0.0"));
  // The muxer option is only handed to muxers that have it.
  EXPECT_FALSE(Logged(llWarning, "muxrate"));
}

// Dates are local days with a fraction of a day. The .5 of 25569.5 is 12:00 local, which stays
// 12:00 under UTC0 and becomes 17:00 UTC under EST5, five hours behind. The .25 of 45000.25 gives
// 06:00.
TEST_F(SetupTest, RecordingDateBecomesCreationTime) {
  // Local days since 1899-12-30 -> UTC, in two zones.
  const struct {
    const char* tz;
    double date;
    const char* expected;
  } cases[] = {
      {"UTC0", 25569.5, "1970-01-01T12:00:00.000000Z"},
      {"EST5", 25569.5, "1970-01-01T17:00:00.000000Z"},
      {"UTC0", 45000.25, "2023-03-15T06:00:00.000000Z"},
  };
  // setenv and tzset change the time zone for the whole process, so the old TZ is saved and
  // restored (or unset) afterwards to leave later tests unaffected.
  const char* saved = getenv("TZ");
  std::string savedTz = saved ? saved : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    job.Reset();
    Input(Clip());
    TOutputOptions o;
    o.Info.Date = c.date;
    job.ApplyOutputOptions(o);
    ASSERT_EQ(job.OpenOutput(TempPath("dated.mkv"), false), 1) << job.ErrorText();
    AVDictionaryEntry* e =
        ff::avutil.av_dict_get(job.OutputFiles()[0].ctx()->metadata, "creation_time", nullptr, 0);
    ASSERT_NE(e, nullptr) << c.tz;
    EXPECT_STREQ(e->value, c.expected) << c.tz << " " << c.date;
  }
  if (saved)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(SetupTest, CopiedVideoInAviCountsFrames) {
  Input(Clip("mpeg4", "aac"));  // mp4: a fine clock (1/12800)
  job.ApplyOptionsText("vcodec=copy\nacodec=copy", opGeneral);
  const std::string out = TempPath("copied.avi");
  ASSERT_EQ(job.OpenOutput(out, false), 1) << job.ErrorText();
  ASSERT_EQ(ErrorOf([&] { job.SetupRun(); }), "");
  EXPECT_EQ(job.MappingLines()[0], "  Stream #0.0 -> #0.0 (copy)");
  ASSERT_GE(ff::avformat.av_write_trailer(job.OutputFiles()[0].ctx()), 0);
  job.Cleanup();
  ProbeInfo p = FFprobe(out);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.CodecName(0), "mpeg4");
  // AVI counts frames, so the copied video gets a time base of one frame (1/25) instead of the
  // source's fine clock.
  EXPECT_DOUBLE_EQ(p.Rational(0, "time_base"), 1.0 / 25);
  EXPECT_EQ(p.CodecName(1), "aac");
}

TEST_F(SetupTest, TwoPassLogAndPictureOutput) {
  Input(Clip());
  const std::string prefix = TempPath("twopass");
  job.ApplyOptionsText("pass=1\npasslogfile=" + prefix + "\nan=1", opGeneral);
  ASSERT_EQ(job.OpenOutput(TempPath("pass1.avi"), false), 1) << job.ErrorText();
  ASSERT_EQ(ErrorOf([&] { job.SetupRun(); }), "");
  // FileSize is negative for a missing file, so 0 or more means set-up of pass 1 created the log,
  // named by the prefix with "-0.log" added.
  EXPECT_GE(FileSize(prefix + "-0.log"), 0);

  // One picture file without a number in its name: written over and over, no error.
  job.Reset();
  Input(Clip());
  // An image name without a frame-number pattern is still accepted as an output.
  ASSERT_EQ(job.OpenOutput(TempPath("still.png"), false), 1) << job.ErrorText();
  EXPECT_EQ(ErrorOf([&] { job.SetupRun(); }), "");
  EXPECT_FALSE(Logged(llWarning, "was not used"));
}

}  // namespace
}  // namespace qv::test
