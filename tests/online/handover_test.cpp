// The hand-over to a pending update at exit: a script that came inside a verified upgrade is
// started detached by its launcher; a script planted by anyone else, or in a folder that others
// can write, or in an installed copy, is refused and never run.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <thread>

#include "online/handover.h"
#include "peers.h"
#include "testsupport.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) { return fs::exists(path); }

// Waits for a file that a detached process writes (bounded: a missing file fails the test).
std::optional<std::string> WaitForFile(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (auto text = ReadFile(path); text && !text->empty() && text->back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

class HandOverTest : public ::testing::Test {
 protected:
  HandOverTest() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(key_.data(), secret_);
  }

  // Places `text` as the pending script of the folder, with a signature file: the upgrade's own
  // (signed) or `signatureText` as it is.
  void Plant(const std::string& app, const std::string& text, bool signedByUs = true) {
    WriteFile(app + "data/config/update.sh", text);
    ::chmod((app + "data/config/update.sh").c_str(), 0700);
    if (!signedByUs) return;
    const std::string message = UpgradeScriptSignedPrefix({1, 0, 1, 0}) + text;
    TUpgradeSignature sig{};
    crypto_sign_state st;
    crypto_sign_init(&st);
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_sign_final_create(&st, sig.data(), nullptr, secret_);
    WriteFile(app + "data/config/update.sh.sig", UpdateSignatureText({1, 0, 1, 0}, sig));
    ::chmod((app + "data/config/update.sh.sig").c_str(), 0600);
  }

  THandOverOutcome HandOver(const std::string& app) {
    return HandOverToPendingUpdate(PortablePaths(app), key_);
  }

  TUpgradeKey key_{};
  unsigned char secret_[crypto_sign_SECRETKEYBYTES];
};

TEST_F(HandOverTest, VerifiedScriptRunsDetachedWithStart) {
  // A folder name that a shell would split and expand.
  std::string app = MakeTempSubdir("it's $HOME a `dir`");
  fs::create_directories(app + "data/config");
  std::string report = app + "report.txt";
  Plant(app, "echo \"$1|$(pwd)/|$(ps -o sid= -p $$ | tr -d ' ')|$(tty)\" > report.txt\n");
  ASSERT_EQ(HandOver(app).result, THandOverResult::started) << HandOver(app).reason;
  auto text = WaitForFile(report);
  ASSERT_TRUE(text) << "the pending script did not run";
  std::string line = text->substr(0, text->size() - 1);
  auto f1 = line.find('|'), f2 = line.find('|', f1 + 1), f3 = line.find('|', f2 + 1);
  EXPECT_EQ(line.substr(0, f1), "/start");
  EXPECT_EQ(line.substr(f1 + 1, f2 - f1 - 1), app) << "runs in the program folder";
  EXPECT_NE(line.substr(f2 + 1, f3 - f2 - 1), std::to_string(::getsid(0))) << "a session of its own";
  EXPECT_EQ(line.substr(f3 + 1), "not a tty");
  EXPECT_TRUE(Exists(app + "data/config/update.sh")) << "the pending script is left alone";
  EXPECT_TRUE(Exists(app + "data/config/update-start.sh"));

  // Every exit starts it again.
  fs::remove(report);
  ASSERT_EQ(HandOver(app).result, THandOverResult::started);
  EXPECT_TRUE(WaitForFile(report));
}

// A script that did not come inside a verified upgrade, or that somebody else could have
// changed, never runs; the caller is told why (the window writes it to the day log).
TEST_F(HandOverTest, PlantedScriptsAreRefused) {
  const uid_t other = 4001;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const std::string& app)> prepare;
    const char* because;  // a part of the reason
    bool needsRoot;       // only root can give a file to another user
  };
  const std::string text = "touch ran\n";
  const Case cases[] = {
      {"no signature", [&](const std::string& app) { Plant(app, text, false); }, "no signature",
       false},
      {"signature of another script",
       [&](const std::string& app) {
         Plant(app, text);
         WriteFile(app + "data/config/update.sh", "touch ran; echo more\n");
       },
       "does not match", false},
      {"garbled signature file",
       [&](const std::string& app) {
         Plant(app, text);
         WriteFile(app + "data/config/update.sh.sig", "Version=1.0.1.0\nSignature=00\n");
       },
       "cannot be read", false},
      {"update folder others can write",
       [&](const std::string& app) {
         Plant(app, text);
         ::chmod((app + "data/config").c_str(), 0777);
       },
       "can be written by other users", false},
      {"program folder others can write",
       [&](const std::string& app) {
         Plant(app, text);
         ::chmod(app.c_str(), 0775);
       },
       "can be written by other users", false},
      {"script others can write",
       [&](const std::string& app) {
         Plant(app, text);
         ::chmod((app + "data/config/update.sh").c_str(), 0666);
       },
       "can be written by other users", false},
      {"script as a link into a folder others can write",
       [&](const std::string& app) {
         Plant(app, text);
         const std::string elsewhere = MakeTempSubdir("elsewhere");
         ::chmod(elsewhere.c_str(), 0777);
         WriteFile(elsewhere + "x.sh", text);
         fs::remove(app + "data/config/update.sh");
         fs::create_symlink(elsewhere + "x.sh", app + "data/config/update.sh");
       },
       "can be written by other users", false},
      {"script of another user",
       [&](const std::string& app) {
         Plant(app, text);
         EXPECT_EQ(::chown((app + "data/config/update.sh").c_str(), other, other), 0);
       },
       "belongs to user 4001", true},
      {"update folder of another user",
       [&](const std::string& app) {
         Plant(app, text);
         EXPECT_EQ(::chown((app + "data/config").c_str(), other, other), 0);
       },
       "belongs to user 4001", true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !root) {
      std::printf("skipped (needs root to give files to uid %u): %s\n", unsigned(other), c.what);
      continue;
    }
    const std::string app = MakeAppFolder();
    c.prepare(app);
    const THandOverOutcome outcome = HandOver(app);
    EXPECT_EQ(outcome.result, THandOverResult::refused) << c.what;
    EXPECT_NE(outcome.reason.find(c.because), std::string::npos) << c.what << ": " << outcome.reason;
    EXPECT_NE(outcome.reason.find(app + "data/config/update.sh"), std::string::npos) << c.what;
    EXPECT_FALSE(Exists(app + "data/config/update-start.sh")) << c.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Exists(app + "ran")) << c.what;
  }

  // An installed copy runs no script, whatever lies where: it has no update folder.
  const std::string app = MakeAppFolder();
  Plant(app, text);
  TAppPaths installed = InstalledPaths(app + "bin/", [](const char*) { return nullptr; });
  EXPECT_EQ(HandOverToPendingUpdate(installed, key_).result, THandOverResult::none);
  installed.UpdateDir = app + "data/config/";  // even when told where to look
  EXPECT_EQ(HandOverToPendingUpdate(installed, key_).result, THandOverResult::refused);
  // Without a usable key nothing is taken.
  EXPECT_EQ(HandOverToPendingUpdate(PortablePaths(app), std::nullopt).result,
            THandOverResult::refused);
}

