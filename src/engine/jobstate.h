// The state of one conversion job: pending option values, the option contexts, the open files
// and the stream tables that the set-up phase builds for the transcoding loop.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/subtitletext.h"
#include "media/ffapi.h"

namespace qv {

class TSubtitleBurner;

constexpr int kMaxFiles = 20;
constexpr int kMaxStreams = 20;
constexpr int kMaxStreamMaps = kMaxFiles * kMaxStreams;
constexpr int kMaxMetaDataMaps = 20;

// Owners of library handles.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const;
};
struct FormatContextDeleter {  // contexts made for options or for output (never opened inputs)
  void operator()(AVFormatContext* c) const;
};
struct InputContextDeleter {  // contexts opened with OpenInputFile
  void operator()(AVFormatContext* c) const;
};
struct SwsContextDeleter {
  void operator()(SwsContext* c) const;
};
struct DictionaryDeleter {
  void operator()(AVDictionary* d) const;
};
struct FileDeleter {
  void operator()(FILE* f) const;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryDeleter>;
using FilePtr = std::unique_ptr<FILE, FileDeleter>;
// Owners the transcoding loop adds (defined in transcode.cpp).
struct SwrContextDeleter {
  void operator()(SwrContext* c) const;
};
struct AudioFifoDeleter {
  void operator()(AVAudioFifo* f) const;
};
struct FilterGraphDeleter {
  void operator()(AVFilterGraph* g) const;
};
struct FrameDeleter {
  void operator()(AVFrame* f) const;
};
struct PacketDeleter {
  void operator()(AVPacket* p) const;
};
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// A small filter graph with one video source and one sink (the deinterlacer of an input stream,
// the "vfilters" graph of an output stream). Source and sink belong to the graph.
struct TVideoGraph {
  FilterGraphPtr Graph;
  AVFilterContext* Source = nullptr;
  AVFilterContext* Sink = nullptr;
  // What the source was configured for; a picture of another geometry rebuilds the graph.
  int Width = 0, Height = 0;
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  bool Ended = false;  // end of stream was sent
};

// Media kinds of the option contexts, in the order GenericOption tries them.
enum TOptionKind : uint8_t { okVideo, okAudio, okData, okSubtitle, okAttachment };
constexpr int kOptionKinds = 5;

struct TStreamMap {
  int FileIndex = 0;
  int StreamIndex = 0;
  int SyncFileIndex = 0;
  int SyncStreamIndex = 0;
};

struct TMetaDataMap {
  int OutFile = 0;
  int InFile = 0;
};

// Option values, pending until a file or stream consumes them, and the run-wide switches.
// ResetOptions puts every field back to these defaults.
struct TOptionState {
  // formats
  const AVInputFormat* InputFormat = nullptr;
  const AVOutputFormat* OutputFormat = nullptr;
  bool ImageCompat = false;  // "pgmyuv" was asked for

  // video
  int FrameWidth = 0, FrameHeight = 0;
  float FrameAspectRatio = 0.0f;
  // Pictures of a stream with a display rotation are turned upright ("autorotate", on by
  // default). An input leaves its video stream's turn here and, while no size was asked for
  // since, its shown size in the frame fields.
  bool AutoRotate = true;
  int InputRotation = 0;  // degrees clockwise
  bool FrameSizeAsked = false;
  AVPixelFormat FramePixFmt = AV_PIX_FMT_NONE;
  AVRational FrameRate{0, 0};
  // Set by the rate, aspect and pixel format options and target presets; an input takes them
  // back, like the size's mark: its video stream's values stand in the fields then (that stream
  // is VideoDefaultsFile:VideoDefaultsStream), and an output stream mapped to another video
  // stream takes what nobody asked for from that one.
  bool FrameRateAsked = false, FrameAspectAsked = false, FramePixFmtAsked = false;
  int VideoDefaultsFile = -1, VideoDefaultsStream = -1;
  int CropTop = 0, CropBottom = 0, CropLeft = 0, CropRight = 0;
  int PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0;
  int PadColor[3] = {16, 128, 128};                      // Y, U, V
  int MaxFrames[3] = {INT32_MAX, INT32_MAX, INT32_MAX};  // video, audio, data
  bool IntraOnly = false;
  bool VideoDisable = false;
  int VideoDiscard = 0;
  float VideoQscale = 0.0f;
  std::string RcOverride;
  std::string VideoCodecName;
  bool VideoStreamCopy = false;
  uint32_t VideoCodecTag = 0;
  int MeThreshold = 0;
  bool SameQuality = false;
  int TopFieldFirst = -1;
  int IntraDcPrecision = 8;
  bool Deinterlace = false;
  bool Psnr = false;
  int Pass = 0;
  std::string PassLogFileName;
  std::string VStatsFileName;
  bool ForceFps = false;
  std::string VideoFilters;
  std::vector<uint16_t> IntraMatrix, InterMatrix;  // empty or 64 entries
  int VideoGlobalHeader = 0;
  int VideoChannel = 0;
  std::string VideoStandard;
  bool QpHist = false;
  bool UseVHook = false;  // frame hook modules were added (the job's hook chain)

