// Reading profile files, the catalogue and the two-level tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "platform/daylog.h"
#include "profiles/catalogue.h"
#include "profiles/profilereader.h"
#include "profiles/profiletree.h"
#include "testfiles.h"

using qv::EProfileError;
using qv::TProfile;
using qvtest::ScratchDir;

namespace {

// A profile document: group, the Main block and whatever Parameter children the case needs.
std::string profileXml(const std::string& group, const std::string& params,
                       const std::string& format = "mp4", const std::string& name = "Name",
                       const std::string& desc = "Desc") {
  // Name, Desc and the group name go into the language attribute of their elements. SName and
  // ExtName carry spaces and newlines, so every profile built here also exercises the reader's
  // trimming. Format defaults to mp4.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n"
         "  <Group><GroupName language=\"" +
         group +
         "\"/></Group>\n"
         "  <Main><Name language=\"" +
         name + "\"/><Desc language=\"" + desc +
         "\"/>"
         "<SName> DivX </SName><Format>" +
         format +
         "</Format><ExtName>\n  avi\n</ExtName></Main>\n"
         "  <Parameter>" +
         params + "</Parameter>\n</Profile>\n";
}

// Each constant is one Parameter child. The reader copies simpleCandidatesValue and
// simpleCandidatesDisplay into the matching Values and Display fields. An advCandidatesDisplay
// list fills both fields: "25,29.97" here becomes FrameRateDisplay and FrameRateValues alike.
const std::string kVideoCodec = R"(<vcodec Value="mpeg4"/>)";
// The padded Value " 320x240 " reads back as "320x240", so parameter values are trimmed.
const std::string kSize =
    R"(<s Value=" 320x240 " simpleCandidatesDisplay="320x240,640x480" simpleCandidatesValue="320x240,640x480"/>)";
const std::string kBitrate =
    R"(<b Value="768" simpleCandidatesDisplay="Low,High" simpleCandidatesValue="384,768"/>)";
const std::string kRate = R"(<r Value="25" advCandidatesDisplay="25,29.97"/>)";
const std::string kAspect = R"(<aspect Value="4:3" advCandidatesDisplay="4:3,16:9"/>)";
const std::string kACodec = R"(<acodec Value="mp3"/>)";
const std::string kAudioBitrate =
    R"(<ab Value="128" simpleCandidatesDisplay="128 kbps" simpleCandidatesValue="128"/>)";
const std::string kSampleRate = R"(<ar Value="44100" advCandidatesDisplay="22050,44100"/>)";
// Only the first character of the value is converted, so "2 (stereo)" reads as Channels 2 and "10"
// reads as 1.
const std::string kChannels =
    R"x(<ac Value="2 (stereo)" simpleCandidatesDisplay="Mono,Stereo" simpleCandidatesValue="1,2"/>)x";
// vol is the one child read from a lower-case "value" attribute. The padding around 256 is trimmed
// away.
const std::string kVolume = R"(<vol value=" 256 " advCandidatesDisplay="256"/>)";
// The audio children that every video, audio and lossless case shares: ar, ac and vol in that
// order.
const std::string kAudioTail = kSampleRate + kChannels + kVolume;
// Every child a video group reads, with ac second to last; the missing-ac case cuts this string at
// "<ac ".
const std::string kFullVideo =
    kVideoCodec + kSize + kBitrate + kRate + kAspect + kACodec + kAudioBitrate + kAudioTail;

// The fixed path "/p/x.pf" is expected back in FilePath and in every error message.
std::unique_ptr<TProfile> read(const std::string& xml) {
  return qv::ReadProfileText(xml, "/p/x.pf");
}

}  // namespace

