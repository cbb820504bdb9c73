// The option table, the library option bridge, presets and retired coder names.
#include <clocale>
#include <fstream>

#include "engine/presets.h"
#include "engine_fixture.h"
#include "media/ffapi.h"
#include "media/util.h"

namespace qv::test {
namespace {

class OptionsTest : public EngineTest {
 protected:
  int64_t CodecInt(TOptionKind kind, const char* name) {
    int64_t v = -1;
    EXPECT_GE(ff::avutil.av_opt_get_int(job.OptionContexts().Codec[kind].get(), name, 0, &v), 0);
    return v;
  }
};

struct BadValue {
  const char* name;
  const char* value;
  const char* message;
};

// Each row goes through SetOption, and the text ErrorOf captures must match exactly. Range checks
// are tested on both sides: qscale 0, -1 and 256 fail here, while 255 and 0.5 pass in the next
// test.
TEST_F(OptionsTest, BadValuesRaiseTheirMessage) {
  const BadValue cases[] = {
      {"threads", "2", "TODO: option - threads"},
      {"pass", "3", "pass number can be only 1 or 2"},
      {"pass", "0", "pass number can be only 1 or 2"},
      {"qscale", "0", "qscale must be > 0.0 and <= 255"},
      {"qscale", "256", "qscale must be > 0.0 and <= 255"},
      {"qscale", "-1", "qscale must be > 0.0 and <= 255"},
      {"aspect", "16:0", "Incorrect aspect ratio specification."},
      {"aspect", "abc", "Incorrect aspect ratio specification."},
      {"aspect", "-4:3", "Incorrect aspect ratio specification."},
      {"s", "321x240", "Frame size must be a multiple of 2"},
      {"s", "320x241", "Frame size must be a multiple of 2"},
      {"s", "huge", "Incorrect frame size"},
      {"r", "fast", "Incorrect frame rate"},
      {"metadata", "title", "Missing ="},
      {"vtag", "DIV", "video tag parameter must be 4 chars"},
      {"atag", "mp4aa", "audio tag parameter must be 4 chars"},
      {"stag", "", "subtitle tag parameter must be 4 chars"},
      {"itsscale", "20:2.0", "stream index over MAX_STREAMS(20)"},
      {"itsscale", "-1:2.0", "stream index over MAX_STREAMS(20)"},
      {"vbsf", "no_such_filter=1", "Unknown bitstream filter no_such_filter=1"},
      {"f", "no_such_format", "Unknown input or output format: no_such_format"},
      {"pix_fmt", "no_such_fmt", "Unknown pixel format requested: no_such_fmt"},
      {"intra_matrix", "1,2,3", "Syntax error in matrix \"1,2,3\" at coeff 2"},
      {"t", "soon", "Invalid duration specification for t: soon"},
      {"timestamp", "yesterday", "Invalid date specification for timestamp: yesterday"},
      {"vframes", "12x", "'12x' is not a valid integer value"},
      {"adrift_threshold", "0,5", "'0,5' is not a valid floating point value"},
      {"target", "pal-bluray", "Unknown target type"},
      {"vpre", "nothing", "Preset \"nothing\" not found"},
      {"vhook", "no_such_module.so|x", "Failed to add video hook function: no_such_module.so|x"},
      {"vhook", "", "Failed to add video hook function: "},
  };
  for (const BadValue& c : cases) {
    // Tags any failure with name=value, so the failing row among the many can be told apart.
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(ErrorOf([&] { job.SetOption(c.name, c.value); }), c.message);
  }
}

// Every value here must pass without error, including the unknown name foo and empty values for
// vbsf and L. State left by earlier rows stays in the job, so the checks after the loop see the
// last t, L and vtag that were set.
TEST_F(OptionsTest, AcceptedValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"qscale", "255"},    {"qscale", "0.5"},    {"aspect", "1.7778"},
      {"aspect", "16:9"},   {"pass", "1"},        {"pass", "2"},
      {"s", "320x240"},     {"s", "cif"},         {"r", "ntsc"},
      {"foo", "bar"},       {"itsscale", "19:2"}, {"vbsf", ""},
      {"absf", "=x"},       {"f", "mp4"},         {"L", ""},
      {"vtag", "DIVX"},     {"map", "0.1:0.0"},   {"metadata", "a=b"},
      {"loglevel", "info"}, {"t", "00:00:02.5"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    EXPECT_EQ(ErrorOf([&] { job.SetOption(name, value); }), "");
  }
  // t=00:00:02.5 is read as 2.5 seconds and reported as 2500, so TotalOutputDuration counts
  // milliseconds.
  EXPECT_EQ(job.TotalOutputDuration(), 2500);
  EXPECT_TRUE(Logged(llInfo, "Do nothing: option - L"));
  EXPECT_EQ(job.Options().VideoCodecTag, 0x58564944u);  // "DIVX", first letter lowest
}

// ApplyOptionsText takes newline-separated lines, with CRLF endings and blank or indented lines
// allowed, together with a pass kind. vpre only acts under opPreset, and threads under opStream
// raises nothing. A bare name with no '=' is still passed on, as newvideo shows, and its handler's
// error comes through.
TEST_F(OptionsTest, ExtraOptionLinesGoThroughTheTable) {
  // threads fails; unknown names are silently ignored; only the pass's names apply.
  EXPECT_EQ(ErrorOf([&] { job.ApplyOptionsText("foo=bar\r\nthreads=2", opGeneral); }),
            "TODO: option - threads");
  EXPECT_EQ(ErrorOf([&] { job.ApplyOptionsText("\n  vpre=nothing\nthreads=2\n", opStream); }), "");
  EXPECT_EQ(ErrorOf([&] { job.ApplyOptionsText("vpre=nothing", opGeneral); }), "");
  EXPECT_EQ(ErrorOf([&] { job.ApplyOptionsText("vpre=nothing", opPreset); }),
            "Preset \"nothing\" not found");
  EXPECT_EQ(ErrorOf([&] { job.ApplyOptionsText("newvideo", opStream); }),
            "At least one output file must be specified");
}

// Switches read their values differently. copyts is set even by "0", shortest is cleared by "0"
// and set by an empty value, and an is set by "yes".
TEST_F(OptionsTest, SwitchesAndFlags) {
  job.SetOption("copyts", "0");
  EXPECT_TRUE(job.Options().CopyTs);  // set whatever the value
  job.SetOption("shortest", "0");
  EXPECT_FALSE(job.Options().Shortest);
  job.SetOption("shortest", "");
  EXPECT_TRUE(job.Options().Shortest);
  job.SetOption("an", "yes");
  EXPECT_TRUE(job.Options().AudioDisable);
  // vcodec=copy turns on stream copy instead of storing a name, so VideoCodecName stays empty.
  job.SetOption("vcodec", "copy");
  EXPECT_TRUE(job.Options().VideoStreamCopy);
  EXPECT_TRUE(job.Options().VideoCodecName.empty());
}

// b goes to the video codec context and ab to the audio one. A value as small as 500 is still
// stored but logs the bits/s warning, while 500000 does not.
TEST_F(OptionsTest, BitRateWarning) {
  job.SetOption("b", "500000");
  EXPECT_EQ(CodecInt(okVideo, "b"), 500000);
  EXPECT_FALSE(Logged(llWarning, "bitrate parameter is set too low"));
  job.SetOption("b", "500");
  EXPECT_EQ(CodecInt(okVideo, "b"), 500);
  EXPECT_TRUE(Logged(llWarning,
                     "WARNING: The bitrate parameter is set too low. It takes bits/s as "
                     "argument, not kbits/s"));
  EXPECT_NE(CodecInt(okAudio, "b"), 500);  // a video bit rate stays out of the audio
  job.SetOption("ab", "96000");
  EXPECT_EQ(CodecInt(okAudio, "b"), 96000);
  // Setting the audio rate leaves the earlier video rate of 500 untouched.
  EXPECT_EQ(CodecInt(okVideo, "b"), 500);
}

// Switches LC_NUMERIC to a locale whose decimal separator is a comma, and skips when none is
// installed. "1.5" and "2.5" must still parse with a point as the separator.
TEST_F(OptionsTest, NumbersIgnoreTheLocale) {
  if (!setlocale(LC_NUMERIC, "de_DE.UTF-8") && !setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma";
  job.SetOption("aspect", "1.5");
  job.SetOption("qscale", "2.5");
  // Restores the C locale before asserting, so later tests in the run do not parse numbers under
  // the comma locale.
  setlocale(LC_NUMERIC, "C");
  EXPECT_FLOAT_EQ(job.Options().FrameAspectRatio, 1.5f);
  EXPECT_FLOAT_EQ(job.Options().VideoQscale, 2.5f);
}

// With a 320x240 frame, croptop=40 leaves 200 rows. cropbottom=200 would leave 240-40-200 = 0
// rows, and cropleft=320 would leave 0 columns, so both raise the advice text. A negative crop is
// dropped without an error.
TEST_F(OptionsTest, CropNeedsRoomInTheFrame) {
  job.SetOption("s", "320x240");
  job.SetOption("croptop", "-5");  // ignored
  job.SetOption("croptop", "40");
  EXPECT_EQ(job.Options().FrameHeight, 200);
  EXPECT_EQ(ErrorOf([&] { job.SetOption("cropbottom", "200"); }),
            "Vertical crop dimensions are outside the range of the original image.\n"
            "Remember to crop first and scale second.");
  EXPECT_EQ(ErrorOf([&] { job.SetOption("cropleft", "320"); }),
            "Horizontal crop dimensions are outside the range of the original image.\n"
            "Remember to crop first and scale second.");
}

// The colour is passed as a decimal integer string, and PadColor holds Y, U and V in that order.
// Black and white both give 128 chroma. The expected values follow BT.601 weights, e.g. pure red
// gives Y = 0.299 × 255 ≈ 76.
TEST_F(OptionsTest, PadColourBecomesYuv) {
  const struct {
    int color;
    int y, u, v;
  } cases[] = {
      {0x000000, 0, 128, 128},
      {0xFFFFFF, 255, 128, 128},
      {0x0000FF, 76, 85, 255},  // red in the lowest byte
      {0xFF0000, 29, 255, 107},
  };
  for (const auto& c : cases) {
    job.SetOption("padcolor", std::to_string(c.color));
    EXPECT_EQ(job.Options().PadColor[0], c.y) << c.color;
    EXPECT_EQ(job.Options().PadColor[1], c.u) << c.color;
    EXPECT_EQ(job.Options().PadColor[2], c.v) << c.color;
  }
}

// Map fields are parsed like C integer literals. In "0x1.010", 0x1 is hex 1 and the leading-zero
// 010 is octal 8. With no sync part given, the sync stream also becomes 8. map_meta_data "0:1"
// records 1 as the input file.
TEST_F(OptionsTest, StreamMapsReadCIntegers) {
  job.SetOption("map", "0.1:0.0");
  job.SetOption("map", "0x1.010");
  job.SetOption("map_meta_data", "0:1");
  const auto& maps = job.Options().StreamMaps;
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].FileIndex, 0);
  EXPECT_EQ(maps[0].StreamIndex, 1);
  EXPECT_EQ(maps[0].SyncFileIndex, 0);
  EXPECT_EQ(maps[0].SyncStreamIndex, 0);
  EXPECT_EQ(maps[1].FileIndex, 1);
  EXPECT_EQ(maps[1].StreamIndex, 8);  // octal
  EXPECT_EQ(maps[1].SyncStreamIndex, 8);
  ASSERT_EQ(job.Options().MetaDataMaps.size(), 1u);
  EXPECT_EQ(job.Options().MetaDataMaps[0].InFile, 1);
}

