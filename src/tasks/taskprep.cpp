#include "tasks/taskprep.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <pugixml.hpp>

#include "profiles/optionpanel.h"
#include "profiles/profile.h"
#include "profiles/textrules.h"
#include "profiles/xmltext.h"
#include "tasks/taskrules.h"

namespace qv {

namespace {

// kbit/s to bit/s; a value beyond 32 bits is a conversion error.
int32_t kbitToBit(int32_t kbit) {
  int64_t bits = int64_t{kbit} * 1000;
  if (bits > INT32_MAX || bits < INT32_MIN)
    throw EConvertError("'" + std::to_string(kbit) + "' is out of range for a bit rate");
  return static_cast<int32_t>(bits);
}

std::string printf2(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

void setPadding(TPreparedOutput& out, const TPadding& pad) {
  out.FrameSize = pad.FrameSize;
  out.Padded = pad.Applied;
  out.PadTop = pad.Top;
  out.PadBottom = pad.Bottom;
  out.PadLeft = pad.Left;
  out.PadRight = pad.Right;
  out.PadColor = 0;
}

// The option lines of the "ExtOptions" text: each trimmed, empty ones left out.
std::string optionLines(const std::string& text) {
  std::string lines, line;
  auto flush = [&] {
    std::string t = Trim(line);
    if (!t.empty()) lines += (lines.empty() ? "" : "\n") + t;
    line.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == '\r')
      flush();
    else
      line += c;
  }
  flush();
  return lines;
}

// Whether the option lines have the encoder code interlaced pictures.
bool codesInterlaced(const std::string& lines) {
  const std::string flags = OptionLineValue(lines, "flags").value_or("");
  return flags.find("+ildct") != std::string::npos || flags.find("+ilme") != std::string::npos;
}

// The frame rate of interlaced output whose profile keeps the source's rate: the field pairs of
// a standard interlaced rate. Sources at 25 or 50 frames a second get 50 fields (25), those at
// 30 or 60 get 60 (30); every other rate (film's 24, 29.97, 59.94, none known) gets the 59.94
// fields of NTSC-rate television (29.97).
std::string interlacedFrameRate(double rate) {
  if (rate > 31) rate /= 2;
  if (std::fabs(rate - 25) < 0.5) return "25";
  if (std::fabs(rate - 30) < 0.01) return "30";
  return "29.97";
}

void addLine(std::string& lines, const std::string& line) {
  lines += (lines.empty() ? "" : "\n") + line;
}

}  // namespace

TTaskProfileItems ReadTaskProfileItems(const std::string& path) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  if (!parsed)
    throw EProfileError("Profile file \"" + path + "\" cannot be read: " + parsed.description() +
                        " (at byte " + std::to_string(parsed.offset) + ")");
  pugi::xml_node root = doc.document_element();
  pugi::xml_node params = root.child("Parameter");
  auto value = [&](const char* name) {
    pugi::xml_attribute a = params.child(name).attribute("Value");
    if (!a)
      throw EProfileError("Profile file \"" + path + "\": element \"Parameter/" + name +
                          "\" has no attribute \"Value\"");
    return Trim(a.value());
  };
  auto optional = [&](const char* name) -> std::optional<std::string> {
    for (pugi::xml_node n : params.children())
      if (std::string_view(n.name()) == name) return value(name);
    return std::nullopt;
  };
  TTaskProfileItems items;
  items.GroupName = root.child("Group").child("GroupName").attribute("language").value();
  items.ExtOptions = optionLines(xmltext::ElementText(root.child("ExtOptions")));
  items.ExtName = Trim(xmltext::ElementText(root.child("Main").child("ExtName")));
  items.Format = Trim(xmltext::ElementText(root.child("Main").child("Format")));
  items.SName = Trim(xmltext::ElementText(root.child("Main").child("SName")));
  items.Ac = value("ac");
  items.Ar = value("ar");
  items.S = value("s");
  items.R = value("r");
  items.Aspect = optional("aspect");
  items.B = optional("b");
  items.Ab = optional("ab");
  items.VCodec = optional("vcodec");
  items.ACodec = value("acodec");
  items.Pt = optional("pt");
  items.Pi = optional("pi");
  return items;
}

