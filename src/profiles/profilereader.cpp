/*
 * Parses one profile XML document into a TProfile and provides the group tests and file name
 * helpers. ReadProfileFile and ReadProfileText load a pugixml document and pass it to
 * readDocument. readDocument reads the Group and Main sections, then reads the video, audio or
 * picture parameters according to the group lists through a ProfileDocReader. ProfileDocReader
 * turns every missing attribute or bad number into an EProfileError naming the file and byte
 * offset, so one failure aborts the whole profile.
 */
#include "profiles/profilereader.h"

#include <pugixml.hpp>

#include "profiles/textrules.h"
#include "profiles/xmltext.h"

namespace qv {

namespace {

// Every name ends in '|' so that a group name with '|' appended can be found as a contiguous part;
// an empty group name gives "|", which occurs in all three lists.
const char kVideoGroups[] =
    "Mobile Phone|Apple TV|Portable Multimedia Device|Common Video|Wii and DS|HD Video|iPhone|"
    "iPod|PS3|PSP|Xbox HD Video|Zune|";
const char kAudioGroups[] = "Common Audio|Lossless Audio|";
const char kPictureGroups[] = "Picture and Animation|";

// Reads the items of one document; every failure names the file and the item.
class ProfileDocReader {
 public:
  // path_ is held by reference, so the reader must not outlive the string passed in; readDocument
  // keeps both in one scope.
  ProfileDocReader(const pugi::xml_node& root, const std::string& path)
      : root_(root), path_(path) {}

  // "Element/Child" attribute, untrimmed; missing attribute (or element) is an error.
  std::string attr(const char* element, const char* child, const char* name) const {
    // child() of a null node is null too, so one attribute check covers a missing element, child
    // or attribute.
    const pugi::xml_node parent = root_.child(element);
    const pugi::xml_node node = parent.child(child);
    pugi::xml_attribute a = node.attribute(name);
    // The message points at the deepest node that exists: the child, else the element, else the
    // root.
    if (!a)
      fail(std::string("element \"") + element + "/" + child + "\" has no attribute \"" + name +
               "\"",
           node     ? node
           : parent ? parent
                    : root_);
    return a.value();
  }
  // Element text; a missing element reads as empty.
  std::string text(const char* element, const char* child) const {
    return xmltext::ElementText(root_.child(element).child(child));
  }
  std::string param(const char* child, const char* name) const {
    return Trim(attr("Parameter", child, name));
  }
  int32_t paramInt(const char* child, const char* name, size_t prefixLength = 0) const {
    std::string value = param(child, name);
    // With a prefix length only that many leading characters are parsed, e.g. "2 (stereo)" with
    // length 1 reads "2".
    std::string digits = prefixLength ? value.substr(0, prefixLength) : value;
    auto v = TryStrToInt(digits);
    if (!v)
      fail("'" + digits + "' is not a valid integer value (\"Parameter/" + child +
               "\" attribute \"" + name + "\")",
           root_.child("Parameter").child(child));
    return *v;
  }
  // Any child node of "Parameter" with exactly this name.
  bool hasParam(const char* child) const {
    // Every child node is compared by its exact, case-sensitive name.
    for (pugi::xml_node n : root_.child("Parameter").children())
      if (std::string_view(n.name()) == child) return true;
    return false;
  }

  // The message names the file, the problem and the byte where the element in question (or
  // the nearest element that exists) begins.
  [[noreturn]] void fail(const std::string& what, const pugi::xml_node& where) const {
    // offset_debug gives -1 when no offset is known, and the byte note is then left out.
    const ptrdiff_t offset = where.offset_debug();
    throw EProfileError("Profile file \"" + path_ + "\": " + what +
                        (offset >= 0 ? " (at byte " + std::to_string(offset) + ")" : ""));
  }

