// Generated media for the tests: short files with a moving test pattern and a sine tone, in the
// containers and codecs the converter meets, plus deliberately damaged ones.
//
// Nothing here is committed media: every file is written on demand by the FFmpeg libraries, which
// this test library links directly. A recipe is a plain aggregate, so tests write
//   const std::string& in = qv::test::Fixture({.container = "avi", .duration = 1});
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::test {

struct FixtureRate {
  int num = 25;
  int den = 1;
  double value() const { return double(num) / den; }
};

// One subtitle stream of a fixture: an event a second, "<text> 1", "<text> 2", ..., each shown
// 0.8 s.
struct FixtureSubtitle {
  // A subtitle encoder: "subrip" or "ass" (mkv), "mov_text" (mp4, mov), "webvtt" (webm, mkv), or
  // "dvdsub": DVD bitmap subtitles (mkv), a white box with a black frame across the lower part
  // of the picture.
  std::string codec;
  std::string language;
  std::string title;
  // Flags joined by "+": default, forced, comment, hearing_impaired, visual_impaired, original,
  // dub. "" = none.
  std::string disposition;
  // Written as it is: a test may give bytes that are no UTF-8.
  std::string text = "Subtitle";
  // Bitmap subtitles: the events (counted from 1) marked forced, the parts shown even to viewers
  // who asked for no subtitles.
  std::vector<int> forcedEvents;
};

// A chapter of a fixture: [start, end) in seconds.
struct FixtureChapter {
  double start = 0;
  double end = 0;
  std::string title;
};

// A file attached to a fixture (Matroska): a font, a cover picture, ...
struct FixtureAttachment {
  std::string fileName;
  std::string mimeType;
  std::string bytes;
};

struct FixtureRecipe {
  // Container: a file extension or muxer name - mp4, m4a, mov, mkv, avi, flv, wmv/asf, wma, mpg,
  // ts, ogg/ogv, oga, webm, wav, mp3, flac, nut, png, jpg, bmp, gif. The extension of the file
  // written is this (or the muxer's first extension).
  std::string container = "mp4";

  // Codecs: encoder names such as "libx264", "mpeg4", "flv", "wmv2", "mpeg2video", "libtheora",
  // "libvpx", "mjpeg", "rawvideo", "aac", "libmp3lame", "mp2", "wmav2", "libvorbis", "flac",
  // "pcm_s16le". "" picks the container's usual codec, "none" leaves the stream out.
  std::string videoCodec;
  std::string audioCodec;

  double duration = 2.0;  // seconds

  // Video.
  int width = 320;
  int height = 240;
  FixtureRate frameRate;
  FixtureRate sampleAspect{0, 1};  // 0/1 = not stored
  std::string pixFmt;              // "" = yuv420p where the encoder takes it, else its first
  int64_t videoBitRate = 0;        // 0 = the encoder's default
  int gopSize = 12;
  int frames = 0;  // exact number of video frames; 0 = from duration
                   // (pictures png/jpg/bmp always hold one)

  // A picture size change in mid-stream: from the first frame at or after sizeChangeAt seconds
  // (> 0) on, the pictures have the size sizeChangeTo. The frames after the change come from a
  // second encoder writing into the same stream, so the new size lives only in the bitstream's
  // own headers while the container keeps the first size. That needs a codec that repeats its
  // headers in-band and a container that keeps them: mpeg2video or libx264 in ts/mpg (the
  // decoders follow both). Containers with global headers are refused.
  struct Size {
    int width = 0;
    int height = 0;
  };
  double sizeChangeAt = 0;
  Size sizeChangeTo;

  // Display rotation, as a phone writes it: the stored pictures are shown turned clockwise by
  // this many degrees (90, 180, 270). Written as the video stream's display matrix, which mp4
  // and mov keep. 0 = none.
  int rotate = 0;

  // Audio.
  int sampleRate = 44100;
  int channels = 2;
  double toneHz = 440;
  int64_t audioBitRate = 0;
  int audioStreams = 1;                     // stream k plays the tone at (k + 1) * toneHz
  std::vector<std::string> audioLanguages;  // "language" tag of audio stream k
  std::vector<std::string> audioTitles;     // "title" tag of audio stream k
  std::vector<std::string> audioDispositions;  // flags of audio stream k, as FixtureSubtitle's

  // Subtitles: a text subtitle encoder ("mov_text" for mp4, "subrip"/"ass" for mkv, "webvtt"
  // for webm) gives one event a second, "Subtitle 1", "Subtitle 2", ... "" = no subtitles.
  std::string subtitleCodec;
  std::string subtitleLanguage;
  // Further subtitle streams, after the one above.
  std::vector<FixtureSubtitle> subtitles;

  // Chapters, written into the container (mkv, mp4, mov, ...: the ones whose muxer keeps them).
  std::vector<FixtureChapter> chapters;
  // Attached files (mkv only), streams after the subtitles.
  std::vector<FixtureAttachment> attachments;

  // Metadata written into the container (title, artist, album, comment, copyright, date, genre,
  // track, ...). What survives depends on the container.
  std::map<std::string, std::string> tags;

  // Extra options: encoder private/generic options ("preset", "bf", "g", ...) and muxer options.
  std::map<std::string, std::string> videoOptions;
  std::map<std::string, std::string> audioOptions;
  std::map<std::string, std::string> muxerOptions;

  // A hole in the timestamps: the video frames (and with gapAudio, the audio) whose time falls
  // in [gapStart, gapEnd) are not written; later ones keep their true times. Audio-only files
  // always take the gap in their audio. Needs a container that stores timestamps (mp4, mkv,
  // flv, ts, webm); avi and asf fill holes themselves.
  double gapStart = 0;
  double gapEnd = 0;
  bool gapAudio = false;

  // Damage. corruptPackets: that many packets of the video stream (the audio stream when there
  // is no video), spread over the file and never the first, get their payload after the first
  // bytes overwritten with garbage; the container itself stays intact. truncateAt in (0, 1):
  // the finished file is cut to that fraction of its size.
  int corruptPackets = 0;
  double truncateAt = 0;

  // A synchronisation mark: when > 0, the video frame at that time (the first at or after it) is
  // a white flash and the audio is silent except for a 0.1 s burst of the tone that starts at that
  // very sample (sine phase 0). MeasureSyncMark (syncmark.h) finds both in a converted file.
  double syncMarkAt = 0;

  // File name: "" = derived from the recipe; a relative name lands in the fixture folder, an
  // absolute path is used as it is. Any UTF-8 name is fine.
  std::string name;
};

// Writes the file described by recipe to path (the name field is ignored). Throws
// std::runtime_error naming the failing step and the library's error text.
void WriteFixture(const FixtureRecipe& recipe, const std::string& path);

// The fixture for recipe, generated on first request and cached for the whole process (and, when
// QV_FIXTURE_CACHE names a folder, shared between processes of the same build). Returns the
// absolute path. Thread-safe. Throws like WriteFixture.
const std::string& Fixture(const FixtureRecipe& recipe);

// The canonical text of a recipe: equal texts mean the same file.
std::string FixtureKey(const FixtureRecipe& recipe);

// The file extension (without dot) that a fixture for this container gets.
std::string FixtureExtension(const FixtureRecipe& recipe);

// A SubRip document: event n (from 0) shows texts[n] from n * step seconds for 0.8 * step
// seconds. UTF-8 as given; Reencode turns it into a legacy encoding.
std::string SrtDocument(const std::vector<std::string>& texts, double step = 1.0);
// The UTF-8 text in another encoding (an iconv name such as "GBK", "WINDOWS-1252"). Throws when
// the text has characters the encoding lacks.
std::string Reencode(const std::string& utf8, const char* charset);

// The pattern's frame counter: frame n of a fixture carries n (modulo 65536) in a band of 16
// black/white blocks along the top edge, most significant bit first. Reads it back from an 8-bit
// luma plane (or any 8-bit gray picture) of the given size; -1 when the band does not look like a
// counter (the picture was scaled, cropped or is too damaged).
int ReadFrameCounter(const uint8_t* luma, int linesize, int width, int height);

}  // namespace qv::test
