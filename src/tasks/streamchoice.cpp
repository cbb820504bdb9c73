/*
 * Works out which streams of a source file go into an output and writes that choice as option
 * lines. DescribeSource reads the source's streams and the subtitle files found beside it, using a
 * per-folder cached listing. ChooseStreams applies the user's TStreamChoice and language order to
 * them for a TStreamTarget, giving a TStreamPlan with notes, and StreamPlanLines turns the plan
 * into "map=", "addinput=", "burnsub=" and similar lines. ApplyStreamChoice runs this chain for
 * one output and appends the lines to its ExtOptions; DescribeOutputStreams reads them back to
 * list what the output carries. The preferred language order and the report callback are
 * process-wide, behind a mutex and an atomic.
 */
#include "tasks/streamchoice.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "engine/chapters.h"
#include "engine/presets.h"
#include "engine/subtitletext.h"
#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/prober.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"
#include "profiles/profile.h"
#include "profiles/textrules.h"
#include "tasks/taskbuild.h"
#include "tasks/taskprep.h"
#include "tasks/taskrules.h"

namespace qv {

namespace {

// Lowers ASCII letters only; every other byte, UTF-8 ones included, passes unchanged, which is
// enough for codes, dispositions and extensions.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// A track number counted from 1: "2" -> 2; 0 for anything else.
int trackNumber(const std::string& text) {
  int n = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto r = std::from_chars(b, e, n);
  // The whole text must parse as a positive number: "2" gives 2, while "2a" (ptr stops early),
  // "-1", "0", "" and an overflowing value (error code set) all give 0.
  return !text.empty() && r.ec == std::errc() && r.ptr == e && n > 0 ? n : 0;
}

// Only '/' counts as a separator; a path without one is returned whole.
std::string fileNameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- languages ----------------------------------------------------------------------------

// Two-letter codes and the terminological three-letter ones to the bibliographic codes that
// media files store.
const std::map<std::string, std::string>& languageTable() {
  // Built once on first use. Keys are lowercase and use '-', because NormalizedLanguage lowers the
  // code and turns '_' into '-' before the lookup.
  static const std::map<std::string, std::string> table = {
      {"en", "eng"}, {"zh", "chi"}, {"fr", "fre"}, {"de", "ger"}, {"es", "spa"}, {"it", "ita"},
      {"ja", "jpn"}, {"ko", "kor"}, {"ru", "rus"}, {"pt", "por"}, {"nl", "dut"}, {"sv", "swe"},
      {"no", "nor"}, {"nb", "nor"}, {"nn", "nor"}, {"da", "dan"}, {"fi", "fin"}, {"pl", "pol"},
      {"cs", "cze"}, {"sk", "slo"}, {"hu", "hun"}, {"ro", "rum"}, {"el", "gre"}, {"tr", "tur"},
      {"he", "heb"}, {"ar", "ara"}, {"fa", "per"}, {"hi", "hin"}, {"th", "tha"}, {"vi", "vie"},
      {"id", "ind"}, {"ms", "may"}, {"uk", "ukr"}, {"bg", "bul"}, {"hr", "hrv"}, {"sr", "srp"},
      {"sl", "slv"}, {"et", "est"}, {"lv", "lav"}, {"lt", "lit"}, {"ca", "cat"}, {"eu", "baq"},
      {"gl", "glg"}, {"is", "ice"}, {"ga", "gle"}, {"cy", "wel"}, {"sq", "alb"}, {"hy", "arm"},
      {"ka", "geo"}, {"mk", "mac"}, {"bn", "ben"}, {"ta", "tam"}, {"ur", "urd"}, {"tl", "tgl"},
      // terminological codes
      {"fra", "fre"}, {"deu", "ger"}, {"zho", "chi"}, {"ces", "cze"}, {"nld", "dut"},
      {"ell", "gre"}, {"fas", "per"}, {"ron", "rum"}, {"slk", "slo"}, {"msa", "may"},
      {"sqi", "alb"}, {"hye", "arm"}, {"eus", "baq"}, {"isl", "ice"}, {"kat", "geo"},
      {"mkd", "mac"}, {"mya", "bur"}, {"bod", "tib"}, {"cym", "wel"}, {"mri", "mao"},
      // the names subtitle files of Chinese films carry
      {"chs", "chi"}, {"cht", "chi"}, {"sc", "chi"}, {"tc", "chi"}, {"zh-cn", "chi"},
      {"zh-tw", "chi"}, {"zh-hk", "chi"}, {"zh-sg", "chi"}, {"zh-hans", "chi"},
      {"zh-hant", "chi"}, {"gb", "chi"}, {"big5", "chi"}, {"chn", "chi"}};
  return table;
}

bool isBibliographic(const std::string& code) {
  // The accepted set is every value of the table plus the listed extra codes, so a code the table
  // maps to, such as "eng", passes as it is.
  static const std::set<std::string> codes = [] {
    std::set<std::string> s;
    for (const auto& [k, v] : languageTable()) s.insert(v);
    for (const char* c : {"jav", "mon", "nep", "pan", "swa", "yid", "lat", "epo", "tel", "mar",
                          "kan", "mal", "guj", "sin", "khm", "lao", "amh", "som", "zul", "xho",
                          "afr", "aze", "bel", "bos", "kaz", "uzb", "kir", "tat", "fil", "haw"})
      s.insert(c);
    return s;
  }();
  return codes.count(code) > 0;
}

// ---- containers ---------------------------------------------------------------------------

bool holdsSeveralAudio(const TStreamTarget& t) {
  // These containers take several audio tracks whatever their codec.
  const std::string& c = t.Container;
  if (c == "matroska" || c == "mp4" || c == "mov" || c == "mpegts" || c == "ipod") return true;
  // WebM takes several tracks of its open audio codecs.
  if (c == "webm")
    return t.AudioCodec == "libvorbis" || t.AudioCodec == "libopus" || t.AudioCodec == "vorbis" ||
           t.AudioCodec == "opus" || t.AudioCodec.empty();
  // Any other container, an empty name included, keeps one audio track.
  return false;
}

std::string containerName(const std::string& c) {
  static const std::map<std::string, std::string> names = {
      {"matroska", "Matroska"}, {"mp4", "MP4"},   {"mov", "MOV"},     {"webm", "WebM"},
      {"mpegts", "MPEG-TS"},    {"ipod", "M4A"},  {"avi", "AVI"},     {"flv", "FLV"},
      {"3gp", "3GP"},           {"3g2", "3G2"},   {"asf", "ASF"},     {"mpeg", "MPEG"},
      {"vob", "MPEG-PS"},       {"ogg", "Ogg"},   {"psp", "PSP MP4"}, {"image2", "a picture"},
      {"gif", "GIF"}};
  auto it = names.find(c);
  // A name not listed is shown as the raw muxer name; an empty one becomes "the output" so notes
  // still read as sentences.
  return it != names.end() ? it->second : c.empty() ? std::string("the output") : c;
}

std::string trackName(const char* kind, int number, const TSourceStream& s) {
  // Audio, 2, language "eng", title "Director", codec "aac" gives `Audio #2 (eng, "Director",
  // aac)`; empty language or title is left out.
  std::string text = format("%s #%d (", kind, number);
  if (!s.Language.empty()) text += s.Language + ", ";
  if (!s.Title.empty()) text += "\"" + s.Title + "\", ";
  return text + s.Codec + ")";
}

// The form a subtitle track takes in the container: "copy", an encoder, or "" when the
// container cannot hold it (`why` then says so).
std::string subtitleForm(const TStreamTarget& t, const TSourceStream& s, bool legacyText,
                         std::string& why) {
  const std::string& c = t.Container;
  const std::string name = containerName(c);
  // Re-encoding needs a decoder, so an undecodable track gets "" with a reason; the "copy" paths
  // never check Decodable.
  auto encoded = [&](const char* encoder) -> std::string {
    if (!s.Decodable) {
      why = "the media libraries cannot read it";
      return "";
    }
    return encoder;
  };
  if (c == "matroska") {
    if (s.TextSubtitle) {
      const bool asIs = s.Codec == "subrip" || s.Codec == "ass" || s.Codec == "ssa" ||
                        s.Codec == "webvtt" || s.Codec == "text";
      // Text in a form Matroska stores is copied, unless it comes from a file read in another
      // encoding (legacyText), which must be decoded so the conversion applies; "text" is always
      // re-encoded as subrip.
      if (asIs && !legacyText && s.Codec != "text") return "copy";
      return encoded(s.Codec == "ass" || s.Codec == "ssa" ? "ass" : "subrip");
    }
    // DVD, PGS and DVB picture subtitles are copied; any other picture form is rejected.
    if (s.Codec == "dvd_subtitle" || s.Codec == "hdmv_pgs_subtitle" || s.Codec == "dvb_subtitle")
      return "copy";
    why = name + " cannot hold " + s.Codec + " subtitles";
    return "";
  }
  // "psp" belongs to the MP4 family here, although holdsSeveralAudio does not list it.
  const bool mp4 = c == "mp4" || c == "mov" || c == "ipod" || c == "psp";
  if ((mp4 || c == "webm") && s.TextSubtitle) {
    const char* form = mp4 ? "mov_text" : "webvtt";
    // MP4 containers need mov_text and WebM webvtt; a track already in that form is copied unless
    // it needs an encoding conversion.
    if (s.Codec == form && !legacyText) return "copy";
    return encoded(form);
  }
  // Picture subtitles cannot be converted to text, so these containers drop them.
  if (mp4 || c == "webm") {
    why = name + " cannot hold picture subtitles";
    return "";
  }
  // Every other container rejects every subtitle, whatever its form.
  why = name + " cannot hold subtitles";
  return "";
}

// The track of several that plays when nothing is chosen: among those marked default (all when
// none is), the first in the user's language, else the first.
const TSourceStream* pickAudio(const std::vector<const TSourceStream*>& tracks,
                               const std::vector<std::string>& languages) {
  // Commentaries and tracks for the impaired only when there is nothing else.
  std::vector<const TSourceStream*> main;
  // Secondary marks commentary, description and impaired tracks, as describeStreams sets it.
  for (const TSourceStream* t : tracks)
    if (!t->Secondary) main.push_back(t);
  const std::vector<const TSourceStream*>& pool = main.empty() ? tracks : main;
  std::vector<const TSourceStream*> candidates;
  for (const TSourceStream* t : pool)
    if (t->Default) candidates.push_back(t);
  // With no track marked default, every track of the pool is a candidate.
  if (candidates.empty()) candidates = pool;
  // Languages are tried in list order, so an earlier language wins over a candidate that comes
  // earlier: with {"jpn", "eng"} and candidates eng then jpn, jpn is chosen. Empty entries, such
  // as an unknown user language, are skipped.
  for (const std::string& language : languages)
    for (const TSourceStream* t : candidates)
      if (!language.empty() && NormalizedLanguage(t->Language) == language) return t;
  // candidates is empty only when tracks is.
  return candidates.empty() ? nullptr : candidates.front();
}

// The tracks of the preferred languages first, in the order of the list; the others after them
// in their own order.
template <typename T, typename Language>
void orderByLanguage(std::vector<T>& tracks, const std::vector<std::string>& languages,
                     Language languageOf) {
  // With no preference the order stays as found.
  if (languages.empty()) return;
  auto rank = [&](const T& t) {
    const std::string l = NormalizedLanguage(languageOf(t));
    const auto it = std::find(languages.begin(), languages.end(), l);
    // The rank is the position in the list; unlisted or unknown languages all rank
    // languages.size(), and stable_sort keeps them in their order: with {"eng"}, [ger, eng, fre]
    // becomes [eng, ger, fre].
    return l.empty() || it == languages.end() ? languages.size()
                                              : size_t(it - languages.begin());
  };
  std::stable_sort(tracks.begin(), tracks.end(),
                   [&](const T& a, const T& b) { return rank(a) < rank(b); });
}

int streamIndex(const TStreamSource& source, const TSourceStream* s) {
  // s must point into source.Streams; the result is its position there, not the container's stream
  // number (Index).
  return s ? int(s - source.Streams.data()) : -1;
}

// The encoder's channel count nearest below `channels` (AC-3 from 7.1: 5.1).
int channelsTaken(const std::string& encoder, int channels) {
  // An unknown encoder or one listing no layouts leaves the count unchanged. An encoder listing 1,
  // 2 and 6 channels asked for 8 gives 6; one listing only 2 asked for 1 gives 2, the smallest, as
  // none is below.
  const AVCodec* codec = encoder.empty() ? nullptr : FindCodecByName(encoder, true);
  if (!codec || !codec->ch_layouts || channels <= 0) return channels;
  int best = -1, smallest = -1;
  // The encoder's layout array ends with an entry of zero channels.
  for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels != 0; ++l) {
    if (l->nb_channels == channels) return channels;
    if (l->nb_channels < channels) best = std::max(best, l->nb_channels);
    if (smallest < 0 || l->nb_channels < smallest) smallest = l->nb_channels;
  }
  return best > 0 ? best : smallest > 0 ? smallest : channels;
}

// ---- reading files --------------------------------------------------------------------------

std::string tag(const AVDictionary* d, const char* key) {
  // A missing tag, or one without a value, gives "".
  const AVDictionaryEntry* e = ff::avutil.av_dict_get(d, key, nullptr, 0);
  return e && e->value ? e->value : "";
}

void describeStreams(const AVFormatContext* ic, int file, std::vector<TSourceStream>& out) {
  // A null context adds nothing. Index is the container's stream number, which differs from the
  // position in out when out already holds streams.
  for (unsigned i = 0; ic && i < ic->nb_streams; ++i) {
    const AVStream* st = ic->streams[i];
    const AVCodecParameters* par = st->codecpar;
    TSourceStream s;
    s.File = file;
    s.Index = int(i);
    // Attachments, data and other kinds become skOther.
    s.Kind = par->codec_type == AVMEDIA_TYPE_VIDEO      ? TSourceStream::skVideo
             : par->codec_type == AVMEDIA_TYPE_AUDIO    ? TSourceStream::skAudio
             : par->codec_type == AVMEDIA_TYPE_SUBTITLE ? TSourceStream::skSubtitle
                                                        : TSourceStream::skOther;
    s.Codec = ff::avcodec.avcodec_get_name(par->codec_id);
    s.Language = tag(st->metadata, "language");
    // "und" is the undetermined language tag; clearing it lets the track count as one of unknown
    // language.
    if (s.Language == "und") s.Language.clear();
    s.Title = tag(st->metadata, "title");
    s.Default = st->disposition & AV_DISPOSITION_DEFAULT;
    s.Forced = st->disposition & AV_DISPOSITION_FORCED;
    s.HearingImpaired = st->disposition & AV_DISPOSITION_HEARING_IMPAIRED;
    // Hearing-impaired tracks are both HearingImpaired and Secondary; a title holding "commentary"
    // in any case also makes a track Secondary.
    s.Secondary = (st->disposition & (AV_DISPOSITION_COMMENT | AV_DISPOSITION_VISUAL_IMPAIRED |
                                      AV_DISPOSITION_HEARING_IMPAIRED |
                                      AV_DISPOSITION_DESCRIPTIONS)) ||
                  lower(s.Title).find("commentary") != std::string::npos;
    // Cover art is marked so the video choice passes over it.
    s.Picture = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
    const AVCodecDescriptor* d = ff::avcodec.avcodec_descriptor_get(par->codec_id);
    s.TextSubtitle = d && (d->props & AV_CODEC_PROP_TEXT_SUB);
    s.BitmapSubtitle = d && (d->props & AV_CODEC_PROP_BITMAP_SUB);
    // Decodable only says the loaded library has a decoder for the codec.
    s.Decodable = ff::avcodec.avcodec_find_decoder(par->codec_id) != nullptr;
    if (s.Kind == TSourceStream::skAudio) {
      s.Channels = par->ch_layout.nb_channels;
      s.SampleRate = par->sample_rate;
      // The layout stays "" when the channel count is unknown (0).
      char layout[64] = "";
      if (par->ch_layout.nb_channels > 0)
        ff::avutil.av_channel_layout_describe(&par->ch_layout, layout, sizeof layout);
      s.Layout = layout;
    }
    out.push_back(std::move(s));
  }
}

// What a subtitle file's name says beyond the source's base name: "film.en.forced.srt" ->
// language "eng", forced.
TExternalSubtitle nameLabels(const std::string& path, const std::string& sourcePath) {
  TExternalSubtitle e;
  e.Path = path;
  const std::string name = fileNameOf(path);
  std::string base = fileNameOf(sourcePath);
  // The source name without its extension; with no dot, find_last_of gives npos and the name is
  // kept whole.
  base = base.substr(0, base.find_last_of('.'));
  // Skips the base and the one character after it, then cuts the extension: "film.en.forced.srt"
  // beside "film.mkv" leaves "en.forced", and "film.srt" leaves "" because "srt" has no dot.
  std::string middle = name.size() > base.size() + 1 ? name.substr(base.size() + 1) : "";
  middle = middle.substr(0, middle.find_last_of('.') == std::string::npos ? 0
                                                                          : middle.find_last_of('.'));
  size_t pos = 0;
  // Each dot-separated word is read on its own.
  while (pos < middle.size()) {
    size_t dot = middle.find('.', pos);
    const std::string word = middle.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    const std::string low = lower(word);
    const std::string language = NormalizedLanguage(low);
    // "hi" is tested before the language lookup, so it means hearing-impaired here, never Hindi.
    if (low == "forced") {
      e.Forced = true;
    } else if (low == "sdh" || low == "cc" || low == "hi") {
      e.HearingImpaired = true;
    } else if (!language.empty() && e.Language.empty()) {
      e.Language = language;
      // A name beyond the plain codes ("chs", "cht", "zh-tw") tells scripts or regions apart:
      // it is kept as the title.
      static const std::set<std::string> kScripts = {"chs", "cht", "sc", "tc", "gb", "big5",
                                                      "chn"};
      // A script word replaces any title words before it: "film.chs.srt" gives language "chi",
      // title "chs".
      if (kScripts.count(low) || low.find('-') != std::string::npos) e.Title = word;
    } else if (!word.empty()) {
      e.Title += (e.Title.empty() ? "" : " ") + word;
    }
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  // Without other title words the flags give the title, forced first.
  if (e.Title.empty()) e.Title = e.Forced ? "Forced" : e.HearingImpaired ? "SDH" : "";
  return e;
}

// Opens a subtitle file beside the source: usable when it holds one text subtitle stream the
// libraries read. Its stream goes into `out` as file `file`.
bool probeExternal(TExternalSubtitle& e, int file, const std::string& language,
                   std::vector<TSourceStream>& out, std::string& why) {
  std::string bytes;
  // At most 16 MiB is read; a read that fills the limit tells the detector the text may be cut
  // short.
  const size_t limit = 16 << 20;
  if (!ReadFileStart(e.Path, limit, bytes)) {
    why = "it cannot be read";
    return false;
  }
  // The name's language says which encodings to try first; a script word ("cht", "zh-tw")
  // tells the Chinese ones apart.
  const std::string lowTitle = lower(e.Title);
  // script holds when the title itself normalizes to the language, as title "cht" with language
  // "chi"; the title is then the encoding hint instead of the language.
  const bool script = !e.Language.empty() && !lowTitle.empty() &&
                      NormalizedLanguage(lowTitle) == e.Language;
  const TTextEncoding enc =
      DetectTextEncoding(bytes, language, bytes.size() == limit, script ? lowTitle : e.Language);
  // Binary content is rejected before the libraries open the file.
  if (enc.Binary) {
    why = "it is not a text file";
    return false;
  }
  AVFormatContext* ic = nullptr;
  if (OpenInputFile(&ic, EncodeFileName(e.Path), nullptr, nullptr) < 0) {
    why = "the media libraries do not read it as subtitles";
    return false;
  }
  int r;
  {
    // Only the stream-info probing runs under CodecLockGuard.
    CodecLockGuard lock;
    r = ff::avformat.avformat_find_stream_info(ic, nullptr);
  }
  std::vector<TSourceStream> streams;
  // When probing fails streams stays empty, so the file is rejected below; the context is closed
  // in both cases.
  if (r >= 0) describeStreams(ic, file, streams);
  CloseInputFile(&ic);
  if (streams.size() != 1 || streams[0].Kind != TSourceStream::skSubtitle ||
      !streams[0].TextSubtitle) {
    why = "it is not a text subtitle file";
    return false;
  }
  // Charset is kept only for an accepted file; a non-empty one later marks its text for
  // re-encoding and gives a "subcharenc=" line.
  e.Charset = enc.Charset;
  TSourceStream& s = streams[0];
  // The labels read from the file name replace whatever the probe found.
  s.Language = e.Language;
  s.Title = e.Title;
  s.Forced = e.Forced;
  s.HearingImpaired = e.HearingImpaired;
  s.Secondary = e.HearingImpaired;
  out.push_back(std::move(s));
  return true;
}

// The files a subtitle file beside them may belong to.
bool hasFilmExtension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  // A name starting with its only dot, like ".mkv", has no base name and is no film.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = lower(name.substr(dot + 1));
  for (const char* e : {"mkv", "mp4", "m4v", "avi", "mov", "wmv", "asf", "flv", "webm", "ts",
                        "m2ts", "mts", "mpg", "mpeg", "vob", "ogm", "ogv", "rm", "rmvb", "3gp",
                        "divx", "mxf", "dv", "wtv", "f4v", "mk3d"})
    if (ext == e) return true;
  return false;
}

bool hasSubtitleExtension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  // Unlike the film test, a name that is only a dot and an extension passes.
  if (dot == std::string::npos) return false;
  const std::string ext = lower(name.substr(dot + 1));
  for (const char* e : {"srt", "ass", "ssa", "vtt", "sub", "smi", "sami"})
    if (ext == e) return true;
  return false;
}

}  // namespace

