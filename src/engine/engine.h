// The conversion engine's public records and events.
//
// TInputOptions and TOutputOptions carry the per-input and per-output settings of one conversion
// job (task preparation fills them, the engine component applies them); TStreamInfo is the
// metadata block of the output. The default member values are the reset values, and the Reset*
// routines put a record back to them.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace qv {

// Every failure of option parsing, file opening or set-up inside the engine. The component turns
// it into LastError or into a terminate event.
class FFmpegException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Metadata and recording time of an output.
struct TStreamInfo {
  // Days since 1899-12-30, local time. 0: stamp with the current time; > 0: this time; < 0: none.
  double Date = -1.0;
  int32_t Year = -1;   // > 0: "year"
  int32_t Track = -1;  // > 0: "track"
  std::string Title;
  std::string Author;
  std::string Rights;  // "copyright"
  std::string Comment;
  std::string Album;
  std::string Genre;
};

struct TInputOptions {
  std::string FileName;      // filled from AddInput's argument when empty
  std::string FileFormat;    // forced container format; empty: probe
  int32_t StartTimeMs = -1;  // > 0: start offset in ms
  int64_t StartTimeUs = -1;  // > 0: start offset in us (wins over StartTimeMs)
  int32_t ProgramID = -1;    // >= 0: read only this program
  std::string ExtOptions;    // name=value lines
  int32_t Reserved1 = 0;
  int32_t Reserved2 = 0;
};

struct TOutputOptions {
  std::string FileName;  // filled from SetOutput's argument when empty
  std::string ReservedText;
  std::string FileFormat;  // forced container format; empty: guess from the name
  int32_t PacketSize = -1;
  int32_t MuxRate = -1;
  float MuxDelay = -1.0f;
  float MuxPreload = -1.0f;
  std::string AudioCodec;  // encoder name or "copy"
  std::string AudioPreset;
  bool DisableAudio = false;
  int32_t AudioVolume = -1;  // >= 0: volume factor, 256 = unchanged
  int32_t AudioChannels = -1;
  int32_t AudioSampleRate = -1;
  int32_t AudioBitrate = -1;  // bit/s
  int32_t AudioBitrateTolerance = -1;
  std::string AudioLanguage;
  int32_t AudioSyncMethod = 0;
  std::string AudioTag;
  std::string VideoCodec;  // encoder name or "copy"
  std::string VideoPreset;
  bool DisableVideo = false;
  std::string FrameRate;
  std::string FrameSize;
  std::string FrameAspectRatio;
  int32_t CropTop = -1, CropBottom = -1, CropLeft = -1, CropRight = -1;
  int32_t PadTop = -1, PadBottom = -1, PadLeft = -1, PadRight = -1;
  int32_t PadColor = 0;  // red in the lowest byte, then green, then blue
  int32_t GroupPictureSize = -1;
  int32_t VideoBitrate = -1;  // bit/s
  int32_t VideoMaxRate = -1;
  int32_t VideoMinRate = -1;
  int32_t VideoBitrateTolerance = -1;
  int32_t VideoBufSize = -1;
  int32_t VideoSyncMethod = -1;
  std::string VideoTag;
  std::string VideoFilters;
  std::string SubtitleCodec;  // encoder name or "copy"
  std::string SubtitlePreset;
  bool DisableSubtitle = false;
  std::string SubtitleLanguage;
  bool CopyTimestamps = false;
  int32_t StartTimeMs = -1;
  int64_t StartTimeUs = -1;
  int32_t DurationMs = -1;
  int64_t DurationUs = -1;
  TStreamInfo Info;
  int32_t TargetType = 0;         // 0 none, 1 "vcd", 2 "svcd", 3 "dvd"
  int32_t TargetNorm = 0;         // 0 "auto", 1 "pal", 2 "ntsc"
  int32_t TargetNormDefault = 1;  // 1 "pal", else "ntsc"
  bool CustomHook = false;
  bool BeforeHook = false;
  std::string HookRanges;  // "start-end,..." in ms of input time
  bool Join = false;
  std::string ExtOptions;  // name=value lines
  int32_t Reserved1 = 0;
  int32_t Reserved2 = 0;
};

void ResetStreamInfo(TStreamInfo& info);
void ResetInputOptions(TInputOptions& options);
void ResetOutputOptions(TOutputOptions& options);

// What a before-hook handler asks the job to do with the frame hooks.
enum THookAction : uint8_t { haContinue, haIgnore, haStop };

// Engine events. Sender is the component that raises them.
using TProgressEvent = std::function<void(
    void* Sender, int32_t AIndex, int32_t AFrameNumber, int32_t AFPS, int32_t ACurrentDuration,
    float AQuality, float ABitRate, int64_t ACurrentSize, int32_t ATotalOutputDuration)>;
using TTerminateEvent = std::function<void(void* Sender, int32_t AIndex, bool AFinished,
                                           bool AException, const std::string& AMessage)>;
// A job has read its inputs to the end: it only drains its decoders and encoders, writes the
// trailers and closes its files from then on, and its terminate event follows.
using TDrainingEvent = std::function<void(void* Sender, int32_t AIndex)>;

}  // namespace qv
