// Opening the output of a job: the checks against the inputs and the crop and pad options, the
// container and its streams of each kind, metadata, muxer options and the output file itself;
// in join mode one output for every input.
//
// Threads: one thread at a time: the host's main thread when the output is set, or the job's own
// thread when a job made by AddJob opens its files as it runs (see component.h).
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "engine/job.h"
#include "engine/setup_internal.h"
#include "media/ffloader.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace qv {

namespace {

// The video codec a container gets when none is named. Audio containers of today's libraries
// name a picture codec only to carry cover art (mp3, flac, aiff): a conversion into them makes
// no video stream, as it did when those containers had no video codec at all.
AVCodecID DefaultVideoCodec(const AVOutputFormat* fmt) {
  if (fmt->video_codec == AV_CODEC_ID_PNG && fmt->audio_codec != AV_CODEC_ID_NONE)
    return AV_CODEC_ID_NONE;
  return fmt->video_codec;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keys of earlier generations that today's muxers know under their generic names.
std::string genericMetadataKey(const std::string& key) {
  if (key == "author") return "artist";
  if (key == "year") return "date";
  return key;
}

// The absolute form of a local file name with its folder's links, "." and ".." resolved (the
// name itself may not exist yet); empty when its folder cannot be found (addresses among them).
std::string resolvedPath(const std::string& name) {
  if (name.empty()) return "";
  char buf[PATH_MAX];
  if (realpath(name.c_str(), buf)) return buf;
  size_t slash = name.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return "";
  if (!realpath(folder.c_str(), buf)) return "";
  std::string dir = buf;
  return dir == "/" ? "/" + base : dir + "/" + base;
}

// True when the two names lead to one file: the same device and inode when both exist (links of
// either kind, "./" and other spellings), else the same resolved path.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  bool ea = stat(a.c_str(), &sa) == 0, eb = stat(b.c_str(), &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea != eb) return false;
  std::string ra = resolvedPath(a), rb = resolvedPath(b);
  return !ra.empty() && ra == rb;
}

}  // namespace

void TCustomFFmpeg::checkInputKinds(bool& video, bool& audio, bool& subtitle) {
  if (inputs_.empty()) return;
  bool hv = false, ha = false, hs = false;
  size_t count = join_ || inputs_.size() == 1 ? 1 : inputs_.size();
  for (size_t f = 0; f < count; ++f) {
    AVFormatContext* ic = inputs_[f].Ctx.get();
    for (unsigned s = 0; s < ic->nb_streams; ++s) {
      switch (ic->streams[s]->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
          hv = true;
          break;
        case AVMEDIA_TYPE_AUDIO:
          ha = true;
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          hs = true;
          break;
        case AVMEDIA_TYPE_DATA:
        case AVMEDIA_TYPE_ATTACHMENT:
        case AVMEDIA_TYPE_UNKNOWN:
          break;
        default:
          fail("check_audio_video_sub_inputs fail: invalid codec_type of input file");
      }
    }
  }
  video = video && hv;
  audio = audio && ha;
  subtitle = subtitle && hs;
}

