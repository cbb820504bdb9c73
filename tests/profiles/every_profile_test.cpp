// Every shipped profile of both sets converts generated sources of the shapes users bring
// (4:3 and 16:9 with square pixels, a 720x480 DVD-style clip shown at 16:9, a portrait phone
// clip stored on its side, an odd 854x481 clip with a nearly square pixel, a 48 kHz 5.1 sound
// with 16-bit samples) through task preparation
// and the engine component, the way quorvia-cli convert and the window do it. Each output is read
// back with ffprobe and the ffmpeg program: container, encoders, audio format, the frame with its
// bars, the shape of the picture that is not bars (measured with the cropdetect filter) against
// the source's shown shape, the H.264 profile and level a device needs, and that sound and
// picture start together.
//
// Covering plan (each case is one conversion): the English set on the 720x480 anamorphic clip and
// the Chinese set on the odd clip (every profile, both sets); one profile per geometry rule on
// the square 4:3 and 16:9 clips and the portrait clip; the profiles that keep the source's
// sound on the 5.1 source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>

#include "engine/component.h"
#include "fixturegen.h"
#include "profiles/catalogue.h"
#include "profiles/optionpanel.h"
#include "profiles/profiletree.h"
#include "tasks/enginetaskhost.h"
#include "tasks/taskbatch.h"
#include "tasks/taskbuild.h"
#include "tasks/taskrules.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// The cases are spread over this many test processes, so that ctest -j runs them side by side.
constexpr int kShards = 16;