TEST(ReadProfile, VideoProfileFieldsAndTrimming) {
  // The group " iPod" keeps its leading space, so it matches no group list and only Group and Main
  // are read. The other fields keep their defaults: "" for strings and -1 for numbers.
  auto p = read(profileXml(" iPod", kFullVideo, " mp4 ", "  Clip\t", " For players "));
  EXPECT_EQ(p->FilePath, "/p/x.pf");
  EXPECT_EQ(p->GroupName, " iPod");  // the group name is taken as written
  EXPECT_EQ(p->Name, "Clip");
  EXPECT_EQ(p->Desc, "For players");
  EXPECT_EQ(p->SName, "DivX");
  EXPECT_EQ(p->Format, "mp4");
  EXPECT_EQ(p->ExtName, "avi");
  // " iPod|" is in no group list: only Group and Main are read.
  EXPECT_EQ(p->VCodec, "");
  EXPECT_EQ(p->Channels, -1);

  // With the exact group "iPod" every Parameter child is read; b and ar land in integer fields.
  p = read(profileXml("iPod", kFullVideo));
  EXPECT_EQ(p->VCodec, "mpeg4");
  EXPECT_EQ(p->Resolution, "320x240");
  EXPECT_EQ(p->ResolutionDisplay, "320x240,640x480");
  EXPECT_EQ(p->VideoQuality, 768);
  EXPECT_EQ(p->VideoQualityValues, "384,768");
  EXPECT_EQ(p->FrameRate, "25");
  EXPECT_EQ(p->FrameRateDisplay, "25,29.97");
  EXPECT_EQ(p->FrameRateValues, "25,29.97");
  EXPECT_EQ(p->Aspect, "4:3");
  EXPECT_EQ(p->AspectValues, "4:3,16:9");
  EXPECT_EQ(p->ACodec, "mp3");
  EXPECT_EQ(p->AudioQuality, "128");
  EXPECT_EQ(p->AudioQualityDisplay, "128 kbps");
  EXPECT_EQ(p->SampleRate, 44100);
  EXPECT_EQ(p->Channels, 2);
  EXPECT_EQ(p->ChannelsValues, "1,2");
  EXPECT_EQ(p->Volume, "256");
  EXPECT_EQ(p->VolumeValues, "256");
  EXPECT_EQ(p->PictureCodec, "");
}

