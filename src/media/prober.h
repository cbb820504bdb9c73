// The media prober: opens a file with the media libraries (or borrows an open one), counts its
// streams, reports the file and one video stream as records, and describes the whole file as the
// multi-line text shown in the properties dialog and stored with each task.
//
// The shared text routines at the end (OpenErrorText, FormatTimestamp, FormatFileSize,
// DiskFileSize, CodecDisplayName) are used by the engine and the player as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVStream;

namespace qv {

// File-level facts. A cleared record has every number at -1 and every text empty.
struct TFileStreamInfo {
  int64_t StartTime = -1;  // microseconds; -1 when the file has no start time
  int64_t Duration = -1;   // microseconds; -1 when the file has no duration
  int32_t BitRate = -1;    // bit/s, 0 when not available
  int64_t TimeStamp = -1;  // creation time, seconds since 1970-01-01 UTC, 0 when none
  int32_t Year = -1;       // 0 when absent
  int32_t Track = -1;      // 0 when absent
  std::string Title;
  std::string Author;
  std::string Copyright;
  std::string Comment;
  std::string Album;
  std::string Genre;

  void Clear() { *this = TFileStreamInfo(); }
};

// One video stream. A cleared record has every number at -1 and every text empty.
struct TVideoStreamInfo {
  std::string Language;
  std::string CodecName;     // CodecDisplayName, decoder side
  int64_t StartTime = -1;    // in the stream's time base, as the library gives it
  int64_t StartTimeUs = -1;  // microseconds; -1 when there is none
  int64_t Duration = -1;     // in the stream's time base, as the library gives it
  int64_t DurationUs = -1;   // microseconds; -1 when there is none
  int32_t BitRate = -1;
  // The picture as it is shown: the stored size turned by Rotation (a portrait phone video
  // stored 1280x720 with a quarter turn is 720x1280 here), which is what conversions produce.
  int32_t Height = -1;
  int32_t Width = -1;
  float DisplayAspectRatio = -1.0f;  // of the shown picture
  int32_t PixelFormat = -1;   // the libraries' pixel format number
  int32_t FrameRateNum = -1;  // the stream's real base frame rate
  int32_t FrameRateDen = -1;
  int32_t Rotation = -1;      // degrees clockwise the stored picture is turned for showing: 0,
                              // 90, 180 or 270
  int32_t CodedHeight = -1;   // the picture as stored
  int32_t CodedWidth = -1;

  void Clear() { *this = TVideoStreamInfo(); }
};

// A prober is used by one thread at a time (the shell's on the main thread, a job's on its
// worker, the player's on its threads, one per worker of a pool that prepares many files);
// nothing inside locks except CodecLock around the codec opens and closes of FileInfoText. Every
// field belongs to the thread that uses the prober; probers on different threads open and
// analyse their files side by side.
//
// A prober is empty (no context, all counts -1) or holds one file, opened by Open (the prober
// owns and closes it) or handed over by AttachContext (the owner keeps it; the prober never closes
// it). LastError keeps the last failure; successes and Close leave it alone.
class TCustomAVProbe {
 public:
  TCustomAVProbe();
  virtual ~TCustomAVProbe();
  TCustomAVProbe(const TCustomAVProbe&) = delete;
  TCustomAVProbe& operator=(const TCustomAVProbe&) = delete;

  // Opens and analyses a file. inputFormatName forces a demuxer ("" detects it). False with the
  // reason in LastError; the prober is empty then. Throws std::runtime_error (CheckLibraries)
  // when the libraries are not bound.
  bool Open(const std::string& fileName, const std::string& inputFormatName = "");
  // Takes an open context without ownership and counts its streams (null leaves the prober
  // empty). Throws like Open.
  virtual void AttachContext(AVFormatContext* context);
  // Keeps what the prober tells about its file now (the information text, the records, the
  // counts) and lets go of the context: from here on it answers from that copy, so the context's
  // owner may go on reading the file (the library changes the context as it reads) or close it.
  // An owned context is closed. Nothing happens without a file.
  void Snapshot();
  virtual void Close();
  // Gives the context Open made to the caller (who closes it with CloseInputFile); the prober
  // is empty afterwards. Null, leaving the prober as it is, when it owns no context.
  AVFormatContext* ReleaseContext();

