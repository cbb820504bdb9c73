// The paths module: which folder each file of the program lives in, portable and installed, and
// the folders it makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/paths.h"
#include "testsupport.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// An environment of the test's own.
TEnvironment Env(std::map<std::string, std::string> values) {
  // The map sits behind a shared pointer so every copy of the returned function keeps it alive,
  // and the c_str pointers it hands out stay valid as long as any copy exists.
  auto held = std::make_shared<std::map<std::string, std::string>>(std::move(values));
  return [held](const char* name) -> const char* {
    auto it = held->find(name);
    // A name the map lacks reads as unset and comes back as a null pointer.
    return it == held->end() ? nullptr : it->second.c_str();
  };
}

TEST(PathsTest, PortableFolderKeepsEverythingBesideTheProgram) {
  // No trailing slash is given here, and the expectations below show one added: "/opt/qv/app"
  // becomes the folder "/opt/qv/app/", and every path is built beside it.
  const TAppPaths p = PortablePaths("/opt/qv/app");
  EXPECT_TRUE(p.Portable());
  EXPECT_EQ(p.ProgramDir, "/opt/qv/app/");
  EXPECT_EQ(p.ShippedDir, "/opt/qv/app/");
  EXPECT_EQ(p.ProfileIconsDir(), "/opt/qv/app/images/profile_icons");
  EXPECT_EQ(p.TranslationsDir(), "/opt/qv/app/translations");
  EXPECT_EQ(p.LibraryDir(), "/opt/qv/app/LibAV");
  EXPECT_EQ(p.ConfigFile(), "/opt/qv/app/data/config/config.ini");
  EXPECT_EQ(p.StateDir, "/opt/qv/app/data/config/");
  EXPECT_EQ(p.LogDir, "/opt/qv/app/log/");
  EXPECT_EQ(p.ManifestFile(), "/opt/qv/app/data/config/update.xml");
  EXPECT_EQ(p.AdsDir, "/opt/qv/app/data/ads/");
  // Reports go to the program folder itself, yet that folder is not among the writable folders
  // listed below.
  EXPECT_EQ(p.ReportDir, "/opt/qv/app/");
  EXPECT_EQ(p.UpdateDir, "/opt/qv/app/data/config/");
  // The comparison is ordered: config, then log, then advertisements.
  EXPECT_EQ(p.WritableDirs(), (std::vector<std::string>{"/opt/qv/app/data/config/",
                                                        "/opt/qv/app/log/", "/opt/qv/app/data/ads/"}));
}

TEST(PathsTest, InstalledCopyReadsBelowItsPrefixAndWritesToTheXdgFolders) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string config, state, cache;
  };
  // Each case gives an environment and the three folders it should yield. The third case shows
  // that a trailing slash on HOME adds no second slash, and that empty or relative XDG values fall
  // back to the defaults under HOME.
  const Case cases[] = {
      {"variables set",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_STATE_HOME", "/x/state/"},
        {"XDG_CACHE_HOME", "/x/cache"}},
       "/x/conf/quorvia/", "/x/state/quorvia/", "/x/cache/quorvia/"},
      {"defaults", {{"HOME", "/home/u"}}, "/home/u/.config/quorvia/",
       "/home/u/.local/state/quorvia/", "/home/u/.cache/quorvia/"},
      {"empty and relative values are not taken",
       {{"HOME", "/home/u/"}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", "rel/state"},
        {"XDG_CACHE_HOME", "./c"}},
       "/home/u/.config/quorvia/", "/home/u/.local/state/quorvia/", "/home/u/.cache/quorvia/"},
  };
  for (const Case& c : cases) {
    // The prefix is the parent of the program folder: "/usr/local/bin/" gives "/usr/local/", and
    // share/quorvia and lib/quorvia are read below it.
    const TAppPaths p = InstalledPaths("/usr/local/bin/", Env(c.env));
    EXPECT_FALSE(p.Portable()) << c.what;
    EXPECT_EQ(p.ShippedDir, "/usr/local/share/quorvia/") << c.what;
    EXPECT_EQ(p.ModuleDir, "/usr/local/lib/quorvia/") << c.what;
    EXPECT_EQ(p.LibraryDir(), "/usr/local/lib/quorvia/LibAV") << c.what;
    EXPECT_EQ(p.ConfigFile(), c.config + "config.ini") << c.what;
    EXPECT_EQ(p.StateDir, c.state) << c.what;
    // The log and report folders both come from the state folder, not the config folder.
    EXPECT_EQ(p.LogDir, c.state + "log/") << c.what;
    EXPECT_EQ(p.ReportDir, c.state) << c.what;
    EXPECT_EQ(p.ManifestFile(), c.cache + "update.xml") << c.what;
    EXPECT_EQ(p.AdsDir, c.cache + "ads/") << c.what;
    EXPECT_EQ(p.UpdateDir, "") << c.what << ": no update script is ever looked for";
    // Nothing it writes is below the prefix.
    for (const std::string& dir : p.WritableDirs())
      EXPECT_NE(dir.rfind("/usr/local/", 0), 0u) << c.what << ": " << dir;
  }
}