// Each case builds a profile from its group, Parameter children and format, then runs its own
// checks. Which children are required depends on both the group and the format.
TEST(ReadProfile, GroupAndFormatRules) {
  const std::string audioOnly = kACodec + kAudioBitrate + kAudioTail;
  const std::string picture =
      R"(<pcodec Value="png"/><s Value="640x480" simpleCandidatesDisplay="a" simpleCandidatesValue="b"/>)"
      R"(<pt Value="1" simpleCandidatesDisplay="c" simpleCandidatesValue="d"/>)"
      R"(<pi Value="2" simpleCandidatesDisplay="e" simpleCandidatesValue="f"/>)";
  struct Case {
    const char* what;
    std::string group, params, format;
    std::function<void(const TProfile&)> check;
  } cases[] = {
      {"flv needs no vcodec", "Common Video",
       kSize + kBitrate + kRate + kACodec + kAudioBitrate + kAudioTail, "flv",
       [](const TProfile& p) { EXPECT_EQ(p.VCodec, ""); }},
      {"vcd reads b without lists", "Common Video",
       kVideoCodec + kSize + R"(<b Value="1150"/>)" + kRate + kACodec + kAudioBitrate + kAudioTail,
       "vcd",
       [](const TProfile& p) {
         // With the vcd format, b is read without its candidate lists, so the display field stays
         // empty instead of raising an error.
         EXPECT_EQ(p.VideoQuality, 1150);
         EXPECT_EQ(p.VideoQualityDisplay, "");
       }},
      {"no b and no aspect", "HD Video",
       kVideoCodec + kSize + kRate + kACodec + kAudioBitrate + kAudioTail, "mp4",
       [](const TProfile& p) {
         // In HD Video with mp4, a missing b or aspect leaves the defaults, -1 and "", rather than
         // failing.
         EXPECT_EQ(p.VideoQuality, -1);
         EXPECT_EQ(p.VideoQualityValues, "");
         EXPECT_EQ(p.Aspect, "");
         EXPECT_EQ(p.AspectDisplay, "");
       }},
      {"video group with pcm needs no ab", "Common Video",
       kVideoCodec + kSize + kRate + R"(<acodec Value="pcm_s16le"/>)" + kAudioTail, "avi",
       [](const TProfile& p) { EXPECT_EQ(p.AudioQuality, ""); }},
      {"lossless audio needs no ab", "Lossless Audio", R"(<acodec Value="flac"/>)" + kAudioTail,
       "flac",
       [](const TProfile& p) {
         EXPECT_EQ(p.ACodec, "flac");
         EXPECT_EQ(p.AudioQuality, "");
         EXPECT_EQ(p.SampleRate, 44100);
       }},
      {"common audio", "Common Audio", audioOnly, "mp3",
       [](const TProfile& p) {
         EXPECT_EQ(p.AudioQuality, "128");
         EXPECT_EQ(p.Resolution, "");
       }},
      {"only the first character of ac counts", "Common Audio",
       kACodec + kAudioBitrate + kSampleRate +
           R"(<ac Value="10" simpleCandidatesDisplay="" simpleCandidatesValue=""/>)" + kVolume,
       "mp3", [](const TProfile& p) { EXPECT_EQ(p.Channels, 1); }},
      {"Auto sample rate and channels (as the source) read as -1", "Lossless Audio",
       R"(<acodec Value="flac"/><ar Value=" Auto " advCandidatesDisplay="Auto,44100"/>)"
       R"(<ac Value="Auto" simpleCandidatesDisplay="a,b" simpleCandidatesValue="Auto,2"/>)" +
           kVolume,
       "flac",
       [](const TProfile& p) {
         // " Auto " is trimmed and then reads as -1 for both numbers, while ChannelsValues keeps
         // the list "Auto,2" unchanged.
         EXPECT_EQ(p.SampleRate, -1);
         EXPECT_EQ(p.Channels, -1);
         EXPECT_EQ(p.ChannelsValues, "Auto,2");
       }},
      {"a group called only Video is a video group", "Video", kFullVideo, "mp4",
       [](const TProfile& p) { EXPECT_EQ(p.VCodec, "mpeg4"); }},
      {"picture group", "Picture and Animation", picture, "image2",
       [](const TProfile& p) {
         // Picture groups send s to PictureSize and its simpleCandidatesValue "b" to
         // PictureSizeValues, and leave Resolution empty. pt and pi fill their own fields,
         // PiDisplay coming from simpleCandidatesDisplay "e".
         EXPECT_EQ(p.PictureCodec, "png");
         EXPECT_EQ(p.PictureSize, "640x480");
         EXPECT_EQ(p.PictureSizeValues, "b");
         EXPECT_EQ(p.Pt, "1");
         EXPECT_EQ(p.PiDisplay, "e");
         EXPECT_EQ(p.Resolution, "");
       }},
      {"unknown group reads no parameters", "Other", "", "x",
       [](const TProfile& p) { EXPECT_EQ(p.SampleRate, -1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TProfile> p;
    // ASSERT_NO_THROW ends the whole test at the first case that throws; SCOPED_TRACE names that
    // case in the report.
    ASSERT_NO_THROW(p = read(profileXml(c.group, c.params, c.format)));
    c.check(*p);
  }
}

// Every error must carry both a fragment naming the fault and the file path, so a user can locate
// the bad file.
TEST(ReadProfile, BadFilesRaiseErrorsNamingTheProblem) {
  // kFullVideo ends with ar, ac and vol. Cutting at "<ac " and appending kVolume removes only ac.
  const std::string noAc = kFullVideo.substr(0, kFullVideo.find("<ac ")) + kVolume;
  struct Case {
    const char* what;
    std::string xml;
    const char* expected;  // part of the message
  } cases[] = {
      {"not XML", "this is not xml", "cannot be read"},
      {"empty file", "", "cannot be read"},
      {"unclosed element", "<Profile><Group>", "cannot be read"},
      {"group attribute missing", "<Profile><Group><GroupName/></Group></Profile>",
       "\"Group/GroupName\" has no attribute \"language\""},
      {"no Group element", "<Profile/>", "\"Group/GroupName\" has no attribute \"language\""},
      {"b not an integer", profileXml("PSP", kVideoCodec + kSize + R"(<b Value="12a"/>)"),
       "'12a' is not a valid integer value"},
      {"ar empty",
       profileXml("Common Audio", kACodec + kAudioBitrate +
                                      R"(<ar Value="" advCandidatesDisplay=""/>)" + kChannels),
       "\"Parameter/ar\" attribute \"Value\""},
      {"ac not a digit",
       profileXml("Common Audio",
                  kACodec + kAudioBitrate + kSampleRate +
                      R"(<ac Value="two" simpleCandidatesDisplay="" simpleCandidatesValue=""/>)"),
       "'t' is not a valid integer value"},
      {"vol read from lower-case value only",
       profileXml("Common Audio", kACodec + kAudioBitrate + kSampleRate + kChannels +
                                      R"(<vol Value="256" advCandidatesDisplay="256"/>)"),
       "\"Parameter/vol\" has no attribute \"value\""},
      {"list missing", profileXml("Zune", kVideoCodec + R"(<s Value="320x240"/>)"),
       "\"Parameter/s\" has no attribute \"simpleCandidatesDisplay\""},
      {"video group without ac", profileXml("iPhone", noAc), "\"Parameter/ac\" has no attribute"},
  };
  // A read that returns normally counts as a failure. A thrown EProfileError must contain both the
  // expected fragment and "/p/x.pf".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      read(c.xml);
      ADD_FAILURE() << "no error";
    } catch (const EProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("/p/x.pf"), std::string::npos) << e.what();
    }
  }
  // A file that cannot be opened raises the same error type as a malformed one.
  EXPECT_THROW(qv::ReadProfileFile("/nonexistent/none.pf"), EProfileError);
}

