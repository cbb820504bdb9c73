// The settings file reader/writer and the documents folder, on real files in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/inifile.h"
#include "platform/mydocs.h"
#include "testsupport.h"

namespace qv {
namespace {

const char kSample[] =
    "; settings of the converter\r\n"
    "orphan=before any section\r\n"
    "[Preference]\r\n"
    "  LastOutputPath =  /home/u/Videos  \r\n"
    "# a comment = not a key\r\n"
    "lastprofile=MP4 - phone\r\n"
    "\r\n"
    "[System]\r\n"
    "HelpCenter=http://127.0.0.1/help\r\n"
    "[preference]\r\n"
    "ThreadPriority=tpIdle\r\n";

TEST(IniFile, ReadsKeysWithoutRegardToCaseTrimmedFromTheFirstSection) {
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Preference", "LastOutputPath", "/home/u/Videos"},
      {"PREFERENCE", "lastoutputpath", "/home/u/Videos"},
      {" Preference ", "LastProfile", "MP4 - phone"},
      {"System", "helpcenter", "http://127.0.0.1/help"},
      {"Preference", "# a comment", std::nullopt},
      {"Preference", "orphan", std::nullopt},
      // Only the first section of a name counts.
      {"Preference", "ThreadPriority", std::nullopt},
      {"Nothing", "LastProfile", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IniFindValue(kSample, c.section, c.key), c.want) << c.section << "/" << c.key;
}

TEST(IniFile, TextThatIsNoIniHoldsNoKeys) {
  const std::string junk("\x00\xff[\n=\n[[]]]=x\n\x89PNG\r\n", 18);
  EXPECT_EQ(IniFindValue(junk, "Preference", "LastProfile"), std::nullopt);
  EXPECT_EQ(IniFindValue("", "Preference", "LastProfile"), std::nullopt);
  // An unclosed section header still names its section.
  EXPECT_EQ(IniFindValue("[System\nupdateURL = u \n", "system", "UPDATEURL"), "u");
}

TEST(IniFile, WriteChangesOnlyItsLineAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  const Case cases[] = {
      {"replace in place, CR LF kept",
       "; c\r\n[Preference]\r\nLastProfile = old \r\nX=1\r\n", "preference", "LASTPROFILE", "new",
       "; c\r\n[Preference]\r\nLASTPROFILE=new\r\nX=1\r\n"},
      {"new key after the section's last key, before the next section",
       "[Preference]\nA=1\n\n[System]\nB=2\n", "Preference", "C", "3",
       "[Preference]\nA=1\nC=3\n\n[System]\nB=2\n"},
      {"new key in an empty section", "[Preference]\n[System]\n", "Preference", "A", "1",
       "[Preference]\nA=1\n[System]\n"},
      {"new section appended, last line without its end", "[System]\nB=2", "Preference",
       "LastProfile", "p", "[System]\nB=2\n[Preference]\nLastProfile=p\n"},
      {"empty text", "", "Preference", "LastProfile", " p q ", "[Preference]\nLastProfile=p q\n"},
      {"only the first of two same-named sections", "[P]\nA=1\n[Q]\n[p]\nA=2\n", "P", "A", "9",
       "[P]\nA=9\n[Q]\n[p]\nA=2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IniSetValue(c.before, c.section, c.key, c.value), c.after) << c.name;
  }
}

TEST(IniFile, EveryAccessOpensTheFileAfresh) {
  std::string dir = test::MakeTempSubdir("ini");
  dir.pop_back();
  // The folder of the settings file is made on the first write.
  TIniFile ini(dir + "/config/config.ini");
  EXPECT_EQ(ini.ReadString("Preference", "LastProfile", "fallback"), "fallback");
  ini.WriteString("Preference", "LastProfile", "A - b");
  EXPECT_EQ(ini.ReadString("preference", "lastprofile", ""), "A - b");
  // Another writer changes the file between two reads: the second read sees it.
  ASSERT_TRUE(test::WriteFile(dir + "/config/config.ini",
                              "[Preference]\nLastProfile=changed outside\n; keep me\n"));
  EXPECT_EQ(ini.ReadString("Preference", "LastProfile", ""), "changed outside");
  ini.WriteString("System", "updateURL", "http://127.0.0.1/u.xml");
  EXPECT_EQ(test::ReadFile(dir + "/config/config.ini"),
            "[Preference]\nLastProfile=changed outside\n; keep me\n"
            "[System]\nupdateURL=http://127.0.0.1/u.xml\n");
}

TEST(IniFile, AWriteTheSystemRefusesRaises) {
  std::string dir = test::MakeTempSubdir("ini-refused");
  dir.pop_back();
  // A folder where the file should be: refused even for the superuser.
  ASSERT_EQ(::mkdir((dir + "/config.ini").c_str(), 0755), 0);
  TIniFile folder(dir + "/config.ini");
  EXPECT_THROW(folder.WriteString("Preference", "LastProfile", "x"), EIniError);
  EXPECT_EQ(folder.ReadString("Preference", "LastProfile", "d"), "d");
  // A missing folder two levels up is not made.
  EXPECT_THROW(TIniFile(dir + "/a/b/config.ini").WriteString("P", "K", "v"), EIniError);
  // A value that would start a line of its own is refused, and the file stays as it was.
  TIniFile ini(dir + "/ok.ini");
  ini.WriteString("Preference", "LastOutputPath", "/a");
  EXPECT_THROW(ini.WriteString("Preference", "LastOutputPath", "/b\n[System]\nupdateURL=x"),
               EIniError);
  EXPECT_EQ(test::ReadFile(dir + "/ok.ini"), "[Preference]\nLastOutputPath=/a\n");
}

// A write never changes the old file in place: the new text is a new file renamed over it, with
// the old file's permissions, no temporary file left beside it, and a link to the settings file
// kept as a link.
TEST(IniFile, AWriteReplacesTheFileWhole) {
  std::string dir = test::MakeTempSubdir("ini-replace");
  dir.pop_back();
  const std::string path = dir + "/config.ini";
  ASSERT_TRUE(test::WriteFile(path, "; mine\n[Preference]\nLastProfile=old\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // A reader holding the old file keeps reading the whole old text.
  FILE* held = ::fopen(path.c_str(), "r");
  ASSERT_NE(held, nullptr);
  TIniFile(path).WriteString("Preference", "LastProfile", "new");
  char buf[128] = {};
  size_t n = ::fread(buf, 1, sizeof buf - 1, held);
  ::fclose(held);
  EXPECT_EQ(std::string(buf, n), "; mine\n[Preference]\nLastProfile=old\n");
  EXPECT_EQ(test::ReadFile(path), "; mine\n[Preference]\nLastProfile=new\n");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Through a symbolic link: the link stays, the file it names gets the text.
  const std::string link = dir + "/link.ini";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  TIniFile(link).WriteString("System", "HelpCenter", "http://127.0.0.1/h");
  struct stat l;
  ASSERT_EQ(::lstat(link.c_str(), &l), 0);
  EXPECT_TRUE(S_ISLNK(l.st_mode));
  EXPECT_EQ(test::ReadFile(path),
            "; mine\n[Preference]\nLastProfile=new\n[System]\nHelpCenter=http://127.0.0.1/h\n");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // config.ini and link.ini
}

// ---- documents folder ------------------------------------------------------------------------

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MyDocuments, FollowsTheUserDirsFileThenDocumentsThenHome) {
  EnvGuard home("HOME"), config("XDG_CONFIG_HOME");
  std::string h = test::MakeTempSubdir("home");
  h.pop_back();  // without its trailing "/"
  ::setenv("HOME", h.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(MyDocumentsPath(), h);  // nothing else there
  ASSERT_EQ(::mkdir((h + "/Documents").c_str(), 0755), 0);
  EXPECT_EQ(MyDocumentsPath(), h + "/Documents");
  ASSERT_EQ(::mkdir((h + "/.config").c_str(), 0755), 0);
  ASSERT_TRUE(test::WriteFile(h + "/.config/user-dirs.dirs",
                              "# written by xdg-user-dirs-update\n"
                              "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"));
  EXPECT_EQ(MyDocumentsPath(), h + "/Dokumente");
  // XDG_CONFIG_HOME moves the file.
  const std::string other = test::MakeTempSubdir("xdgconfig");
  ASSERT_TRUE(test::WriteFile(other + "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n"));
  ::setenv("XDG_CONFIG_HOME", other.c_str(), 1);
  EXPECT_EQ(MyDocumentsPath(), "/srv/docs");
}

TEST(MyDocuments, UserDirsEntries) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"", "/h/Documents"},
      {"  XDG_DOCUMENTS_DIR = \"/data/My \\\"Docs\\\"\"", "/data/My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/h"},
      {"XDG_DOCUMENTS_DIR=\"relative/path\"", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOMEX/a\"", ""},
      {"#XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"", ""},
      {"XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"/b\"", "/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUserDirsDocuments(c.text, "/h"), c.want) << c.text;
}

}  // namespace
}  // namespace qv