// What ffprobe calls the container a muxer writes.
const std::map<std::string, std::string> kDemuxerOf = {
    {"mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
    {"3gp", "mov,mp4,m4a,3gp,3g2,mj2"},
    {"3g2", "mov,mp4,m4a,3gp,3g2,mj2"},
    {"mov", "mov,mp4,m4a,3gp,3g2,mj2"},
    {"psp", "mov,mp4,m4a,3gp,3g2,mj2"},
    {"ipod", "mov,mp4,m4a,3gp,3g2,mj2"},
    {"avi", "avi"},
    {"asf", "asf"},
    {"flv", "flv"},
    {"swf", "swf"},
    {"matroska", "matroska,webm"},
    {"webm", "matroska,webm"},
    {"ogg", "ogg"},
    {"oga", "ogg"},
    {"opus", "ogg"},
    {"mpeg", "mpeg"},
    {"vob", "mpeg"},
    {"vcd", "mpeg"},
    {"svcd", "mpeg"},
    {"dvd", "mpeg"},
    {"mpegts", "mpegts"},
    {"dv", "dv"},
    {"rm", "rm"},
    {"mp3", "mp3"},
    {"mp2", "mp3"},
    {"adts", "aac"},
    {"ac3", "ac3"},
    {"flac", "flac"},
    {"wav", "wav"},
    {"aiff", "aiff"},
    {"gif", "gif"},
};
// Pictures: by the file's extension.
const std::map<std::string, std::string> kPictureDemuxerOf = {
    {"png", "png_pipe"}, {"jpg", "image2"}, {"bmp", "bmp_pipe"}};

// What ffprobe calls the codec an encoder of the task record writes.
const std::map<std::string, std::string> kCodecOf = {
    {"libx264", "h264"},      {"libx265", "hevc"},      {"libvpx-vp9", "vp9"},
    {"libsvtav1", "av1"},     {"mpeg4", "mpeg4"},       {"h263", "h263"},
    {"wmv2", "wmv2"},         {"flv", "flv1"},          {"libtheora", "theora"},
    {"libvpx", "vp8"},        {"mpeg1video", "mpeg1video"}, {"mpeg2video", "mpeg2video"},
    {"dvvideo", "dvvideo"},   {"rv20", "rv20"},         {"mjpeg", "mjpeg"},
    {"png", "png"},           {"bmp", "bmp"},           {"gif", "gif"},
    {"aac", "aac"},           {"libfaac", "aac"},       {"libmp3lame", "mp3"},
    {"wmav2", "wmav2"},       {"mp2", "mp2"},           {"ac3", "ac3"},
    {"flac", "flac"},         {"libvorbis", "vorbis"},  {"libopus", "opus"},
    {"pcm_s16le", "pcm_s16le"}, {"pcm_s24le", "pcm_s24le"}, {"pcm_s16be", "pcm_s16be"},
    {"alac", "alac"},         {"", "ac3"},  // RealMedia's own choice
};

// What the device named by an H.264 profile plays, by profile file (group folder prefix and the
// name after the number): ffprobe's profile name and the highest level.
struct H264Need {
  const char* group;
  const char* what;
  const char* profile;
  int maxLevel;
};
const H264Need kH264Needs[] = {
    {"phone", "3gp_h264_qvga", "Constrained Baseline", 13},
    {"phone", "mp4_h264_hvga", "Constrained Baseline", 30},
    {"phone", "mp4_h264_wvga", "Constrained Baseline", 31},
    {"phone", "mp4_h264_720p", "High", 41},
    {"phone", "mp4_h264_1080p", "High", 41},
    {"appletv", "m4v_h264_720p", "Main", 31},
    {"appletv", "m4v_h264_540p", "Main", 31},
    {"appletv", "mov_h264_720p", "Main", 31},
    {"appletv", "m4v_h264_1080p", "High", 40},
    {"pmp", "mp4_h264_wqvga", "Constrained Baseline", 30},
    {"pmp", "mp4_h264_wsvga", "Main", 31},
    {"hd", "web_h264_1080p", "High", 41},
    {"iphone", "mp4_h264_hvga", "Constrained Baseline", 30},
    {"iphone", "mp4_h264_dvga", "Main", 31},
    {"iphone", "mp4_h264_720p", "High", 41},
    {"ipod", "h264_qvga", "Constrained Baseline", 13},
    {"ipod", "h264_vga", "Constrained Baseline", 30},
    {"ps3", "mp4_h264_720p", "High", 41},
    {"ps3", "mp4_h264_1080p", "High", 41},
    {"ps3", "ts_h264_1080", "High", 41},
    {"psp", "h264_wqvga", "Main", 30},
    {"psp", "h264_720x480", "Main", 30},
    {"xbox", "mp4_h264_720p", "High", 41},
    {"xbox", "mp4_h264_1080p", "High", 41},
    {"zune", "mp4_h264_qvga", "Constrained Baseline", 30},
    {"zune", "hd_mp4_h264", "Constrained Baseline", 30},
};

// "phone_04_3gp_h264_qvga" is group "phone", number 04, "3gp_h264_qvga".
bool isProfile(const qv::TProfile& p, const char* group, const char* what) {
  const std::string id = fs::path(p.FilePath).stem().string();
  const std::string g = std::string(group) + "_";
  return id.rfind(g, 0) == 0 && id.size() > g.size() + 3 && id.substr(g.size() + 3) == what;
}

const H264Need* h264NeedOf(const qv::TProfile& p) {
  for (const H264Need& n : kH264Needs)
    if (isProfile(p, n.group, n.what)) return &n;
  return nullptr;
}

// The sources. `aspect` is the shown width over height.
struct Shape {
  const char* name;
  qv::test::FixtureRecipe recipe;
  double aspect;
};
const Shape kSquare43{"4:3", {.container = "mp4", .duration = 1}, 4.0 / 3};
const Shape kSquare169{"16:9", {.container = "mp4", .duration = 1, .width = 320, .height = 180},
                       16.0 / 9};
const Shape kAnamorphic{
    "720x480 at 16:9",
    {.container = "mp4", .duration = 1, .width = 720, .height = 480, .sampleAspect = {32, 27}},
    16.0 / 9};
const Shape kOdd{"854x481",
                 {.container = "mp4",
                  .duration = 1,
                  .width = 854,
                  .height = 481,
                  .sampleAspect = {3812, 3811},
                  .pixFmt = "yuv444p"},
                 854.0 * 3812 / 3811 / 481};
// A phone held upright: stored 320x180, shown turned a quarter, so 180x320.
const Shape kPortrait{"portrait phone",
                      {.container = "mp4", .duration = 1, .width = 320, .height = 180, .rotate = 90},
                      9.0 / 16};
const Shape kSurround{"48 kHz 5.1, 16-bit",
                      {.container = "mkv",
                       .audioCodec = "pcm_s16le",
                       .duration = 1,
                       .sampleRate = 48000,
                       .channels = 6},
                      4.0 / 3};

// One profile per geometry rule, converted from the square sources as well.
struct Representative {
  const char* group;
  const char* what;
};
const Representative kRepresentatives[] = {
    {"phone", "3gp_h264_qvga"},  // fixed square frame, device limits
    {"psp", "h264_wqvga"},       // a frame within 1 % of 16:9
    {"video", "mp4_h264"},       // "Auto" size without an aspect
    {"video", "mpeg2"},          // "Auto" size and aspect
    {"video", "vcd_ntsc"},       // 4:3 disc frames of other pixel shapes
    {"video", "svcd_pal"},       //
    {"video", "dvd_ntsc"},       //
    {"video", "dvd_pal_wide"},   // 16:9 disc
    {"video", "dv_pal"},         //
    {"picture", "png"},          // a picture from a video
    {"picture", "gif_anim"},     // an animation from a video
};
// Profiles that keep the source's sample rate and channels.
bool keepsTheSourcesSound(const qv::TProfile& p) {
  return p.GroupName == "Lossless Audio" || isProfile(p, "hd", "mkv_h264_720p") ||
         isProfile(p, "hd", "mkv_h264_1080p");
}

struct Case {
  qv::TProfileLanguage language;
  const qv::TProfileNode* node;
  const Shape* shape;
};

std::string extensionOf(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

double positiveOr1(double v) { return v > 0 ? v : 1.0; }

// The rectangle of the first video stream that is not black, over all its pictures.
struct Crop {
  int w = -1, h = -1;
};
Crop activePicture(const std::string& path) {
  qv::test::CommandResult r = qv::test::RunCommand(
      {"ffmpeg", "-hide_banner", "-nostats", "-v", "info", "-i", "file:" + path, "-map", "0:v:0",
       "-vf", "cropdetect=limit=24:round=2:reset=0:skip=0", "-f", "null", "-"});
  Crop crop;
  static const std::regex kCrop(R"(crop=(\d+):(\d+):\d+:\d+)");
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), kCrop);
       it != std::sregex_iterator(); ++it) {
    crop.w = std::stoi((*it)[1]);
    crop.h = std::stoi((*it)[2]);
  }
  return crop;
}