namespace {

// "Common Video" is listed twice and the first image wins. a2 names an image outside the icon
// list. The entry "case" differs in case from the file Case.pf, so that file gets no node.
const char kCatalogue[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<catalogue>
  <groups>
    <group id="Common Video" image="Video.BMP"/>
    <group id="Common Audio" image="audio.bmp"/>
    <group id="Common Video" image="second.bmp"/>
  </groups>
  <profiles>
    <!-- comments are not entries -->
    <profile id="a1" image="a1.bmp"/>
    <profile id="a2" image="missing.bmp"/>
    <profile id="a3" image="A3.bmp"/>
    <profile id="m1" image="m1.bmp"/>
    <profile id="case" image="a1.bmp"/>
  </profiles>
</catalogue>
)";

std::string videoProfile(const std::string& name) {
  return profileXml("Common Video", kFullVideo, "avi", name, "desc " + name);
}
std::string audioProfile(const std::string& name) {
  return profileXml("Common Audio", kACodec + kAudioBitrate + kAudioTail, "mp3", name, "d");
}

// Builds a scratch English folder: the catalogue, .pf files at the top and in nested folders, and
// one non-profile file. It then loads the catalogue and the icon names.
struct TreeFixture {
  ScratchDir dir;
  qv::TProfileCatalogue catalogue;
  qv::TProfileTree tree;
  std::string root;

