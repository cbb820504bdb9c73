// One conversion job: options, inputs, one output and the set-up of a run.
//
// Threads: every operation here runs on one thread at a time — the host's main thread while
// inputs and the output are added, the job's worker thread during a run. Control holds what other
// threads touch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/jobcontrol.h"
#include "engine/jobstate.h"
#include "media/fflogger.h"
#include "media/framehook.h"

namespace qv {

class TPreviewer;
class TTranscoder;

// Passes of ApplyOptionsText.
enum TOptionPass : uint8_t { opStream = 0, opPreset = 1, opGeneral = 2 };

class TCustomFFmpeg {
 public:
  TCustomFFmpeg();
  virtual ~TCustomFFmpeg();
  TCustomFFmpeg(const TCustomFFmpeg&) = delete;
  TCustomFFmpeg& operator=(const TCustomFFmpeg&) = delete;

  // Frees files, contexts and tables, then puts every option back to its default and makes fresh
  // option contexts. Needs the engine's libraries.
  void Reset();
  // Closes and frees every file and table of the job (the option state stays).
  void Cleanup();
  void ResetOptions();

  // ---- options ----
  // Applies one option by the option table. Throws FFmpegException on a bad value.
  void SetOption(const std::string& name, const std::string& value);
  // Sets an option of the libraries' option system; false when nobody knows the name or the
  // value was refused.
  bool GenericOption(const std::string& name, const std::string& value);
  // Kind: "apre", "vpre" or "spre" (only the first letter counts).
  void LoadPreset(const std::string& kind, const std::string& name);
  // Applies the lines of a preset text; presetName names it in messages.
  void LoadPresetText(const std::string& presetName, const std::string& text);
  int64_t ParseTime(const std::string& optionName, const std::string& text, bool isDuration);
  // One name=value per line; the pass chooses which lines are applied. The lines of further
  // streams are those from the first "newvideo", "newaudio" or "newsubtitle" line on, together
  // with the options of that stream's kind (StreamOptionKind) right in front of it: opStream
  // applies them in order, so that the options in front of each "new..." line belong to the
  // stream it adds. opGeneral and opPreset take the lines before them (presets in opPreset, the
  // others in opGeneral).
  void ApplyOptionsText(const std::string& text, TOptionPass pass);
  // Target preset: type "vcd", "svcd", "dvd", "dv", "dv50"; norm "pal", "ntsc", "film" or
  // anything else for automatic; fallback used when automatic finds nothing.
  void SetTarget(const std::string& type, const std::string& norm, const std::string& fallback);

  // Direct setters (the handlers of the matching option rows).
  void SetInputFormat(const std::string& name);
  void SetOutputFormat(const std::string& name);
  void SetFrameRate(const std::string& value);
  void SetFrameSize(const std::string& value);
  void SetFrameAspectRatio(const std::string& value);
  // Turn pictures of streams with a display rotation upright (the default) or keep them as
  // stored, with the rotation carried over to the output.
  void SetAutoRotate(bool on);
  void SetCrop(char side, int value);  // side 't', 'b', 'l', 'r'
  void SetPad(char side, int value);
  void SetPadColor(int colorValue);
  void SetCodecName(AVMediaType type, const std::string& name);
  void SetCodecTag(AVMediaType type, const std::string& tag);
  void SetAudioSampleRate(int rate);
  void SetAudioChannels(int channels);
  void SetStartTime(int64_t us) { opt_.StartTime = us; }
  void SetRecordingTime(int64_t us);
  void SetProgramId(int id) { opt_.ProgramId = id; }

  // The steps of the component's AddInput and SetOutput that concern the job.
  // ApplyInputOptions: extra options, format, start time and program of the next input.
  void ApplyInputOptions(const TInputOptions& options);
  // ApplyOutputOptions: target preset, extra options, record fields, presets (in that order).
  void ApplyOutputOptions(const TOutputOptions& options);

  // ---- files ----
  // With `probed`, a context of the file already opened and analysed by a prober (with the
  // demuxer named `probedFormat`, "" when it was detected): the call owns it. It becomes the
  // input when the pending input options would open and analyse the file the same way; else it
  // is closed and the file opened as without it.
  bool OpenInput(const std::string& fileName, AVFormatContext* probed = nullptr,
                 const std::string& probedFormat = "");
  // The option "addinput": a further input file of the job (an external subtitle file) that
  // leaves every pending option as it was. Before the job has an input, the file waits until
  // OpenInput has opened the first one. Text subtitles in a legacy encoding are read in the
  // encoding their bytes suggest, with a warning. Throws FFmpegException when it cannot be
  // opened.
  void AddInputFile(const std::string& fileName);
  int OpenOutput(const std::string& fileName, bool join);
  void NewVideoStream();
  void NewAudioStream();
  void NewSubtitleStream();

  // The set-up phase of a run: stream tables, mapping, encoders, decoders, headers.
  void SetupRun();
  // Closes the encoders and decoders of the run's tables (inside the codec lock).
  void CloseCodecs();

  // ---- state for the component and the loop ----
  const std::string& ErrorText() const { return errorText_; }
  int64_t TotalOutputDuration() const { return totalOutputDuration_; }  // ms, -1 unknown
  bool Joining() const { return join_; }
  int Verbose() const { return opt_.Verbose; }
  void SetVerbose(int v) { opt_.Verbose = v; }
  // Callbacks, run state, pause gate, preview flags and hook bookkeeping shared with the
  // component.
  TJobControl Control;