// Where the first "moov" and "mdat" boxes of an MP4 file start.
std::pair<size_t, size_t> moovAndMdat(const std::string& path) {
  const std::string data = qv::test::ReadFile(path).value_or("");
  return {data.find("moov"), data.find("mdat")};
}

struct Converted {
  Case c;
  std::string source;
  qv::TOutputOptions options;
};

void checkOutput(const Converted& conv) {
  const qv::TOutputOptions& o = conv.options;
  const qv::TProfile& profile = *conv.c.node->Data;
  SCOPED_TRACE(conv.c.node->Text + " (" + fs::path(profile.FilePath).filename().string() +
               ") from the " + conv.c.shape->name + " source -> " + o.FileName);
  qv::test::ProbeInfo info = qv::test::FFprobe(o.FileName, {.countFrames = true});
  ASSERT_TRUE(info.ok) << info.error;

  // Without a format the engine goes by the name; ".wmv" and ".wma" are written by "asf".
  const std::string ext = extensionOf(o.FileName);
  const std::string muxer = !o.FileFormat.empty()          ? o.FileFormat
                            : ext == "wmv" || ext == "wma" ? "asf"
                                                           : ext;
  std::string demuxer;
  if (muxer == "image2") {
    demuxer = kPictureDemuxerOf.count(ext) ? kPictureDemuxerOf.at(ext) : "?";
  } else {
    ASSERT_TRUE(kDemuxerOf.count(muxer)) << "no container known for " << muxer;
    demuxer = kDemuxerOf.at(muxer);
  }
  EXPECT_EQ(info.FormatName(), demuxer) << qv::test::Dump(info);

  const bool audioProfile = qv::IsAudioGroup(profile.GroupName);
  const bool pictureProfile = qv::IsPictureGroup(profile.GroupName);
  const int v = info.FindStream("video");
  const int a = info.FindStream("audio");
  if (!audioProfile) {
    ASSERT_GE(v, 0) << qv::test::Dump(info);
    ASSERT_TRUE(kCodecOf.count(o.VideoCodec)) << "no codec known for " << o.VideoCodec;
    EXPECT_EQ(info.CodecName(v), kCodecOf.at(o.VideoCodec));
    const int pw = std::max(o.PadLeft, 0) + std::max(o.PadRight, 0);
    const int ph = std::max(o.PadTop, 0) + std::max(o.PadBottom, 0);
    EXPECT_EQ(info.Width(v), qv::SizeWidth(o.FrameSize) + pw) << o.FrameSize;
    EXPECT_EQ(info.Height(v), qv::SizeHeight(o.FrameSize) + ph) << o.FrameSize;

    // The picture that is not bars has the source's shape, as the output's pixels show it.
    const double sar = positiveOr1(info.SampleAspect(v));
    const Crop crop = activePicture(o.FileName);
    ASSERT_GT(crop.h, 0) << "no picture found";
    const double shape = crop.w * sar / crop.h;
    // 2 %, plus what the measurement cannot tell: lossy coding rings a few pixels into the bars
    // at the picture's edges, and cropdetect counts those pixels as picture.
    const double ringing = (pw > 0 ? 4.0 / crop.w : 0) + (ph > 0 ? 4.0 / crop.h : 0);
    EXPECT_NEAR(shape / conv.c.shape->aspect, 1.0, 0.02 + ringing)
        << "active " << crop.w << "x" << crop.h << " of " << info.Width(v) << "x"
        << info.Height(v) << ", pixels " << sar;
    // A frame made for a 4:3 or 16:9 screen is shown at that aspect.
    if (const auto aspect = qv::ParseAspect(profile.Aspect)) {
      EXPECT_NEAR(info.Width(v) * sar / info.Height(v) / *aspect, 1.0, 0.01) << profile.Aspect;
    }

    if (const H264Need* need = h264NeedOf(profile)) {
      EXPECT_EQ(info.Stream(v, "profile"), need->profile);
      EXPECT_LE(info.StreamInt(v, "level"), need->maxLevel);
    }
    // Players and devices decode 8-bit 4:2:0 H.264, whatever the source has (the odd clip is
    // 4:4:4).
    if (info.CodecName(v) == "h264") {
      EXPECT_EQ(info.PixFmt(v), "yuv420p");
    }
    // Stand-alone players look for the tag of the codec family the profile names.
    if (profile.SName == "Xvid" || profile.SName == "DivX") {
      EXPECT_EQ(info.Stream(v, "codec_tag_string"), profile.SName == "Xvid" ? "XVID" : "DIVX");
    }
    // 1080i: coded interlaced, top field first, at 50 or 60 fields a second.
    if (isProfile(profile, "hd", "ts_mpeg2_1080")) {
      EXPECT_EQ(info.Stream(v, "field_order"), "tt");
      const std::string rate = info.Stream(v, "r_frame_rate");
      EXPECT_TRUE(rate == "25/1" || rate == "30000/1001" || rate == "30/1") << rate;
    }
    if (isProfile(profile, "hd", "web_h264_1080p")) {
      const auto [moov, mdat] = moovAndMdat(o.FileName);
      EXPECT_LT(moov, mdat) << "the index must come first for playing while loading";
    }
  } else {
    EXPECT_EQ(info.CountStreams("video"), 0) << qv::test::Dump(info);
  }
  if (pictureProfile) {
    // A single picture is one frame of the video; an animation keeps them all.
    if (profile.Pi == "0" && ext == "gif") {
      EXPECT_EQ(info.Frames(v), 1);
    }
    if (profile.Pi != "0") {
      EXPECT_GT(info.Frames(v), 1);
    }
    EXPECT_EQ(a, -1);
    return;
  }

  ASSERT_GE(a, 0) << qv::test::Dump(info);
  ASSERT_TRUE(kCodecOf.count(o.AudioCodec)) << "no codec known for " << o.AudioCodec;
  EXPECT_EQ(info.CodecName(a), kCodecOf.at(o.AudioCodec));
  EXPECT_EQ(info.SampleRate(a), o.AudioSampleRate);
  EXPECT_EQ(info.Channels(a), o.AudioChannels);
  if (conv.c.shape == &kSurround && keepsTheSourcesSound(profile)) {
    EXPECT_EQ(info.SampleRate(a), 48000);
    EXPECT_EQ(info.Channels(a), 6);
    if (o.AudioCodec == "alac" || o.AudioCodec == "flac") {
      EXPECT_EQ(info.StreamInt(a, "bits_per_raw_sample"), 16) << "the source's depth";
    }
  }
  // Sound and picture start together: within one audio frame (AC-3's 32 ms at most).
  if (v >= 0 && info.Stream(v, "start_time") != "N/A" && info.Stream(a, "start_time") != "N/A") {
    EXPECT_NEAR(info.StreamDouble(a, "start_time"), info.StreamDouble(v, "start_time"), 0.033);
  }
}

