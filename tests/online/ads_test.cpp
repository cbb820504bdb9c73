// The advertisement timer driven tick by tick against the test's HTTP peer: the stage table,
// the manifest and its sections, rotation at show time, and what bad manifests and bad
// transfers get.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>

#include "online_fixture.h"

namespace qv::test {
namespace {

using AdsTest = OnlineTest;

// Names in a folder, hidden ones included.
std::set<std::string> Listing(const std::string& folder) {
  // A folder that is missing or cannot be opened gives an empty set rather than an error, and the
  // emptiness checks below rely on this.
  std::set<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// Builds <section><e .../>...</section> with each attribute string inserted exactly as written, so
// callers supply the quoting.
std::string Entries(const char* section, const std::vector<std::string>& attrs) {
  std::string xml = std::string("<") + section + ">";
  for (const std::string& a : attrs) xml += "<e " + a + "/>";
  return xml + "</" + section + ">";
}

std::string ManifestXml(const std::vector<std::string>& flash, const std::vector<std::string>& images,
                        const std::vector<std::string>& remove) {
  // An empty list leaves its section out entirely, so a manifest can lack FlashAds or ImageAds;
  // the removal test depends on this.
  std::string xml = "<update>";
  if (!flash.empty()) xml += Entries("FlashAds", flash);
  if (!images.empty()) xml += Entries("ImageAds", images);
  if (!remove.empty()) xml += Entries("AdsRemove", remove);
  return xml + "</update>";
}

TEST_F(AdsTest, TwoOfflineTicksThenAdvertisementsOnDiskEveryTwoMinutes) {
  WriteFile(Manifest(), ManifestXml({"url=\"http://x/a.gif\""}, {"url=\"p.gif\" linkurl=\"http://l\""}, {}));
  WriteFile(Ads("a.gif"), "GIF89a");
  WriteFile(Ads("p.gif"), "GIF89a");
  GoOffline();
  // While offline, the first tick leaves stage 0 with one manifest attempt left. The second tick
  // spends that attempt and moves to stage 1 without logging.
  ads.Tick();
  EXPECT_EQ(ads.AdsStage, 0);
  EXPECT_EQ(ads.ManifestAttemptsLeft, 1);
  ads.Tick();
  EXPECT_EQ(ads.AdsStage, 1);
  EXPECT_TRUE(log.lines.empty()) << "offline ticks fail quietly";
  EXPECT_TRUE(host.flash.empty());

  ads.Tick();  // stage 1: the first showing tick changes the interval once
  ads.Tick();
  // Two ticks cause only one interval change: 120000 ms is the two minutes between showings.
  EXPECT_EQ(host.intervals, std::vector<int>{120000});
  EXPECT_EQ(ads.Interval(), 120000);
  // The single Flash entry wraps around, so both showing ticks play a.gif. Its address on another
  // host still maps to the bare name in the ads folder.
  EXPECT_EQ(host.flash, (std::vector<std::string>{Ads("a.gif"), Ads("a.gif")}));
  ASSERT_EQ(host.pictures.size(), 2u);
  EXPECT_EQ(host.pictures[0], std::make_pair(Ads("p.gif"), std::string("http://l")));
  // Each showing tick brings the page forward once.
  EXPECT_EQ(host.pageForward, 2);
}

TEST_F(AdsTest, SuccessAfterOneFailedUpdate) {
  std::string url = http.Url("/a.gif");
  Serve("update.xml", ManifestXml({"url=\"" + url + "\""}, {}, {}));
  // First tick: the manifest downloads but a.gif is not served yet, so the update fails and is
  // logged as attempt 3.
  ads.Tick();
  Serve("a.gif", "GIF89a-1");
  // Second tick: the file is served now, and the update succeeds as attempt 2.
  ads.Tick();
  std::string manifestOk = std::string("***Download File Success: ") + kDefaultManifestURL;
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Send statistic info Successful.", manifestOk,
                           "***Download File Fail: " + url, "***Update Ads Fail. Attempt: 3",
                           manifestOk, "***Download File Success: " + url,
                           "***Update Ads Success. Attempt: 2"}));
  // After a success no attempts are left, and the timer is at stage 1.
  EXPECT_EQ(ads.AdsAttemptsLeft, 0);
  EXPECT_EQ(ads.AdsStage, 1);
  EXPECT_EQ(ReadFile(Ads("a.gif")), "GIF89a-1");
  EXPECT_TRUE(host.intervals.empty()) << "the interval changes at the first showing tick";
}