  // audio
  int AudioSampleRate = 44100;
  int AudioChannels = 2;
  // Set by the "ar"/"ac" options and target presets. An input takes both back: its streams'
  // values stand in the fields then, and an output stream that nobody asked a rate or channel
  // count for takes them from the input stream mapped to it.
  bool AudioSampleRateAsked = false;
  bool AudioChannelsAsked = false;
  uint64_t ChannelLayout = 0;
  float AudioQscale = -99999.0f;
  bool AudioDisable = false;
  std::string AudioCodecName;
  bool AudioStreamCopy = false;
  uint32_t AudioCodecTag = 0;
  int AudioVolume = 256;
  std::string AudioLanguage;
  std::string AudioTitle;  // "atitle": the next audio stream's title
  AVSampleFormat AudioSampleFmt = AV_SAMPLE_FMT_NONE;

  // subtitles
  bool SubtitleDisable = false;
  std::string SubtitleCodecName;
  bool SubtitleStreamCopy = false;
  std::string SubtitleLanguage;
  std::string SubtitleTitle;        // "stitle": the next subtitle stream's title
  // "subcharenc": the encoding the next "addinput" file's text is in ("" to detect it); then
  // kept by file name.
  std::string NextSubtitleCharset;
  std::map<std::string, std::string> SubtitleCharsets;
  std::string SubtitleDisposition;  // "sdisposition": its flags, "forced+hearing_impaired"
  uint32_t SubtitleCodecTag = 0;

  // times and sizes
  int64_t RecordingTime = INT64_MAX;
  int64_t StartTime = 0;
  int64_t InputTsOffset = 0;
  double InputTsScale[kMaxStreams] = {};  // 0: none
  int64_t RecordingTimestamp = 0;         // seconds since 1970, 0: none
  bool RecordingTimestampSet = false;
  int64_t LimitFileSize = 0;
  std::vector<std::pair<std::string, std::string>> Metadata;

  // run-wide switches
  bool PacketDump = false, HexDump = false, RateEmu = false, LoopInput = false;
  int LoopOutput = -1;
  int Verbose = 1;
  int VideoSyncMethod = -1;
  int AudioSyncMethod = 0;
  float AudioDriftThreshold = 0.1f;
  bool CopyTs = false;
  bool Shortest = false;
  float DtsDeltaThreshold = 10.0f;
  int ProgramId = -1;  // -1: every program
  bool ExitOnError = false;
  int CopyInitialNonKeyFrames = 0;
  bool InputSync = false;
  float MuxPreload = 0.5f, MuxMaxDelay = 0.7f;
  int ThreadCount = 0;  // codec threads; 0: as many as the libraries choose
  int FrameHookBufferSize = 262144;

  // Files that "addinput" named before the job had an input: opened right after it.
  std::vector<std::string> PendingInputs;
  // "burnsub": the subtitle stream (file, stream) the next video stream burns into its pictures;
  // with BurnForcedOnly only the parts of it marked forced.
  int BurnFile = -1, BurnStream = -1;
  bool BurnForcedOnly = false;

