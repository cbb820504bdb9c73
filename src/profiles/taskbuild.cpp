/*
 * Turns one media file and a conversion profile into a queued task. PrepareTask opens the file
 * with the prober and keeps it open only for that call through ProberCloser. It builds output
 * options from the profile XML, the option panel and the probed video stream, builds input options
 * from the prober, and passes both to AddTask. AddTask checks that the needed encoders exist,
 * registers input and output with the engine, and on success inserts a row describing the task
 * into the list. Each failing step is logged through TaskLog and gives -1.
 */
#include "profiles/taskbuild.h"

#include <sys/stat.h>

#include <cinttypes>
#include <functional>

#include "engine/presets.h"
#include "platform/daylog.h"

namespace qv {

namespace {

// Uses stat, which follows symbolic links, so a link whose target is missing counts as absent; any
// stat failure, including a lack of permission, counts as absent.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Everything after the last '/', or the whole path when it has none; "/v/clip.avi" gives
// "clip.avi".
std::string fileNameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes the prober on every way out of PrepareTask.
class ProberCloser {
 public:
  explicit ProberCloser(TAVProbe& prober) : prober_(prober) {}
  ~ProberCloser() { prober_.Close(); }
  // Copying is disabled so that one closer means one Close call.
  ProberCloser(const ProberCloser&) = delete;
  ProberCloser& operator=(const ProberCloser&) = delete;

