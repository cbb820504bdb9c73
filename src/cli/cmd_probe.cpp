/*
 * Describes a media file either as the prober's text or as a JSON document. cmdProbe parses its
 * arguments, loads the engine library set through the shared loader, and opens the file with
 * TAVProbe. With --json, fileJson walks the probe's format context and builds one document, using
 * streamJson and small helpers per stream. The helpers give JSON null for missing or unusable
 * values rather than zeros. Otherwise the prober's text is written through writeLines; reasons go
 * to stderr with exit 1.
 */
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <climits>
#include <exception>
#include <numeric>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"
#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/prober.h"
#include "platform/paths.h"

namespace qv::cli {

namespace {
// The prober's texts end their lines with CR LF for the window; a terminal and scripts get plain
// lines.
void writeLines(std::FILE* f, const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Only a CR directly followed by LF is dropped, so a lone or trailing CR stays: "a\r\nb\r"
  // becomes "a\nb\r".
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  std::fwrite(out.data(), 1, out.size(), f);
}
using nlohmann::json;

json tagText(const AVDictionary* tags, const char* key) {
  // A null dictionary or an absent key gives JSON null, not an empty string.
  const AVDictionaryEntry* e = tags ? ff::avutil.av_dict_get(tags, key, nullptr, 0) : nullptr;
  return e && e->value ? json(e->value) : json();
}

json allTags(const AVDictionary* tags) {
  json out = json::object();
  const AVDictionaryEntry* e = nullptr;
  // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
  // resumes after it. A repeated key keeps its last value in the object.
  while (tags && (e = ff::avutil.av_dict_get(tags, "", e, AV_DICT_IGNORE_SUFFIX)))
    out[e->key] = e->value ? e->value : "";
  return out;
}

json seconds(int64_t ts, AVRational base) {
  // The den check avoids a division by zero. For example, ts 90000 with base 1/90000 gives 1.0
  // seconds.
  if (ts == AV_NOPTS_VALUE || base.den == 0) return json();
  return double(ts) * base.num / base.den;
}

json ratio(AVRational r) {
  // For example, 16/9 gives "16:9"; a zero or negative term gives null.
  if (r.num <= 0 || r.den <= 0) return json();
  return std::to_string(r.num) + ":" + std::to_string(r.den);
}

const char* mediaType(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return "video";
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
    case AVMEDIA_TYPE_DATA: return "data";
    case AVMEDIA_TYPE_ATTACHMENT: return "attachment";
    default: return "unknown";
  }
}

json dispositions(int flags) {
  static const struct {
    int flag;
    const char* name;
  } kNames[] = {{AV_DISPOSITION_DEFAULT, "default"},
                {AV_DISPOSITION_DUB, "dub"},
                {AV_DISPOSITION_ORIGINAL, "original"},
                {AV_DISPOSITION_COMMENT, "comment"},
                {AV_DISPOSITION_LYRICS, "lyrics"},
                {AV_DISPOSITION_KARAOKE, "karaoke"},
                {AV_DISPOSITION_FORCED, "forced"},
                {AV_DISPOSITION_HEARING_IMPAIRED, "hearing_impaired"},
                {AV_DISPOSITION_VISUAL_IMPAIRED, "visual_impaired"},
                {AV_DISPOSITION_CLEAN_EFFECTS, "clean_effects"},
                {AV_DISPOSITION_ATTACHED_PIC, "attached_pic"},
                {AV_DISPOSITION_CAPTIONS, "captions"},
                {AV_DISPOSITION_DESCRIPTIONS, "descriptions"},
                {AV_DISPOSITION_METADATA, "metadata"}};
  json out = json::object();
  // Every listed name appears, set to true or false, so consumers need not test for absent keys.
  for (const auto& n : kNames) out[n.name] = (flags & n.flag) != 0;
  return out;
}

// The rotation a player applies to show the picture upright, in degrees (0 when none).
double rotation(const AVStream* st) {
  const uint8_t* matrix =
      ff::avformat.av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!matrix) return 0;
  // The library reports the counterclockwise angle; negating it gives the clockwise turn needed to
  // show the picture upright.
  const double r = -ff::avutil.av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(r)) return 0;
  // Adding 360 before fmod maps negative angles into range: a matrix angle of 90 gives r = -90,
  // which becomes 270.
  const double upright = std::fmod(std::round(r) + 360.0, 360.0);
  return upright == 360.0 ? 0 : upright;
}

