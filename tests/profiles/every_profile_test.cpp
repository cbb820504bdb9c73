// Every shipped profile of both sets converts a fitting generated source through task
// preparation and the engine component, the way quorvia-cli convert and the window do it; each
// output is read back with ffprobe: container, encoders, audio format and the frame size with
// its bars.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/component.h"
#include "fixturegen.h"
#include "profiles/catalogue.h"
#include "profiles/enginetaskhost.h"
#include "profiles/optionpanel.h"
#include "profiles/profiletree.h"
#include "profiles/taskbatch.h"
#include "profiles/taskbuild.h"
#include "profiles/taskrules.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace qv {
void PrintTo(TProfileLanguage language, std::ostream* os) {
  *os << (language == TProfileLanguage::Chinese ? "Chinese" : "English");
}
}  // namespace qv

namespace {

// Each language's profiles are converted in this many separate test cases (own processes), so
// that ctest -j spreads them.
constexpr int kShards = 8;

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
    {"caf", "caf"},
    {"aiff", "aiff"},
    {"gif", "gif"},
};
// Pictures: by the file's extension.
const std::map<std::string, std::string> kPictureDemuxerOf = {
    {"png", "png_pipe"}, {"jpg", "image2"}, {"bmp", "bmp_pipe"}};

// What ffprobe calls the codec an encoder of the task record writes.
const std::map<std::string, std::string> kCodecOf = {
    {"libx264", "h264"},
    {"mpeg4", "mpeg4"},
    {"h263", "h263"},
    {"wmv2", "wmv2"},
    {"flv", "flv1"},
    {"libtheora", "theora"},
    {"libvpx", "vp8"},
    {"libvpx-vp9", "vp9"},
    {"libx265", "hevc"},
    {"libsvtav1", "av1"},
    {"mpeg1video", "mpeg1video"},
    {"mpeg2video", "mpeg2video"},
    {"dvvideo", "dvvideo"},
    {"rv20", "rv20"},
    {"mjpeg", "mjpeg"},
    {"png", "png"},
    {"bmp", "bmp"},
    {"gif", "gif"},
    {"aac", "aac"},
    {"libfaac", "aac"},
    {"libmp3lame", "mp3"},
    {"wmav2", "wmav2"},
    {"mp2", "mp2"},
    {"ac3", "ac3"},
    {"flac", "flac"},
    {"libvorbis", "vorbis"},
    {"libopus", "opus"},
    {"pcm_s16le", "pcm_s16le"},
    {"pcm_s24le", "pcm_s24le"},
    {"pcm_s16be", "pcm_s16be"},
    {"alac", "alac"},
    {"", "ac3"},  // RealMedia's own choice
};

std::string extensionOf(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// The source a profile of this group is made for: a short clip, a tone, or a picture.
const std::string& sourceFor(const qv::TProfile& p) {
  if (qv::IsPictureGroup(p.GroupName)) return qv::test::Fixture({.container = "png"});
  if (qv::IsAudioGroup(p.GroupName) && !qv::IsVideoGroup(p.GroupName))
    return qv::test::Fixture({.container = "wav", .videoCodec = "none", .duration = 1});
  return qv::test::Fixture({.container = "mp4", .duration = 1});
}

struct Converted {
  const qv::TProfileNode* node;
  std::string source;
  qv::TAdvProfile task;
  qv::TOutputOptions options;
};

void checkOutput(const Converted& c) {
  const qv::TOutputOptions& o = c.options;
  SCOPED_TRACE(c.node->Text + " (" + c.node->Data->FilePath + ") -> " + o.FileName);
  qv::test::ProbeInfo info = qv::test::FFprobe(o.FileName);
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

  static std::map<std::string, qv::test::ProbeInfo> sources;
  if (!sources.count(c.source)) sources[c.source] = qv::test::FFprobe(c.source);
  const qv::test::ProbeInfo& source = sources[c.source];
  const bool wantVideo =
      !o.DisableVideo && !o.VideoCodec.empty() && source.FindStream("video") >= 0;
  const bool wantAudio = !o.DisableAudio && source.FindStream("audio") >= 0;
  const int v = info.FindStream("video");
  const int a = info.FindStream("audio");
  if (wantVideo) {
    ASSERT_GE(v, 0) << qv::test::Dump(info);
    ASSERT_TRUE(kCodecOf.count(o.VideoCodec)) << "no codec known for " << o.VideoCodec;
    EXPECT_EQ(info.CodecName(v), kCodecOf.at(o.VideoCodec));
    const int pw = std::max(o.PadLeft, 0) + std::max(o.PadRight, 0);
    const int ph = std::max(o.PadTop, 0) + std::max(o.PadBottom, 0);
    EXPECT_EQ(info.Width(v), qv::SizeWidth(o.FrameSize) + pw) << o.FrameSize;
    EXPECT_EQ(info.Height(v), qv::SizeHeight(o.FrameSize) + ph) << o.FrameSize;
  } else {
    EXPECT_EQ(info.CountStreams("video"), 0) << qv::test::Dump(info);
  }
  if (wantAudio) {
    ASSERT_GE(a, 0) << qv::test::Dump(info);
    ASSERT_TRUE(kCodecOf.count(o.AudioCodec)) << "no codec known for " << o.AudioCodec;
    EXPECT_EQ(info.CodecName(a), kCodecOf.at(o.AudioCodec));
    EXPECT_EQ(info.SampleRate(a), o.AudioSampleRate);
    EXPECT_EQ(info.Channels(a), o.AudioChannels);
  } else {
    EXPECT_EQ(info.CountStreams("audio"), 0) << qv::test::Dump(info);
  }
}

class EveryProfile : public ::testing::TestWithParam<std::tuple<qv::TProfileLanguage, int>> {};

}  // namespace

