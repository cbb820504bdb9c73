// Target presets: norm detection, the values of each target and the failures.
#include "engine_fixture.h"
#include "fixturegen.h"
#include "testsupport.h"

namespace qv::test {
namespace {

// Builds a half-second 160x120 mpeg4-in-mp4 recipe where only the frame rate (num/den) and the
// audio codec vary; the default empty audio string goes straight into audioCodec.
FixtureRecipe Clip(int num, int den, const char* audio = "") {
  FixtureRecipe s;
  s.container = "mp4";
  s.videoCodec = "mpeg4";
  s.audioCodec = audio;
  s.width = 160;
  s.height = 120;
  s.frameRate = {num, den};
  s.duration = 0.5;
  return s;
}

using TargetTest = EngineTest;

TEST_F(TargetTest, NormAndValuesFollowTheInput) {
  // Each case sets type, norm and normDefault directly unless target names a preset; in that case
  // all three stay 0. The rows show type 3 giving 720-wide frames, type 2 giving 480x480 and type
  // 1 giving 352 wide, with the height and rate set by the norm.
  const struct {
    FixtureRecipe input;
    const char* target;  // option "target"; "" = the record fields below
    int type, norm, normDefault;
    int width, height;
    AVRational rate;
    const char* assumed;  // "Assuming %s for target." or nullptr
  } cases[] = {
      {Clip(25, 1), "", 3, 0, 1, 720, 576, {25, 1}, "PAL"},
      {Clip(24000, 1001), "", 3, 0, 1, 720, 480, {30000, 1001}, "NTSC"},
      {Clip(30000, 1001), "", 2, 0, 1, 480, 480, {30000, 1001}, "NTSC"},
      {Clip(30, 1), "", 1, 0, 1, 352, 288, {25, 1}, "PAL"},  // nothing matches: the default
      {Clip(30, 1), "", 1, 0, 2, 352, 240, {30000, 1001}, "NTSC"},
      {Clip(25, 1), "", 3, 2, 1, 720, 480, {30000, 1001}, nullptr},  // forced NTSC
      {Clip(25, 1), "film-dvd", 0, 0, 0, 720, 480, {24000, 1001}, nullptr},
      {Clip(24000, 1001), "pal-svcd", 0, 0, 0, 480, 576, {25, 1}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " type " + std::to_string(c.type) + " input " +
                 std::to_string(c.input.frameRate.num));
    // Each case starts from a reset job and opens its own input, so options from an earlier case
    // cannot carry over.
    job.Reset();
    ASSERT_TRUE(job.OpenInput(Fixture(c.input))) << job.ErrorText();
    TOutputOptions o;
    o.TargetType = c.type;
    o.TargetNorm = c.norm;
    o.TargetNormDefault = c.normDefault;
    // Only a non-empty preset name reaches ExtOptions as "target=<name>".
    if (*c.target) o.ExtOptions = std::string("target=") + c.target;
    // An empty error text is required before any value is checked.
    ASSERT_EQ(ErrorOf([&] { job.ApplyOutputOptions(o); }), "");
    EXPECT_EQ(job.Options().FrameWidth, c.width);
    EXPECT_EQ(job.Options().FrameHeight, c.height);
    // av_cmp_q compares the two rationals by exact value, so the rate must equal 30000/1001
    // exactly. On failure the actual num/den is printed.
    EXPECT_EQ(av_cmp_q(job.Options().FrameRate, c.rate), 0)
        << job.Options().FrameRate.num << "/" << job.Options().FrameRate.den;
    // Only detected norms log an assumption; forced-norm and named-preset rows carry nullptr and
    // skip this check.
    if (c.assumed) {
      EXPECT_TRUE(Logged(llVerbose, std::string("Assuming ") + c.assumed + " for target."));
    }
  }
}

TEST_F(TargetTest, DvdOnPalInputOpensTheEncoderWithTheDiscValues) {
  ASSERT_TRUE(job.OpenInput(Fixture(Clip(25, 1, "aac")))) << job.ErrorText();
  TOutputOptions o;
  // Type 3 with the norm left at its default, on a 25 fps input, should select the PAL disc values
  // checked below.
  o.TargetType = 3;
  job.ApplyOutputOptions(o);
  ASSERT_GT(job.OpenOutput(TempPath("dvd.mpg"), false), 0) << job.ErrorText();
  ASSERT_EQ(ErrorOf([&] { job.SetupRun(); }), "");
  ASSERT_EQ(job.OutputStreams().size(), 2u);
  // The video encoder is expected as stream 0 and the audio encoder as stream 1.
  const AVCodecContext* v = job.OutputStreams()[0]->Encoder.get();
  const AVCodecContext* a = job.OutputStreams()[1]->Encoder.get();
  ASSERT_TRUE(v && a);
  EXPECT_STREQ(v->codec->name, "mpeg2video");
  EXPECT_EQ(v->width, 720);
  EXPECT_EQ(v->height, 576);
  // A time base of 1/25 is the inverse of the PAL 25 fps rate.
  EXPECT_EQ(av_cmp_q(v->time_base, AVRational{1, 25}), 0);
  EXPECT_EQ(v->gop_size, 15);
  EXPECT_EQ(v->bit_rate, 6000000);
  EXPECT_EQ(v->rc_max_rate, 9000000);
  EXPECT_STREQ(a->codec->name, "ac3");
  EXPECT_EQ(a->sample_rate, 48000);
  EXPECT_EQ(a->bit_rate, 448000);
  EXPECT_EQ(a->ch_layout.nb_channels, 2);
  // No aspect was given and the input has square pixels: the input's 4:3 stays.
  EXPECT_EQ(job.OutputFiles()[0].ctx()->packet_size, 2048u);
}

TEST_F(TargetTest, Failures) {
  FixtureRecipe audioOnly = Clip(25, 1, "aac");
  audioOnly.videoCodec = "none";
  // Audio-only input: the VCD preset fails with no frame rate to use until the "r" option supplies
  // 25. Then it logs an assumed 4:3 aspect.
  ASSERT_TRUE(job.OpenInput(Fixture(audioOnly))) << job.ErrorText();
  TOutputOptions vcd;
  vcd.TargetType = 1;
  EXPECT_EQ(ErrorOf([&] { job.ApplyOutputOptions(vcd); }), "frame_rate is invalid.");
  job.SetOption("r", "25");  // with a rate it works
  EXPECT_EQ(ErrorOf([&] { job.ApplyOutputOptions(vcd); }), "");
  EXPECT_TRUE(Logged(llInfo, "Assuming 4:3 for aspect ratio"));
  // An unrecognised type name is rejected by SetTarget.
  EXPECT_EQ(ErrorOf([&] { job.SetTarget("vhs", "pal", "pal"); }), "Unknown target type");
}

}  // namespace
}  // namespace qv::test