json streamJson(const AVStream* st) {
  const AVCodecParameters* p = st->codecpar;
  json s = {{"index", st->index}, {"type", mediaType(p->codec_type)}};
  s["codec"] = ff::avcodec.avcodec_get_name(p->codec_id);
  const char* profile = ff::avcodec.avcodec_profile_name(p->codec_id, p->profile);
  s["profile"] = profile ? json(profile) : json();
  s["language"] = tagText(st->metadata, "language");
  s["title"] = tagText(st->metadata, "title");
  s["disposition"] = dispositions(st->disposition);
  s["bit_rate"] = p->bit_rate > 0 ? json(p->bit_rate) : json();
  s["start"] = seconds(st->start_time, st->time_base);
  s["duration"] = seconds(st->duration, st->time_base);
  if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
    s["width"] = p->width;
    s["height"] = p->height;
    const char* pix = ff::avutil.av_get_pix_fmt_name(AVPixelFormat(p->format));
    s["pixel_format"] = pix ? json(pix) : json();
    // The container's aspect ratio wins over the codec's whenever its numerator is nonzero.
    const AVRational sar = st->sample_aspect_ratio.num ? st->sample_aspect_ratio
                                                       : p->sample_aspect_ratio;
    s["sample_aspect_ratio"] = ratio(sar);
    AVRational dar{0, 0};
    if (p->width > 0 && p->height > 0) {
      // An unusable SAR counts as 1:1. For 720x576 with SAR 16:15: n = 11520, d = 8640, gcd =
      // 2880, so the DAR is 4:3.
      const int64_t sn = sar.num > 0 && sar.den > 0 ? sar.num : 1;
      const int64_t sd = sar.num > 0 && sar.den > 0 ? sar.den : 1;
      const int64_t n = int64_t(p->width) * sn, d = int64_t(p->height) * sd;
      const int64_t g = std::gcd(n, d);
      // The products are taken in 64 bits; if a reduced term does not fit an int, dar stays 0/0
      // and is reported as null.
      if (g > 0 && n / g <= INT32_MAX && d / g <= INT32_MAX) dar = AVRational{int(n / g), int(d / g)};
    }
    s["display_aspect_ratio"] = ratio(dar);
    // Uses the average rate, falling back to r_frame_rate when the average's numerator is 0.
    const AVRational fr = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
    s["frame_rate"] = fr.num > 0 && fr.den > 0 ? json(double(fr.num) / fr.den) : json();
    s["rotation"] = rotation(st);
  } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
    s["sample_rate"] = p->sample_rate;
    s["channels"] = p->ch_layout.nb_channels;
    char layout[128] = "";
    // A non-positive return (failure or empty description) gives null instead of the empty buffer.
    s["channel_layout"] =
        ff::avutil.av_channel_layout_describe(&p->ch_layout, layout, sizeof layout) > 0
            ? json(layout)
            : json();
    const char* fmt = ff::avutil.av_get_sample_fmt_name(AVSampleFormat(p->format));
    s["sample_format"] = fmt ? json(fmt) : json();
  }
  s["tags"] = allTags(st->metadata);
  return s;
}

// The file as one JSON document.
json fileJson(const std::string& path, const AVFormatContext* ctx) {
  json doc;
  doc["file"] = path;
  doc["format"] = ctx->iformat && ctx->iformat->name ? json(ctx->iformat->name) : json();
  doc["format_long_name"] =
      ctx->iformat && ctx->iformat->long_name ? json(ctx->iformat->long_name) : json();
  // Container times are in AV_TIME_BASE units, so the 1/AV_TIME_BASE base converts them to
  // seconds.
  doc["duration"] = seconds(ctx->duration, AVRational{1, AV_TIME_BASE});
  doc["start"] = seconds(ctx->start_time, AVRational{1, AV_TIME_BASE});
  doc["bit_rate"] = ctx->bit_rate > 0 ? json(ctx->bit_rate) : json();
  struct stat st;
  // The size comes from stat on the path as given; it is null when stat fails.
  doc["size"] = ::stat(path.c_str(), &st) == 0 ? json(int64_t(st.st_size)) : json();
  doc["title"] = tagText(ctx->metadata, "title");
  doc["tags"] = allTags(ctx->metadata);
  json chapters = json::array();
  for (unsigned i = 0; i < ctx->nb_chapters; ++i) {
    const AVChapter* c = ctx->chapters[i];
    chapters.push_back({{"start", seconds(c->start, c->time_base)},
                        {"end", seconds(c->end, c->time_base)},
                        {"title", tagText(c->metadata, "title")}});
  }
  doc["chapters"] = chapters;
  json streams = json::array();
  for (unsigned i = 0; i < ctx->nb_streams; ++i) streams.push_back(streamJson(ctx->streams[i]));
  doc["streams"] = streams;
  return doc;
}

}  // namespace

// quorvia-cli probe [--json] FILE: the file information text (or the JSON document) on stdout,
// or the reason on stderr.
int cmdProbe(const Args& args) {
  bool asJson = false;
  std::string file;
  for (size_t i = 0; i < args.size(); ++i) {
    // --json is accepted once. "--" is accepted only as the second-to-last argument, so the name
    // after it may begin with '-'. A bare "-" counts as a file name; anything else, or a second
    // file, is a usage error.
    if (args[i] == "--json" && !asJson) {
      asJson = true;
    } else if (args[i] == "--" && i + 2 == args.size() && file.empty()) {
      file = args[++i];
    } else if ((args[i].empty() || args[i][0] != '-' || args[i] == "-") && file.empty()) {
      file = args[i];
    } else {
      return UsageError("probe");
    }
  }
  if (file.empty()) return UsageError("probe");
  TFFmpegLoader& loader = FFLoader();
  loader.SetLibraryPath(ProgramPaths().LibraryDir());
  // The engine set must be loaded before the probe and the ff:: function tables are used.
  if (!loader.LoadSet(EngineLibraries)) {
    std::fprintf(stderr, "%s\n", loader.LastError().c_str());
    return 1;
  }
  TAVProbe probe;
  // Open can throw as well as fail, so both paths report on stderr and exit 1.
  try {
    if (!probe.Open(file)) {
      writeLines(stderr, probe.LastError() + "\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // Without a format context, output falls back to the text even when --json was given.
  if (asJson && probe.FormatContext()) {
    const std::string text =
        fileJson(file, probe.FormatContext()).dump(2, ' ', false, json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
  } else {
    writeLines(stdout, probe.FileInfoText());
  }
  // Checking the flush makes an output write failure end with exit 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qv::cli