std::optional<std::string> OptionLineValue(const std::string& lines, const std::string& name) {
  std::optional<std::string> value;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(pos, end - pos);
    const size_t eq = line.find('=');
    if (line.substr(0, eq) == name) value = eq == std::string::npos ? "" : line.substr(eq + 1);
    pos = end + 1;
  }
  return value;
}

int32_t PictureSizeStep(const std::string& videoCodec) {
  return videoCodec == "rv20" ? 4 : 2;
}

TPreparedOutput PrepareOutput(const TTaskProfileItems& p, const TTaskPanelValues& panel,
                              const TTaskSource& source, const std::set<std::string>& takenByTasks,
                              const std::function<bool(const std::string&)>& exists,
                              std::string* chosenExtension) {
  TPreparedOutput out;
  std::string extension = "." + p.ExtName;
  out.FileFormat = MapFileFormat(p.Format);

  // "Auto" keeps what the source has (lossless profiles); without an audio stream the classic
  // fallbacks apply.
  const std::string ac = p.Ac.substr(0, p.Ac.find(' '));
  out.AudioChannels = ac == "Auto" && source.AudioChannels > 0 ? source.AudioChannels
                                                               : TryStrToInt(ac).value_or(2);
  out.AudioSampleRate = p.Ar == "Auto" && source.AudioSampleRate > 0
                            ? source.AudioSampleRate
                            : TryStrToInt(p.Ar).value_or(44100);
  out.AudioVolume = 256;

  if (p.VCodec) {
    TVideoEncoderChoice video = MapVideoCodec(*p.VCodec);
    out.VideoCodec = video.Codec;
    out.VideoPreset = video.Preset;
  }

  // Picture geometry, in display shapes: the source's shown width over height, the frame's
  // (the profile's aspect, or square pixels).
  const bool hasPicture = source.Width > 0 && source.Height > 0;
  const double sampleAspect = source.SampleAspect > 0 ? source.SampleAspect : 1.0;
  const double sourceAspect =
      hasPicture ? source.Width * sampleAspect / static_cast<double>(source.Height) : 0.0;
  const bool autoAspect = p.Aspect && *p.Aspect == "Auto";
  const std::optional<double> fixedAspect =
      p.Aspect && !autoAspect ? ParseAspect(*p.Aspect) : std::nullopt;
  const int32_t step = PictureSizeStep(out.VideoCodec);

  std::string size = p.S;
  if (!panel.Resolution.empty() && panel.Resolution != "Auto") size = panel.Resolution;
  if (size == "Auto") {
    if (!hasPicture) {
      size = MakeSize(source.Width, source.Height);
    } else if (p.Aspect) {
      // The stored size stays; the aspect written with it gives the shape.
      size = MakeSize(RoundToStep(source.Width, step), RoundToStep(source.Height, step));
    } else {
      // Square pixels of the shown shape, at the source's height.
      const int32_t h = RoundToStep(source.Height, step);
      size = MakeSize(RoundToStep(h * sourceAspect, step), h);
    }
  } else if (hasPicture) {
    const int32_t w = SizeWidth(size), h = SizeHeight(size);
    if (w > 0 && h > 0) size = MakeSize(RoundToStep(w, step), RoundToStep(h, step));
  }
  out.FrameSize = size;
  // The size before padding: an extension rule that sets its own size pads afresh from that.
  const std::string unpaddedSize = out.FrameSize;
  const float targetRatio = SizeRatio(unpaddedSize);
  const double targetAspect = fixedAspect ? *fixedAspect : autoAspect ? sourceAspect : 0.0;
  TPadding pad;
  if (hasPicture) {
    pad = ComputePadding(sourceAspect, unpaddedSize, targetAspect, step);
    setPadding(out, pad);
  }

  const double sourceRate =
      static_cast<double>(source.FrameRateNum) / static_cast<double>(source.FrameRateDen);
  out.FrameRate = p.R != "Auto"                    ? p.R
                  : codesInterlaced(p.ExtOptions) ? interlacedFrameRate(sourceRate)
                                                  : printf2("%.2f", sourceRate);
  // The aspect the engine gets describes the scaled picture before its bars, so that its
  // pixels come out in the frame's own shape; a frame of square pixels gets 1:1 written.
  if (hasPicture) {
    out.FrameAspectRatio = fixedAspect && !pad.Applied ? *p.Aspect
                                                       : printf2("%.15g", pad.PictureAspect);
  } else if (p.Aspect) {
    out.FrameAspectRatio =
        *p.Aspect != "Auto" ? *p.Aspect : printf2("%.15g", static_cast<double>(targetRatio));
  }

  if (p.B) {
    out.VideoBitrate = kbitToBit(TryStrToInt(*p.B).value_or(200));
    if (!panel.VideoQuality.empty()) out.VideoBitrate = VideoQualityToBitrate(panel.VideoQuality);
  }
  if (p.Ab) {
    out.AudioBitrate = kbitToBit(TryStrToInt(*p.Ab).value_or(64));
    if (!panel.AudioQuality.empty() && panel.AudioQuality != kSameAsSourceAudio)
      out.AudioBitrate = AudioQualityToBitrate(panel.AudioQuality);
  }
  if (p.SName == "DivX") out.VideoTag = "DIVX";
  // Stand-alone players that take Xvid look for its own tag.
  if (p.SName == "Xvid") out.VideoTag = "XVID";
  out.AudioCodec = MapAudioCodec(p.ACodec);
  // "same as source": the tracks are copied where the container holds them (ApplyStreamChoice
  // decides per track).
  if (panel.AudioQuality == kSameAsSourceAudio) out.AudioCodec = "copy";
  if (OccursInside(p.Format, "rm rmvb")) out.CopyTimestamps = true;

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
  if (target.FrameSize != unpaddedSize && hasPicture) {
    const TPadding own = ComputePadding(sourceAspect, target.FrameSize, 0.0, step);
    setPadding(out, own);
    if (hasPicture) out.FrameAspectRatio = printf2("%.15g", own.PictureAspect);
  }
  out.DisableVideo = target.DisableVideo;
  // An audio profile makes a sound file, whatever picture the source has.
  if (IsAudioGroup(p.GroupName) && !IsVideoGroup(p.GroupName)) out.DisableVideo = true;
  out.TargetType = target.TargetType;
  out.TargetNorm = target.TargetNorm;
  out.TargetNormDefault = target.TargetNormDefault;

  out.ExtOptions = p.ExtOptions;
  // H.264 keeps the source's pixel format unless told otherwise, and a 4:4:4, 4:2:2 or 10-bit
  // source then gives a High 4:4:4 or High 10 stream that most players and devices cannot
  // play. A profile that does not ask a pixel format of its own gets 8-bit 4:2:0.
  if (!out.DisableVideo && out.VideoCodec == "libx264" && !OptionLineValue(out.ExtOptions, "pix_fmt"))
    out.ExtOptions = "pix_fmt=yuv420p" + (out.ExtOptions.empty() ? "" : "\n" + out.ExtOptions);
  // A single picture from a video: the frame at "pt" seconds when the video is that long, else
  // its first; then the conversion stops instead of decoding the whole video.
  if (IsPictureGroup(p.GroupName) && TryStrToInt(p.Pi.value_or("0")).value_or(0) == 0) {
    const double pt = TryStrToFloat(p.Pt.value_or("0")).value_or(0);
    if (pt > 0 && source.DurationUs > static_cast<int64_t>(pt * 1e6))
      out.StartTimeMs = static_cast<int32_t>(RoundHalfEven(pt * 1000));
    addLine(out.ExtOptions, "vframes=1");
  }

  out.FileName =
      ChooseOutputName(panel.OutputFolderText, source.Path, extension, takenByTasks, exists);
  if (chosenExtension) *chosenExtension = extension;
  out.DisableSubtitle = true;
  return out;
}

std::string FormatDuration(int64_t microseconds) {
  int64_t s = microseconds / 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2" PRId64 ":%.2" PRId64 ":%.2" PRId64, s / 3600, s / 60 % 60,
                s % 60);
  return buf;
}

std::string FormatSizeMB(int64_t bytes) {
  return printf2("%.2fMB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace qv