  std::vector<TStreamMap> StreamMaps;
  std::vector<TMetaDataMap> MetaDataMaps;
  std::vector<std::string>
      BitstreamFilters[3];  // video, audio, subtitle chains for the next stream
};

// The contexts GenericOption writes into. Options the generic contexts do not have but some
// encoder or muxer of today's libraries does (x264 settings, "muxrate", ...) are kept as text and
// handed to that encoder or muxer when it opens.
struct TOptionContexts {
  CodecContextPtr Codec[kOptionKinds];
  FormatContextPtr Format;
  SwsContextPtr Scaler;
  std::vector<std::string> SetNames;  // names set on the generic contexts, in order
  std::vector<std::pair<std::string, std::string>> EncoderPrivate[3];  // video, audio, subtitle
  std::vector<std::pair<std::string, std::string>> DecoderPrivate[3];
  std::vector<std::pair<std::string, std::string>> MuxerPrivate;
  std::vector<std::pair<std::string, std::string>> DemuxerPrivate;
};

struct TInputFile {
  InputContextPtr Ctx;
  std::string FileName;  // as the caller gave it
  int64_t TsOffset = 0;  // microseconds
  double TsScale[kMaxStreams] = {};
  std::vector<std::string> RequestedDecoders;  // per stream, by name; empty: by codec id
  // The encoding the text subtitles of this file are in ("sub_charenc" of their decoders); empty
  // for UTF-8. Set for files opened with "addinput".
  std::string SubtitleCharset;
  bool Eof = false;                            // transcoding loop
  bool NoPacket = false;                       // transcoding loop
  // Packets read while the first picture of the video stream was decoded at the open; the loop
  // takes them before it reads on.
  std::deque<PacketPtr> Pending;
  // The video stream whose size was taken from its first decoded picture; -1 for none.
  int PictureSizedStream = -1;
};

// One output stream as OpenOutput creates it: the encoder's settings wait in Encoder until the
// set-up phase opens it.
struct TOutputStreamSetup {
  AVStream* Stream = nullptr;
  AVMediaType Type = AVMEDIA_TYPE_UNKNOWN;
  bool StreamCopy = false;
  const AVCodec* Codec = nullptr;  // encoder; null for a copy
  CodecContextPtr Encoder;         // settings for the encoder (not yet opened)
  DictionaryPtr EncoderOptions;    // private options of the encoder
  std::vector<std::string> BitstreamFilters;
  // Geometry asked for by the options (video).
  int CropTop = 0, CropBottom = 0, CropLeft = 0, CropRight = 0;
  int PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0;
  int PadColor[3] = {16, 128, 128};
  bool ForceFps = false;
  // Video values that no option asked for came from input stream DefaultsFile:DefaultsStream
  // (-1: from no input); the set-up of the run takes them from the mapped stream instead.
  int DefaultsFile = -1, DefaultsStream = -1;
  bool SizeFromInput = false, RateFromInput = false, AspectFromInput = false,
       PixFmtFromInput = false;
  float DisplayAspect = 0;  // the shape the picture (before its bars) is shown at; 0: unknown
  int BurnFile = -1, BurnStream = -1;  // subtitle stream burned into the pictures; -1: none
  bool BurnForcedOnly = false;         // only its parts marked forced
};

// One output container; in join mode several output slots share it.
struct TOutputContext {
  FormatContextPtr Ctx;
  std::string FileName;
  DictionaryPtr MuxerOptions;
  bool IOOpen = false;
  bool HeaderWritten = false;
  std::vector<std::unique_ptr<TOutputStreamSetup>> Streams;  // by stream index
  // The regular file the job opened for writing, by device and inode (RememberFile, right after
  // opening), so that only that very file is ever removed again.
  bool FileKnown = false;
  dev_t FileDevice = 0;
  ino_t FileInode = 0;
  int64_t MediaPackets = 0;  // packets of media data the loop wrote into it
  void RememberFile();
  ~TOutputContext();
};


struct TOutputFile {
  std::shared_ptr<TOutputContext> Out;
  AVFormatContext* ctx() const { return Out ? Out->Ctx.get() : nullptr; }
};

// What became of an output of a job that did not finish.
struct TOutputOutcome {
  std::string FileName;
  bool Written = false;  // media data reached it; it is kept
  bool Removed = false;  // nothing reached it and the file the job created was removed
};

// Closes every output that received no media data and removes the file the job created for it
// (only a regular file that is still the one opened). The others are left as they are.
std::vector<TOutputOutcome> DiscardUnwrittenOutputs(std::vector<TOutputFile>& outputs);

// The terminate message's note on the outputs of a job that did not finish: which were removed
// because nothing was written, and (after a failure) which were kept with a part. "" when there
// is nothing to say.
std::string OutputOutcomeNote(const std::vector<TOutputOutcome>& outcomes, bool failed);

// Input stream of a run.
struct TInputStream {
  int FileIndex = 0;
  int Index = 0;  // stream index inside the file
  AVStream* Stream = nullptr;
  const AVCodec* Codec = nullptr;  // decoder
  CodecContextPtr Decoder;
  bool Discard = true;  // true when no output stream uses it
  bool DecodingNeeded = false;
  int64_t NextPts = AV_NOPTS_VALUE;  // microseconds
  int64_t Pts = 0;                   // microseconds
  bool IsStart = true;
  // Transcoding loop (the job's thread).
  TVideoGraph Deinterlacer;     // "yadif" when deinterlacing is on, then the turn upright
  int Rotation = 0;             // degrees clockwise the pictures are turned (0: as stored)
  bool DecoderFlushed = false;  // the end of stream was sent to the decoder
  bool SawDecodedFrame = false;
  bool SubtitleFailed = false;     // its decoder did not open: the stream is left out
  bool SubtitleErrorSaid = false;  // a decoding error of this subtitle stream was logged
  // Formats without declared timestamp breaks: the time of the last packet in line
  // (microseconds), the jump taken back on the last packet (AV_NOPTS_VALUE when it was in line)
  // and how many packets had their times taken back.
  int64_t LastPacketTime = AV_NOPTS_VALUE;
  int64_t JumpTakenBack = AV_NOPTS_VALUE;
  int JumpsTakenBack = 0;
};

// Output stream of a run.
struct TOutputStream {
  int FileIndex = 0;  // output slot
  int Index = 0;      // stream index inside the file
  AVStream* Stream = nullptr;
  TOutputStreamSetup* Setup = nullptr;  // owned by the output context
  int SourceIndex = -1;                 // index into the input stream table
  int SyncIndex = -1;
  bool StreamCopy = false;
  CodecContextPtr Encoder;  // opened encoder (null for copies)
  const AVCodec* Codec = nullptr;
  int64_t SyncOpts = 0;  // output clock, in encoder time-base units
  int64_t FrameNumber = 0;
  // Re-encoding decisions.
  bool AudioResample = false;
  bool VideoResample = false, VideoCrop = false, VideoPad = false;
  int ResampleWidth = 0, ResampleHeight = 0;
  AVPixelFormat ResamplePixFmt = AV_PIX_FMT_NONE;
  SwsContextPtr Scaler;
  FilePtr PassLog;      // pass 1
  std::string StatsIn;  // pass 2, the encoder reads it
  std::vector<AVBSFContext*> BitstreamFilters;