std::vector<Case> allCases(const std::map<qv::TProfileLanguage, qv::TProfileTree>& trees) {
  std::vector<Case> cases;
  for (const auto& [language, tree] : trees)
    for (const qv::TProfileNode& group : tree.Groups())
      for (const qv::TProfileNode& node : group.Children) {
        const qv::TProfile& p = *node.Data;
        const bool english = language == qv::TProfileLanguage::English;
        cases.push_back({language, &node, english ? &kAnamorphic : &kOdd});
        if (!english) continue;
        for (const Representative& r : kRepresentatives)
          if (isProfile(p, r.group, r.what)) {
            cases.push_back({language, &node, &kSquare43});
            cases.push_back({language, &node, &kSquare169});
            cases.push_back({language, &node, &kPortrait});
          }
        if (keepsTheSourcesSound(p)) cases.push_back({language, &node, &kSurround});
      }
  return cases;
}

class EveryProfile : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(EveryProfile, ConvertsEachSourceShapeAsItsDeviceNeeds) {
  const int shard = GetParam();
  const std::string app = qv::test::AppDir();
  ASSERT_FALSE(app.empty());
  std::map<qv::TProfileLanguage, qv::TProfileTree> trees;
  for (qv::TProfileLanguage language :
       {qv::TProfileLanguage::English, qv::TProfileLanguage::Chinese}) {
    const std::string folder = app + qv::ProfileFolderFor(language);
    qv::TProfileCatalogue catalogue;
    catalogue.Load(folder + "/pficon.con");
    qv::LoadProfiles(trees[language], folder, catalogue);
  }
  const std::vector<Case> cases = allCases(trees);
  ASSERT_GT(cases.size(), size_t{kShards});