TEST_F(AdsTest, ManifestFailuresWhileOnline) {
  settings.values[kKeyManifestURL] = http.Url("/404/update.xml");
  // Two failed manifest downloads use up the manifest attempts and move to stage 1 without any
  // update.
  ads.Tick();
  ads.Tick();
  std::string fail = std::string("***Download File Fail: ") + kDefaultManifestURL;
  EXPECT_EQ(log.Count(fail), 2);
  EXPECT_EQ(ads.AdsStage, 1);
  // A failed manifest download leaves no update.xml behind in the config folder.
  EXPECT_FALSE(Listing(app + "data/config").count("update.xml"));
}

TEST_F(AdsTest, ThreeFailedUpdatesThenStageOneAtTheNextManifest) {
  Serve("update.xml", ManifestXml({"url=\"" + http.Url("/missing.gif") + "\""}, {}, {}));
  // Each of the three ticks downloads the manifest and fails on the missing image, counting one
  // failed update each.
  for (int i = 0; i < 3; ++i) ads.Tick();
  EXPECT_EQ(ads.AdsStage, 0);
  EXPECT_EQ(log.Count("***Update Ads Fail. Attempt: "), 3);
  // The fourth tick moves to stage 1 without another download, as the count of 3 below shows.
  ads.Tick();
  EXPECT_EQ(ads.AdsStage, 1);
  EXPECT_EQ(log.Count("***Download File Fail: " + http.Url("/missing.gif")), 3);
}

TEST_F(AdsTest, FlashAndPictureEntriesRotate) {
  WriteFile(Manifest(), ManifestXml({"url=\"a.gif\"", "url=\"http://h/b.webp\""},
                                    {"url=\"p1.gif\" linkurl=\"http://one\"",
                                     "url=\"p2.gif\" linkurl=\"HTTP://two\"",
                                     "url=\"p3.gif\" linkurl=\"ftp://three\""},
                                    {}));
  for (const char* f : {"a.gif", "b.webp", "p1.gif", "p3.gif"}) WriteFile(Ads(f), "x");
  // Skips the update stages so that every tick below shows advertisements.
  ads.AdsStage = 1;
  // Four ticks run over two Flash entries and three picture entries: Flash goes a, b, a, b, and
  // pictures go p1, p2 (missing), p3, p1.
  for (int i = 0; i < 4; ++i) ads.Tick();
  EXPECT_EQ(host.flash,
            (std::vector<std::string>{Ads("a.gif"), Ads("b.webp"), Ads("a.gif"), Ads("b.webp")}));
  // p2.gif is not on disk: that tick shows no picture but still brings the page forward.
  EXPECT_EQ(host.pictures, (std::vector<std::pair<std::string, std::string>>{
                               {Ads("p1.gif"), "http://one"},
                               {Ads("p3.gif"), "ftp://three"},
                               {Ads("p1.gif"), "http://one"}}));
  EXPECT_EQ(host.pageForward, 4);
  // Indexes after four ticks: 4 mod 2 is 0 for Flash, and 4 mod 3 is 1 for pictures.
  EXPECT_EQ(ads.FlashAdIndex, 0);
  EXPECT_EQ(ads.ImageAdIndex, 1);
}