// ---- reading option lines back ----------------------------------------------------------------

std::vector<TOptionLine> OptionLines(const std::string& text) {
  // Lines end at CR or LF, so CRLF leaves an empty line that is skipped. The name ends at the
  // first '=': "addinput=a=b.srt" gives value "a=b.srt"; a line without '=' has value "".
  std::vector<TOptionLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    lines.push_back({line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1)});
  }
  return lines;
}

// Takes "1:3" or "1.3". Text after the second number is allowed, which lets "burnsub=1:3:forced"
// parse as 1 and 3.
bool ParseStreamPair(const std::string& text, int& a, int& b) {
  const char* p = text.c_str();
  char* end = nullptr;
  a = int(std::strtol(p, &end, 10));
  if (end == p || (*end != ':' && *end != '.')) return false;
  p = end + 1;
  b = int(std::strtol(p, &end, 10));
  return end != p;
}

// ---- TStreamChoice ------------------------------------------------------------------------------

bool TStreamChoice::ValidAudio(const std::string& v) {
  // Empty means the profile's own rule; a number picks that track counted from 1.
  return v.empty() || v == "all" || v == "default" || trackNumber(v) > 0;
}

bool TStreamChoice::ValidSubtitles(const std::string& v) {
  // "burn:2" passes; "burn:0" and "burn:x" do not.
  return v.empty() || v == "keep" || v == "none" || v == "forced" ||
         (v.rfind("burn:", 0) == 0 && trackNumber(v.substr(5)) > 0);
}