  // The transcoding loop of a run (after SetupRun): reads, decodes, processes, encodes and
  // writes until the inputs end or a stop is requested; flushes, writes the trailers and the
  // last report. Throws FFmpegException on a fatal error.
  void Transcode();

  TOptionState& Options() { return opt_; }
  const TOptionState& Options() const { return opt_; }
  TOptionContexts& OptionContexts() { return ctx_; }
  std::vector<TInputFile>& InputFiles() { return inputs_; }
  std::vector<TOutputFile>& OutputFiles() { return outputs_; }
  std::vector<std::unique_ptr<TInputStream>>& InputStreams() { return ist_; }
  std::vector<std::unique_ptr<TOutputStream>>& OutputStreams() { return ost_; }
  // The stream-mapping lines of the last set-up, as logged.
  const std::vector<std::string>& MappingLines() const { return mappingLines_; }
  // The frame hook modules added with "vhook"; released by Cleanup.
  TFrameHookChain& FrameHooks() { return frameHooks_; }

 protected:
  void log(TLogLevel level, const std::string& text) const;
  [[noreturn]] void fail(const std::string& text) const;

 private:
  // option helpers
  void setCodecOptionsFromContext(AVCodecContext* dst, TOptionKind kind, int flags);
  void setFormatOptions(AVFormatContext* dst);
  // True when an option set so far is one of the format context's (setFormatOptions copies it).
  bool formatOptionsSet();
  DictionaryPtr privateOptions(const std::vector<std::pair<std::string, std::string>>& list);
  bool validatePrivate(const std::string& name, const std::string& value, TOptionKind kind);
  const AVCodec* lookupCodec(const std::string& name, AVMediaType type, bool encoder);
  void bitrateWarning(const std::string& name);
  void setMatrix(std::vector<uint16_t>& matrix, const std::string& text);
  void addStreamMap(const std::string& text);
  void addMetaDataMap(const std::string& text);
  void setBurnSubtitle(const std::string& text);
  void openExtraInput(const std::string& fileName);
  void joinedChapters(AVFormatContext* oc);
  void sizeFromFirstPicture(TInputFile& file, int stream, const AVCodec* decoder);
  void setupBurnIn(TOutputStream& ost);
  void openSubtitleEncoder(TOutputStream& ost);
  void setTsScale(const std::string& text);
  void addBitstreamFilter(const std::string& name, const std::string& value);
  void addVHook(const std::string& text);
  void listPixelFormats();
  void listSampleFormats();
  void applyStreamInfo(const TStreamInfo& info);

  // set-up helpers
  TOutputStreamSetup& newStream(AVFormatContext* oc, AVMediaType type);
  AVCodecContext* newEncoderContext(TOutputStreamSetup& s, AVFormatContext* oc,
                                    const std::string& codecName, AVMediaType type,
                                    TOptionKind kind, int paramFlag);
  void newVideoStream(AVFormatContext* oc);
  void newAudioStream(AVFormatContext* oc);
  void newSubtitleStream(AVFormatContext* oc);
  void checkInputKinds(bool& video, bool& audio, bool& subtitle);
  void setupStreamCopy(TOutputStream& ost, TInputStream& ist, AVFormatContext* oc);
  void setupEncoding(TOutputStream& ost, TInputStream& ist, int outputStreamNumber);
  void checkPictureSize(const TOutputStream& ost, const TInputStream& ist);
  bool mappedElsewhere(const TOutputStreamSetup& s, const TInputStream& ist) const;
  void takeVideoDefaults(TOutputStream& ost, const TInputStream& ist);
  AVRational encoderFrameRate(const TOutputStreamSetup& s, const AVCodecContext* c,
                              AVRational rate);
  void chooseAudioFormat(TOutputStream& ost, const AVCodecParameters& in);
  void openEncoder(TOutputStream& ost);
  void openDecoder(TInputStream& ist);
  double targetFrameRate() const;

  std::string errorText_;
  int64_t totalOutputDuration_ = -1;
  bool join_ = false;
  TOptionState opt_;
  TOptionContexts ctx_;
  std::vector<TInputFile> inputs_;
  std::vector<TOutputFile> outputs_;
  std::vector<std::unique_ptr<TInputStream>> ist_;
  std::vector<std::unique_ptr<TOutputStream>> ost_;
  std::vector<std::string> mappingLines_;
  TFrameHookChain frameHooks_;  // job's thread

  // The transcoding loop (transcode*.cpp) works on the tables above.
  friend class TTranscoder;
};

// The kind of stream an option line sets something of, for the lines in front of a "new..."
// line: 'a' (acodec, alang, ac, ar, ab, ...), 'v' (vcodec, s, r, pix_fmt, ...), 's' (scodec,
// slang, ...), 0 for options of the output or the job.
char StreamOptionKind(const std::string& name);

// Parses "start-end,..." (ms) into sorted microsecond pairs; see the hook ranges of a job.
std::vector<std::pair<int64_t, int64_t>> ParseHookRanges(const std::string& text);

}  // namespace qv