TEST_F(HandOverTest, WithoutPendingScriptALeftOverLauncherIsRemoved) {
  std::string app = MakeAppFolder();
  std::string marker = app + "ran";
  WriteFile(app + "data/config/update-start.sh", "touch '" + marker + "'\n");
  EXPECT_EQ(HandOver(app).result, THandOverResult::none);
  EXPECT_FALSE(Exists(app + "data/config/update-start.sh"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(Exists(marker));
  EXPECT_EQ(HandOver(MakeTempSubdir("no-data-folder")).result, THandOverResult::none);
}

TEST_F(HandOverTest, LauncherThatCannotBeWrittenIsAnError) {
  std::string app = MakeAppFolder();
  Plant(app, "exit 0\n");
  // A folder in the launcher's place (root writes into read-only folders).
  fs::create_directories(app + "data/config/update-start.sh/x");
  EXPECT_THROW(HandOver(app), EHandOverError);
}

TEST(ChangeableByOthersTest, FoldersAboveCount) {
  const std::string top = MakeTempSubdir("top");
  fs::create_directories(top + "a/b");
  WriteFile(top + "a/b/f", "x");
  EXPECT_EQ(ChangeableByOthers(top + "a/b/f"), "");
  ::chmod((top + "a").c_str(), 0777);
  EXPECT_NE(ChangeableByOthers(top + "a/b/f").find(top + "a can be written"), std::string::npos);
  // A sticky folder above lets nobody replace what is not theirs.
  ::chmod((top + "a").c_str(), 01777);
  EXPECT_EQ(ChangeableByOthers(top + "a/b/f"), "");
  EXPECT_NE(ChangeableByOthers(top + "a/"), "") << "but the folder asked about must be closed";
  EXPECT_NE(ChangeableByOthers(top + "missing"), "");
}

}  // namespace
}  // namespace qv::test