// FromText splits this text at its first ';'.
std::string TStreamChoice::Text() const { return Audio + ";" + Subtitles; }

bool TStreamChoice::FromText(const std::string& text, TStreamChoice& choice) {
  // The choice is reset first, so a failed parse leaves the default choice.
  choice = TStreamChoice{};
  const size_t semi = text.find(';');
  // Without ';' only the empty text is accepted; "all" alone fails. A second ';' lands in
  // Subtitles and makes it invalid.
  if (semi == std::string::npos) return text.empty();
  TStreamChoice c{text.substr(0, semi), text.substr(semi + 1)};
  if (!ValidAudio(c.Audio) || !ValidSubtitles(c.Subtitles)) return false;
  choice = c;
  return true;
}

// Video and audio come only from the source itself (File 0); subtitles include the external files'
// streams, which follow the source's in Streams. The pointers stay valid while Streams is
// unchanged.
std::vector<const TSourceStream*> TStreamSource::Tracks(TSourceStream::TKind kind) const {
  std::vector<const TSourceStream*> list;
  for (const TSourceStream& s : Streams)
    if (s.Kind == kind && (kind == TSourceStream::skSubtitle || s.File == 0)) list.push_back(&s);
  return list;
}

// ---- rules ------------------------------------------------------------------------------------

