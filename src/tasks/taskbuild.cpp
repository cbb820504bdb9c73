#include "tasks/taskbuild.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cinttypes>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/presets.h"
#include "media/ffapi.h"
#include "platform/daylog.h"
#include "tasks/taskrules.h"

namespace qv {

namespace {

// The task record's copy of the output settings.
void copyOutputSettings(TAdvProfile& t, const TOutputOptions& output) {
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
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string fileNameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes the prober on every way out of PrepareTask.
class ProberCloser {
 public:
  explicit ProberCloser(TAVProbe& prober) : prober_(prober) {}
  ~ProberCloser() { prober_.Close(); }
  ProberCloser(const ProberCloser&) = delete;
  ProberCloser& operator=(const ProberCloser&) = delete;

 private:
  TAVProbe& prober_;
};

// The source's picture and sound as task preparation needs them: the first video stream's size
// as it is shown (turned upright, unless `upright` is false: the engine then keeps the pictures
// as stored) and the shape of its pixels (the container's sample aspect, else the codec's, as
// the engine takes it), the first audio stream's rate and channels. Files without a video
// stream are not asked for one.
TTaskSource describeSource(TAVProbe& prober, bool upright) {
  TTaskSource source;
  source.Path = prober.MediaFileName();
  source.FrameRateNum = source.FrameRateDen = -1;  // as the prober leaves them without video
  TFileStreamInfo file;
  prober.GetFileStreamInfo(file);
  source.DurationUs = file.Duration;
  const AVFormatContext* ic = prober.FormatContext();
  if (prober.VideoStreamCount() > 0) {
    TVideoStreamInfo video;
    prober.GetVideoStreamInfo(-1, video);
    const bool turned = video.Rotation == 90 || video.Rotation == 270;
    source.Width = turned && !upright ? video.CodedWidth : video.Width;
    source.Height = turned && !upright ? video.CodedHeight : video.Height;
    source.FrameRateNum = video.FrameRateNum;
    source.FrameRateDen = video.FrameRateDen;
    const int v = prober.FirstVideoStream();
    if (ic && v >= 0 && v < static_cast<int>(ic->nb_streams)) {
      const AVStream* st = ic->streams[v];
      AVRational sar =
          st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
      if (sar.num > 0 && sar.den > 0) source.SampleAspect = static_cast<double>(sar.num) / sar.den;
      // The engine turns a picture stored on its side before scaling it; its pixels then show
      // the other way round.
      if (turned && upright) source.SampleAspect = 1.0 / source.SampleAspect;
    }
  }
  const int a = prober.FirstAudioStream();
  if (ic && a >= 0 && a < static_cast<int>(ic->nb_streams)) {
    const AVCodecParameters* par = ic->streams[a]->codecpar;
    if (par->sample_rate > 0) source.AudioSampleRate = par->sample_rate;
    if (par->ch_layout.nb_channels > 0) source.AudioChannels = par->ch_layout.nb_channels;
  }
  return source;
}

// When the audio encoder does not take the source's sample format but takes its planar or
// packed twin (16-bit PCM into Apple Lossless), the line that asks for the twin, so the sample
// depth stays; empty otherwise (the engine then takes the encoder's first format).
std::string sampleFormatLine(TAVProbe& prober, const std::string& audioCodec) {
  const AVFormatContext* ic = prober.FormatContext();
  const int a = prober.FirstAudioStream();
  if (!ic || a < 0 || a >= static_cast<int>(ic->nb_streams) || audioCodec.empty()) return {};
  const auto source = static_cast<AVSampleFormat>(ic->streams[a]->codecpar->format);
  if (source == AV_SAMPLE_FMT_NONE) return {};
  const AVCodec* codec = FindCodecByName(audioCodec, true);
  if (!codec || !codec->sample_fmts) return {};
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == source) return {};
  const AVSampleFormat packed = ff::avutil.av_get_packed_sample_fmt(source);
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (ff::avutil.av_get_packed_sample_fmt(*f) == packed)
      if (const char* name = ff::avutil.av_get_sample_fmt_name(*f))
        return std::string("sample_fmt=") + name;
  return {};
}

// With "Auto" channels, a source with more channels than the encoder takes gets the most it
// takes (AC-3 from 7.1: 5.1).
int32_t channelsTheEncoderTakes(const std::string& audioCodec, int32_t channels) {
  const AVCodec* codec = audioCodec.empty() ? nullptr : FindCodecByName(audioCodec, true);
  if (!codec || !codec->ch_layouts || channels <= 0) return channels;
  int32_t best = -1, smallest = -1;
  for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels != 0; ++l) {
    if (l->nb_channels == channels) return channels;
    if (l->nb_channels < channels) best = std::max(best, l->nb_channels);
    if (smallest < 0 || l->nb_channels < smallest) smallest = l->nb_channels;
  }
  return best > 0 ? best : smallest > 0 ? smallest : channels;
}

// The items of a profile file, read again only when the file changed since the last read (its
// identity, size or modification time): adding a folder prepares every file with one profile.
TTaskProfileItems profileItems(const std::string& path) {
  struct Key {
    std::string Path;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = -1;
    int64_t ModifiedNs = -1;
    bool operator==(const Key&) const = default;
  };
  static std::mutex mutex;
  static std::optional<std::pair<Key, TTaskProfileItems>> last;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return ReadTaskProfileItems(path);  // its error names the file
  const Key key{path, st.st_dev, st.st_ino, st.st_size,
                int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (last && last->first == key) return last->second;
  }
  TTaskProfileItems items = ReadTaskProfileItems(path);
  std::lock_guard<std::mutex> lock(mutex);
  last.emplace(key, items);
  return items;
}

// Where TaskLog and TaskNote keep what they are given while PrepareFile runs on this thread.
thread_local std::vector<std::function<void()>>* tNotes = nullptr;

class NoteCapture {
 public:
  explicit NoteCapture(std::vector<std::function<void()>>& into) : previous_(tNotes) {
    tNotes = &into;
  }
  ~NoteCapture() { tNotes = previous_; }
  NoteCapture(const NoteCapture&) = delete;
  NoteCapture& operator=(const NoteCapture&) = delete;

