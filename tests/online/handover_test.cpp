// The hand-over to a pending update at exit: the launcher written and started detached, or
// nothing started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "online/handover.h"
#include "peers.h"
#include "testsupport.h"

namespace qv::test {
namespace {

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Waits for a file that a detached process writes (bounded: a missing file fails the test).
std::optional<std::string> WaitForFile(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (auto text = ReadFile(path); text && !text->empty() && text->back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST(HandOverTest, PendingScriptRunsDetachedWithStart) {
  // A folder name that a shell would split and expand.
  std::string app = MakeTempSubdir("it's $HOME a `dir`");
  std::filesystem::create_directories(app + "data/config");
  std::string report = app + "report.txt";
  WriteFile(app + "data/config/update.sh",
            "echo \"$1|$(pwd)/|$(ps -o sid= -p $$ | tr -d ' ')|$(tty)\" > report.txt\n");
  ASSERT_TRUE(HandOverToPendingUpdate(app));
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
  std::filesystem::remove(report);
  ASSERT_TRUE(HandOverToPendingUpdate(app));
  EXPECT_TRUE(WaitForFile(report));
}

TEST(HandOverTest, WithoutPendingScriptALeftOverLauncherIsRemoved) {
  std::string app = MakeAppFolder();
  std::string marker = app + "ran";
  WriteFile(app + "data/config/update-start.sh", "touch '" + marker + "'\n");
  EXPECT_FALSE(HandOverToPendingUpdate(app));
  EXPECT_FALSE(Exists(app + "data/config/update-start.sh"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(Exists(marker));
  EXPECT_FALSE(HandOverToPendingUpdate(MakeTempSubdir("no-data-folder")));
}

TEST(HandOverTest, LauncherThatCannotBeWrittenIsAnError) {
  if (::geteuid() == 0) {
    // Root writes into read-only folders: use a folder name in place of the launcher instead.
    std::string app = MakeAppFolder();
    WriteFile(app + "data/config/update.sh", "exit 0\n");
    std::filesystem::create_directories(app + "data/config/update-start.sh/x");
    EXPECT_THROW(HandOverToPendingUpdate(app), EHandOverError);
    return;
  }
  std::string app = MakeAppFolder();
  WriteFile(app + "data/config/update.sh", "exit 0\n");
  ::chmod((app + "data/config").c_str(), 0555);
  EXPECT_THROW(HandOverToPendingUpdate(app), EHandOverError);
  ::chmod((app + "data/config").c_str(), 0755);
}

}  // namespace
}  // namespace qv::test