TEST_P(EveryProfile, ConvertsAFittingSourceAsTheProfileSays) {
  const auto [language, shard] = GetParam();
  const std::string app = qv::test::AppDir();
  ASSERT_FALSE(app.empty());
  const std::string folder = app + qv::ProfileFolderFor(language);
  qv::TProfileTree tree;
  qv::TProfileCatalogue catalogue;
  catalogue.Load(folder + "/pficon.con");
  qv::LoadProfiles(tree, folder, catalogue);

  std::vector<const qv::TProfileNode*> nodes;
  int n = 0;
  for (const qv::TProfileNode& group : tree.Groups())
    for (const qv::TProfileNode& node : group.Children)
      if (n++ % kShards == shard) nodes.push_back(&node);
  ASSERT_FALSE(nodes.empty());

  qv::TFFmpegEngine engine;
  ASSERT_TRUE(engine.LoadLibraries(app + "LibAV")) << engine.LastError();
  qv::EngineTaskHost host(engine);
  qv::TTaskList list;
  const std::string out = qv::test::MakeTempSubdir("every");

  // Prepared as the window prepares a file added with this profile and the panel's defaults.
  std::vector<Converted> converted;
  for (const qv::TProfileNode* node : nodes) {
    const qv::TOptionPanel filled = qv::FillOptionPanel(*node->Data);
    qv::TTaskPanelValues panel{qv::ComboValue(filled.Resolution),
                               qv::ComboValue(filled.VideoQuality),
                               qv::ComboValue(filled.AudioQuality), out};
    const std::string& source = sourceFor(*node->Data);
    int row = -1;
    ASSERT_NO_THROW(
        row = qv::PrepareTask(host, engine.Prober(), list, *node->Data, node->Text, panel, source))
        << node->Text;
    EXPECT_GE(row, 0) << node->Text << ": not added (" << engine.LastError() << ")";
    if (row < 0) continue;
    const qv::TAdvProfile& task = list.Row(size_t(row)).Task;
    converted.push_back({node, source, task, engine.Job(task.JobIndex).OutputOptions()});
  }

  std::map<std::string, std::string> failures;  // output file -> message
  qv::TBatchHandlers handlers;
  handlers.Failed = [&](int row, const std::string& message) {
    failures[row >= 0 ? list.Row(size_t(row)).Task.OutputFile : "?"] = message;
  };
  qv::RunBatch(engine, list, 2, handlers);

  for (const Converted& c : converted) {
    const std::string& name = c.task.OutputFile;
    bool finished = false;
    for (const qv::TTaskRow& r : list.Rows())
      if (r.Task.OutputFile == name) finished = r.State == qv::kStateFinished;
    EXPECT_TRUE(finished) << c.node->Text << " (" << fs::path(c.node->Data->FilePath).filename()
                          << "): " << (failures.count(name) ? failures[name] : "not finished");
    if (finished) checkOutput(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, EveryProfile,
                         ::testing::Combine(::testing::Values(qv::TProfileLanguage::English,
                                                              qv::TProfileLanguage::Chinese),
                                            ::testing::Range(0, kShards)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ==
                                                      qv::TProfileLanguage::Chinese
                                                  ? "Chinese"
                                                  : "English") +
                                  std::to_string(std::get<1>(info.param));
                         });
