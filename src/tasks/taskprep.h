// Task preparation without the engine: what a profile file, the option panel's values and the
// probed source decide about one output. The engine's option records are filled from the result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "tasks/streamchoice.h"

namespace qv {

// The items task preparation reads from a profile file (every "Value" trimmed). "ac", "ar", "s",
// "r" and "acodec" are required; the optional ones are present when "Parameter" has a child of
// that name.
//
// Beyond the classic items: "ar" and "ac" may be "Auto" (as the source); the optional element
// "ExtOptions" below the document element holds engine option lines (name=value, one a line)
// that the output gets after the encoder's preset; picture profiles give "pt" (seconds into a
// video where the picture is taken) and "pi" (0 for a single picture).
struct TTaskProfileItems {
  std::string GroupName;               // "Group"/"GroupName" attribute "language"; "" when absent
  std::string ExtName, Format, SName;  // element texts, trimmed; empty when absent
  std::string Ac, Ar, S, R, ACodec;
  std::optional<std::string> Aspect, B, Ab, VCodec, Pt, Pi;
  std::string ExtOptions;  // the lines, each trimmed, empty ones left out, joined by "\n"
};
// Throws EProfileError (not loadable, not well-formed, a required attribute missing).
TTaskProfileItems ReadTaskProfileItems(const std::string& path);

// What the prober tells about the source.
struct TTaskSource {
  std::string Path;
  int32_t Width = -1, Height = -1;  // first video stream as it is shown; -1 without one
  int32_t FrameRateNum = 0, FrameRateDen = 0;
  double SampleAspect = 1.0;  // shown width of one pixel of that size over its height
  int32_t AudioSampleRate = -1, AudioChannels = -1;  // first audio stream; -1 without one
  int64_t DurationUs = -1;
};

// The window's current choices: the values of the three option combos and the output folder text.
struct TTaskPanelValues {
  std::string Resolution, VideoQuality, AudioQuality;
  std::string OutputFolderText;
  TStreamChoice Streams;  // the audio tracks and subtitles the task keeps (streamchoice.h)
};

// The output settings task preparation decides; bit rates in bit/s, -1 when not set.
struct TPreparedOutput {
  std::string FileName;
  std::string FileFormat;
  std::string AudioCodec;
  int32_t AudioVolume = 256;
  int32_t AudioChannels = 2;
  int32_t AudioSampleRate = 44100;
  int32_t AudioBitrate = -1;
  std::string VideoCodec;
  std::string VideoPreset;
  bool DisableVideo = false;
  std::string FrameRate;
  std::string FrameSize;
  std::string FrameAspectRatio;
  bool Padded = false;  // when set, the five pad fields apply
  int32_t PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0, PadColor = 0;
  int32_t VideoBitrate = -1;
  std::string VideoTag;
  bool DisableSubtitle = true;
  bool CopyTimestamps = false;
  int32_t TargetType = 0, TargetNorm = 0, TargetNormDefault = 0;  // disc targets only
  int32_t StartTimeMs = 0;  // picture profiles: where in a video the picture is taken
  std::string ExtOptions;   // engine option lines for after the encoder's preset
};

// The value of the last of the option lines (name=value, one a line) that sets `name`, as the
// engine applies them ("" for a line without "="); none when no line sets it.
std::optional<std::string> OptionLineValue(const std::string& lines, const std::string& name);

// The step every computed picture width and height keeps for a video encoder.
int32_t PictureSizeStep(const std::string& videoCodec);

// Decides every output setting and the output name (see ChooseOutputName; `takenByTasks` holds
// the output names of the tasks already in the list). Throws EConvertError for a frame size that
// is not two numbers around "x" or a quality value that is not a number. `extension`, when given,
// receives the extension the name was chosen with (".mp4"), for choosing it again later.
TPreparedOutput PrepareOutput(const TTaskProfileItems& profile, const TTaskPanelValues& panel,
                              const TTaskSource& source, const std::set<std::string>& takenByTasks,
                              const std::function<bool(const std::string&)>& exists,
                              std::string* extension = nullptr);

// "%.2d:%.2d:%.2d" of hours, minutes and seconds of a duration in microseconds (whole seconds,
// no rounding; hours are not limited to two digits).
std::string FormatDuration(int64_t microseconds);
// The task list's size column: bytes / 1048576 with two decimals and "MB".
std::string FormatSizeMB(int64_t bytes);

}  // namespace qv