bool IsDeviceGroup(const std::string& groupName) {
  // Whole names: "HD Video" is no device group although "Xbox HD Video" is one.
  static const std::set<std::string> kDeviceGroups = {
      "Mobile Phone", "Apple TV", "Portable Multimedia Device", "Wii and DS", "iPhone", "iPod",
      "PS3",          "PSP",      "Xbox HD Video",              "Zune"};
  // The group name must match a listed name exactly.
  return kDeviceGroups.count(groupName) > 0;
}

bool ContainerHoldsAudio(const std::string& container, const std::string& codec) {
  // Lists the audio codecs copied into the container as they are; any container not listed takes
  // none, so every track is re-encoded when copying is asked.
  if (container == "matroska")
    for (const char* c : {"ac3", "eac3", "dts", "aac", "opus", "flac"})
      if (codec == c) return true;
  if (container == "mp4" || container == "mov" || container == "ipod")
    for (const char* c : {"ac3", "eac3", "aac"})
      if (codec == c) return true;
  return false;
}

std::string TargetContainer(const TOutputOptions& output) {
  const AVOutputFormat* fmt =
      !output.FileFormat.empty()
          ? ff::avformat.av_guess_format(output.FileFormat.c_str(), nullptr, nullptr)
          : ff::avformat.av_guess_format(nullptr, output.FileName.c_str(), nullptr);
  // Gives the muxer's short name, as "matroska" for a ".mkv" name; when nothing is guessed, the
  // FileFormat text, which may be empty.
  return fmt ? fmt->name : output.FileFormat;
}

// "ZH_TW" becomes "zh-tw" and then "chi"; "eng" stays "eng"; "" and codes found nowhere give "".
std::string NormalizedLanguage(const std::string& code) {
  std::string c = lower(code);
  std::replace(c.begin(), c.end(), '_', '-');
  const auto& table = languageTable();
  if (auto it = table.find(c); it != table.end()) return it->second;
  if (isBibliographic(c)) return c;
  return "";
}

std::string UserLanguage() {
  const std::string l = MessageLanguage();
  // "de_DE" gives "de" and then "ger"; an unknown locale gives "".
  return NormalizedLanguage(l.substr(0, l.find('_')));
}

bool TLanguageOrder::Parse(const std::string& text, std::vector<std::string>& languages,
                           std::string& bad, bool skipBad) {
  // Codes split at commas, spaces and semicolons, and empty pieces are skipped, so "en, fr" works.
  // Normalized duplicates are dropped: "en,eng" gives {"eng"}.
  languages.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    // find_first_of gives npos for the last code, so the end is capped at the size.
    const size_t end = std::min(text.find_first_of(", ;", pos), text.size());
    const std::string code = text.substr(pos, end - pos);
    pos = end + 1;
    if (code.empty()) continue;
    const std::string l = NormalizedLanguage(code);
    // Without skipBad the first bad code clears the list and fails; with it, bad keeps the last
    // bad code and the result is true.
    if (l.empty()) {
      bad = code;
      if (skipBad) continue;
      languages.clear();
      return false;
    }
    if (std::find(languages.begin(), languages.end(), l) == languages.end())
      languages.push_back(l);
  }
  return true;
}

namespace {
// Read and written only under preferredMutex; readers get a copy.
std::mutex preferredMutex;
TLanguageOrder preferredLanguages;  // guarded by preferredMutex
}  // namespace

void SetPreferredLanguages(const TLanguageOrder& order) {
  std::lock_guard<std::mutex> lock(preferredMutex);
  preferredLanguages = order;
}

TLanguageOrder PreferredLanguages() {
  std::lock_guard<std::mutex> lock(preferredMutex);
  return preferredLanguages;
}