TEST_F(AdsTest, MissingAndFlashMoviesAreShownAsNothing) {
  WriteFile(Manifest(), ManifestXml({"url=\"movie.swf\"", "url=\"gone.gif\"", "url=\"MOVIE2.SWF\""},
                                    {}, {}));
  WriteFile(Ads("movie.swf"), "FWS");
  WriteFile(Ads("MOVIE2.SWF"), "CWS");
  ads.AdsStage = 1;
  // Flash movies, recognised by their extension in either case, and files not on disk each give an
  // empty path to show.
  for (int i = 0; i < 3; ++i) ads.Tick();
  // The window is still shown each time, with nothing to play.
  EXPECT_EQ(host.flash, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(host.pageForward, 0) << "no picture section, no page change";
}

TEST_F(AdsTest, AddressAndBareNameAreOneLocalFile) {
  Serve("a/b/pic1.gif", "GIF89a-pic");
  Serve("update.xml", ManifestXml({"url=\"" + http.Url("/a/b/pic1.gif") + "\""},
                                  {"url=\"" + http.Url("/pic1.gif") + "\""}, {}));
  ads.Tick();
  EXPECT_EQ(ReadFile(Ads("pic1.gif")), "GIF89a-pic");
  // Both entries map to pic1.gif, so the file is fetched once from its first address and the
  // second address is never requested.
  EXPECT_EQ(http.Requests(), (std::vector<std::string>{"GET /update.xml", "GET /a/b/pic1.gif"}));
  // Attempt 3 is the first attempt, so a single tick was enough.
  EXPECT_TRUE(log.Has("***Update Ads Success. Attempt: 3"));
}

TEST_F(AdsTest, RemovalOnlyWhenBothSectionsHaveEntries) {
  struct Case {
    const char* what;
    bool flash, images;
    bool removed;
  };
  const Case cases[] = {{"Flash only", true, false, false},
                        {"pictures only", false, true, false},
                        {"both", true, true, true}};
  WriteFile(Ads("f.gif"), "x");
  WriteFile(Ads("p.gif"), "x");
  for (const Case& c : cases) {
    // Recreated in each case, because a case that removes it would otherwise leave the next case
    // nothing to test.
    WriteFile(Ads("old.swf"), "FWS");
    WriteFile(Manifest(), ManifestXml(c.flash ? std::vector<std::string>{"url=\"f.gif\""}
                                              : std::vector<std::string>{},
                                      c.images ? std::vector<std::string>{"url=\"p.gif\""}
                                               : std::vector<std::string>{},
                                      {"name=\"old.swf\""}));
    // The update itself succeeds in every case; only whether old.swf is gone differs.
    EXPECT_TRUE(ads.UpdateAdFiles()) << c.what;
    EXPECT_EQ(!Listing(app + "data/ads").count("old.swf"), c.removed) << c.what;
  }
}

TEST_F(AdsTest, NamesThatLeaveTheAdvertisementFolderAreRefused) {
  WriteFile(app + "data/config/config.ini", "[System]\n");
  WriteFile(app + "data/keep", "x");
  WriteFile(Ads("f.gif"), "x");
  Serve("config.ini", "overwritten");
  // The Flash names are f.gif, "..", and an empty name from an address ending in a slash. There is
  // one picture "..", and five removal names that climb out of the folder, are empty or are
  // absolute.
  WriteFile(Manifest(), ManifestXml({"url=\"f.gif\"", "url=\"" + http.Url("/a/..") + "\"",
                                     "url=\"" + http.Url("/dir/") + "\""},
                                    {"url=\"..\""},
                                    {"name=\"../config/config.ini\"", "name=\"..\"", "name=\"\"",
                                     "name=\"/etc/hostname\"", "name=\"../keep\""}));
  EXPECT_TRUE(ads.UpdateAdFiles());
  EXPECT_EQ(ReadFile(app + "data/config/config.ini"), "[System]\n");
  EXPECT_EQ(ReadFile(app + "data/keep"), "x");
  EXPECT_EQ(Listing(app + "data/ads"), std::set<std::string>{"f.gif"});
  // No request is made at all, so none of the refused addresses reaches the peer.
  EXPECT_TRUE(http.Requests().empty());
  // Three file names are refused: two Flash entries and the one picture entry.
  EXPECT_EQ(log.Count("***Skip Ads File, not a plain file name: "), 3);
  EXPECT_TRUE(log.Has("***Skip Ads Remove, not a plain file name: ../config/config.ini"));
  EXPECT_EQ(log.Count("***Skip Ads Remove, not a plain file name: "), 5);
}

TEST_F(AdsTest, BrokenTransfersLeaveNoFileBehind) {
  Serve("cut.gif", std::string(4000, 'c'));
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {{"not found", "/404/a.gif"},
                        {"cut short", "/truncated/cut.gif"},
                        {"announced 1 GB", "/oversized/1073741824/big.gif"},
                        {"endless", "/endless/huge.gif"},
                        {"never answers", "/hang/slow.gif"},
                        {"too slow", "/slow/30000/cut.gif"}};
  std::vector<std::string> urls;
  // The path tells the test peer how to misbehave, as each case's label describes.
  for (const Case& c : cases) urls.push_back("url=\"" + http.Url(c.path) + "\"");
  WriteFile(Manifest(), ManifestXml(urls, {}, {}));
  // With every transfer failing, the update reports failure.
  EXPECT_FALSE(ads.UpdateAdFiles());
  for (const Case& c : cases)
    EXPECT_TRUE(log.Has("***Download File Fail: " + http.Url(c.path))) << c.what;
  EXPECT_TRUE(Listing(app + "data/ads").empty()) << "no half file, no temporary file";

  // The next update tries again and gets a whole file.
  WriteFile(Manifest(), ManifestXml({"url=\"" + http.Url("/cut.gif") + "\""}, {}, {}));
  // The same address, now served whole, succeeds: nothing left from the cut attempt stands in the
  // way.
  EXPECT_TRUE(ads.UpdateAdFiles());
  EXPECT_EQ(ReadFile(Ads("cut.gif")), std::string(4000, 'c'));
}

TEST_F(AdsTest, ManifestThatIsNotXml) {
  // An HTML page with an unclosed <br> and no closing html tag is malformed XML, unlike the
  // plain-text case further down.
  Serve("update.xml", "<html><body>Service unavailable<br></body>");
  WriteFile(Ads("keep.gif"), "x");
  // Malformed XML throws out of Tick and is logged once.
  EXPECT_THROW(ads.Tick(), EManifestError);
  EXPECT_EQ(log.Count("***The manifest "), 1);
  EXPECT_EQ(ads.AdsStage, 0);
  EXPECT_EQ(ads.AdsAttemptsLeft, 3) << "the error leaves the tick before the update is counted";
  // The advertisement folder is left as it was when the manifest cannot be read.
  EXPECT_EQ(Listing(app + "data/ads"), std::set<std::string>{"keep.gif"});

  ads.AdsStage = 1;
  // At stage 1 the manifest is read again before showing, it throws again, and nothing is shown.
  EXPECT_THROW(ads.Tick(), EManifestError);
  EXPECT_TRUE(host.flash.empty());

  // An empty manifest is no error: the update fails quietly, nothing is shown.
  WriteFile(Manifest(), "  \n");
  // A manifest of only whitespace, read at stage 1, does not throw.
  EXPECT_NO_THROW(ads.Tick());
  ads.AdsStage = 0;
  Serve("update.xml", "");
  // An empty download at stage 0 makes the update fail quietly instead of throwing.
  EXPECT_NO_THROW(ads.Tick());
  EXPECT_TRUE(log.Has("***Update Ads Fail. Attempt: 3"));
}

// What a manifest says reaches the day log with its control characters escaped: a line break in
// an address cannot forge a log line of its own, nor an escape sequence reach a terminal.
TEST_F(AdsTest, ControlCharactersFromTheManifestAreEscapedInTheLog) {
  // &#10;, &#27;, &#13; and &#9; are XML character references that put a line feed, an escape, a
  // carriage return and a tab into the parsed values.
  WriteFile(Manifest(), ManifestXml({"url=\"" + http.Url("/a") + "&#10;***Update Ads Success.gif\""},
                                    {"url=\"p&#27;[2Jq&#13;.gif\""},
                                    {"name=\"../x&#9;y\""}));
  // Neither file can be fetched, so the update reports failure.
  EXPECT_FALSE(ads.UpdateAdFiles());
  for (const std::string& line : log.lines)
    for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;
  // Line feed, carriage return and tab become \n, \r and \t, and escape becomes \x1b.
  EXPECT_TRUE(log.Has("***Download File Fail: " + http.Url("/a") + "\\n***Update Ads Success.gif"));
  EXPECT_TRUE(log.Has("***Download File Fail: p\\x1b[2Jq\\r.gif"));
  EXPECT_TRUE(log.Has("***Skip Ads Remove, not a plain file name: ../x\\ty"));
  // The backslash is doubled so that escapes stay unambiguous. DEL and the bytes c2 85 become \x
  // escapes, while c3 a9 passes through unchanged.
  EXPECT_EQ(EscapeControls("a\\b\x7f\xc2\x85\xc3\xa9"), "a\\\\b\\x7f\\xc2\\x85\xc3\xa9");
}

// A file name as long as the file system takes (here 250 bytes) downloads: the temporary name
// beside it is shortened, not the final one.
TEST_F(AdsTest, LongAdvertisementNamesDownload) {
  // 246 n's plus ".gif" make the 250-byte name.
  const std::string name = std::string(246, 'n') + ".gif";
  Serve(name, "GIF89a-long");
  WriteFile(Manifest(), ManifestXml({"url=\"" + http.Url("/" + name) + "\""}, {}, {}));
  EXPECT_TRUE(ads.UpdateAdFiles());
  EXPECT_EQ(ReadFile(Ads(name)), "GIF89a-long");
  // Only the final file remains; the shortened temporary name is gone.
  EXPECT_EQ(Listing(app + "data/ads"), std::set<std::string>{name});
}

// A manifest of plain text (a proxy's error page, say) is no manifest: the update fails and the
// log says what the file holds.
TEST_F(AdsTest, ManifestOfPlainTextIsLoggedAsSuch) {
  Serve("update.xml", "Service unavailable\r\nTry again later\n");
  // Plain text is logged rather than thrown, unlike the malformed HTML above.
  EXPECT_NO_THROW(ads.Tick());
  EXPECT_TRUE(log.Has("***The manifest " + Manifest() + " is plain text, not XML: Service unavailable"));
  EXPECT_TRUE(log.Has("***Update Ads Fail. Attempt: 3"));
  ads.AdsStage = 1;
  EXPECT_NO_THROW(ads.Tick());
  EXPECT_TRUE(host.flash.empty());
  // Reading it again at stage 1 logs a second time and shows nothing.
  EXPECT_EQ(log.Count("***The manifest "), 2);
}

// A runner that lets a timer tick arrive while a transfer runs, as the window's event loop does.
struct ReentrantRunner : TTransferRunner {
  TAdsControl* ads = nullptr;
  int nested = 0;
  void RunAndWait(const std::function<void()>& work) override {
    // The bound of three nested ticks stops a Tick that did re-enter from recursing without end.
    if (ads && nested++ < 3) ads->Tick();
    work();
  }
};

TEST_F(AdsTest, TickDuringATickIsIgnored) {
  ReentrantRunner reentrant;
  reentrant.ads = &ads;
  // Every transfer of the ticks below now runs through the re-entrant runner.
  context.runner = &reentrant;
  GoOffline();
  ads.Tick();
  // At least one nested tick was attempted during the outer tick.
  EXPECT_GT(reentrant.nested, 0);
  // Only the outer tick counted: one manifest attempt is left, as after a single offline tick.
  EXPECT_EQ(ads.ManifestAttemptsLeft, 1);
  EXPECT_EQ(probe.reachableCalls, 2) << "the report's check and the manifest's, nothing nested";
}

}  // namespace
}  // namespace qv::test