// GenericOption returns false for an unknown name, an empty value, or a value the option cannot
// parse; only the last case is checked for a logged error. Names the generic contexts lack, such
// as crf and muxrate, are kept as name/value pairs for the video encoder and the muxer.
TEST_F(OptionsTest, GenericOptionReachesContextsAndPrivateOptions) {
  EXPECT_TRUE(job.GenericOption("g", "48"));
  EXPECT_EQ(CodecInt(okVideo, "g"), 48);
  EXPECT_TRUE(job.GenericOption("packetsize", "2048"));
  EXPECT_FALSE(job.GenericOption("no_such_option", "1"));
  EXPECT_FALSE(job.GenericOption("g", ""));
  EXPECT_FALSE(job.GenericOption("g", "many"));
  EXPECT_TRUE(Logged(llError, "Invalid value \"many\" for option \"g\""));
  // Names that live in one encoder or muxer now.
  EXPECT_TRUE(job.GenericOption("crf", "23"));
  EXPECT_TRUE(job.GenericOption("muxrate", "1411200"));
  auto has = [](const auto& list, const char* name, const char* value) {
    for (const auto& [k, v] : list)
      if (k == name && v == value) return true;
    return false;
  };
  EXPECT_TRUE(has(job.OptionContexts().EncoderPrivate[okVideo], "crf", "23"));
  EXPECT_TRUE(has(job.OptionContexts().MuxerPrivate, "muxrate", "1411200"));
  // With the encoder chosen, its private options are checked right away.
  job.SetOption("vcodec", "libx264");
  EXPECT_FALSE(job.GenericOption("me_method", "spiral"));
  EXPECT_TRUE(job.GenericOption("me_method", "umh"));
}

