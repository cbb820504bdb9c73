/*
 * Implements the engine-free rules of task preparation declared in taskrules.h: parsing and
 * building "WxH" frame size texts, mapping profile format and codec names to engine names,
 * adjusting an output for special extensions, fitting a source into the frame with black bars, and
 * choosing a free output path. The functions share no state. ComputePadding builds on SizeWidth,
 * SizeHeight, RoundToStep and MakeSize, and the two ChooseOutputName overloads differ only in how
 * a name on disk is tested.
 */
#include "tasks/taskrules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "profiles/optionpanel.h"
#include "profiles/textrules.h"
#include "tasks/taskchoices.h"

namespace qv {

namespace {

// Splits at the first 'x', so SizeWidth and SizeHeight throw the same error for a text without
// one. Numbers that fail to parse are left to StrToInt.
size_t requireX(const std::string& size) {
  size_t x = size.find('x');
  if (x == std::string::npos) throw EConvertError("'" + size + "' is not a valid frame size");
  return x;
}

// stat follows links, so a link whose target is gone counts as free.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int32_t SizeWidth(const std::string& size) { return StrToInt(size.substr(0, requireX(size))); }

int32_t SizeHeight(const std::string& size) { return StrToInt(size.substr(requireX(size) + 1)); }

std::string MakeSize(int32_t width, int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// "1280x720" gives about 1.778; a zero height throws instead of dividing.
float SizeRatio(const std::string& size) {
  int32_t w = SizeWidth(size), h = SizeHeight(size);
  if (h == 0) throw EConvertError("'" + size + "' is not a valid frame size");
  return static_cast<float>(w) / static_cast<float>(h);
}

std::string MapFileFormat(const std::string& format) {
  if (format == "xwmv") return "";
  if (format == "pspext") return "psp";
  if (format == "ts") return "mpegts";
  if (format == "rmvb") return "rm";
  return format;
}

// Only "h264" gets a preset; any unlisted name passes through as the encoder name.
TVideoEncoderChoice MapVideoCodec(const std::string& vcodec) {
  if (vcodec == "h264") return {"libx264", "libx264-fastfirstpass"};
  if (vcodec == "wmv3x") return {"wmv2", ""};
  if (vcodec == "realvideo") return {"rv20", ""};
  return {vcodec, ""};
}

std::string MapAudioCodec(const std::string& acodec) {
  if (acodec == "rmaudio") return "";
  if (acodec == "mpeg4aac") return "libfaac";
  if (acodec == "mp3") return "libmp3lame";
  if (acodec == "libamr_nb") return "libopencore_amrnb";
  if (acodec == "wma7x") return "wmav1";
  if (acodec == "vorbis") return "libvorbis";
  return acodec;
}

// Only the first matching branch runs. With ".flv", a sample rate of 48000 becomes 22050, while
// 11025, 22050 and 44100 are kept.
void ApplyExtensionRules(TExtensionTarget& t) {
  const std::string& ext = t.Extension;
  if (ext == ".flv" || ext == ".swf") {
    if (t.AudioSampleRate != 11025 && t.AudioSampleRate != 22050 && t.AudioSampleRate != 44100)
      t.AudioSampleRate = 22050;
  } else if (ext == ".ogg") {
    t.VideoCodec = "libtheora";
    t.AudioCodec = "flac";
  } else if (ext == ".ipod") {
    t.VideoCodec = "mpeg4";
    t.AudioCodec = "libfaac";
    t.FrameSize = "320x240";
    t.Extension = "_ipod.mp4";
  } else if (ext == ".mkv") {
    // Matroska profiles get H.264, except those made for the newer codecs the rule predates.
    if (t.VideoCodec != "libx265" && t.VideoCodec != "libvpx-vp9" && t.VideoCodec != "libsvtav1")
      t.VideoCodec = "libx264";
  } else if (ext == ".wma") {
    t.DisableVideo = true;
    t.AudioCodec = "wmav2";
  } else if (OccursInside(ext, ".vcd.svcd.dvd") && ext != ".dv") {
    // ".svcd" gives TargetType 2 and the ending "_svcd_auto.mpg".
    t.TargetType = ext == ".vcd" ? 1 : ext == ".svcd" ? 2 : 3;
    t.TargetNorm = 0;
    t.TargetNormDefault = 1;
    t.Extension = "_" + ext.substr(1) + "_auto.mpg";
  }
}

// With align 2, v = 361 gives 180.5 steps, which rounds to 180 (even), so the result is 360. A
// tiny or negative v still gives align.
int32_t RoundToStep(double v, int32_t align) {
  if (align < 1) align = 1;
  // NaN, infinity and out-of-range values are rejected before dividing, so the step count fits the
  // int64 conversion.
  if (!std::isfinite(v) || std::fabs(v) > INT32_MAX) throw EConvertError("frame size out of range");
  int64_t steps = RoundHalfEven(v / align);
  if (steps < 1) steps = 1;
  // Checks that steps * align cannot overflow int32.
  if (steps > INT32_MAX / align) throw EConvertError("frame size out of range");
  return static_cast<int32_t>(steps * align);
}

// "16:9" gives about 1.778 and "1.5" gives 1.5. "0:9", "abc" and NaN give nullopt, because !(*v >
// 0) also rejects NaN.
std::optional<double> ParseAspect(const std::string& text) {
  const std::string t = Trim(text);
  const size_t colon = t.find(':');
  if (colon != std::string::npos) {
    auto x = TryStrToInt(t.substr(0, colon)), y = TryStrToInt(t.substr(colon + 1));
    if (!x || !y || *x <= 0 || *y <= 0) return std::nullopt;
    return static_cast<double>(*x) / *y;
  }
  auto v = TryStrToFloat(t);
  if (!v || !(*v > 0)) return std::nullopt;
  return v;
}

// Traced: for frame 720x576, target 4:3 and source 16:9, the pixel aspect is 1.0667, so the source
// shape is 1.667 against a frame shape of 1.25. The source is wider, so h = 432, top = 72, bottom
// = 72, and PictureAspect comes back as 1.778.
TPadding ComputePadding(double sourceAspect, const std::string& frameSize, double targetAspect,
                        int32_t align) {
  TPadding pad;
  pad.FrameSize = frameSize;
  const int64_t W = SizeWidth(frameSize), H = SizeHeight(frameSize);
  if (W <= 0 || H <= 0) throw EConvertError("'" + frameSize + "' is not a valid frame size");
  // Width over height of one of the frame's pixels as it is shown.
  double pixelAspect = targetAspect > 0 ? targetAspect * H / W : 1.0;
  if (!std::isfinite(pixelAspect) || !(pixelAspect > 0)) pixelAspect = 1.0;
  pad.PictureAspect = pixelAspect * W / H;
  if (!(sourceAspect > 0)) return pad;
  // The source's shape counted in the frame's pixels, against the frame's.
  const double sourceShape = sourceAspect / pixelAspect;
  const double frameShape = static_cast<double>(W) / H;
  // Written as !(... > tol) so that a NaN ratio also means no padding.
  if (!(std::fabs(sourceShape / frameShape - 1.0) > kShapeTolerance)) return pad;
  int64_t top = 0, bottom = 0, left = 0, right = 0, w = W, h = H;
  if (sourceShape > frameShape) {  // the source is wider: bars above and below
    h = std::min<int64_t>(RoundToStep(W / sourceShape, align), H);
    // Halving the even quarter keeps the top bar even; an odd remainder goes to the bottom. A
    // 6-pixel gap gives top 2 and bottom 4.
    top = (H - h) / 4 * 2;
    bottom = H - h - top;
  } else {  // the source is narrower: bars left and right
    w = std::min<int64_t>(RoundToStep(H * sourceShape, align), W);
    left = (W - w) / 4 * 2;
    right = W - w - left;
  }
  // Rounding to the step can bring the picture back to the full frame, in which case no bars are
  // added.
  if (w == W && h == H) return pad;
  pad.Top = static_cast<int32_t>(top);
  pad.Bottom = static_cast<int32_t>(bottom);
  pad.Left = static_cast<int32_t>(left);
  pad.Right = static_cast<int32_t>(right);
  pad.FrameSize = MakeSize(static_cast<int32_t>(w), static_cast<int32_t>(h));
  pad.PictureAspect = pixelAspect * static_cast<double>(w) / static_cast<double>(h);
  pad.Applied = true;
  return pad;
}

// With "/v/a.b.mkv", folder "/out" and ".mp4", the result is "/out/a.b_(new).mp4", or
// "/out/a.b_(new_1).mp4" when that name is taken. A dot before the last slash is not treated as an
// extension.
std::string ChooseOutputName(const std::string& outputFolderText, const std::string& sourcePath,
                             const std::string& extension,
                             const std::set<std::string>& takenByTasks,
                             const std::function<bool(const std::string&)>& exists) {
  const std::string folder = Trim(outputFolderText);
  const size_t slash = sourcePath.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = sourcePath.find_last_of('.');
  const size_t nameEnd = (dot == std::string::npos || dot < nameStart) ? sourcePath.size() : dot;
  std::string stem;
  if (folder == kSameFolderAsInput) {
    // Beside the source, the stem keeps the source's own directory part.
    stem = sourcePath.substr(0, nameEnd);
  } else {
    stem = folder;
    if (stem.empty() || stem.back() != '/') stem += '/';
    stem += sourcePath.substr(nameStart, nameEnd - nameStart);
  }
  // Checking takenByTasks keeps queued tasks apart before any of their files exist on disk.
  auto taken = [&](const std::string& name) { return takenByTasks.count(name) || exists(name); };
  std::string candidate = stem + "_(new)" + extension;
  for (int n = 1; taken(candidate); ++n)
    candidate = stem + "_(new_" + std::to_string(n) + ")" + extension;
  return candidate;
}

std::string ChooseOutputName(const std::string& outputFolderText, const std::string& sourcePath,
                             const std::string& extension,
                             const std::set<std::string>& takenByTasks) {
  return ChooseOutputName(outputFolderText, sourcePath, extension, takenByTasks, pathExists);
}

}  // namespace qv