TStreamPlan ChooseStreams(const TStreamSource& source, const TStreamTarget& target,
                          const TStreamChoice& choice, const std::string& userLanguage,
                          const TLanguageOrder& preferred) {
  TStreamPlan plan;
  // The user's language is added last as the fallback after the preferred ones; it may be "",
  // which pickAudio skips.
  std::vector<std::string> audioLanguages = preferred.Audio;
  audioLanguages.push_back(userLanguage);
  const std::string container = containerName(target.Container);
  // target.Audio marks an output without a picture, so no video and no burning.
  const bool hasVideo = !target.Audio;

  // Video: the first that is not a cover picture, else the first.
  if (hasVideo) {
    const std::vector<const TSourceStream*> video = source.Tracks(TSourceStream::skVideo);
    for (const TSourceStream* v : video)
      if (!v->Picture) {
        plan.Video = streamIndex(source, v);
        break;
      }
    if (plan.Video < 0 && !video.empty()) plan.Video = streamIndex(source, video.front());
  }

  // Audio.
  const std::vector<const TSourceStream*> audio = source.Tracks(TSourceStream::skAudio);
  if (target.HasAudio && !audio.empty()) {
    const bool several = holdsSeveralAudio(target);
    const TSourceStream* pick = pickAudio(audio, audioLanguages);
    std::vector<const TSourceStream*> kept;
    // Choice "2" of three tracks keeps #2; "5" keeps the picked track and adds a MissingAudio
    // note; "default" keeps the picked one; "all" keeps every track where the container holds
    // several.
    const int n = trackNumber(choice.Audio);
    if (n > 0 && n <= int(audio.size())) {
      kept = {audio[size_t(n - 1)]};
    } else if (choice.Audio == "default" || n > 0) {
      kept = {pick};
    } else if (choice.Audio == "all" ? several : several && !target.Device) {
      kept = audio;
    } else {
      kept = {pick};
      if (audio.size() > 1 && choice.Audio == "all") {
        plan.AllIntoOne = true;
        // The track number in the note is the picked track's position among the audio tracks, plus
        // 1.
        plan.Notes.push_back(format("***%s holds one audio track: track #%d is kept, not all %d",
                                    container.c_str(),
                                    int(std::find(audio.begin(), audio.end(), pick) -
                                        audio.begin()) + 1,
                                    int(audio.size())));
        // ChoiceNotes gathers the notes about what the user chose; the one-track note for an empty
        // choice stays out of it.
        plan.ChoiceNotes.push_back(plan.Notes.back());
      } else if (audio.size() > 1 && choice.Audio.empty()) {
        const int others = int(audio.size()) - 1;
        plan.Notes.push_back(format(
            "***%s keeps one audio track, #%d; the other %s left out",
            target.Device ? "A device profile" : container.c_str(),
            int(std::find(audio.begin(), audio.end(), pick) - audio.begin()) + 1,
            others == 1 ? "one is" : format("%d are", others).c_str()));
      }
    }
    // Only an out-of-range number reaches here, and kept then holds the picked track.
    if (n > int(audio.size())) {
      plan.MissingAudio = true;
      plan.Notes.push_back(format("***There is no audio track #%d: track #%d is kept", n,
                                  int(std::find(audio.begin(), audio.end(), kept.front()) -
                                      audio.begin()) +
                                      1));
      plan.ChoiceNotes.push_back(plan.Notes.back());
    }
    // Only preferred.Audio orders the kept tracks, so the first in plan.Audio, which is the
    // output's own track, is the first in a preferred language.
    orderByLanguage(kept, preferred.Audio, [](const TSourceStream* s) { return s->Language; });
    // plan.Audio holds positions in source.Streams.
    for (const TSourceStream* s : kept) plan.Audio.push_back(streamIndex(source, s));
  }

  // Subtitles.
  const std::vector<const TSourceStream*> subs = source.Tracks(TSourceStream::skSubtitle);
  std::string mode = choice.Subtitles;
  // The burn choice clears mode, so the other subtitle tracks are then kept or not by the
  // empty-choice rule below.
  if (mode.rfind("burn:", 0) == 0) {
    const int b = trackNumber(mode.substr(5));
    mode.clear();
    // The number counts every subtitle track, those of files beside the source too: "burn:3" with
    // two tracks sets MissingSubtitle.
    if (b <= 0 || b > int(subs.size())) {
      plan.MissingSubtitle = true;
      plan.Notes.push_back(format("***There is no subtitle #%d to burn in: no subtitle is burned "
                                  "in",
                                  b));
      plan.ChoiceNotes.push_back(plan.Notes.back());
    } else if (!hasVideo) {
      plan.Notes.push_back(format("***%s has no picture to burn subtitle #%d into",
                                  container.c_str(), b));
      plan.ChoiceNotes.push_back(plan.Notes.back());
    } else if (!subs[size_t(b - 1)]->Decodable ||
               !(subs[size_t(b - 1)]->TextSubtitle || subs[size_t(b - 1)]->BitmapSubtitle)) {
      plan.Notes.push_back("***" + trackName("Subtitle", b, *subs[size_t(b - 1)]) +
                           " cannot be burned in: the media libraries cannot read it");
      plan.ChoiceNotes.push_back(plan.Notes.back());
    } else {
      // Burning needs a decoder and a text or picture form.
      plan.Burn = streamIndex(source, subs[size_t(b - 1)]);
    }
  }
  if (mode == "forced") {
    // The parts in other languages than the film's, which its viewers need: the forced track in
    // the language of the sound kept (one whose language is unknown where none says so).
    mode.clear();
    // The language of the first kept audio track; "" with no audio or an unlabelled one.
    const std::string spoken =
        plan.Audio.empty() ? "" : NormalizedLanguage(source.Streams[size_t(plan.Audio[0])].Language);
    const TSourceStream* unknown = nullptr;
    // The first usable forced track in the spoken language wins; otherwise the first forced track
    // without a language, or any forced track when the spoken language is unknown. Spoken "eng"
    // with forced [fre, unlabelled, eng] gives eng; with [fre, unlabelled], the unlabelled one.
    for (const TSourceStream* s : subs) {
      if (!s->Forced || !s->Decodable || !(s->TextSubtitle || s->BitmapSubtitle)) continue;
      const std::string language = NormalizedLanguage(s->Language);
      if (!spoken.empty() && language == spoken) {
        plan.Burn = streamIndex(source, s);
        break;
      }
      if ((language.empty() || spoken.empty()) && !unknown) unknown = s;
    }
    if (plan.Burn < 0 && unknown) plan.Burn = streamIndex(source, unknown);
    // No forced track: bitmap subtitles mark their forced parts inside a full track, so the
    // parts so marked of the picture track in that language are burned in (nothing shows where
    // it marks none). Text subtitles mark nothing.
    if (plan.Burn < 0) {
      const TSourceStream* marked = nullptr;
      const TSourceStream* unknownMarked = nullptr;
      for (const TSourceStream* s : subs) {
        if (!s->BitmapSubtitle || !s->Decodable) continue;
        const std::string language = NormalizedLanguage(s->Language);
        // The same order among picture tracks; BurnForcedOnly has only their forced-marked parts
        // drawn.
        if (!spoken.empty() && language == spoken && !marked) marked = s;
        if ((language.empty() || spoken.empty()) && !unknownMarked) unknownMarked = s;
      }
      if (!marked) marked = unknownMarked;
      if (marked) {
        plan.Burn = streamIndex(source, marked);
        plan.BurnForcedOnly = true;
        // No note for an audio-only output, whose burn is undone below.
        if (hasVideo)
          plan.Notes.push_back(
              "***No subtitle track is marked forced: the parts marked forced in " +
              trackName("subtitle",
                        int(std::find(subs.begin(), subs.end(), marked) - subs.begin()) + 1,
                        *marked) +
              " are burned in");
      }
    }
    if (plan.Burn < 0 && hasVideo)
      plan.Notes.push_back(format("***There is no forced subtitle%s: none is burned in",
                                  spoken.empty() ? "" : (" in " + spoken).c_str()));
    // An output without a picture burns nothing; the forced choice then passes silently.
    if (!hasVideo) {
      plan.Burn = -1;
      plan.BurnForcedOnly = false;
    }
  }
  // "keep" always keeps; an empty mode, which burn and forced choices leave too, keeps only for
  // video outputs that are neither device nor picture targets. "none" keeps nothing.
  const bool keep = mode == "keep" || (mode.empty() && !target.Device && !target.Picture &&
                                       hasVideo);
  if (keep) {
    for (size_t k = 0; k < subs.size(); ++k) {
      const TSourceStream& s = *subs[k];
      const int index = streamIndex(source, &s);
      // A track burned in whole is not kept; one of which only the forced parts are burned in
      // still holds the rest.
      if (index == plan.Burn && !plan.BurnForcedOnly) continue;
      // File k is External[k - 1]; a non-empty Charset means its text was detected in another
      // encoding.
      const bool legacy = s.File > 0 && !source.External[size_t(s.File - 1)].Charset.empty();
      std::string why;
      const std::string form = subtitleForm(target, s, legacy, why);
      if (form.empty()) {
        plan.Notes.push_back("***" + trackName("Subtitle", int(k) + 1, s) + " is left out: " +
                             why);
        continue;
      }
      // Each entry holds the position in source.Streams and the form from subtitleForm.
      plan.Subtitles.push_back({index, form});
    }
    // Subtitle tracks are ordered by the preferred subtitle languages, unlisted ones after in
    // their own order.
    orderByLanguage(plan.Subtitles, preferred.Subtitles, [&](const TStreamPlan::TSubtitle& s) {
      return source.Streams[size_t(s.Stream)].Language;
    });
  }

  // Chapters and attached files go along where the container keeps them.
  if (source.Chapters > 0 && !target.Picture && !MuxerKeepsChapters(target.Container))
    plan.Notes.push_back(format("***The %d chapters of the source are left out: %s keeps no "
                                "chapters",
                                source.Chapters, container.c_str()));
  // Picture targets get neither note.
  if (source.Attachments > 0 && !target.Picture && !MuxerKeepsAttachments(target.Container))
    plan.Notes.push_back(format("***The %d files attached to the source are left out: %s keeps "
                                "no attached files",
                                source.Attachments, container.c_str()));
  return plan;
}

