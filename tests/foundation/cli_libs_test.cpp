// quorvia-cli libs: the library files it bound, or the loader's message.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "foundation_util.h"

namespace {

// status stays -1 when popen fails or the child does not exit normally.
struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run(const std::string& program) {
  RunResult r;
  // The path is single-quoted for the shell, and stderr is merged into the output so the loader's
  // messages are captured.
  FILE* p = ::popen(("'" + program + "' libs 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // WEXITSTATUS is only meaningful after a normal exit; a death by signal yields -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Each soname and the full path the system loader resolves for it must both appear. The engine
// section must open the output at offset 0, with the player section somewhere after.
TEST(CliLibs, ListsEveryBoundFile) {
  RunResult r = run(QV_CLI_PATH);
  ASSERT_EQ(r.status, 0) << r.out;
  const char* files[] = {"libavcodec.so.59", "libavfilter.so.8", "libavformat.so.59",
                         "libavutil.so.57",  "libswscale.so.6",  "libswresample.so.4",
                         "libSDL2-2.0.so.0"};
  for (const char* f : files) {
    const std::string path = qvtest::systemLibraryPath(f);
    // An empty path means the system cannot find the library at all, so the expectation below
    // would be meaningless.
    ASSERT_FALSE(path.empty()) << f;
    EXPECT_NE(r.out.find(f), std::string::npos) << f;
    EXPECT_NE(r.out.find(path), std::string::npos) << path;
  }
  EXPECT_EQ(r.out.find("engine libraries:\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("player libraries:\n"), std::string::npos) << r.out;
}

// The program is copied into a temporary portable folder whose LibAV links to a folder with a
// broken avcodec. Both sections must report the same function-load failure, and the exit status
// must be 1.
TEST(CliLibs, BrokenLibraryFolderBesideTheProgram) {
  qvtest::TempDir dir;
  std::filesystem::copy_file(QV_CLI_PATH, dir / "quorvia-cli");
  // A portable folder: its LibAV/ is the one beside the program.
  std::filesystem::copy_file(std::filesystem::path(QV_CLI_PATH).parent_path() / "quorvia.portable",
                             dir / "quorvia.portable");
  std::filesystem::create_directory_symlink(std::string(QV_FAKE_LIB_DIR) + "/missing-avcodec/LibAV",
                                            dir / "LibAV");
  RunResult r = run(dir / "quorvia-cli");
  EXPECT_EQ(r.status, 1);
  // The expected text stops at "error: " because the system's dlsym message follows it; find only
  // checks this prefix.
  const std::string message = std::string("Load function ") + QV_AVCODEC_MISSING +
                              "@libavcodec.so.59 error: ";
  EXPECT_NE(r.out.find("engine libraries: " + message), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("player libraries: " + message), std::string::npos) << r.out;
}

}  // namespace
