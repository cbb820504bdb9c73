/*
 * Holds the rules for preparing a task that need no engine: reading and building "WxH" size texts,
 * mapping profile names of formats and encoders to engine names, overrides for special extensions,
 * letterbox and pillarbox padding, and choosing a free output name. ComputePadding builds on the
 * size helpers and RoundHalfEven. ChooseOutputName takes its test for an existing name as a
 * function; the four-argument form passes stat.
 */
#include "profiles/taskrules.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>

#include "profiles/optionpanel.h"
#include "profiles/textrules.h"

namespace qv {

namespace {

// Position of the first 'x', or EConvertError when there is none; the parts around it go to
// StrToInt, which throws too, e.g. for "x480".
size_t requireX(const std::string& size) {
  size_t x = size.find('x');
  if (x == std::string::npos) throw EConvertError("'" + size + "' is not a valid frame size");
  return x;
}

// Halving with truncation and doubling.
int64_t makeEven(int64_t v) { return v / 2 * 2; }

// stat follows symbolic links; any failure counts as absent.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int32_t SizeWidth(const std::string& size) { return StrToInt(size.substr(0, requireX(size))); }

int32_t SizeHeight(const std::string& size) { return StrToInt(size.substr(requireX(size) + 1)); }

// 640 and 480 give "640x480".
std::string MakeSize(int32_t width, int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Width over height as a float: "640x480" gives 1.3333334, and a height of 0 throws.
float SizeRatio(const std::string& size) {
  int32_t w = SizeWidth(size), h = SizeHeight(size);
  if (h == 0) throw EConvertError("'" + size + "' is not a valid frame size");
  return static_cast<float>(w) / static_cast<float>(h);
}

// Unknown format names pass through unchanged.
std::string MapFileFormat(const std::string& format) {
  if (format == "xwmv") return "";
  if (format == "pspext") return "psp";
  if (format == "ts") return "mpegts";
  if (format == "rmvb") return "rm";
  return format;
}

// An unknown name passes through as the encoder, without a preset.
TVideoEncoderChoice MapVideoCodec(const std::string& vcodec) {
  if (vcodec == "h264") return {"libx264", "libx264-fastfirstpass"};
  if (vcodec == "wmv3x") return {"wmv2", ""};
  if (vcodec == "realvideo") return {"rv20", ""};
  return {vcodec, ""};
}

// An unknown name passes through unchanged as the encoder.
std::string MapAudioCodec(const std::string& acodec) {
  if (acodec == "rmaudio") return "";
  if (acodec == "mpeg4aac") return "libfaac";
  if (acodec == "mp3") return "libmp3lame";
  if (acodec == "libamr_nb") return "libopencore_amrnb";
  if (acodec == "wma7x") return "wmav1";
  if (acodec == "vorbis") return "libvorbis";
  return acodec;
}

// Only the first matching branch applies; an extension that matches none leaves `t` untouched.
void ApplyExtensionRules(TExtensionTarget& t) {
  const std::string& ext = t.Extension;
  if (ext == ".flv" || ext == ".swf") {
    // A rate of 11025, 22050 or 44100 is kept; any other, such as 48000, becomes 22050.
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
    t.VideoCodec = "libx264";
  } else if (ext == ".wma") {
    t.DisableVideo = true;
    t.AudioCodec = "wmav2";
  } else if (OccursInside(ext, ".vcd.svcd.dvd") && ext != ".dv") {
    // ".vcd" gives 1 and ".svcd" 2; any other match, such as ".dvd", gives 3.
    t.TargetType = ext == ".vcd" ? 1 : ext == ".svcd" ? 2 : 3;
    t.TargetNorm = 0;
    t.TargetNormDefault = 1;
    // ".dvd" becomes "_dvd_auto.mpg".
    t.Extension = "_" + ext.substr(1) + "_auto.mpg";
  }
}

// Bars are added only when the ratios differ by more than 0.1; otherwise FrameSize is `frameSize`
// and Applied stays false.
TPadding ComputePadding(int32_t sourceWidth, int32_t sourceHeight, const std::string& frameSize) {
  TPadding pad;
  pad.FrameSize = frameSize;
  // Computed before the zero-height check, so a bad `frameSize` throws even for a source of height
  // 0.
  const float targetRatio = SizeRatio(frameSize);
  if (sourceHeight == 0) return pad;
  const float sourceRatio = static_cast<float>(sourceWidth) / static_cast<float>(sourceHeight);
  // Written as a negated comparison so a NaN difference also means no padding.
  if (!(std::fabs(sourceRatio - targetRatio) > 0.1f)) return pad;
  const int64_t W = SizeWidth(frameSize), H = SizeHeight(frameSize);
  int64_t top = 0, bottom = 0, left = 0, right = 0, w = W, h = H;
  if (targetRatio < sourceRatio) {  // the source is wider: bars above and below
    // 1920x1080 into "640x480": h = 640 / 1.7777778 rounds to 360, top = (480 - 360) / 4 * 2 = 60,
    // bottom = 60, picture "640x360".
    h = makeEven(RoundHalfEven(W / static_cast<double>(sourceRatio)));
    // Top (and left) are half of the free space rounded down to an even number; the rest goes to
    // the bottom (right), so a free height of 122 gives 60 and 62.
    top = (H - h) / 4 * 2;
    bottom = H - h - top;
  } else {  // the source is narrower: bars left and right
    // 640x480 into "1280x720": w = 720 * 1.3333334 rounds to 960, left = right = 160.
    w = makeEven(RoundHalfEven(H * static_cast<double>(sourceRatio)));
    left = (W - w) / 4 * 2;
    right = W - w - left;
  }
  // Each value is checked against the int32 range before the narrowing casts below; otherwise
  // EConvertError.
  for (int64_t v : {top, bottom, left, right, w, h})
    if (v < INT32_MIN || v > INT32_MAX)
      throw EConvertError("'" + frameSize + "' cannot be fitted to the source picture");
  pad.Top = static_cast<int32_t>(top);
  pad.Bottom = static_cast<int32_t>(bottom);
  pad.Left = static_cast<int32_t>(left);
  pad.Right = static_cast<int32_t>(right);
  pad.FrameSize = MakeSize(static_cast<int32_t>(w), static_cast<int32_t>(h));
  pad.Applied = true;
  return pad;
}

// Builds a stem from the folder and the source name without its extension, then tries "_(new)",
// "_(new_1)", "_(new_2)", ... until neither `takenByTasks` nor `exists` reports the name.
std::string ChooseOutputName(const std::string& outputFolderText, const std::string& sourcePath,
                             const std::string& extension,
                             const std::set<std::string>& takenByTasks,
                             const std::function<bool(const std::string&)>& exists) {
  const std::string folder = Trim(outputFolderText);
  const size_t slash = sourcePath.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = sourcePath.find_last_of('.');
  // A dot before the last slash belongs to a folder, so "/a.b/clip" keeps "clip" whole.
  const size_t nameEnd = (dot == std::string::npos || dot < nameStart) ? sourcePath.size() : dot;
  std::string stem;
  if (folder == kSameFolderAsInput) {
    // Beside the source: "/v/clip.avi" gives the stem "/v/clip".
    stem = sourcePath.substr(0, nameEnd);
  } else {
    stem = folder;
    // A folder "/out" gives "/out/clip"; a trailing slash is not doubled.
    if (stem.empty() || stem.back() != '/') stem += '/';
    stem += sourcePath.substr(nameStart, nameEnd - nameStart);
  }
  auto taken = [&](const std::string& name) { return takenByTasks.count(name) || exists(name); };
  // With ".mp4": "/v/clip_(new).mp4", then "/v/clip_(new_1).mp4" if that is taken.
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