std::string StreamPlanLines(const TStreamPlan& plan, const TStreamSource& source,
                            const TStreamLineSettings& settings) {
  // Lines are needed only when the plan differs from what the engine takes without maps: one audio
  // track, no subtitles, no burn, and video and audio whose container numbers are the prober's
  // first streams. A file with video #0 and audio #1 kept as they come gives "" and ExtOptions
  // stays unchanged.
  const bool needed = !plan.Subtitles.empty() || plan.Audio.size() > 1 || plan.Burn >= 0 ||
                      (plan.Video >= 0 && source.Streams[size_t(plan.Video)].Index !=
                                              settings.VideoDefault) ||
                      (!plan.Audio.empty() &&
                       source.Streams[size_t(plan.Audio.front())].Index != settings.AudioDefault);
  if (!needed) return "";

  // The external files the plan uses become inputs 1, 2, ... of the job, in their order.
  std::map<int, int> jobFile{{0, 0}};
  std::vector<std::string> added;
  // A file is numbered the first time one of its streams is seen; the source is already present,
  // so External is never read with index -1.
  auto use = [&](int stream) {
    const int file = source.Streams[size_t(stream)].File;
    if (!jobFile.count(file)) {
      jobFile[file] = int(added.size()) + 1;
      added.push_back(source.External[size_t(file - 1)].Path);
    }
  };
  std::vector<int> order;
  for (const TStreamPlan::TSubtitle& s : plan.Subtitles) order.push_back(s.Stream);
  if (plan.Burn >= 0) order.push_back(plan.Burn);
  std::vector<int> files;
  for (int s : order) files.push_back(source.Streams[size_t(s)].File);
  // Files are numbered in ascending File order whatever the plan order: subtitles from files 2 and
  // 1 make file 1 input 1 and file 2 input 2.
  std::sort(files.begin(), files.end());
  for (int f : files)
    for (int s : order)
      if (source.Streams[size_t(s)].File == f) use(s);

  std::string lines;
  auto add = [&](const std::string& line) { lines += (lines.empty() ? "" : "\n") + line; };
  auto where = [&](int stream) {
    const TSourceStream& s = source.Streams[size_t(stream)];
    // Gives "input:stream" with the container's stream number, as "1:0" for the one stream of the
    // first added file.
    return format("%d:%d", jobFile[s.File], s.Index);
  };
  // The map lines come as video, audio, subtitles, which is the stream order of the output.
  if (plan.Video >= 0) add("map=" + where(plan.Video));
  for (int a : plan.Audio) add("map=" + where(a));
  for (const TStreamPlan::TSubtitle& s : plan.Subtitles) add("map=" + where(s.Stream));
  // Each "addinput=" comes after its "subcharenc=" line; DescribeOutputStreams pairs a subcharenc
  // with the next addinput.
  for (const std::string& path : added) {
    // The encoding found with the name's language goes with the file, so that the engine reads
    // it the same way.
    for (const TExternalSubtitle& e : source.External)
      if (e.Path == path && !e.Charset.empty()) add("subcharenc=" + e.Charset);
    add("addinput=" + path);
  }
  // DescribeOutputStreams looks for the ":forced" suffix.
  if (plan.Burn >= 0) add("burnsub=" + where(plan.Burn) + (plan.BurnForcedOnly ? ":forced" : ""));
  // Track 0 uses the output's own audio settings; each further track gets its own codec, channel
  // and rate lines, closed by "newaudio=".
  for (size_t k = 1; k < plan.Audio.size(); ++k) {
    const TSourceStream& s = source.Streams[size_t(plan.Audio[k])];
    // Reencoded lists the tracks ApplyStreamChoice found the container cannot take as they are.
    const bool reencoded = std::find(settings.Reencoded.begin(), settings.Reencoded.end(),
                                     plan.Audio[k]) != settings.Reencoded.end();
    const std::string codec = reencoded ? settings.FallbackAudioCodec : settings.AudioCodec;
    if (codec != "copy") {
      // channelsTaken keeps the count to one the encoder offers.
      if (settings.AutoChannels && s.Channels > 0)
        add(format("ac=%d", channelsTaken(codec, s.Channels)));
      if (settings.AutoRate && s.SampleRate > 0) add(format("ar=%d", s.SampleRate));
    }
    // An empty codec writes no "acodec=" line.
    if (!codec.empty()) add("acodec=" + codec);
    add("newaudio=");
  }
  for (const TStreamPlan::TSubtitle& sub : plan.Subtitles) {
    const TSourceStream& s = source.Streams[size_t(sub.Stream)];
    add("scodec=" + sub.Codec);
    // Labels of the source's streams go over by themselves; a file's come from its name.
    if (s.File > 0 && !s.Language.empty()) add("slang=" + s.Language);
    if (s.File > 0 && !s.Title.empty()) add("stitle=" + s.Title);
    // A track both forced and hearing-impaired gives "sdisposition=forced+hearing_impaired".
    if (s.File > 0 && (s.Forced || s.HearingImpaired))
      add(std::string("sdisposition=") + (s.Forced ? "forced" : "") +
          (s.Forced && s.HearingImpaired ? "+" : "") +
          (s.HearingImpaired ? "hearing_impaired" : ""));
    add("newsubtitle=");
  }
  return lines;
}

// ---- sources ----------------------------------------------------------------------------------

namespace {

// The names of the subtitle files in a folder, read once for all the files added from it (a
// folder of thousands of clips is listed once, not once per clip) and again when it changes.
std::vector<std::string> subtitleNamesIn(const std::string& folder) {
  // ModifiedNs is the folder's modification time in nanoseconds when the names were read.
  struct Listing {
    int64_t ModifiedNs = -1;
    std::vector<std::string> Names;
  };
  // (the films' base names follow the subtitle names, each with a trailing "/")
  static std::mutex mutex;
  static std::map<std::string, Listing> cache;  // a few folders, guarded by mutex
  struct stat st;
  // A folder that cannot be examined gives an empty list, and nothing is cached.
  if (::stat(folder.c_str(), &st) != 0) return {};
  // A folder's modification time changes when entries are added or removed, which is what
  // refreshes the cache.
  const int64_t modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(folder);
    // The cached names are copied out while the lock is held.
    if (it != cache.end() && it->second.ModifiedNs == modified) return it->second.Names;
  }
  // The folder is read without the lock, so other folders' lookups are not held up; when two
  // threads list the same folder, the later result stays cached.
  Listing listing;
  listing.ModifiedNs = modified;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (hasSubtitleExtension(e->d_name)) listing.Names.emplace_back(e->d_name);
      if (hasFilmExtension(e->d_name)) {
        const std::string name = e->d_name;
        // A '/' cannot appear in a file name, so it marks film entries apart from subtitle names.
        listing.Names.push_back(name.substr(0, name.find_last_of('.')) + "/");
      }
    }
    closedir(dir);
  }
  // Sorting gives the subtitle files, and so the External numbers, a fixed order.
  std::sort(listing.Names.begin(), listing.Names.end());
  std::lock_guard<std::mutex> lock(mutex);
  // The whole cache is dropped once it holds 8 folders, which keeps it small.
  if (cache.size() >= 8) cache.clear();
  cache[folder] = listing;
  return listing.Names;
}

}  // namespace

