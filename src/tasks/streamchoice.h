// Which audio tracks and subtitles a task's output keeps: the rules for the profile's container
// and group, the user's language and the user's choice per task, and the engine option lines
// that carry the result ("map", "addinput", "burnsub", "newaudio", "newsubtitle" and the codec
// lines in front of them).
//
// The rules:
// - Video: the stream an output takes by default, the first that is not a cover picture.
// - Audio: every track where the container holds several (Matroska, MP4/MOV/M4V, MPEG-TS,
//   WebM, M4A), each with its language, title and flags; device profiles and the containers of
//   one track keep ONE: the one marked default, else the first in the user's language, else the
//   first (several marked default: the first of those in the user's language).
// - Subtitles: text subtitles in the container's own text form (Matroska: as they are; MP4 and
//   kin: mov_text; WebM: WebVTT), with language, title and flags; bitmap subtitles (DVD, PGS, DVB)
//   in Matroska only. What the target cannot hold is left out with a log line naming it. Device
//   and audio profiles keep none unless asked.
// - Files beside the source with its base name and a subtitle extension ("film.srt",
//   "film.en.srt", "film.en.forced.srt", "film.en.sdh.srt", "film.chs.ass") are subtitle tracks
//   of the task, their language, title and flags from the name; a file whose name starts with
//   another source's name in the folder ("film.Directors.Cut.srt" beside
//   "film.Directors.Cut.mkv") is that source's. Files that are not text subtitles are left out
//   with a log line.
// - A track flagged commentary, audio description or for the impaired is never picked by the
//   rules over a main track.
//
// Threads: plain functions; the ones that read media need the engine's libraries and run on the
// thread that prepares tasks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

struct AVFormatContext;

namespace qv {

class TAVProbe;
struct TTaskProfileItems;

// The user's choice of streams for one task. Empty fields follow the rules above.
struct TStreamChoice {
  // "" (the rules), "all" (every track the container holds), "default" (the one track the rules
  // pick), or "N" (audio track N alone, counted from 1).
  std::string Audio;
  // "" (the rules), "keep" (every track the container holds), "none", "burn:N" (subtitle track
  // N, counted from 1 among the source's and then the external files' tracks, burned into the
  // pictures; the others as the rules say), or "forced" ("Burn forced parts": the track marked
  // forced in the language of the sound kept, burned in; without one, the parts marked forced
  // of the bitmap track in that language; nothing when there is neither).
  std::string Subtitles;

  bool operator==(const TStreamChoice&) const = default;
  bool IsDefault() const { return Audio.empty() && Subtitles.empty(); }
  // The text form for saving: Audio + ";" + Subtitles ("all;burn:2", ";" for the defaults).
  std::string Text() const;
  // Reads Text(); false for a text that is no choice (the choice is then the default).
  static bool FromText(const std::string& text, TStreamChoice& choice);
  static bool ValidAudio(const std::string& value);
  static bool ValidSubtitles(const std::string& value);
};

// One stream of the source or of a subtitle file beside it.
struct TSourceStream {
  enum TKind { skVideo, skAudio, skSubtitle, skOther };
  TKind Kind = skOther;
  int File = 0;             // 0: the source; k > 0: External[k - 1]
  int Index = 0;            // stream index in its file
  std::string Codec;        // the libraries' codec name: "aac", "subrip", "dvd_subtitle"
  std::string Language;     // as stored ("eng", "fre"); "" when unknown
  std::string Title;
  bool Default = false;
  bool Forced = false;
  bool HearingImpaired = false;
  // Commentary, audio description, or a track for the visually or hearing impaired (flagged, or
  // titled "Commentary"): never picked by the rules over a main track.
  bool Secondary = false;
  bool Picture = false;     // video: a cover picture
  bool TextSubtitle = false;
  bool BitmapSubtitle = false;
  bool Decodable = true;    // the libraries have a decoder for it
  int Channels = 0;         // audio
  int SampleRate = 0;       // audio
  std::string Layout;       // audio: "5.1", "stereo", ...
};

// A subtitle file beside the source.
struct TExternalSubtitle {
  std::string Path;
  std::string Language;  // from the name ("film.en.srt": "eng"); "" when it names none
  // The words of the name that are no language or flag ("film.Commentary.en.srt":
  // "Commentary"); else "Forced" or "SDH" for those flags.
  std::string Title;
  bool Forced = false;           // "film.en.forced.srt"
  std::string Charset;   // the legacy encoding it is read in; "" for UTF-8
  bool HearingImpaired = false;  // "film.en.sdh.srt" (also "cc", "hi")
};

struct TStreamSource {
  std::vector<TSourceStream> Streams;      // the source's, then each external file's
  std::vector<TExternalSubtitle> External;  // usable external files; File k is External[k - 1]
  std::vector<std::string> Notes;          // files beside the source that were left out, why
  int Chapters = 0;                         // the source's chapters
  int Attachments = 0;                      // files attached to the source (fonts, ...)