  TreeFixture() {
    root = dir.path() + "/English";
    dir.write("English/pficon.con", kCatalogue);
    dir.write("English/a1.pf", videoProfile("A1"));
    // Not a .pf file, so it is never read; the six profiles are a1, m1, a2, a3, Case and u.
    dir.write("English/notes.txt", "not a profile");
    dir.write("English/sub1/m1.pf", audioProfile("M1"));
    dir.write("English/sub1/a2.pf", videoProfile("A2"));
    dir.write("English/sub2/a3.pf", videoProfile("A3"));
    dir.write("English/sub2/Case.pf", videoProfile("Case"));  // listed only as "case"
    // Its group Other is not in the catalogue, so the tree shows an Other group with ImageIndex -1
    // and no children.
    dir.write("English/sub2/deep/u.pf", profileXml("Other", "", "x", "U", "u"));  // unlisted
    catalogue.Load(root + "/pficon.con");
    // An icon's index is its position in this list. Catalogue images are matched regardless of
    // case, so "Video.BMP" gets 3 and "A3.bmp" gets 1.
    tree.SetIconNames({"a1.bmp", "a3.bmp", "audio.bmp", "video.bmp"});
  }

  // One line per node: two spaces per Level, the node text ("Name - Desc" for profiles), then the
  // image index.
  std::vector<std::string> listing() const {
    std::vector<std::string> lines;
    for (const qv::TProfileNodeRef& n : tree.Nodes())
      lines.push_back(std::string(n.Level * 2, ' ') + n.Node->Text + " [" +
                      std::to_string(n.Node->ImageIndex) + "]");
    return lines;
  }
};

}  // namespace

TEST(ProfileTree, GroupsInFirstReadOrderProfilesInWalkOrder) {
  TreeFixture f;
  qv::LoadProfiles(f.tree, f.root, f.catalogue);
  EXPECT_EQ(f.listing(), (std::vector<std::string>{
                             "Common Video [3]",
                             "  A1 - desc A1 [0]",
                             "  A2 - desc A2 [-1]",
                             "  A3 - desc A3 [1]",
                             "Common Audio [2]",
                             "  M1 - d [-1]",
                             "Other [-1]",
                         }));
  // Every file was read, also those without a node.
  EXPECT_EQ(f.tree.Profiles().size(), 6u);
  // The group keeps the catalogue's first spelling, Video.BMP, not second.bmp from the duplicate
  // entry.
  const qv::TProfileNode& video = f.tree.Groups()[0];
  EXPECT_EQ(video.ImageName, "Video.BMP");
  EXPECT_EQ(video.Data->Name, "A1");  // the file that created the group
  EXPECT_EQ(video.Children[1].Data->FilePath, f.root + "/sub1/a2.pf");
  // The catalogue's image name is stored even though the icon list lacks it; that is why A2 shows
  // index -1.
  EXPECT_EQ(video.Children[1].ImageName, "missing.bmp");
  EXPECT_EQ(f.tree.Groups()[1].Children[0].ImageName, "m1.bmp");
  ASSERT_NE(f.tree.FindNode("A3 - desc A3"), nullptr);
  EXPECT_EQ(f.tree.FindNode("A3 - desc A3")->Data->Name, "A3");
  // FindNode compares the text exactly, so a difference in case finds nothing.
  EXPECT_EQ(f.tree.FindNode("a3 - desc A3"), nullptr);
}