// Reset runs before each preset so options from one preset cannot carry into the next. vcodec is
// then set again, because the preset name is looked up under the codec's name.
TEST_F(OptionsTest, EveryBuiltinPresetLoadsWithLibx264) {
  for (const TOptionsPreset& p : kBuiltinPresets) {
    SCOPED_TRACE(p.Name);
    job.Reset();
    job.SetOption("vcodec", "libx264");
    EXPECT_EQ(ErrorOf([&] { job.LoadPreset("vpre", p.Name); }), "");
  }
}

// hq resolves under the chosen codec. It puts me_method=umh among the encoder's private options
// and refs=4 in the codec context. Lookup ignores case, and a missing name is reported with the
// codec prefix added.
TEST_F(OptionsTest, PresetLookUp) {
  job.SetOption("vcodec", "libx264");
  job.SetOption("vpre", "hq");  // codec + "-" + name
  const auto& priv = job.OptionContexts().EncoderPrivate[okVideo];
  bool umh = false;
  for (const auto& [k, v] : priv) umh |= k == "me_method" && v == "umh";
  EXPECT_TRUE(umh);
  EXPECT_EQ(CodecInt(okVideo, "refs"), 4);
  EXPECT_EQ(ErrorOf([&] { job.SetOption("vpre", "LIBX264-MAIN"); }), "");  // any case
  EXPECT_EQ(ErrorOf([&] { job.SetOption("vpre", "nosuch"); }),
            "Preset \"libx264-nosuch\" not found");
}