  // The streams of a kind in order; the user counts audio and subtitle tracks from 1 in it.
  std::vector<const TSourceStream*> Tracks(TSourceStream::TKind kind) const;
};

struct TStreamTarget {
  std::string Container;  // the engine's format name: "matroska", "mp4", "webm", "avi", ...
  bool Device = false;    // the profile's group is a device's
  bool Picture = false;   // a picture profile
  bool Audio = false;     // the output has no picture (an audio profile)
  bool HasAudio = true;   // the output has sound
  std::string AudioCodec;
};

// True when the container holds audio of that codec as it is ("same as source" copies it):
// AC-3, E-AC-3, DTS, AAC, Opus, FLAC into Matroska; AC-3, E-AC-3, AAC into the MP4 family.
bool ContainerHoldsAudio(const std::string& container, const std::string& codec);

// Groups whose profiles are made for a device (the English group names, used by both sets).
bool IsDeviceGroup(const std::string& groupName);

// The container a task writes, from its output options: the format, else the one the name's
// extension gives ("matroska" for ".mkv").
std::string TargetContainer(const TOutputOptions& output);

// The user's language as stored in streams (ISO 639-2, bibliographic: "chi", "eng", "fre"), from
// the message locale; "" for the C locale.
std::string UserLanguage();
// A language code of a stream or a file name ("fr", "fra", "fre", "chs", "zh-cn") as ISO 639-2
// bibliographic; "" when it is none.
std::string NormalizedLanguage(const std::string& code);

// What the output carries.
struct TStreamPlan {
  struct TSubtitle {
    int Stream = -1;    // into TStreamSource::Streams
    std::string Codec;  // "copy" or the encoder
  };
  int Video = -1;           // into TStreamSource::Streams; -1 none
  std::vector<int> Audio;   // into TStreamSource::Streams, in output order
  std::vector<TSubtitle> Subtitles;
  int Burn = -1;            // the subtitle burned into the pictures; -1 none
  bool BurnForcedOnly = false;  // only its parts marked forced (a full track's forced events)
  std::vector<std::string> Notes;  // what was left out, and why: one day-log line each
  // What of the user's choice could not be done (said on the command line as well): a track
  // number the source does not have, or every track into a container that holds one.
  bool MissingAudio = false, MissingSubtitle = false, AllIntoOne = false;
  std::vector<std::string> ChoiceNotes;  // those of Notes that say so
};

// The user's preferred languages, in order ("zh,en" as ISO 639-2: {"chi", "eng"}): before the
// desktop's language they choose the one track a container or device keeps, and they put the
// tracks of several in their order (the others after them, as the source has them).
struct TLanguageOrder {
  std::vector<std::string> Audio, Subtitles;
  // Reads "zh,en" (codes any NormalizedLanguage takes, separated by commas or blanks); false,
  // with the code that is none in `bad`, for a code that is no language. With skipBad such a
  // code is left out (the last in `bad`) and the others are read.
  static bool Parse(const std::string& text, std::vector<std::string>& languages,
                    std::string& bad, bool skipBad = false);
};

TStreamPlan ChooseStreams(const TStreamSource& source, const TStreamTarget& target,
                          const TStreamChoice& choice, const std::string& userLanguage,
                          const TLanguageOrder& preferred = {});

// The preferred languages task preparation uses (the window's setting, the command line's
// --audio-lang/--subtitle-lang); empty lists for none.
void SetPreferredLanguages(const TLanguageOrder& order);
TLanguageOrder PreferredLanguages();

// The name=value lines of an output's engine options read back (trimmed, empty ones left out),
// and the "F:S" (or "F.S") file and stream a stream line names (false when it names none).
struct TOptionLine {
  std::string Name, Value;
};
std::vector<TOptionLine> OptionLines(const std::string& text);
bool ParseStreamPair(const std::string& text, int& file, int& stream);

// Settings of the output the plan's lines depend on.
struct TStreamLineSettings {
  std::string AudioCodec;  // the output's audio encoder ("" for the container's, "copy")
  // With "same as source": the encoder of the tracks the container cannot hold as they are.
  std::string FallbackAudioCodec;
  std::vector<int> Reencoded;  // into TStreamSource::Streams: tracks that need the fallback
  bool AutoChannels = false, AutoRate = false;  // every track keeps its own (clamped) values
  int VideoDefault = -1, AudioDefault = -1;     // the streams the engine would take unasked
};

// The option lines of a plan, to follow every other line of the output ("" when the engine's
// own choice is the plan).
std::string StreamPlanLines(const TStreamPlan& plan, const TStreamSource& source,
                            const TStreamLineSettings& settings);

// The source's streams from an open file, and the subtitle files beside `path` (probed, their
// encoding found; files that are not text subtitles go into Notes).
TStreamSource DescribeSource(const AVFormatContext* file, const std::string& path,
                             const std::string& language);
// The subtitle files beside a source (name and extension only; not opened).
std::vector<std::string> SubtitleFilesBeside(const std::string& path);

// Task preparation's step: applies the choice to the output options of the source open in
// `prober` (lines appended to ExtOptions; the rate and channels of the first track when the
// profile keeps the source's). Logs the plan's notes to the day log.
void ApplyStreamChoice(TOutputOptions& output, const TStreamChoice& choice, TAVProbe& prober,
                       const TTaskProfileItems& profile);

// Where ApplyStreamChoice reports what of a user's choice it could not do (the command line
// says it on stderr); null for nowhere. Set once before tasks are prepared.
using TChoiceReport = void (*)(const std::string& source, const TStreamPlan& plan);
void SetStreamChoiceReport(TChoiceReport report);

// The streams an output will carry, read back from its option lines and the source open in
// `prober`: the properties text ("Output streams:" and a line each, "  #1 audio <- #0.2 aac
// stereo, fre, "Commentary""), and their numbers for the row.
struct TOutputStreams {
  std::string Text;
  int Audio = 0;
  int Subtitles = 0;
  int Burned = 0;  // subtitles burned into the pictures
};
TOutputStreams DescribeOutputStreams(const TOutputOptions& output, TAVProbe& prober);

}  // namespace qv