  // Transcoding loop state (the job's thread).
  double LastTime = 0;        // end of the last written packet, seconds (copies, subtitles)
  bool Done = false;          // reached the recording time: the loop no longer feeds it
  bool GapNotFilledSaid = false;  // a gap longer than one picture may fill was reported
  // Subtitles: the end of the output's picture and sound (microseconds on the output's clock); no
  // subtitle is shown past it. INT64_MAX when the output has neither.
  int64_t EndUs = INT64_MAX;
  // MP4 text: the events shown at once, made consecutive (see TSubtitleTimeline).
  std::unique_ptr<TSubtitleTimeline> Timeline;
  bool PrimingAsSound = false;  // audio: packets start at zero, the encoder's priming is heard
  bool SeenKeyFrame = false;  // copies: the first key frame has gone out
  // Muxing, in the stream's time base: the last DTS written and where the last packet ended;
  // a later segment of a joined output is moved behind the earlier one by SegmentShift.
  int64_t LastDts = AV_NOPTS_VALUE;
  int64_t EndDts = AV_NOPTS_VALUE;
  int64_t SegmentShift = 0;
  bool SegmentShiftKnown = false;
  // Video: the geometry the scaler was made for, and the crop bands it uses.
  int ScalerInWidth = 0, ScalerInHeight = 0;
  AVPixelFormat ScalerInPixFmt = AV_PIX_FMT_NONE;
  int CurCropTop = 0, CurCropBottom = 0, CurCropLeft = 0, CurCropRight = 0;
  bool GeometryKnown = false;  // the first picture set the input geometry
  TVideoGraph Filters;         // "vfilters"
  // Audio: the resampler and what it was made for, and the fifo in the encoder's format.
  SwrContextPtr Resampler;
  int ResamplerInRate = 0, ResamplerInChannels = 0;
  AVSampleFormat ResamplerInFormat = AV_SAMPLE_FMT_NONE;
  AudioFifoPtr Fifo;
  // Encoder statistics for the progress report and vstats.
  int LastQuality = 0;  // lambda units (quality / FF_QP2LAMBDA is the quantiser)
  int LastPictType = 0;
  int LastPacketSize = 0;
  uint64_t FrameError[4] = {};  // squared error of the last frame, per plane
  uint64_t TotalError[4] = {};  // sums over the run
  bool HasError = false;        // the encoder reports PSNR errors
  int64_t CodedFrames = 0;      // packets of media data the encoder returned and the loop kept
  bool EncoderFlushed = false;
  // Video: the subtitles burned into the pictures, and the input stream they come from (bitmap
  // subtitles, which the job decodes itself; -1 for text, which the renderer reads itself).
  std::unique_ptr<TSubtitleBurner> Burner;
  int BurnSource = -1;
  bool SubtitleFailed = false;  // a subtitle that could not be converted was reported
  ~TOutputStream();
};

// A fresh, unopened encoder context with the settings of src (an unopened one too): the first
// segment and every later segment of a joined output start from the same settings.
CodecContextPtr CloneEncoderContext(const AVCodecContext* src, const AVCodec* codec);

}  // namespace qv
