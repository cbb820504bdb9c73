// Target presets: every option a disc or camcorder format requires, in one step.
#include <cmath>

#include "engine/job.h"
#include "media/util.h"

namespace qv {

// Zero when either part of the job's frame rate is not positive, else its value; SetTarget's
// automatic case compares it, times 1000 and rounded, with 25000, 29970 and 23976.
double TCustomFFmpeg::targetFrameRate() const {
  if (opt_.FrameRate.num <= 0 || opt_.FrameRate.den <= 0) return 0;
  return av_q2d(opt_.FrameRate);
}

// The norm is resolved to an index into kRates (0 PAL at 25, 1 NTSC at 30000/1001, 2 film at
// 24000/1001), then the preset of `type` sets codecs, format, size, rate, bit rates and audio; an
// unknown type goes to fail.
void TCustomFFmpeg::SetTarget(const std::string& type0, const std::string& norm,
                              const std::string& fallback) {
  enum { kPal, kNtsc, kFilm };
  static const char* const kRates[] = {"25", "30000/1001", "24000/1001"};
  int n;
  if (norm == "pal") {
    n = kPal;
  } else if (norm == "ntsc") {
    n = kNtsc;
  } else if (norm == "film") {
    n = kFilm;
  } else {
    // Automatic: the frame rate decides, first the job's, then that of the inputs' video.
    if (opt_.FrameRate.num <= 0 || opt_.FrameRate.den <= 0) fail("frame_rate is invalid.");
    n = -1;
    auto byRate = [](long r) {
      // Rates in thousandths of a frame per second: 30000/1001 is 29.97002…, times 1000 rounds to
      // 29970, so NTSC. 23.976 also maps to NTSC, so only the fallback can choose the film index.
      return r == 25000 ? kPal : (r == 29970 || r == 23976) ? kNtsc : -1;
    };
    n = byRate(lround(targetFrameRate() * 1000));
    // The first video stream whose nominal rate maps to a norm decides; the loops stop as soon as
    // n is set.
    for (size_t f = 0; n < 0 && f < inputs_.size(); ++f) {
      AVFormatContext* ic = inputs_[f].Ctx.get();
      for (unsigned s = 0; n < 0 && ic && s < ic->nb_streams; ++s) {
        AVStream* st = ic->streams[s];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        // The stream's nominal rate stands for the decoder's time base of earlier libraries.
        AVRational r = st->r_frame_rate.num > 0 ? st->r_frame_rate : st->avg_frame_rate;
        if (r.num > 0 && r.den > 0) n = byRate(lround(r.num * 1000.0 / r.den));
      }
    }
    // A fallback other than "film" or "ntsc", empty included, gives PAL.
    if (n < 0) n = fallback == "film" ? kFilm : fallback == "ntsc" ? kNtsc : kPal;
    if (opt_.Verbose > 0)
      log(llVerbose, format("Assuming %s for target.", n == kPal ? "PAL" : "NTSC"));
  }

  const std::string& type = type0;
  // Only PAL takes the 576 and 288 line sizes; NTSC and film both take the 480 and 240 line ones.
  bool pal = n == kPal;
  auto set = [this](const char* name, const char* value) { GenericOption(name, value); };
  auto assumeAspect = [this](const char* ratio, const char* line) {
    if (opt_.FrameAspectRatio == 0) {
      SetFrameAspectRatio(ratio);
      log(llInfo, line);
    }
  };
  if (type == "vcd") {
    SetCodecName(AVMEDIA_TYPE_VIDEO, "mpeg1video");
    SetCodecName(AVMEDIA_TYPE_AUDIO, "mp2");
    SetOutputFormat("vcd");
    SetFrameSize(pal ? "352x288" : "352x240");
    SetFrameRate(kRates[n]);
    set("g", pal ? "15" : "18");
    set("b", "1150000");
    set("maxrate", "1150000");
    set("minrate", "1150000");
    set("bufsize", "327680");
    set("ab", "224000");
    SetAudioSampleRate(44100);
    SetAudioChannels(2);
    set("packetsize", "2324");
    set("muxrate", "1411200");
    // The VCD muxer writes its first packets this far ahead of the clock.
    opt_.MuxPreload = 0.44f;
    assumeAspect("4:3", "Assuming 4:3 for aspect ratio");
  } else if (type == "svcd") {
    SetCodecName(AVMEDIA_TYPE_VIDEO, "mpeg2video");
    SetCodecName(AVMEDIA_TYPE_AUDIO, "mp2");
    SetOutputFormat("svcd");
    SetFrameSize(pal ? "480x576" : "480x480");
    SetFrameRate(kRates[n]);
    set("g", pal ? "15" : "18");
    set("b", "2040000");
    set("maxrate", "2516000");
    set("minrate", "0");
    set("bufsize", "1835008");
    // The scan offset flag is an option of the MPEG-2 encoder today.
    set("scan_offset", "1");
    set("ab", "224000");
    SetAudioSampleRate(44100);
    // Only mono is raised to two channels; other counts the job asked for are kept.
    if (opt_.AudioChannels == 1) SetAudioChannels(2);
    set("packetsize", "2324");
    assumeAspect("4:3", "Assuming 4:3 for aspect ratio");
  } else if (type == "dvd") {
    SetCodecName(AVMEDIA_TYPE_VIDEO, "mpeg2video");
    SetCodecName(AVMEDIA_TYPE_AUDIO, "ac3");
    SetOutputFormat("dvd");
    SetFrameSize(pal ? "720x576" : "720x480");
    SetFrameRate(kRates[n]);
    set("g", pal ? "15" : "18");
    set("b", "6000000");
    set("maxrate", "9000000");
    set("minrate", "0");
    set("bufsize", "1835008");
    set("ab", "448000");
    SetAudioSampleRate(48000);
    if (opt_.AudioChannels == 1) SetAudioChannels(2);
    set("packetsize", "2048");
    set("muxrate", "10080000");
    assumeAspect("16:9", "Assuming 16:9 for aspect ratio");
  } else if (type == "dv" || type == "dv50") {
    SetOutputFormat("dv");
    SetFrameSize(pal ? "720x576" : "720x480");
    // The DV pixel format: DV50 is always 4:2:2, plain DV is 4:2:0 for PAL and 4:1:1 otherwise.
    opt_.FramePixFmt = ff::avutil.av_get_pix_fmt(type == "dv50" ? "yuv422p"
                                                 : pal          ? "yuv420p"
                                                                : "yuv411p");
    opt_.FramePixFmtAsked = true;
    SetFrameRate(kRates[n]);
    SetAudioSampleRate(48000);
    SetAudioChannels(2);
  } else {
    fail("Unknown target type");
  }
}

}  // namespace qv