 private:
  TAVProbe& prober_;
};

}  // namespace

// Only EInOutError from WriteLog is caught; any other exception reaches the caller.
void TaskLog(const std::string& message) {
  try {
    WriteLog(message);
  } catch (const EInOutError&) {
    // The log is the only place these lines go; without it they are lost, the task is not.
  }
}

// Reads the profile XML afresh on each call, so EProfileError and EConvertError from
// ReadTaskProfileItems or PrepareOutput reach the caller. The source size and frame rate come from
// the prober's video stream info, and `takenNames` keeps the output name apart from those of tasks
// already in the list.
TOutputOptions BuildOutputOptions(const TProfile& profile, const TTaskPanelValues& panel,
                                  TAVProbe& prober, const std::set<std::string>& takenNames) {
  const TTaskProfileItems items = ReadTaskProfileItems(profile.FilePath);

  TTaskSource source;
  source.Path = prober.MediaFileName();
  TVideoStreamInfo video;
  prober.GetVideoStreamInfo(-1, video);
  source.Width = video.Width;
  source.Height = video.Height;
  source.FrameRateNum = video.FrameRateNum;
  source.FrameRateDen = video.FrameRateDen;

  // pathExists makes the file system the second test for a free output name.
  const TPreparedOutput p = PrepareOutput(items, panel, source, takenNames, pathExists);

  TOutputOptions o;
  // Fields not assigned below, such as DisableAudio, keep the values ResetOutputOptions gives
  // them.
  ResetOutputOptions(o);
  o.FileName = p.FileName;
  o.FileFormat = p.FileFormat;
  o.AudioCodec = p.AudioCodec;
  o.AudioVolume = p.AudioVolume;
  o.AudioChannels = p.AudioChannels;
  o.AudioSampleRate = p.AudioSampleRate;
  o.AudioBitrate = p.AudioBitrate;
  o.VideoCodec = p.VideoCodec;
  o.VideoPreset = p.VideoPreset;
  o.DisableVideo = p.DisableVideo;
  o.FrameRate = p.FrameRate;
  o.FrameSize = p.FrameSize;
  o.FrameAspectRatio = p.FrameAspectRatio;
  // The pad fields are copied only when PrepareOutput fitted the picture with bars; otherwise they
  // stay at their reset values.
  if (p.Padded) {
    o.PadTop = p.PadTop;
    o.PadBottom = p.PadBottom;
    o.PadLeft = p.PadLeft;
    o.PadRight = p.PadRight;
    o.PadColor = p.PadColor;
  }
  o.VideoBitrate = p.VideoBitrate;
  o.VideoTag = p.VideoTag;
  o.DisableSubtitle = p.DisableSubtitle;
  o.CopyTimestamps = p.CopyTimestamps;
  o.Info.Date = 0;
  // TargetType 0 means no disc target (see ApplyExtensionRules), so the target fields then keep
  // their reset values.
  if (p.TargetType != 0) {
    o.TargetType = p.TargetType;
    o.TargetNorm = p.TargetNorm;
    o.TargetNormDefault = p.TargetNormDefault;
  }
  return o;
}

// Only the file name and the format name reported by the prober are set; everything else stays as
// ResetInputOptions left it.
TInputOptions BuildInputOptions(TAVProbe& prober) {
  TInputOptions in;
  ResetInputOptions(in);
  in.FileName = prober.MediaFileName();
  in.FileFormat = prober.InputFormatName();
  return in;
}

// Returns an empty string when each enabled stream's encoder is found; empty names and "copy" are
// never looked up. With both missing the text reads: Profile "P" needs the video encoder "a",
// audio encoder "b", which the loaded media libraries do not have.
std::string MissingEncoders(const TOutputOptions& output, const std::string& profileText) {
  std::string missing;
  auto check = [&](const std::string& name, const char* kind) {
    if (name.empty() || name == "copy" || FindCodecByName(name, true)) return;
    if (!missing.empty()) missing += ", ";
    missing += std::string(kind) + " encoder \"" + name + "\"";
  };
  // A disabled stream needs no encoder, so its codec is not checked.
  if (!output.DisableVideo) check(output.VideoCodec, "video");
  if (!output.DisableAudio) check(output.AudioCodec, "audio");
  if (missing.empty()) return {};
  return "Profile \"" + profileText + "\" needs the " + missing +
         ", which the loaded media libraries do not have";
}

// Returns the position the new row got in `list`, or -1 after logging the reason; the steps run in
// order and each relies on the earlier ones having succeeded.
int AddTask(TTaskEngine& engine, TTaskList& list, const TInputOptions& input,
            const TOutputOptions& output, TAVProbe& prober, const std::string& profileText) {
  // An encoder the libraries lack would only fail once the batch runs; say so now, by name.
  if (std::string missing = MissingEncoders(output, profileText); !missing.empty()) {
    TaskLog("***Cannot do convert, error: " + missing);
    return -1;
  }

  // A negative index means the engine did not take the input; nothing has been added then, so
  // there is nothing to undo.
  const int32_t index = engine.AddInput(input.FileName, input);
  if (index < 0) {
    TaskLog("***File open error: " + engine.LastError());
    return -1;
  }
  // The output name was chosen free; whatever SetOutput leaves there if it fails is its own.
  const bool outputExisted = pathExists(output.FileName);
  if (!engine.SetOutput(index, output.FileName, output)) {
    // Read before the cleanup calls so the logged reason is the one SetOutput left.
    const std::string reason = engine.LastError();
    // Undoes AddInput in the engine and tells the list, so no job is left behind for this input.
    engine.RemoveJob(index);
    list.JobRemoved(index);
    // Only a file that did not exist before SetOutput is handed to RemoveEmptyOutput, so an
    // earlier file of that name is left alone.
    if (!outputExisted) RemoveEmptyOutput(output.FileName);
    TaskLog("***Cannot do convert, error: " + reason);
    return -1;
  }

  TTaskRow row;
  TAdvProfile& t = row.Task;
  t.FileFormat = output.FileFormat;
  t.VideoCodec = output.VideoCodec;
  t.VideoPreset = output.VideoPreset;
  t.VideoTag = output.VideoTag;
  t.FrameSize = output.FrameSize;
  t.VideoBitrate = output.VideoBitrate;
  t.FrameRate = output.FrameRate;
  t.FrameAspectRatio = output.FrameAspectRatio;
  t.AudioCodec = output.AudioCodec;
  t.AudioBitrate = output.AudioBitrate;
  t.AudioSampleRate = output.AudioSampleRate;
  t.AudioChannels = output.AudioChannels;
  t.AudioVolume = output.AudioVolume;
  t.OutputFile = output.FileName;
  t.InputFile = input.FileName;
  // The raw byte count is kept as text in the task and shown in megabytes in the row, e.g. 5242880
  // bytes give "5.00MB".
  const int64_t size = prober.FileSize();
  t.InputSizeText = std::to_string(size);
  t.FileInfo = prober.FileInfoText();
  t.JobIndex = index;
  t.ProfileName = profileText;

  TFileStreamInfo info;
  prober.GetFileStreamInfo(info);
  row.Caption = fileNameOf(input.FileName);
  // A duration of zero or less is shown as kStateUnknown instead of a time.
  row.Length = info.Duration > 0 ? FormatDuration(info.Duration) : std::string(kStateUnknown);
  row.InputSize = FormatSizeMB(size);
  row.ProfileText = profileText;
  row.State = kStateWaiting;
  row.Selected = true;
  // The row is moved into the list; `at` is its position there and becomes AddTask's result.
  const size_t at = list.Insert(index, std::move(row));

  TaskLog("***File has been added to convert list.");
  return static_cast<int>(at);
}

// Returns AddTask's result, or -1 when the file cannot be opened.
int PrepareTask(TTaskEngine& engine, TAVProbe& prober, TTaskList& list, const TProfile& profile,
                const std::string& profileText, const TTaskPanelValues& panel,
                const std::string& fileName) {
  if (!prober.Open(fileName)) {
    TaskLog("***File load error: " + prober.LastError());
    return -1;
  }
  // Made only after a successful Open, so Close runs only for an opened prober, on every return
  // and when the builders throw; exceptions are not caught here.
  ProberCloser closer(prober);
  // Built while the prober is open, since the options read its file name and video stream info.
  TOutputOptions output = BuildOutputOptions(profile, panel, prober, list.OutputNames());
  TInputOptions input = BuildInputOptions(prober);
  return AddTask(engine, list, input, output, prober, profileText);
}

}  // namespace qv
