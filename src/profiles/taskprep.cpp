/*
 * Turns a profile XML file, the option panel and the probed source into the settings of one
 * output. ReadTaskProfileItems pulls the raw texts from the profile's Main and Parameter elements.
 * PrepareOutput maps them to engine names, fills in defaults and "Auto" values from the source,
 * lets the panel override size and qualities, runs the extension rules, fits padding and picks a
 * free output name. FormatDuration and FormatSizeMB give the texts shown in the task list.
 */
#include "profiles/taskprep.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include <pugixml.hpp>

#include "profiles/profile.h"
#include "profiles/taskrules.h"
#include "profiles/optionpanel.h"
#include "profiles/textrules.h"
#include "profiles/xmltext.h"

namespace qv {

namespace {

// kbit/s to bit/s; a value beyond 32 bits is a conversion error.
int32_t kbitToBit(int32_t kbit) {
  // Widened to 64 bits before multiplying so the check sees the true product: 128 gives 128000,
  // while 2147484 would give 2147484000, above INT32_MAX, and throws.
  int64_t bits = int64_t{kbit} * 1000;
  if (bits > INT32_MAX || bits < INT32_MIN)
    throw EConvertError("'" + std::to_string(kbit) + "' is out of range for a bit rate");
  return static_cast<int32_t>(bits);
}

// Formats one double into a 64-byte buffer; snprintf cuts off anything longer.
std::string printf2(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Fits the source picture into `frameSize`: the scaled size and the bars, or `frameSize` itself
// without bars when the aspect ratios are close.
void applyPadding(TPreparedOutput& out, const TTaskSource& source, const std::string& frameSize) {
  TPadding pad = ComputePadding(source.Width, source.Height, frameSize);
  out.FrameSize = pad.FrameSize;
  out.Padded = pad.Applied;
  out.PadTop = pad.Top;
  out.PadBottom = pad.Bottom;
  out.PadLeft = pad.Left;
  out.PadRight = pad.Right;
  // The pad colour is set to 0 whether or not bars are used.
  out.PadColor = 0;
}

}  // namespace

TTaskProfileItems ReadTaskProfileItems(const std::string& path) {
  pugi::xml_document doc;
  // A file that cannot be loaded or parsed throws EProfileError naming the path, pugixml's
  // description and the byte offset.
  pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  if (!parsed)
    throw EProfileError("Profile file \"" + path + "\" cannot be read: " + parsed.description() +
                        " (at byte " + std::to_string(parsed.offset) + ")");
  pugi::xml_node root = doc.document_element();
  pugi::xml_node params = root.child("Parameter");
  // Required items: a missing Parameter child or a missing Value attribute throws EProfileError;
  // the value is trimmed.
  auto value = [&](const char* name) {
    pugi::xml_attribute a = params.child(name).attribute("Value");
    if (!a)
      throw EProfileError("Profile file \"" + path + "\": element \"Parameter/" + name +
                          "\" has no attribute \"Value\"");
    return Trim(a.value());
  };
  // Gives nullopt only when no Parameter child of that name exists; a present element without
  // Value still throws through value().
  auto optional = [&](const char* name) -> std::optional<std::string> {
    for (pugi::xml_node n : params.children())
      if (std::string_view(n.name()) == name) return value(name);
    return std::nullopt;
  };
  TTaskProfileItems items;
  items.ExtName = Trim(xmltext::ElementText(root.child("Main").child("ExtName")));
  items.Format = Trim(xmltext::ElementText(root.child("Main").child("Format")));
  items.SName = Trim(xmltext::ElementText(root.child("Main").child("SName")));
  // ac, ar, s, r and acodec are required; aspect, b, ab and vcodec may be absent.
  items.Ac = value("ac");
  items.Ar = value("ar");
  items.S = value("s");
  items.R = value("r");
  items.Aspect = optional("aspect");
  items.B = optional("b");
  items.Ab = optional("ab");
  items.VCodec = optional("vcodec");
  items.ACodec = value("acodec");
  return items;
}

TPreparedOutput PrepareOutput(const TTaskProfileItems& p, const TTaskPanelValues& panel,
                              const TTaskSource& source, const std::set<std::string>& takenByTasks,
                              const std::function<bool(const std::string&)>& exists) {
  TPreparedOutput out;
  std::string extension = "." + p.ExtName;
  out.FileFormat = MapFileFormat(p.Format);

  // Only the text before the first space is parsed, so "6 ch" gives 6; text that is no integer
  // gives 2 channels, and an unparsable sample rate gives 44100.
  out.AudioChannels = TryStrToInt(p.Ac.substr(0, p.Ac.find(' '))).value_or(2);
  out.AudioSampleRate = TryStrToInt(p.Ar).value_or(44100);
  // The volume is fixed at 256; neither profile nor panel changes it here.
  out.AudioVolume = 256;

  // The profile size wins unless it is "Auto", which takes the source size; a panel resolution
  // other than empty or "Auto" overrides both.
  out.FrameSize = p.S != "Auto" ? p.S : MakeSize(source.Width, source.Height);
  if (!panel.Resolution.empty() && panel.Resolution != "Auto") out.FrameSize = panel.Resolution;

  // Taken before padding and used for the "Auto" aspect ratio below; SizeRatio throws
  // EConvertError for a size without 'x'.
  const float targetRatio = SizeRatio(out.FrameSize);
  // The size before padding: an extension rule that sets its own size pads afresh from that.
  const std::string unpaddedSize = out.FrameSize;
  applyPadding(out, source, unpaddedSize);

  // An "Auto" rate is the source num/den with two decimals: 30000/1001 gives "29.97".
  out.FrameRate = p.R != "Auto" ? p.R
                                : printf2("%.2f", static_cast<double>(source.FrameRateNum) /
                                                      static_cast<double>(source.FrameRateDen));
  // Without an aspect item FrameAspectRatio keeps its default; "Auto" prints the float target
  // ratio with 15 significant digits, so "640x480" gives 1.33333337306976.
  if (p.Aspect)
    out.FrameAspectRatio =
        *p.Aspect != "Auto" ? *p.Aspect : printf2("%.15g", static_cast<double>(targetRatio));

  // The panel's quality overrides only when the profile has b (or ab); an unparsable b counts as
  // 200 kbit, giving 200000, and an unparsable ab as 64 kbit.
  if (p.B) {
    out.VideoBitrate = kbitToBit(TryStrToInt(*p.B).value_or(200));
    if (!panel.VideoQuality.empty()) out.VideoBitrate = VideoQualityToBitrate(panel.VideoQuality);
  }
  if (p.Ab) {
    out.AudioBitrate = kbitToBit(TryStrToInt(*p.Ab).value_or(64));
    if (!panel.AudioQuality.empty()) out.AudioBitrate = AudioQualityToBitrate(panel.AudioQuality);
  }
  if (p.VCodec) {
    TVideoEncoderChoice video = MapVideoCodec(*p.VCodec);
    out.VideoCodec = video.Codec;
    out.VideoPreset = video.Preset;
  }
  // Only SName "DivX" sets a video tag; otherwise VideoTag keeps its default.
  if (p.SName == "DivX") out.VideoTag = "DIVX";
  out.AudioCodec = MapAudioCodec(p.ACodec);
  // True when Format is a non-empty part of the text "rm rmvb", which includes "rm" and "rmvb".
  if (OccursInside(p.Format, "rm rmvb")) out.CopyTimestamps = true;

  // The rules see the size before padding, so a size set by a rule can be told apart from it
  // afterwards.
  TExtensionTarget target;
  target.Extension = extension;
  target.AudioSampleRate = out.AudioSampleRate;
  target.VideoCodec = out.VideoCodec;
  target.AudioCodec = out.AudioCodec;
  target.FrameSize = unpaddedSize;
  ApplyExtensionRules(target);
  extension = target.Extension;
  out.AudioSampleRate = target.AudioSampleRate;
  out.VideoCodec = target.VideoCodec;
  out.AudioCodec = target.AudioCodec;
  // A rule that fixes the frame size (".ipod") replaces the size the padding was fitted into;
  // keeping the bars of the old size would give a picture of neither size.
  if (target.FrameSize != unpaddedSize) applyPadding(out, source, target.FrameSize);
  // DisableVideo and the disc target come only from the rules.
  out.DisableVideo = target.DisableVideo;
  out.TargetType = target.TargetType;
  out.TargetNorm = target.TargetNorm;
  out.TargetNormDefault = target.TargetNormDefault;

  // Uses the extension as the rules left it, so an ".ipod" profile ends in "_ipod.mp4".
  out.FileName =
      ChooseOutputName(panel.OutputFolderText, source.Path, extension, takenByTasks, exists);
  // Subtitles are always disabled for a prepared output.
  out.DisableSubtitle = true;
  return out;
}

// Whole seconds, truncated, as hours:minutes:seconds with at least two digits each; 3725000000
// microseconds give "01:02:05", and hours are not capped at 24.
std::string FormatDuration(int64_t microseconds) {
  int64_t s = microseconds / 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2" PRId64 ":%.2" PRId64 ":%.2" PRId64, s / 3600, s / 60 % 60,
                s % 60);
  return buf;
}

// Divides by 1048576, so the unit is mebibytes: 5242880 bytes give "5.00MB".
std::string FormatSizeMB(int64_t bytes) {
  return printf2("%.2fMB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace qv
