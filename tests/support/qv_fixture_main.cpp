// qv-fixture: writes one generated media file, for benchmarks and scripts.
//
//   qv-fixture [options] -o OUTPUT
//
// The options mirror FixtureRecipe; run with --help for the list.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "fixturegen.h"
#include "syncmark.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The help text, printed to stdout for -h/--help and to stderr after every usage error; apart from
// -h, -v, --gap-audio and the separate --measure-sync form, each option listed takes exactly one
// following value.
const char kUsage[] =
    "usage: qv-fixture [options] -o OUTPUT\n"
    "  -c, --container NAME     mp4 m4a mov mkv avi flv wmv wma mpg ts ogg oga webm nut\n"
    "                           wav mp3 aac flac png jpg bmp gif (default mp4)\n"
    "  --video-codec NAME       encoder name, \"none\" for no video (default: the container's)\n"
    "  --audio-codec NAME       encoder name, \"none\" for no audio (default: the container's)\n"
    "  -s, --size WxH           picture size (default 320x240)\n"
    "  -r, --rate N[/D]         frame rate (default 25)\n"
    "  --sar N:D                sample aspect ratio stored in the file\n"
    "  --pix-fmt NAME           pixel format given to the encoder\n"
    "  --video-bitrate BPS      video bit rate\n"
    "  --gop N                  key frame interval (default 12)\n"
    "  --frames N               exact number of video frames\n"
    "  --size-change T:WxH      from T seconds on the pictures are WxH (ts/mpg with\n"
    "                           mpeg2video or libx264)\n"
    "  --rotate DEGREES         shown turned clockwise by 90, 180 or 270 (mp4/mov)\n"
    "  -d, --duration SECONDS   length (default 2)\n"
    "  --sample-rate HZ         audio sample rate (default 44100)\n"
    "  --channels N             audio channels (default 2)\n"
    "  --tone HZ                frequency of the sine (default 440)\n"
    "  --audio-bitrate BPS      audio bit rate\n"
    "  --audio-streams N        number of audio streams; stream k plays (k+1) x the tone\n"
    "  --audio-lang CODE        language of the next audio stream (repeatable)\n"
    "  --subtitle-codec NAME    text subtitles: mov_text, subrip, ass, webvtt\n"
    "  --subtitle-lang CODE     language of the subtitle stream\n"
    "  --audio-title TEXT       title of the next audio stream (repeatable)\n"
    "  --audio-disposition F    flags of the next audio stream: default, forced, comment,\n"
    "                           ... joined by + (repeatable)\n"
    "  --subtitle CODEC[:LANG[:TITLE[:FLAGS]]]\n"
    "                           a further subtitle stream (repeatable); CODEC also dvdsub\n"
    "                           (DVD bitmaps, mkv)\n"
    "  --forced-events N,N,...  the events (from 1) of the last --subtitle stream marked forced\n"
    "                           (DVD bitmaps)\n"
    "  --tag KEY=VALUE          metadata tag (repeatable)\n"
    "  --vopt KEY=VALUE         video encoder option (repeatable)\n"
    "  --aopt KEY=VALUE         audio encoder option (repeatable)\n"
    "  --mopt KEY=VALUE         muxer option (repeatable)\n"
    "  --gap START:END          leave the video frames of [START, END) seconds out\n"
    "  --gap-audio              leave the audio of the gap out as well\n"
    "  --sync-mark T            a white frame and a 0.1 s tone burst at T seconds, silence\n"
    "                           elsewhere (for audio/video synchronisation checks)\n"
    "  --corrupt N              overwrite N packets' payload with garbage\n"
    "  --truncate FRACTION      cut the finished file to this fraction of its size\n"
    "  -v, --verbose            show the libraries' messages\n"
    "qv-fixture --measure-sync FILE\n"
    "                           times of the sync mark's flash and burst in a converted file\n";

// Reports a command-line problem followed by the full usage text and ends the process with status
// 2. That is distinct from the status 1 main returns when writing or measuring fails, so scripts
// can tell a bad call from a failed run.
[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "qv-fixture: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

// Accepts only a string that strtod consumes whole: end points at the first unread character, so
// "2s" fails on the 's'. The empty check is needed because strtod on "" leaves end at the
// terminator and would otherwise yield 0.
double ToDouble(const std::string& opt, const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end) Usage("bad number for " + opt + ": " + v);
  return d;
}