int TCustomFFmpeg::OpenOutput(const std::string& fileName, bool join) {
  size_t slot = outputs_.size();
  try {
    if (join_) fail("Cannot join more than one output file.");
    if (outputs_.size() >= size_t(kMaxFiles)) fail("Too many output files");
    // Writing starts by emptying the file: an output that is one of the inputs would destroy it.
    for (size_t i = 0; i < inputs_.size(); ++i)
      if (SameFile(fileName, inputs_[i].FileName))
        fail(format("Output file '%s' is the same file as input #%d '%s'; choose another output "
                    "name so that the input is not overwritten",
                    fileName.c_str(), int(i), inputs_[i].FileName.c_str()));
    bool crop = opt_.CropTop || opt_.CropBottom || opt_.CropLeft || opt_.CropRight;
    bool pad = opt_.PadTop || opt_.PadBottom || opt_.PadLeft || opt_.PadRight;
    if (!opt_.VideoFilters.empty() && crop)
      fail("Cannot enable crop options and filters at the same time.");
    if (pad && !opt_.VideoFilters.empty()) {
      std::string filters = lower(opt_.VideoFilters);
      size_t pos = 0;
      while (pos <= filters.size()) {
        size_t comma = filters.find(',', pos);
        std::string piece =
            filters.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::string name = piece.substr(0, piece.find('='));
        if (!name.empty() && std::string(",crop,rotate,scale,transpose,").find("," + name + ",") !=
                                 std::string::npos)
          fail(
              "Cannot enable pad options and the filters which resize frame at the same time. "
              "(crop, rotate, scale, transpose, etc.)");
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }

    const AVOutputFormat* fmt = opt_.OutputFormat;
    if (!fmt) fmt = ff::avformat.av_guess_format(nullptr, fileName.c_str(), nullptr);
    if (!fmt) fail(format("Unable to find a suitable output format for '%s'", fileName.c_str()));
    std::string encoded = EncodeFileName(fileName);
    AVFormatContext* raw = nullptr;
    int r = ff::avformat.avformat_alloc_output_context2(&raw, fmt, nullptr, encoded.c_str());
    if (r < 0 || !raw) fail("avformat_alloc_context failed");
    auto out = std::make_shared<TOutputContext>();
    out->Ctx.reset(raw);
    out->FileName = fileName;
    outputs_.push_back(TOutputFile{out});
    AVFormatContext* oc = raw;

    bool useVideo = DefaultVideoCodec(fmt) != AV_CODEC_ID_NONE || opt_.VideoStreamCopy ||
                    !opt_.VideoCodecName.empty();
    bool useAudio = fmt->audio_codec != AV_CODEC_ID_NONE || opt_.AudioStreamCopy ||
                    !opt_.AudioCodecName.empty();
    bool useSubtitle = fmt->subtitle_codec != AV_CODEC_ID_NONE || opt_.SubtitleStreamCopy ||
                       !opt_.SubtitleCodecName.empty();
    if (join && inputs_.size() > 1) {
      // Only the first input decides in join mode.
      bool saved = join_;
      join_ = true;
      checkInputKinds(useVideo, useAudio, useSubtitle);
      join_ = saved;
    } else {
      checkInputKinds(useVideo, useAudio, useSubtitle);
    }
    if (opt_.VideoDisable) useVideo = false;
    if (opt_.AudioDisable) useAudio = false;
    if (opt_.SubtitleDisable) useSubtitle = false;

    auto create = [this, oc](void (TCustomFFmpeg::*fn)(AVFormatContext*), const char* what) {
      try {
        (this->*fn)(oc);
      } catch (const FFmpegException& e) {
        fail(format("%s fail: %s", what, e.what()));
      }
    };
    if (useVideo) create(&TCustomFFmpeg::newVideoStream, "new_video_stream");
    if (useAudio) create(&TCustomFFmpeg::newAudioStream, "new_audio_stream");
    if (useSubtitle) create(&TCustomFFmpeg::newSubtitleStream, "new_subtitle_stream");

    if (opt_.RecordingTimestampSet) {
      time_t t = static_cast<time_t>(opt_.RecordingTimestamp);
      struct tm tmv;
      gmtime_r(&t, &tmv);
      char buf[64];
      strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tmv);
      dictSet(&oc->metadata, "creation_time", buf);
    }
    // Last pair first, each overwriting: of two pairs with one key the earlier one stays.
    for (auto it = opt_.Metadata.rbegin(); it != opt_.Metadata.rend(); ++it)
      dictSet(&oc->metadata, genericMetadataKey(it->first), it->second);
    opt_.Metadata.clear();

    if ((fmt->flags & AVFMT_NEEDNUMBER) &&
        ff::avformat.av_filename_number_test(encoded.c_str()) <= 0)
      fail(format("%s: %s", fileName.c_str(), ff::errorText(AVERROR(EDOM)).c_str()));

    // Muxer options: the ones set by name, and what the fields of earlier context versions
    // became.
    AVDictionary* mo = nullptr;
    for (const auto& [k, v] : ctx_.MuxerPrivate)
      if (hasPrivateOption(fmt->priv_class, k.c_str())) dictSet(&mo, k, v);
    if (hasPrivateOption(fmt->priv_class, "preload"))
      dictSet(&mo, "preload", std::to_string(int64_t(opt_.MuxPreload * 1000000)));
    if (hasPrivateOption(fmt->priv_class, "loop"))
      dictSet(&mo, "loop", std::to_string(opt_.LoopOutput));
    // A picture writer given one plain name keeps overwriting it, as it did before it wanted a
    // number pattern.
    if (hasPrivateOption(fmt->priv_class, "update") &&
        ff::avformat.av_filename_number_test(encoded.c_str()) <= 0)
      dictSet(&mo, "update", "1");
    out->MuxerOptions.reset(mo);
    oc->max_delay = static_cast<int>(opt_.MuxMaxDelay * 1000000);
    setFormatOptions(oc);

    AVDictionary* ioOpts = nullptr;
    r = OpenOutputIO(oc, encoded, &ioOpts);
    if (ioOpts) ff::avutil.av_dict_free(&ioOpts);
    if (r < 0) fail(format("Could not open '%s': %s", fileName.c_str(), ff::errorText(r).c_str()));
    out->IOOpen = true;
    out->RememberFile();

    if (join && inputs_.size() > 1) {
      join_ = true;
      int64_t sum = 0;
      for (auto& in : inputs_)
        if (in.Ctx->duration > 0) sum += in.Ctx->duration / 1000;
      totalOutputDuration_ = sum > 0 ? sum : -1;
      for (size_t i = 1; i < inputs_.size(); ++i) outputs_.push_back(TOutputFile{out});
    }
    opt_.InputFormat = nullptr;
    opt_.OutputFormat = nullptr;
    return int(outputs_.size());
  } catch (const FFmpegException& e) {
    if (outputs_.size() > slot) outputs_.resize(slot);
    errorText_ = e.what();
    return -1;
  }
}

}  // namespace qv