  // Throws std::runtime_error with "LibAVCodec not loaded.", "LibAVFormat not loaded.",
  // "LibAVUtil not loaded." or "LibSwScale not loaded." for the first one that is not bound.
  static void CheckLibraries();

  // The file information text: lines each ended by "\r\n". Empty without a file.
  std::string FileInfoText();
  void GetFileStreamInfo(TFileStreamInfo& info);
  // index -1: the first video stream.
  void GetVideoStreamInfo(int index, TVideoStreamInfo& info);
  // The name the file was opened with (DecodeFileName of the context's url).
  std::string MediaFileName();
  // Size in bytes as the container reports it, else from the file system; -1 without a file.
  int64_t FileSize();

  const std::string& LastError() const { return lastError_; }
  // Null also when the prober answers from a snapshot.
  AVFormatContext* FormatContext() const { return context_; }
  bool HasSnapshot() const { return snapshot_ != nullptr; }
  bool OwnsContext() const { return ownsContext_; }
  const std::string& InputFormatName() const { return inputFormatName_; }

  int StreamCount() const { return streamCount_; }
  int ProgramCount() const { return programCount_; }
  int AudioStreamCount() const { return audioStreamCount_; }
  int VideoStreamCount() const { return videoStreamCount_; }
  int SubtitleStreamCount() const { return subtitleStreamCount_; }
  int FirstAudioStream() const { return firstAudioStream_; }
  int FirstVideoStream() const { return firstVideoStream_; }
  int FirstSubtitleStream() const { return firstSubtitleStream_; }

 protected:
  void SetLastError(const std::string& text) { lastError_ = text; }

 private:
  bool requireFile();  // logs and sets "file not loaded." when empty
  void countStreams();
  void resetCounts();
  std::string streamInfoLine(int index);

  struct TSnapshot;
  AVFormatContext* context_ = nullptr;
  bool ownsContext_ = false;
  std::unique_ptr<TSnapshot> snapshot_;  // set by Snapshot, cleared by Close
  std::string lastError_;
  std::string inputFormatName_;
  int streamCount_ = -1;
  int programCount_ = -1;
  int audioStreamCount_ = -1;
  int videoStreamCount_ = -1;
  int subtitleStreamCount_ = -1;
  int firstAudioStream_ = -1;
  int firstVideoStream_ = -1;
  int firstSubtitleStream_ = -1;
};

// The prober the engine, the player and the shell create.
class TAVProbe : public TCustomAVProbe {
 public:
  TAVProbe() = default;
};

// ---- shared routines ------------------------------------------------------------------------

// The message for a failed open of fileName with the library's error code.
// True when the stream-information pass found what a stream needs to be usable (a codec, and
// for audio and video their basic format); a file without any such stream cannot be converted.
bool HasCodecParameters(const AVCodecParameters* par);

std::string OpenErrorText(const std::string& fileName, int code);
// Degrees clockwise (0, 90, 180 or 270) by which a video stream's display matrix turns its
// pictures for showing; 0 without a matrix or for turns that are not quarter turns.
int DisplayRotation(const AVStream* stream);
// "hh:mm:ss.mmm" of microseconds; hours are not wrapped.
std::string FormatTimestamp(int64_t microseconds);
// "1.50 GB", "2.00 MB", "1.00 KB" or "1024 Byte".
std::string FormatFileSize(int64_t bytes);
// Size of an existing file that is not a folder; -1 otherwise.
int64_t DiskFileSize(const std::string& fileName);
// "name(long name)" of the codec that decodes (or encodes) the context's codec, or what is known
// of it without one.
std::string CodecDisplayName(const AVCodecContext* context, bool encoder = false);
std::string CodecDisplayName(const AVCodecParameters* parameters, bool encoder = false);

// A rate as the stream lines write it: ", 29.97 tbr", ", 25 tbn", ", 90k tbn".
std::string FormatRate(int num, int den, const char* unit);

}  // namespace qv