 private:
  std::vector<std::function<void()>>* previous_;
};

void writeTaskLog(const std::string& message) {
  try {
    WriteLog(message);
  } catch (const EInOutError&) {
    // The log is the only place these lines go; without it they are lost, the task is not.
  }
}

// The prepared settings and what the batch needs of the source, in the row's recipe.
void fillRecipe(TTaskRecipe& recipe, const TInputOptions& input, const TOutputOptions& output,
                TAVProbe& prober) {
  recipe.Prepared = true;
  recipe.Input = input;
  recipe.Output = output;
  struct stat st;
  if (::stat(input.FileName.c_str(), &st) == 0) {
    recipe.SourceSize = st.st_size;
    recipe.SourceModifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }
  int64_t pixels = 0;
  if (prober.VideoStreamCount() > 0) {
    TVideoStreamInfo video;
    prober.GetVideoStreamInfo(-1, video);
    pixels = int64_t(std::max(video.Width, 0)) * std::max(video.Height, 0);
  }
  int w = 0, h = 0;
  if (std::sscanf(output.FrameSize.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
    pixels = std::max<int64_t>(pixels, int64_t(w) * h);
  recipe.Pixels = pixels;
}

}  // namespace

bool SourceChangedSincePrepared(const TTaskRecipe& recipe) {
  struct stat st;
  if (::stat(recipe.Input.FileName.c_str(), &st) != 0) return true;
  return st.st_size != recipe.SourceSize ||
         int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec != recipe.SourceModifiedNs;
}

bool PrepareRowAgain(TTaskRow& row, const TProfile& profile, TAVProbe& prober,
                     const std::set<std::string>& takenNames, std::string* whyNot) {
  auto refuse = [whyNot](const std::string& reason) {
    if (whyNot) *whyNot = reason;
    return false;
  };
  const std::string source = row.Task.InputFile;
  if (!prober.Open(source)) return refuse(prober.LastError());
  ProberCloser closer(prober);
  // The row keeps its output name; the names of the other rows and the files on disk do not
  // count against it here (the batch looks for a free name when the job starts).
  std::set<std::string> taken = takenNames;
  taken.erase(row.Task.OutputFile);
  TOutputOptions output;
  try {
    output = BuildOutputOptions(profile, row.Recipe.Panel, prober, taken);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  if (!row.Task.OutputFile.empty()) output.FileName = row.Task.OutputFile;
  if (std::string missing = MissingEncoders(output, row.Task.ProfileName); !missing.empty())
    return refuse(missing);
  const TInputOptions input = BuildInputOptions(prober);
  TFileStreamInfo info;
  prober.GetFileStreamInfo(info);
  const int64_t size = prober.FileSize();
  TAdvProfile& t = row.Task;
  copyOutputSettings(t, output);
  t.InputSizeText = std::to_string(size);
  t.FileInfo = prober.FileInfoText();
  t.Streams = row.Recipe.Panel.Streams;
  t.OutputStreams = DescribeOutputStreams(output, prober);
  row.Length = info.Duration > 0 ? FormatDuration(info.Duration) : std::string(kStateUnknown);
  row.InputSize = FormatSizeMB(size);
  fillRecipe(row.Recipe, input, output, prober);
  return true;
}

void TaskLog(const std::string& message) {
  if (tNotes) {
    tNotes->push_back([message] { writeTaskLog(message); });
    return;
  }
  writeTaskLog(message);
}

void TaskNote(std::function<void()> note) {
  if (tNotes) {
    tNotes->push_back(std::move(note));
    return;
  }
  note();
}

TOutputOptions BuildOutputOptions(const TProfile& profile, const TTaskPanelValues& panel,
                                  TAVProbe& prober, const std::set<std::string>& takenNames,
                                  std::string* extension) {
  const TTaskProfileItems items = profileItems(profile.FilePath);

  // Option lines of the task that switch autorotate off leave the pictures as they are stored.
  const std::optional<std::string> autorotate = OptionLineValue(items.ExtOptions, "autorotate");
  const TTaskSource source = describeSource(prober, autorotate != "0");
  TPreparedOutput p = PrepareOutput(items, panel, source, takenNames, pathExists, extension);
  if (items.Ac.substr(0, items.Ac.find(' ')) == "Auto")
    p.AudioChannels = channelsTheEncoderTakes(p.AudioCodec, p.AudioChannels);

  TOutputOptions o;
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
  if (p.StartTimeMs > 0) o.StartTimeMs = p.StartTimeMs;
  // The profile's own lines come after the encoder's preset: the preset's lines go in front of
  // them and the preset is not loaded a second time.
  std::string lines = sampleFormatLine(prober, p.AudioCodec);
  if (!p.ExtOptions.empty()) {
    if (const TOptionsPreset* preset = FindBuiltinPreset(o.VideoPreset)) {
      lines = std::string(preset->Options) + lines;
      o.VideoPreset.clear();
    }
    lines += (lines.empty() || lines.back() == '\n' ? "" : "\n") + p.ExtOptions;
  }
  o.ExtOptions = lines;
  if (p.TargetType != 0) {
    o.TargetType = p.TargetType;
    o.TargetNorm = p.TargetNorm;
    o.TargetNormDefault = p.TargetNormDefault;
  }
  // The audio tracks and subtitles the output keeps: option lines after all the others.
  ApplyStreamChoice(o, panel.Streams, prober, items);
  return o;
}

TInputOptions BuildInputOptions(TAVProbe& prober) {
  TInputOptions in;
  ResetInputOptions(in);
  in.FileName = prober.MediaFileName();
  in.FileFormat = prober.InputFormatName();
  return in;
}

std::string MissingEncoders(const TOutputOptions& output, const std::string& profileText) {
  std::string missing;
  auto check = [&](const std::string& name, const char* kind) {
    if (name.empty() || name == "copy" || FindCodecByName(name, true)) return;
    if (!missing.empty()) missing += ", ";
    missing += std::string(kind) + " encoder \"" + name + "\"";
  };
  if (!output.DisableVideo) check(output.VideoCodec, "video");
  if (!output.DisableAudio) check(output.AudioCodec, "audio");
  if (missing.empty()) return {};
  return "Profile \"" + profileText + "\" needs the " + missing +
         ", which the loaded media libraries do not have";
}

namespace {

// The row AddTask adds for the source open in `prober`, not yet in a list.
TTaskRow makeRow(const TInputOptions& input, const TOutputOptions& output, TAVProbe& prober,
                 const std::string& profileText) {
  // What the row shows of the source.
  const int64_t size = prober.FileSize();
  TFileStreamInfo info;
  prober.GetFileStreamInfo(info);

  TTaskRow row;
  TAdvProfile& t = row.Task;
  copyOutputSettings(t, output);
  t.InputFile = input.FileName;
  t.InputSizeText = std::to_string(size);
  t.FileInfo = prober.FileInfoText();
  t.JobIndex = -1;
  t.ProfileName = profileText;
  fillRecipe(row.Recipe, input, output, prober);
  t.OutputStreams = DescribeOutputStreams(output, prober);

  row.Caption = fileNameOf(input.FileName);
  row.Length = info.Duration > 0 ? FormatDuration(info.Duration) : std::string(kStateUnknown);
  row.InputSize = FormatSizeMB(size);
  row.ProfileText = profileText;
  row.State = kStateWaiting;
  row.Selected = true;
  return row;
}

int refuseTask(const std::string& reason, std::string* whyNot) {
  TaskLog("***Cannot do convert, error: " + reason);
  if (whyNot) *whyNot = reason;
  return -1;
}

// The engine's reason to refuse the settings of a source with or without a picture; empty when
// it takes them.
std::string engineRefusal(TTaskEngine& engine, const TOutputOptions& output, bool sourceHasPicture) {
  std::string reason = engine.CheckOutput(output);
  // The engine's text names the setting; a source without a picture is why a video profile's
  // size is refused.
  if (!reason.empty() && !output.DisableVideo && !output.VideoCodec.empty() && !sourceHasPicture)
    reason += ": the profile makes video; the source has no picture";
  return reason;
}

}  // namespace

int AddTask(TTaskEngine& engine, TTaskList& list, const TInputOptions& input,
            const TOutputOptions& output, TAVProbe& prober, const std::string& profileText,
            std::string* whyNot) {
  // An encoder the libraries lack would only fail once the batch runs; say so now, by name.
  if (std::string missing = MissingEncoders(output, profileText); !missing.empty())
    return refuseTask(missing, whyNot);
  // Settings the engine would refuse fail now rather than when the batch starts the row.
  if (std::string reason = engineRefusal(engine, output, prober.VideoStreamCount() > 0);
      !reason.empty())
    return refuseTask(reason, whyNot);
  const size_t at = list.Insert(-1, makeRow(input, output, prober, profileText));
  TaskLog("***File has been added to convert list.");
  return static_cast<int>(at);
}

TPreparedFile PrepareFile(TAVProbe& prober, const TProfile& profile,
                          const std::string& profileText, const TTaskPanelValues& panel,
                          const std::string& fileName) {
  TPreparedFile prepared;
  prepared.File = fileName;
  NoteCapture capture(prepared.Notes);
  try {
    if (!prober.Open(fileName)) {
      TaskLog("***File load error: " + prober.LastError());
      prepared.WhyNot = prober.LastError();
      return prepared;
    }
    ProberCloser closer(prober);
    // The names of the list are the joining thread's to check (JoinPreparedFile).
    const TOutputOptions output = BuildOutputOptions(profile, panel, prober, {},
                                                     &prepared.OutputExtension);
    const TInputOptions input = BuildInputOptions(prober);
    if (std::string missing = MissingEncoders(output, profileText); !missing.empty()) {
      refuseTask(missing, &prepared.WhyNot);
      return prepared;
    }
    TTaskRow row = makeRow(input, output, prober, profileText);
    row.Task.Streams = panel.Streams;
    row.Recipe.ProfileKey = ProfileKey(profile);
    row.Recipe.Panel = panel;
    prepared.SourceHasPicture = prober.VideoStreamCount() > 0;
    prepared.Row = std::move(row);
  } catch (...) {
    prepared.Error = std::current_exception();
  }
  return prepared;
}

int JoinPreparedFile(TTaskEngine& engine, TTaskList& list, TPreparedFile& prepared,
                     std::string* whyNot) {
  std::vector<std::function<void()>> notes;
  notes.swap(prepared.Notes);
  for (const std::function<void()>& note : notes) note();
  if (std::exception_ptr error = std::exchange(prepared.Error, nullptr))
    std::rethrow_exception(error);
  if (!prepared.Row) {
    if (whyNot) *whyNot = prepared.WhyNot;
    return -1;
  }
  TTaskRow row = std::move(*prepared.Row);
  prepared.Row.reset();
  if (std::string reason = engineRefusal(engine, row.Recipe.Output, prepared.SourceHasPicture);
      !reason.empty())
    return refuseTask(reason, whyNot);
  // A row that joined first may hold the name chosen against the disk: the next free one.
  const std::set<std::string>& taken = list.OutputNames();
  if (taken.count(row.Task.OutputFile)) {
    const std::string name = ChooseOutputName(row.Recipe.Panel.OutputFolderText,
                                              row.Task.InputFile, prepared.OutputExtension, taken);
    row.Task.OutputFile = name;
    row.Recipe.Output.FileName = name;
  }
  const size_t at = list.Insert(-1, std::move(row));
  TaskLog("***File has been added to convert list.");
  return static_cast<int>(at);
}

int PrepareTask(TTaskEngine& engine, TAVProbe& prober, TTaskList& list, const TProfile& profile,
                const std::string& profileText, const TTaskPanelValues& panel,
                const std::string& fileName, std::string* whyNot) {
  TPreparedFile prepared = PrepareFile(prober, profile, profileText, panel, fileName);
  return JoinPreparedFile(engine, list, prepared, whyNot);
}

}  // namespace qv
