// The temporary outputs of running jobs: created fresh and locked, and removed as leftovers only
// when their lock is free, whatever the number in their name says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tasks/taskoutput.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// A process that holds the temporary output of `finalName` until it is killed; its path.
pid_t holdPartFile(const std::string& finalName, std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    qv::TPartFile part;
    if (!part.Create(finalName)) ::_exit(1);
    const std::string& p = part.Path();
    (void)!::write(ready[1], p.data(), p.size());
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buf[4096];
  const ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  path = n > 0 ? std::string(buf, size_t(n)) : "";
  return child;
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

// A live writer's file stays whatever number its name carries (a run in another PID namespace
// may have any id, even ours); an unlocked one goes; after a kill -9 the writer's file goes too.
TEST(TaskOutput, LeftoversAreTheUnlockedOnes) {
  const std::string dir = qv::test::MakeTempSubdir("leftovers");
  const std::string output = dir + "x.mp4";
  std::string held;
  const pid_t writer = holdPartFile(output, held);
  ASSERT_GT(writer, 0);
  ASSERT_TRUE(fs::exists(held)) << held;

  // Leftovers of killed runs: one under this process's own id, one under another number, one
  // of a long name; a stranger's file and another output's leftover stay.
  std::string longName;
  while (longName.size() + 3 <= 251) longName += "片";
  longName += ".mp4";
  const std::vector<std::string> leftovers = {qv::PartFileName(output, long(::getpid())),
                                              qv::PartFileName(output, 1),
                                              qv::PartFileName(dir + longName, 99)};
  for (const std::string& f : leftovers) ASSERT_TRUE(qv::test::WriteFile(f, "part")) << f;
  qv::test::WriteFile(dir + ".x.mp4.part-12ab", "not ours");
  qv::test::WriteFile(qv::PartFileName(dir + "y.mp4", 7), "another output's");

  const std::vector<std::string> x = qv::RemoveLeftoverPartFiles(output);
  const std::vector<std::string> l = qv::RemoveLeftoverPartFiles(dir + longName);
  EXPECT_EQ(x.size(), 2u);
  EXPECT_EQ(l.size(), 1u);
  for (const std::string& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(held)) << "a live writer's file was removed";
  EXPECT_TRUE(fs::exists(dir + ".x.mp4.part-12ab"));
  EXPECT_TRUE(fs::exists(qv::PartFileName(dir + "y.mp4", 7)));
  std::string why;
  EXPECT_FALSE(qv::RemoveLeftoverPartFile(held, &why));
  EXPECT_EQ(why, "a run still writes it");

  // Our own new temporary file never takes the writer's: its name is held, another is drawn.
  qv::TPartFile mine;
  ASSERT_TRUE(mine.Create(output, &why)) << why;
  EXPECT_NE(mine.Path(), held);
  EXPECT_TRUE(qv::IsPartFileName(mine.Path())) << mine.Path();
  EXPECT_TRUE(qv::RemoveLeftoverPartFiles(output).empty());  // ours is held as well
  EXPECT_TRUE(fs::exists(mine.Path()));

  killAndReap(writer);
  EXPECT_EQ(qv::RemoveLeftoverPartFiles(output).size(), 1u);
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(mine.Path()));
  mine.Remove();
  EXPECT_FALSE(fs::exists(mine.Path()));
}

// A writer's temporary name under this process's id that a killed earlier run left: the fresh
// file takes that very name after removing the leftover, and starts empty.
TEST(TaskOutput, CreateReplacesALeftoverOfItsOwnName) {
  const std::string dir = qv::test::MakeTempSubdir("partname");
  const std::string output = dir + "clip_(new).mp4";
  const std::string own = qv::PartFileName(output, long(::getpid()));
  ASSERT_TRUE(qv::test::WriteFile(own, "an earlier run's half"));
  qv::TPartFile part;
  std::string why;
  ASSERT_TRUE(part.Create(output, &why)) << why;
  EXPECT_EQ(part.Path(), own);
  EXPECT_EQ(qv::test::FileSize(own), 0);
  // Renamed to its final name, the lock goes with Release and the file stays.
  ASSERT_EQ(qv::RenameNoReplace(part.Path(), output), 0);
  part.Release();
  EXPECT_TRUE(fs::exists(output));
  EXPECT_EQ(qv::RenameNoReplace(output, output + ".x"), 0);
  ASSERT_TRUE(qv::test::WriteFile(output, "old"));
  ASSERT_TRUE(qv::test::WriteFile(own, "new"));
  EXPECT_EQ(qv::RenameNoReplace(own, output), EEXIST);
  EXPECT_EQ(qv::RenameReplacing(own, output), 0);
  EXPECT_EQ(qv::test::ReadFile(output).value_or(""), "new");
  EXPECT_EQ(qv::RenameReplacing(output, dir), EISDIR);
}