long long ToInt(const std::string& opt, const std::string& v) {
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end) Usage("bad integer for " + opt + ": " + v);
  return n;
}

// Splits v at the first sep only, so "a=b=c" with '=' gives {"a", "b=c"} and tag values may
// themselves hold '='. "320x240" with 'x' gives {"320", "240"}. Without sep, optionalSecond yields
// {v, ""}; otherwise it is a usage error.
std::pair<std::string, std::string> Split(const std::string& opt, const std::string& v, char sep,
                                          bool optionalSecond = false) {
  auto pos = v.find(sep);
  if (pos == std::string::npos) {
    if (optionalSecond) return {v, ""};
    // Usage does not return, so no value is needed on this path.
    Usage("expected A" + std::string(1, sep) + "B for " + opt + ": " + v);
  }
  return {v.substr(0, pos), v.substr(pos + 1)};
}

}  // namespace

// Runs in two modes: exactly "--measure-sync FILE" prints the sync mark times found in FILE.
// Otherwise every argument adjusts a default FixtureRecipe, which WriteFixture then writes to the
// -o path.
int main(int argc, char** argv) {
  qv::test::FixtureRecipe recipe;
  std::string output;
  bool verbose = false;
  // Recognised only as the whole command line. Given among other options it reaches the loop,
  // swallows the next argument and ends as an unknown option.
  if (argc == 3 && std::strcmp(argv[1], "--measure-sync") == 0) {
    // Errors only, so stdout carries nothing but the single result line.
    av_log_set_level(AV_LOG_ERROR);
    qv::test::SyncMarkTimes t = qv::test::MeasureSyncMark(argv[2]);
    if (!t.ok) {
      std::fprintf(stderr, "qv-fixture: %s\n", t.error.c_str());
      return 1;
    }
    // offset is burst minus flash in seconds, positive when the sound comes late: flash 1.0000 and
    // burst 1.0400 print offset=0.0400.
    std::printf("flash=%.4f burst=%.4f offset=%.4f first_picture=%.4f first_sample=%.4f\n",
                t.flash, t.burst, t.burst - t.flash, t.firstPicture, t.firstSample);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // These three are the only flags without a value; every other option consumes the next
    // argument.
    if (opt == "-v" || opt == "--verbose") {
      verbose = true;
      continue;
    }
    if (opt == "--gap-audio") {
      recipe.gapAudio = true;
      continue;
    }
    // A value-taking option given last is refused here rather than reading past argv.
    if (i + 1 >= argc) Usage("missing value for " + opt);
    // The value is consumed before the option is matched, so an unknown option also swallows its
    // neighbour before the final else reports it.
    std::string v = argv[++i];
    if (opt == "-o" || opt == "--output")
      output = v;
    else if (opt == "-c" || opt == "--container")
      recipe.container = v;
    else if (opt == "--video-codec")
      recipe.videoCodec = v;
    else if (opt == "--audio-codec")
      recipe.audioCodec = v;
    else if (opt == "-s" || opt == "--size") {
      // Both halves must be whole integers: "320x" fails in ToInt on the empty height, and "320"
      // fails in Split for lack of an 'x'.
      auto [w, h] = Split(opt, v, 'x');
      recipe.width = int(ToInt(opt, w));
      recipe.height = int(ToInt(opt, h));
    } else if (opt == "-r" || opt == "--rate") {
      // The denominator is optional: "30000/1001" gives 30000/1001, "25" gives 25/1.
      auto [n, d] = Split(opt, v, '/', true);
      recipe.frameRate = {int(ToInt(opt, n)), d.empty() ? 1 : int(ToInt(opt, d))};
    } else if (opt == "--sar") {
      auto [n, d] = Split(opt, v, ':');
      recipe.sampleAspect = {int(ToInt(opt, n)), int(ToInt(opt, d))};
    } else if (opt == "--pix-fmt")
      recipe.pixFmt = v;
    else if (opt == "--video-bitrate")
      recipe.videoBitRate = ToInt(opt, v);
    else if (opt == "--gop")
      recipe.gopSize = int(ToInt(opt, v));
    else if (opt == "--frames")
      recipe.frames = int(ToInt(opt, v));
    else if (opt == "--size-change") {
      // Splits at the first ':' and then at 'x': "1.5:640x480" gives sizeChangeAt 1.5 and
      // sizeChangeTo 640x480.
      auto [t, size] = Split(opt, v, ':');
      auto [w, h] = Split(opt, size, 'x');
      recipe.sizeChangeAt = ToDouble(opt, t);
      recipe.sizeChangeTo = {int(ToInt(opt, w)), int(ToInt(opt, h))};
    } else if (opt == "--rotate")
      recipe.rotate = int(ToInt(opt, v));
    else if (opt == "-d" || opt == "--duration")
      recipe.duration = ToDouble(opt, v);
    else if (opt == "--sample-rate")
      recipe.sampleRate = int(ToInt(opt, v));
    else if (opt == "--channels")
      recipe.channels = int(ToInt(opt, v));
    else if (opt == "--tone")
      recipe.toneHz = ToDouble(opt, v);
    else if (opt == "--audio-bitrate")
      recipe.audioBitRate = ToInt(opt, v);
    else if (opt == "--audio-streams")
      recipe.audioStreams = int(ToInt(opt, v));
    else if (opt == "--audio-lang")
      recipe.audioLanguages.push_back(v);
    else if (opt == "--subtitle-codec")
      recipe.subtitleCodec = v;
    else if (opt == "--subtitle-lang")
      recipe.subtitleLanguage = v;
    else if (opt == "--audio-title")
      recipe.audioTitles.push_back(v);
    else if (opt == "--audio-disposition")
      recipe.audioDispositions.push_back(v);
    else if (opt == "--subtitle") {
      // Fills codec, language, title and disposition in that order from the colon-separated
      // fields. Fields not given stay empty, "subrip::Forced" leaves the language empty, and text
      // after a fourth colon is dropped.
      qv::test::FixtureSubtitle t;
      std::string* parts[] = {&t.codec, &t.language, &t.title, &t.disposition};
      size_t pos = 0;
      for (std::string* part : parts) {
        const size_t colon = v.find(':', pos);
        *part = v.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (colon == std::string::npos) break;
        pos = colon + 1;
      }
      recipe.subtitles.push_back(t);
    } else if (opt == "--forced-events") {
      // Forced events belong to the most recent --subtitle, so that option must come earlier on
      // the command line.
      if (recipe.subtitles.empty()) Usage("--forced-events follows a --subtitle");
      // Walks the comma-separated numbers; std::min turns npos into v.size() so the last piece
      // ends at the string's end, e.g. "1,3" appends 1 and 3. atoi turns a piece that is not a
      // number into 0.
      for (size_t pos = 0; pos < v.size();) {
        const size_t comma = std::min(v.find(',', pos), v.size());
        recipe.subtitles.back().forcedEvents.push_back(std::atoi(v.substr(pos, comma - pos).c_str()));
        pos = comma + 1;
      }
    }
    else if (opt == "--tag")
      recipe.tags.insert(Split(opt, v, '='));
    else if (opt == "--vopt")
      recipe.videoOptions.insert(Split(opt, v, '='));
    else if (opt == "--aopt")
      recipe.audioOptions.insert(Split(opt, v, '='));
    else if (opt == "--mopt")
      recipe.muxerOptions.insert(Split(opt, v, '='));
    else if (opt == "--gap") {
      // Both bounds are seconds, "0.8:1.2" leaving out the video frames timed in [0.8, 1.2).
      auto [a, b] = Split(opt, v, ':');
      recipe.gapStart = ToDouble(opt, a);
      recipe.gapEnd = ToDouble(opt, b);
    } else if (opt == "--sync-mark")
      recipe.syncMarkAt = ToDouble(opt, v);
    else if (opt == "--corrupt")
      recipe.corruptPackets = int(ToInt(opt, v));
    else if (opt == "--truncate")
      recipe.truncateAt = ToDouble(opt, v);
    else
      Usage("unknown option " + opt);
  }
  // Checked only after the loop, so -o may appear anywhere among the options.
  if (output.empty()) Usage("no output file (-o)");
  // Set after parsing so that --verbose works wherever it is placed.
  av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_ERROR);
  // WriteFixture reports failure by throwing with the failing step and the library's text; the
  // message goes to stderr and the exit status is 1.
  try {
    qv::test::WriteFixture(recipe, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