TEST(ProfileTree, DamagedFilesAreSkippedWithALogLineAndTheRestStays) {
  TreeFixture f;
  // Read after sub1's good files; a file that is no XML, one without a required attribute and
  // one whose number is none.
  f.dir.write("English/sub1/zz.pf", "<Profile>\n  <broken");
  f.dir.write("English/sub2/noname.pf", "<Profile><Group><GroupName/></Group></Profile>");
  f.dir.write("English/sub2/deep/rate.pf",
              profileXml("Common Audio", kACodec + kAudioBitrate +
                                             R"(<ar Value="4x" advCandidatesDisplay=""/>)" +
                                             kChannels + kVolume));
  // The day log is opened in the scratch folder so its text can be read back once LoadProfiles has
  // written the skip lines.
  qv::DayLog().Open(f.dir.path() + "/log/");
  const std::vector<std::string> skipped = qv::LoadProfiles(f.tree, f.root, f.catalogue);
  const std::string logText = qvtest::readAll(qv::DayLog().FilePath());
  qv::DayLog().Close();
  // Every good file is in the tree as without the damaged ones.
  TreeFixture good;
  qv::LoadProfiles(good.tree, good.root, good.catalogue);
  EXPECT_EQ(f.listing(), good.listing());
  EXPECT_EQ(f.tree.Profiles().size(), 6u);
  // Each damaged file is named with the byte where its problem is: where the parser stopped, or
  // where the name of the element in question begins.
  const std::string rateXml = qvtest::readAll(f.root + "/sub2/deep/rate.pf");
  const struct {
    const char* file;
    std::string byte;
  } expected[] = {{"/sub1/zz.pf", "(at byte 18)"},
                  {"/sub2/noname.pf", "(at byte 17)"},
                  {"/sub2/deep/rate.pf", "(at byte " + std::to_string(rateXml.find("ar ")) + ")"}};
  // The skipped list follows the walk: sub1's file first, then sub2's own file, then the one in
  // sub2/deep.
  ASSERT_EQ(skipped.size(), 3u);
  for (size_t i = 0; i < skipped.size(); ++i) {
    SCOPED_TRACE(skipped[i]);
    EXPECT_NE(skipped[i].find(f.root + expected[i].file), std::string::npos);
    EXPECT_NE(skipped[i].find(expected[i].byte), std::string::npos);
    // Each skip goes into the day log with this prefix and a CRLF line end.
    EXPECT_NE(logText.find(": ***Profile file skipped: " + skipped[i] + "\r\n"), std::string::npos)
        << logText;
  }
}

// A catalogue entry without "image" is not skipped like a bad file. The error leaves LoadProfiles
// and takes no group with it.
TEST(ProfileTree, DamagedCatalogueEntryStillEndsTheWalk) {
  TreeFixture f;
  qv::TProfileCatalogue noImage;
  noImage.LoadText(R"(<c><groups><g id="Common Video" image="v.bmp"/></groups>
                     <profiles><p id="a1"/></profiles></c>)",
                   "pficon.con");
  EXPECT_THROW(qv::LoadProfiles(f.tree, f.root, noImage), EProfileError);
  EXPECT_TRUE(f.tree.Groups().empty());
}

TEST(ProfileTree, CatalogueEntriesWithoutIdOrImage) {
  ScratchDir d;
  auto catalogue = [](const std::string& groups, const std::string& profiles) {
    qv::TProfileCatalogue c;
    c.LoadText("<c><groups>" + groups + "</groups><profiles>" + profiles + "</profiles></c>",
               "pficon.con");
    return c;
  };
  auto place = [&](qv::TProfileTree& tree, const qv::TProfileCatalogue& c,
                   const std::string& base) {
    // The file path's base name ("a", "b") is the id looked up in the catalogue's profiles.
    tree.AddProfile(qv::ReadProfileText(videoProfile(base), "/f/" + base + ".pf"), c);
  };

  // An entry without "id" fails once a look-up reaches it, not before.
  qv::TProfileCatalogue c1 = catalogue(R"(<g id="Common Video" image="v.bmp"/><g image="x"/>)",
                                       R"(<p id="a" image="a.bmp"/><p image="x"/>)");
  qv::TProfileTree tree;
  EXPECT_NO_THROW(place(tree, c1, "a"));
  EXPECT_THROW(place(tree, c1, "b"), EProfileError);
  EXPECT_EQ(tree.Nodes().size(), 2u);
  EXPECT_EQ(tree.Profiles().size(), 1u);

  // A matching entry without "image" fails; the new group is not left behind.
  qv::TProfileCatalogue c2 = catalogue(R"(<g id="Common Video" image="v.bmp"/>)", R"(<p id="a"/>)");
  qv::TProfileTree tree2;
  try {
    place(tree2, c2, "a");
    FAIL() << "no error";
  } catch (const EProfileError& e) {
    // The message gives the catalogue name passed to LoadText, the entry id, the section and the
    // missing attribute.
    EXPECT_EQ(std::string(e.what()),
              "Profile catalogue \"pficon.con\": entry \"a\" of \"profiles\" has no attribute "
              "\"image\"");
  }
  EXPECT_TRUE(tree2.Groups().empty());
  EXPECT_TRUE(tree2.Profiles().empty());

  // A group entry without "image" also throws, and no group is added.
  qv::TProfileCatalogue c3 = catalogue(R"(<g id="Common Video"/>)", R"(<p id="a" image="a"/>)");
  EXPECT_THROW(place(tree2, c3, "a"), EProfileError);
  EXPECT_TRUE(tree2.Groups().empty());

  qv::TProfileCatalogue bad;
  // Malformed text and a missing catalogue file both raise EProfileError.
  EXPECT_THROW(bad.LoadText("<c><groups></c>", "pficon.con"), EProfileError);
  EXPECT_THROW(bad.Load(d.path() + "/none.con"), EProfileError);
}