std::vector<std::string> SubtitleFilesBeside(const std::string& path) {
  std::vector<std::string> files;
  const size_t slash = path.find_last_of('/');
  // A bare name looks in "."; a file in the root looks in "/".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = fileNameOf(path);
  const size_t dot = name.find_last_of('.');
  // The base keeps its dot so "film." does not match "filmic.srt"; a name with no extension, or
  // only a leading dot, is used whole.
  const std::string base = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".";
  const std::vector<std::string> names = subtitleNamesIn(folder);
  // The base names of the other films in the folder that start with this one's.
  std::vector<std::string> others;
  // "film.Directors.Cut/" beside "film.mkv" becomes "film.Directors.Cut.".
  for (const std::string& entry : names)
    if (entry.back() == '/' && entry.size() > base.size() &&
        entry.compare(0, base.size(), base) == 0)
      others.push_back(entry.substr(0, entry.size() - 1) + ".");
  for (const std::string& entry : names) {
    // Skips film entries, the file itself, and names not longer than the base or not starting with
    // it.
    if (entry.back() == '/' || entry == name || entry.size() <= base.size() ||
        entry.compare(0, base.size(), base) != 0)
      continue;
    // "film.Directors.Cut.srt" belongs to "film.Directors.Cut.mkv", not to "film.mkv".
    if (std::any_of(others.begin(), others.end(), [&](const std::string& other) {
          return entry.size() > other.size() && entry.compare(0, other.size(), other) == 0;
        }))
      continue;
    // The path keeps the source's folder prefix as given, so a relative source gives relative
    // paths.
    files.push_back((slash == std::string::npos ? "" : path.substr(0, slash + 1)) + entry);
  }
  return files;
}

namespace {

// The container an output is written in: the named format, else the one of its file name.
const AVOutputFormat* outputFormat(const TOutputOptions& output) {
  // Same rule as TargetContainer, but gives the format itself; null when nothing is guessed.
  return !output.FileFormat.empty()
             ? ff::avformat.av_guess_format(output.FileFormat.c_str(), nullptr, nullptr)
             : ff::avformat.av_guess_format(nullptr, output.FileName.c_str(), nullptr);
}

// Whether the output gets a picture stream, as the engine decides (a picture codec of an audio
// container only carries cover art).
bool makesPicture(const TOutputOptions& output, const AVOutputFormat* fmt) {
  // An explicit video codec means a picture; otherwise the format's default video codec does,
  // except PNG in a format whose default also includes audio.
  return !output.VideoCodec.empty() ||
         (fmt && fmt->video_codec != AV_CODEC_ID_NONE &&
          !(fmt->video_codec == AV_CODEC_ID_PNG && fmt->audio_codec != AV_CODEC_ID_NONE));
}

}  // namespace

TStreamSource DescribeSource(const AVFormatContext* file, const std::string& path,
                             const std::string& language) {
  TStreamSource source;
  // The source's streams go first as file 0; files beside it follow as 1, 2, ... in the order
  // SubtitleFilesBeside gives.
  describeStreams(file, 0, source.Streams);
  if (file) {
    // Attachment streams are counted here and also stay in Streams as skOther.
    source.Chapters = int(file->nb_chapters);
    for (unsigned i = 0; i < file->nb_streams; ++i)
      source.Attachments += file->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT;
  }
  for (const std::string& sub : SubtitleFilesBeside(path)) {
    TExternalSubtitle e = nameLabels(sub, path);
    std::string why;
    // The number is the count accepted so far plus 1, so rejected files take none and
    // External[File - 1] matches each stream's file.
    if (!probeExternal(e, int(source.External.size()) + 1, language, source.Streams, why)) {
      source.Notes.push_back("***Subtitle file '" + sub + "' is left out: " + why);
      continue;
    }
    if (!e.Charset.empty())
      source.Notes.push_back("***Subtitle file '" + sub + "' is not UTF-8 text: it is read as " +
                             e.Charset + ", the encoding its bytes and the system's language "
                             "suggest");
    source.External.push_back(std::move(e));
  }
  return source;
}

namespace {
// May be set from any thread; null means no report is made.
std::atomic<TChoiceReport> choiceReport{nullptr};
}  // namespace

void SetStreamChoiceReport(TChoiceReport report) { choiceReport = report; }

void ApplyStreamChoice(TOutputOptions& output, const TStreamChoice& choice, TAVProbe& prober,
                       const TTaskProfileItems& profile) {
  const AVFormatContext* ic = prober.FormatContext();
  // Without a probed file the output is left as it is.
  if (!ic) return;
  // MessageLanguage here only guides the encoding detection of subtitle files; the track choice
  // gets UserLanguage below.
  const TStreamSource source = DescribeSource(ic, prober.MediaFileName(), MessageLanguage());

  TStreamTarget target;
  target.Container = TargetContainer(output);
  target.Device = IsDeviceGroup(profile.GroupName);
  target.Picture = IsPictureGroup(profile.GroupName);
  target.AudioCodec = output.AudioCodec;
  const AVOutputFormat* fmt = outputFormat(output);
  const bool videoCodec = makesPicture(output, fmt);
  // Disabled video, or a setup that makes no picture, gives an audio-only target.
  target.Audio = output.DisableVideo || !videoCodec;
  // Audio needs an explicit codec or the format's default one, and audio not disabled.
  target.HasAudio = !output.DisableAudio &&
                    (!output.AudioCodec.empty() || (fmt && fmt->audio_codec != AV_CODEC_ID_NONE));

  const TStreamPlan plan =
      ChooseStreams(source, target, choice, UserLanguage(), PreferredLanguages());
  for (const std::string& note : source.Notes) TaskLog(note);
  for (const std::string& note : plan.Notes) TaskLog(note);
  // The lambda holds its own copies of the file name and the plan, as it runs later through
  // TaskNote.
  if (TChoiceReport report = choiceReport.load())
    TaskNote([report, file = prober.MediaFileName(), plan] { report(file, plan); });

  TStreamLineSettings settings;
  settings.AudioCodec = output.AudioCodec;
  // "same as source": each track is copied where the container holds its codec, else encoded
  // as the profile says, with a line in the day log.
  if (output.AudioCodec == "copy") {
    // With container "mp4" and kept tracks aac and dts, dts is not held, so it is re-encoded with
    // the profile's codec and logged.
    settings.FallbackAudioCodec = MapAudioCodec(profile.ACodec);
    for (int a : plan.Audio) {
      const TSourceStream& s = source.Streams[size_t(a)];
      if (ContainerHoldsAudio(target.Container, s.Codec)) continue;
      settings.Reencoded.push_back(a);
      // The track number is the position among the kept tracks, as in the output, not in the
      // source.
      const int number =
          int(std::find(plan.Audio.begin(), plan.Audio.end(), a) - plan.Audio.begin()) + 1;
      TaskLog(format("***%s cannot go into %s as it is: it is encoded as %s",
                     trackName("Audio track", number, s).c_str(),
                     containerName(target.Container).c_str(),
                     settings.FallbackAudioCodec.empty() ? "the profile says"
                                                         : settings.FallbackAudioCodec.c_str()));
    }
    // The first track is the output's own.
    if (!plan.Audio.empty() && std::find(settings.Reencoded.begin(), settings.Reencoded.end(),
                                         plan.Audio.front()) != settings.Reencoded.end())
      output.AudioCodec = settings.FallbackAudioCodec;
  }
  // Channels count as Auto when the first space-separated word of Ac is "Auto"; the rate needs Ar
  // exactly "Auto".
  settings.AutoChannels = profile.Ac.substr(0, profile.Ac.find(' ')) == "Auto";
  settings.AutoRate = profile.Ar == "Auto";
  // StreamPlanLines compares the plan with these to see whether any lines are needed.
  settings.VideoDefault = prober.FirstVideoStream();
  settings.AudioDefault = prober.FirstAudioStream();
  const std::string lines = StreamPlanLines(plan, source, settings);
  // When the engine's default already matches the plan, nothing is added and the sound settings
  // stay.
  if (lines.empty()) return;
  std::string& ext = output.ExtOptions;
  // A newline is put in only when the existing text does not end with one.
  ext += (ext.empty() || ext.back() == '\n' ? "" : "\n") + lines;
  // A profile that keeps the source's sound takes it from the first track kept.
  if (!plan.Audio.empty()) {
    const TSourceStream& first = source.Streams[size_t(plan.Audio.front())];
    if (settings.AutoChannels && first.Channels > 0)
      output.AudioChannels = channelsTaken(output.AudioCodec, first.Channels);
    if (settings.AutoRate && first.SampleRate > 0) output.AudioSampleRate = first.SampleRate;
  }
}