TEST(PathsTest, HomeFromTheUserDatabaseWhenHomeIsUnset) {
  // There is no trailing slash and no HOME at all, yet "/usr/bin" still yields the prefix "/usr/".
  const TAppPaths p = InstalledPaths("/usr/bin", Env({}));
  EXPECT_EQ(p.ShippedDir, "/usr/share/quorvia/");
  // Root's or this user's home from the user database, or the folder that never exists.
  EXPECT_EQ(p.ConfigDir.back(), '/');
  // Only the shape is checked, because which home is found depends on the user running the test.
  EXPECT_NE(p.ConfigDir.find("/.config/quorvia/"), std::string::npos) << p.ConfigDir;
  EXPECT_EQ(p.ConfigDir[0], '/');
}

TEST(PathsTest, TheMarkerMakesAFolderPortable) {
  const std::string dir = MakeTempSubdir("prefix") + "bin/";
  fs::create_directories(dir);
  const auto env = Env({{"HOME", "/home/u"}});
  // Before the marker exists, the same folder counts as an installed copy.
  EXPECT_FALSE(PathsForProgramDir(dir, env).Portable());
  WriteFile(dir + kPortableMarker, "portable\n");
  const TAppPaths p = PathsForProgramDir(dir, env);
  EXPECT_TRUE(p.Portable());
  // Once the folder is portable, configuration sits in data/config below the program folder
  // itself.
  EXPECT_EQ(p.ConfigDir, dir + "data/config/");
  // A folder of that name is no marker.
  fs::remove(dir + kPortableMarker);
  fs::create_directory(dir + kPortableMarker);
  EXPECT_FALSE(PathsForProgramDir(dir, env).Portable());
}

TEST(PathsTest, TheBuildFolderIsPortable) {
  const std::string app = AppDir();
  ASSERT_FALSE(app.empty());
  // The build folder must hold the marker as a regular file, and that is what makes it portable.
  EXPECT_TRUE(fs::is_regular_file(app + kPortableMarker));
  EXPECT_TRUE(PathsForProgramDir(app, Env({})).Portable());
}

TEST(PathsTest, MakeFolderMakesEveryLevelPrivateForAnInstalledCopy) {
  const std::string top = MakeTempSubdir("make");
  ::umask(022);
  // Under umask 022 a plain mkdir would give 0755, but every level an installed copy creates must
  // come out 0700. Success is reported as an empty message.
  EXPECT_EQ(MakeFolder(top + "a/b/c/", TPathMode::Installed), "");
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((top + level).c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  // A portable copy creates its folders with the umask applied, so umask 022 gives 0755.
  EXPECT_EQ(MakeFolder(top + "p/q", TPathMode::Portable), "");
  struct stat st {};
  ASSERT_EQ(::stat((top + "p/q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "a portable folder's follow the umask";
  // A level that exists is left as it is.
  ::chmod((top + "p").c_str(), 0750);
  // Creating r below the existing p in installed mode must not tighten p's 0750 to 0700.
  EXPECT_EQ(MakeFolder(top + "p/q/r", TPathMode::Installed), "");
  ASSERT_EQ(::stat((top + "p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // A file in the way, and a folder this user cannot write (not for root, who writes anyway).
  WriteFile(top + "file", "x");
  // A regular file where a folder level should be makes creation fail with a message rather than
  // an empty string.
  EXPECT_NE(MakeFolder(top + "file/sub", TPathMode::Installed).find("Cannot create folder"),
            std::string::npos);
  // Root bypasses permission bits, so the read-only checks only mean something for other users.
  if (::geteuid() != 0) {
    fs::create_directory(top + "ro");
    ::chmod((top + "ro").c_str(), 0555);
    // The folder exists but 0555 forbids writing, so MakeFolder reports that instead of a creation
    // failure.
    EXPECT_NE(MakeFolder(top + "ro", TPathMode::Portable).find("Cannot write to folder"),
              std::string::npos);
    EXPECT_NE(MakeFolder(top + "ro/sub", TPathMode::Portable).find("Cannot create folder"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace qv::test