  qv::TFFmpegEngine engine;
  ASSERT_TRUE(engine.LoadLibraries(app + "LibAV")) << engine.LastError();
  qv::EngineTaskHost host(engine);
  qv::TTaskList list;
  const std::string out = qv::test::MakeTempSubdir("every");

  // Prepared as the window prepares a file added with this profile and the panel's defaults.
  std::vector<Converted> converted;
  for (size_t i = size_t(shard); i < cases.size(); i += kShards) {
    const Case& c = cases[i];
    const qv::TOptionPanel filled = qv::FillOptionPanel(*c.node->Data);
    qv::TTaskPanelValues panel{qv::ComboValue(filled.Resolution),
                               qv::ComboValue(filled.VideoQuality),
                               qv::ComboValue(filled.AudioQuality), out};
    // A picture is taken 1 s into a video that long; the shape's clip runs 2 s for them.
    qv::test::FixtureRecipe recipe = c.shape->recipe;
    if (qv::IsPictureGroup(c.node->Data->GroupName)) recipe.duration = 2;
    const std::string& source = qv::test::Fixture(recipe);
    int row = -1;
    std::string whyNot;
    ASSERT_NO_THROW(row = qv::PrepareTask(host, engine.Prober(), list, *c.node->Data,
                                          c.node->Text, panel, source, &whyNot))
        << c.node->Text;
    EXPECT_GE(row, 0) << c.node->Text << " from the " << c.shape->name
                      << " source: not added: " << whyNot;
    if (row < 0) continue;
    converted.push_back({c, source, list.Row(size_t(row)).Recipe.Output});
  }

  std::map<std::string, std::string> failures;  // output file -> message
  qv::TBatchHandlers handlers;
  handlers.Failed = [&](int row, const std::string& message) {
    failures[row >= 0 ? list.Row(size_t(row)).Task.OutputFile : "?"] = message;
  };
  qv::RunBatch(engine, list, 2, handlers);

  for (const Converted& c : converted) {
    const std::string& name = c.options.FileName;
    bool finished = false;
    for (const qv::TTaskRow& r : list.Rows())
      if (r.Task.OutputFile == name) finished = r.State == qv::kStateFinished;
    EXPECT_TRUE(finished) << c.c.node->Text << " from the " << c.c.shape->name
                          << " source: " << (failures.count(name) ? failures[name] : "not finished");
    if (finished) checkOutput(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, EveryProfile, ::testing::Range(0, kShards),
                         [](const auto& info) { return "Part" + std::to_string(info.param); });