// ---- what an output carries --------------------------------------------------------------------

TOutputStreams DescribeOutputStreams(const TOutputOptions& output, TAVProbe& prober) {
  TOutputStreams result;
  const AVFormatContext* ic = prober.FormatContext();
  std::vector<TSourceStream> source;
  // source starts empty, so a stream's position equals its container number, which map lines use.
  describeStreams(ic, 0, source);
  std::vector<std::pair<int, int>> maps;
  std::vector<std::string> inputs, charsets;
  std::string pendingCharset;
  std::vector<std::string> subtitleCodecs;
  std::vector<std::string> subtitleLanguages;
  int burnFile = -1, burnStream = -1;
  bool burnForced = false;
  std::string scodec, slang;
  // The lines are read in order: a "subcharenc=" goes to the next "addinput=", and "scodec=" and
  // "slang=" gather until "newsubtitle=" closes the track.
  for (const TOptionLine& l : OptionLines(output.ExtOptions)) {
    int a = 0, b = 0;
    if (l.Name == "map" && ParseStreamPair(l.Value, a, b)) maps.emplace_back(a, b);
    if (l.Name == "subcharenc") pendingCharset = l.Value;
    if (l.Name == "addinput") {
      inputs.push_back(l.Value);
      charsets.push_back(pendingCharset);
      pendingCharset.clear();
    }
    if (l.Name == "burnsub" && ParseStreamPair(l.Value, a, b)) {
      burnFile = a;
      burnStream = b;
      // Only the ":forced" suffix at the very end counts.
      burnForced = l.Value.size() > 7 && l.Value.compare(l.Value.size() - 7, 7, ":forced") == 0;
    }
    if (l.Name == "scodec") scodec = l.Value;
    if (l.Name == "slang") slang = l.Value;
    if (l.Name == "newsubtitle") {
      subtitleCodecs.push_back(scodec);
      subtitleLanguages.push_back(slang);
      scodec.clear();
      slang.clear();
    }
  }
  // Without maps the engine takes the first picture and the first sound.
  if (maps.empty()) {
    const int v = prober.FirstVideoStream(), a = prober.FirstAudioStream();
    const AVOutputFormat* fmt = outputFormat(output);
    const bool videoCodec = makesPicture(output, fmt);
    const bool audioCodec =
        !output.AudioCodec.empty() || (fmt && fmt->audio_codec != AV_CODEC_ID_NONE);
    // The engine's choice needs a stream of the kind, a codec or format default for it, and the
    // kind not disabled.
    if (v >= 0 && videoCodec && !output.DisableVideo) maps.emplace_back(0, v);
    if (a >= 0 && audioCodec && !output.DisableAudio) maps.emplace_back(0, a);
  }
  auto describe = [&](int file, int stream, std::string& kind) -> std::string {
    if (file == 0) {
      // A number outside the source's streams shows as "?".
      if (stream < 0 || stream >= int(source.size())) return "?";
      const TSourceStream& s = source[size_t(stream)];
      // Every kind but video and audio is listed as subtitle.
      kind = s.Kind == TSourceStream::skVideo   ? "video"
             : s.Kind == TSourceStream::skAudio ? "audio"
                                                : "subtitle";
      std::string text = format("#0.%d %s", stream, s.Codec.c_str());
      if (!s.Layout.empty()) text += " " + s.Layout;
      if (!s.Language.empty()) text += ", " + s.Language;
      if (!s.Title.empty()) text += ", \"" + s.Title + "\"";
      if (s.Default) text += ", default";
      if (s.Forced) text += ", forced";
      return text;
    }
    kind = "subtitle";
    // A file number beyond the added inputs shows as "?".
    if (file - 1 >= int(inputs.size())) return "?";
    const std::string& path = inputs[size_t(file - 1)];
    std::string name = fileNameOf(path);
    std::string charset = charsets[size_t(file - 1)];
    std::string bytes;
    const size_t limit = 1 << 20;
    // With no "subcharenc=" line the encoding is detected from the first 1 MiB, for display only.
    if (charset.empty() && ReadFileStart(path, limit, bytes))
      charset = DetectTextEncoding(bytes, MessageLanguage(), bytes.size() == limit).Charset;
    if (!charset.empty()) name += " (read as " + charset + ")";
    return name;
  };
  int subtitle = 0;
  for (size_t k = 0; k < maps.size(); ++k) {
    std::string kind;
    const std::string from = describe(maps[k].first, maps[k].second, kind);
    // Gives lines like "  #0 video <- #0.0 h264", numbered by map order.
    std::string line = format("  #%d %s <- %s", int(k), kind.c_str(), from.c_str());
    if (kind == "audio") ++result.Audio;
    if (kind == "subtitle") {
      // The n-th mapped subtitle pairs with the n-th "newsubtitle=" block; subtitles beyond the
      // blocks show no codec or language.
      const size_t n = size_t(subtitle++);
      const std::string codec = n < subtitleCodecs.size() ? subtitleCodecs[n] : "";
      if (!codec.empty()) line += codec == "copy" ? " (as it is)" : " (as " + codec + ")";
      if (n < subtitleLanguages.size() && !subtitleLanguages[n].empty())
        line += ", " + subtitleLanguages[n];
      ++result.Subtitles;
    }
    result.Text += line + "\r\n";
  }
  // The burned subtitle gets its own line and counts in Burned, not in Subtitles.
  if (burnFile >= 0) {
    std::string kind;
    result.Text += std::string(burnForced ? "  forced parts of subtitles burned into the picture <- "
                                          : "  subtitles burned into the picture <- ") +
                   describe(burnFile, burnStream, kind) + "\r\n";
    result.Burned = 1;
  }
  // The heading is added only when there is a line, so an empty Text means nothing to list.
  if (!result.Text.empty()) result.Text = "Output streams:\r\n" + result.Text;
  return result;
}

}  // namespace qv