TEST(ProfileIcons, NamesAreLowerCasedAndFailuresLoggedAndLeftOut) {
  ScratchDir d;
  // Only .bmp files directly in icons reach the loader: note.txt and sub/deep.bmp are passed over,
  // whatever their case.
  for (const char* f : {"icons/Video.BMP", "icons/broken.bmp", "icons/note.txt",
                        "icons/sub/deep.bmp", "icons/z.bmp"})
    d.write(f, "x");
  qv::DayLog().Open(d.path() + "/log/");
  std::vector<std::string> loaded;
  // The loader receives each full path. broken.bmp throws, which the function writes to the day
  // log and then leaves out of the returned names.
  auto names = qv::LoadProfileIcons(d.path() + "/icons", [&](const std::string& path) {
    if (path.ends_with("broken.bmp")) throw std::runtime_error("Bitmap image is not valid");
    loaded.push_back(path.substr(path.find_last_of('/') + 1));
  });
  std::string logText = qvtest::readAll(qv::DayLog().FilePath());
  qv::DayLog().Close();
  // Returned names are lower-cased ("Video.BMP" becomes "video.bmp"), while the loader saw the
  // names as they are on disk.
  EXPECT_EQ(names, (std::vector<std::string>{"video.bmp", "z.bmp"}));
  EXPECT_EQ(loaded, (std::vector<std::string>{"Video.BMP", "z.bmp"}));
  EXPECT_NE(logText.find(": ***Load Profile Icons Fail: " + d.path() +
                         "/icons/broken.bmp : Bitmap image is not valid\r\n"),
            std::string::npos)
      << logText;
}

// LC_ALL takes precedence over LC_MESSAGES, which takes precedence over LANG. An empty variable
// counts as unset. A value starting "zh" picks Chinese; anything else, unset or "C", picks
// English.
TEST(ProfileFolder, ChosenByTheMessageLanguage) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* folder;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "data/Profiles/Chinese"},
      {nullptr, nullptr, "zh_TW", "data/Profiles/Chinese"},
      {nullptr, nullptr, "en_US.UTF-8", "data/Profiles/English"},
      {nullptr, "zh_HK.UTF-8", "en_US.UTF-8", "data/Profiles/Chinese"},
      {"de_DE.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", "data/Profiles/English"},
      {"", "", "zh", "data/Profiles/Chinese"},
      {nullptr, nullptr, nullptr, "data/Profiles/English"},
      {nullptr, nullptr, "C", "data/Profiles/English"},
  };
  for (const Case& c : cases) {
    // A null value unsets the variable, so the cases cover unset, empty and set.
    auto set = [](const char* var, const char* value) {
      if (value)
        ::setenv(var, value, 1);
      else
        ::unsetenv(var);
    };
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(qv::ChooseProfileFolder(), c.folder) << (c.lang ? c.lang : "(none)");
  }
}