// Each case writes a preset file to the temp dir and loads it by path. CRLF endings, blank lines
// and surrounding spaces are accepted. An unknown name or a bad value reports the line and its
// parsed halves. A line without '=', or with an empty name, is a syntax error.
TEST_F(OptionsTest, PresetFilesOnDisk) {
  const std::string dir = ::testing::TempDir();
  struct {
    const char* text;
    const char* message;  // %s: the file name
  } cases[] = {
      {"g=25\r\n\r\n  bf=2  \nacodec=mp2\n", ""},
      {"g=25\nbogus=1\n",
       "%s: Invalid option or argument: \"bogus=1\", parsed as \"bogus\" = \"1\""},
      {"g=25\nnovalue\n", "%s: Invalid syntax: \"novalue\""},
      {"=5\n", "%s: Invalid syntax: \"=5\""},
      {"flags2=-dct8x8\n",
       "%s: Invalid option or argument: \"flags2=-dct8x8\", parsed as \"flags2\" = \"-dct8x8\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A counter gives each case its own file, so no case reads text left over from another.
    std::string file = dir + "/preset" + std::to_string(n++) + ".ffpreset";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before LoadPreset reads it.
    std::ofstream(file) << c.text;
    // An empty message means the load must succeed; otherwise %s is filled with the file path.
    std::string expected = c.message[0] ? format(c.message, file.c_str()) : "";
    EXPECT_EQ(ErrorOf([&] { job.LoadPreset("vpre", file); }), expected) << c.text;
  }
  // Only the first file sets acodec, and no later file sets it, so mp2 is still there.
  EXPECT_EQ(job.Options().AudioCodecName, "mp2");
}

// Loads the libraries first, because FindCodecByName queries them and this test has no fixture.
// Encoder names map onward: libfaac to aac, mp3 to libmp3lame and h264 to libx264. As a decoder,
// libfaad gives aac while mp3 stays mp3. libamr_nb, an unknown name and an empty name all give
// nullptr.
TEST(RetiredCoderNames, ResolveToTodaysCoders) {
  ASSERT_TRUE(FFLoader().LoadSet(EngineLibraries)) << FFLoader().LastError();
  const struct {
    const char* name;
    bool encoder;
    const char* expected;  // nullptr: none
  } cases[] = {
      {"libfaac", true, "aac"},
      {"mp3", true, "libmp3lame"},
      {"libmp3lame", true, "libmp3lame"},
      {"h264", true, "libx264"},
      {"libxvid", true, "libxvid"},
      {"libvorbis", true, "libvorbis"},
      {"libamr_nb", true, nullptr},
      {"no_such_coder", true, nullptr},
      {"libfaad", false, "aac"},
      {"mp3", false, "mp3"},
      {"", true, nullptr},
  };
  for (const auto& c : cases) {
    const AVCodec* codec = FindCodecByName(c.name, c.encoder);
    if (c.expected) {
      // ASSERT ends the test before a null codec would be dereferenced.
      ASSERT_NE(codec, nullptr) << c.name;
      EXPECT_STREQ(codec->name, c.expected) << c.name;
    } else {
      EXPECT_EQ(codec, nullptr) << c.name;
    }
  }
}

// Values are scaled by 1000, so 1000-2000 becomes {1000000, 2000000}. "5-1" is dropped because it
// ends before it starts. "x-7" becomes {-1000, 7000}. "9-y" ends at -1 and is dropped. "-3" has an
// empty start and becomes {-1000, 3000}. The saturated start exceeds its end of 1, so that pair is
// dropped. The result is sorted by start, then by end.
TEST(HookRanges, ParseAndSort) {
  // Unreadable sides read as -1; pairs ending before they start or before 0 are dropped; an
  // overflowing start saturates instead of wrapping.
  auto r = ParseHookRanges(" 3000-4000 , 1000-2000,5-1, x-7, 9-y, -3 ,99999999999999999-1");
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {-1000, 3000}, {-1000, 7000}, {1000000, 2000000}, {3000000, 4000000}};
  EXPECT_EQ(r, expected);
  // An empty list, or one holding only blanks and commas, yields no ranges.
  EXPECT_TRUE(ParseHookRanges("").empty());
  EXPECT_TRUE(ParseHookRanges(" , ,").empty());
}

}  // namespace
}  // namespace qv::test