 private:
  pugi::xml_node root_;
  const std::string& path_;
};

void readVideo(const ProfileDocReader& r, TProfile& p) {
  // Formats found in "flv swf" skip vcodec, so VCodec stays empty and the attribute need not
  // exist.
  if (!OccursInside(p.Format, "flv swf")) p.VCodec = r.param("vcodec", "Value");
  p.Resolution = r.param("s", "Value");
  p.ResolutionDisplay = r.param("s", "simpleCandidatesDisplay");
  p.ResolutionValues = r.param("s", "simpleCandidatesValue");
  // "b" is optional; without it VideoQuality stays -1, which OptionsUsed reads as no video bit
  // rate.
  if (r.hasParam("b")) {
    p.VideoQuality = r.paramInt("b", "Value");
    // vcd profiles keep their bit rate but get no candidate lists, so their video quality combo is
    // empty.
    if (p.Format != "vcd") {
      p.VideoQualityDisplay = r.param("b", "simpleCandidatesDisplay");
      p.VideoQualityValues = r.param("b", "simpleCandidatesValue");
    }
  }
  p.FrameRate = r.param("r", "Value");
  // The frame rate's display list doubles as its value list.
  p.FrameRateDisplay = p.FrameRateValues = r.param("r", "advCandidatesDisplay");
  if (r.hasParam("aspect")) {
    p.Aspect = r.param("aspect", "Value");
    p.AspectDisplay = p.AspectValues = r.param("aspect", "advCandidatesDisplay");
  }
}

// "acodec" through "vol", shared by video and audio groups.
void readAudio(const ProfileDocReader& r, TProfile& p, bool readBitrate) {
  p.ACodec = r.param("acodec", "Value");
  // Codecs whose name starts with "pcm" have no bit rate, so "ab" is neither read nor required.
  if (readBitrate && p.ACodec.compare(0, 3, "pcm") != 0) {
    p.AudioQuality = r.param("ab", "Value");
    p.AudioQualityDisplay = r.param("ab", "simpleCandidatesDisplay");
    p.AudioQualityValues = r.param("ab", "simpleCandidatesValue");
  }
  // "Auto" (as the source) reads as -1 for the sample rate and the channels.
  const bool autoRate = r.param("ar", "Value") == "Auto";
  // "Auto" is tested before parsing, so it never reaches paramInt and its error.
  p.SampleRate = autoRate ? -1 : r.paramInt("ar", "Value");
  p.SampleRateDisplay = p.SampleRateValues = r.param("ar", "advCandidatesDisplay");
  const std::string ac = r.param("ac", "Value");
  // Only the first word decides, e.g. "Auto (source)" counts as Auto.
  const bool autoChannels = ac.substr(0, ac.find(' ')) == "Auto";
  p.Channels = autoChannels ? -1 : r.paramInt("ac", "Value", 1);  // only the first character counts
  p.ChannelsDisplay = r.param("ac", "simpleCandidatesDisplay");
  p.ChannelsValues = r.param("ac", "simpleCandidatesValue");
  // This parameter's attribute is "value" in lower case, unlike the others' "Value".
  p.Volume = r.param("vol", "value");
  p.VolumeDisplay = p.VolumeValues = r.param("vol", "advCandidatesDisplay");
}

void readPicture(const ProfileDocReader& r, TProfile& p) {
  p.PictureCodec = r.param("pcodec", "Value");
  p.PictureSize = r.param("s", "Value");
  p.PictureSizeDisplay = r.param("s", "simpleCandidatesDisplay");
  p.PictureSizeValues = r.param("s", "simpleCandidatesValue");
  p.Pt = r.param("pt", "Value");
  p.PtDisplay = r.param("pt", "simpleCandidatesDisplay");
  p.PtValues = r.param("pt", "simpleCandidatesValue");
  p.Pi = r.param("pi", "Value");
  p.PiDisplay = r.param("pi", "simpleCandidatesDisplay");
  p.PiValues = r.param("pi", "simpleCandidatesValue");
}

std::unique_ptr<TProfile> readDocument(const pugi::xml_document& doc,
                                       const pugi::xml_parse_result& parsed,
                                       const std::string& path) {
  if (!parsed)
    throw EProfileError("Profile file \"" + path + "\" cannot be read: " + parsed.description() +
                        " (at byte " + std::to_string(parsed.offset) + ")");
  ProfileDocReader r(doc.document_element(), path);
  auto p = std::make_unique<TProfile>();
  p->FilePath = path;
  // The group name is not trimmed, so it must match a list entry exactly, spaces included.
  p->GroupName = r.attr("Group", "GroupName", "language");
  p->Name = Trim(r.attr("Main", "Name", "language"));
  p->Desc = Trim(r.attr("Main", "Desc", "language"));
  p->SName = Trim(r.text("Main", "SName"));
  p->Format = Trim(r.text("Main", "Format"));
  p->ExtName = Trim(r.text("Main", "ExtName"));
  // The group tests are independent, so a group in several lists has every matching section read.
  if (IsVideoGroup(p->GroupName)) {
    readVideo(r, *p);
    readAudio(r, *p, true);
  }
  // Lossless Audio reads no bit rate, which leaves AudioQuality and its lists empty.
  if (IsAudioGroup(p->GroupName)) readAudio(r, *p, p->GroupName != "Lossless Audio");
  if (IsPictureGroup(p->GroupName)) readPicture(r, *p);
  return p;
}

}  // namespace

std::string ProfileKey(const TProfile& profile) {
  const std::string& path = profile.FilePath;
  const size_t file = path.find_last_of('/');
  if (file == std::string::npos) return path;
  // "/sets/05_hd/mp4.pf" gives "05_hd/mp4.pf"; a path with at most one slash, such as
  // "05_hd/mp4.pf" or "/mp4.pf", comes back whole.
  const size_t folder = file == 0 ? std::string::npos : path.find_last_of('/', file - 1);
  return folder == std::string::npos ? path : path.substr(folder + 1);
}

bool IsVideoGroup(const std::string& g) { return OccursInside(g + "|", kVideoGroups); }
bool IsAudioGroup(const std::string& g) { return OccursInside(g + "|", kAudioGroups); }
bool IsPictureGroup(const std::string& g) { return OccursInside(g + "|", kPictureGroups); }

std::unique_ptr<TProfile> ReadProfileFile(const std::string& path) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  return readDocument(doc, parsed, path);
}

std::unique_ptr<TProfile> ReadProfileText(std::string_view xml, const std::string& path) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  return readDocument(doc, parsed, path);
}

std::string ProfileBaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // The folder part is cut first, so a dot in a folder is not seen; only the last dot counts, e.g.
  // "a/mp4.h264.pf" gives "mp4.h264".
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace qv
