// The run-time library loader against real library files and stand-ins built by the test.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "foundation_util.h"
#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace {

using qv::FFLoader;
using qvtest::TempDir;

// Every entry of the library's table is null.
bool tableIsNull(qv::TLibraryKind kind) {
  auto allZero = [](const auto& table) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&table);
    for (size_t i = 0; i < sizeof table; ++i)
      if (bytes[i]) return false;
    return true;
  };
  switch (kind) {
    case qv::lkAVCodec: return allZero(ff::avcodec);
    case qv::lkAVDevice: return allZero(ff::avdevice);
    case qv::lkAVFilter: return allZero(ff::avfilter);
    case qv::lkAVFormat: return allZero(ff::avformat);
    case qv::lkAVUtil: return allZero(ff::avutil);
    case qv::lkSwScale: return allZero(ff::swscale);
    case qv::lkSwResample: return allZero(ff::swresample);
    case qv::lkSDL: return allZero(ff::sdl);
  }
  return false;
}

std::vector<qv::TLibraryKind> members(qv::TLibraryKinds kinds) {
  std::vector<qv::TLibraryKind> out;
  for (int i = 0; i < qv::kLibraryKindCount; ++i)
    if (kinds.contains(static_cast<qv::TLibraryKind>(i)))
      out.push_back(static_cast<qv::TLibraryKind>(i));
  return out;
}

std::string fakeFolder(const char* name) { return std::string(QV_FAKE_LIB_DIR) + "/" + name + "/LibAV"; }

// A set load that hits a broken library file in the folder fails with the loader's message and
// leaves none of the set behind; a later load from the system works again.
struct BrokenLibraryCase {
  const char* folder;
  const char* file;
  const char* missing;  // the name left out, or null for a library of another major version
};

class BrokenLibrary : public testing::TestWithParam<BrokenLibraryCase> {};

TEST_P(BrokenLibrary, SetLoadFailsAndLeavesNothingLoaded) {
  const BrokenLibraryCase& c = GetParam();
  const std::string folder = fakeFolder(c.folder);
  ASSERT_TRUE(std::filesystem::exists(folder + "/" + c.file));

  FFLoader().SetLibraryPath(folder);
  EXPECT_FALSE(FFLoader().LoadSet(qv::EngineLibraries));
  if (c.missing) {
    EXPECT_EQ(FFLoader().LastError(),
              qv::format("Load function %s@%s error: %s", c.missing, c.file,
                         qvtest::dlsymError(folder + "/" + c.file, c.missing).c_str()));
  } else {
    EXPECT_EQ(FFLoader().LastError(),
              qv::format("Load library %s error: wrong version 58.1.100, major 59 expected", c.file));
  }
  for (qv::TLibraryKind kind : members(qv::EngineLibraries)) {
    SCOPED_TRACE(FFLoader().LibraryFileName(kind));
    EXPECT_FALSE(FFLoader().IsLoaded(kind));
    EXPECT_EQ(FFLoader().Status(kind).Handle, nullptr);
    EXPECT_TRUE(tableIsNull(kind));
  }
  EXPECT_FALSE(FFLoader().AreLoaded(qv::EngineLibraries));

  // Loading from the system afterwards works, files open through the reloaded avformat too.
  FFLoader().SetLibraryPath("");
  ASSERT_TRUE(FFLoader().LoadSet(qv::EngineLibraries)) << FFLoader().LastError();
  EXPECT_NE(ff::avcodec.avcodec_find_decoder_by_name("pcm_s16le"), nullptr);
  TempDir dir;
  ASSERT_TRUE(qvtest::writeWav(dir / "tone.wav", qvtest::patternSamples(800), 8000));
  AVFormatContext* ic = nullptr;
  ASSERT_EQ(qv::OpenInputFile(&ic, dir / "tone.wav", nullptr, nullptr), 0);
  EXPECT_EQ(ic->nb_streams, 1u);
  qv::CloseInputFile(&ic);
}

INSTANTIATE_TEST_SUITE_P(
    Loader, BrokenLibrary,
    testing::Values(BrokenLibraryCase{"missing-avcodec", "libavcodec.so.59", QV_AVCODEC_MISSING},
                    // Fails last in the set: the members loaded before it must go again.
                    BrokenLibraryCase{"missing-swresample", "libswresample.so.4",
                                      QV_SWRESAMPLE_MISSING},
                    BrokenLibraryCase{"old-avcodec", "libavcodec.so.59", nullptr}),
    [](const auto& info) {
      std::string n = info.param.folder;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Loader, FolderWithoutTheFileFallsBackToTheSystemSearch) {
  TempDir dir;
  FFLoader().SetLibraryPath(dir.path());
  ASSERT_TRUE(FFLoader().Load(qv::lkAVUtil)) << FFLoader().LastError();
  EXPECT_EQ(FFLoader().LoadedFilePath(qv::lkAVUtil), qvtest::systemLibraryPath("libavutil.so.57"));
  EXPECT_NE(ff::avutil.avutil_version, nullptr);
}

// The folder's libraries may need others that only the folder holds.
TEST(Loader, DependenciesComeFromTheSameFolder) {
  const std::string folder = fakeFolder("with-dependency") + "/";
  const std::string dependency = folder + "libqvfakedep.so.1";
  ASSERT_FALSE(qvtest::dlopenError(folder + "libswscale.so.6").empty())
      << "the stand-in must not load without its dependency";
  FFLoader().SetLibraryPath(folder);
  ASSERT_TRUE(FFLoader().Load(qv::lkSwScale)) << FFLoader().LastError();
  EXPECT_EQ(FFLoader().LoadedFilePath(qv::lkSwScale), folder + "libswscale.so.6");
  EXPECT_EQ(ff::swscale.swscale_version() >> 16, 6u);
  void* probe = ::dlopen(dependency.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(probe, nullptr);
  if (probe) ::dlclose(probe);

  FFLoader().Unload(qv::lkSwScale);
  EXPECT_EQ(::dlopen(dependency.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(Loader, FileFoundNowhereNamesFolderAndFile) {
  TempDir dir;
  const std::string file = "libqv-no-such-library.so.1";
  const std::string sysError = qvtest::dlopenError(file);
  ASSERT_FALSE(sysError.empty());
  const struct {
    std::string folder;
    std::string shownAs;
  } cases[] = {{dir.path(), dir / file}, {dir.path() + "/", dir / file}, {"", file}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    FFLoader().SetLibraryPath(c.folder);
    FFLoader().Status(qv::lkSwScale).OverrideFileName = file;
    EXPECT_FALSE(FFLoader().Load(qv::lkSwScale));
    EXPECT_EQ(FFLoader().LastError(), "Load library " + c.shownAs + " error: " + sysError);
    EXPECT_FALSE(FFLoader().IsLoaded(qv::lkSwScale));
  }
}

// A folder holding a library: a link to the system's avutil.
struct LibraryFolder {
  TempDir dir;
  std::string folder;  // with trailing "/"
  LibraryFolder() {
    folder = dir / "LibAV/";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(qvtest::systemLibraryPath("libavutil.so.57"),
                                    folder + "libavutil.so.57");
  }
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Loader, PathGetsTheFolderOnce) {
  LibraryFolder lib;
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"/usr/bin:/bin", lib.folder + ":/usr/bin:/bin"},
      {"/usr/bin:" + lib.folder + ":/bin", "/usr/bin:" + lib.folder + ":/bin"},
      {"/usr/bin:" + upper(lib.folder) + "x:/bin", "/usr/bin:" + upper(lib.folder) + "x:/bin"},
      {"", lib.folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    ::setenv("PATH", c.before.c_str(), 1);
    FFLoader().SetLibraryPath(lib.folder);
    ASSERT_TRUE(FFLoader().Load(qv::lkAVUtil)) << FFLoader().LastError();
    EXPECT_EQ(std::filesystem::canonical(FFLoader().LoadedFilePath(qv::lkAVUtil)),
              std::filesystem::canonical(lib.folder + "libavutil.so.57"));
    EXPECT_EQ(std::getenv("PATH"), c.after);
    // A second load from the same folder leaves PATH as it is.
    FFLoader().Unload(qv::lkAVUtil);
    ASSERT_TRUE(FFLoader().Load(qv::lkAVUtil));
    EXPECT_EQ(std::getenv("PATH"), c.after);
    FFLoader().Unload(qv::lkAVUtil);
  }
}

TEST(Loader, CurrentDirectoryUnchangedAfterGoodAndFailedLoads) {
  LibraryFolder lib;
  TempDir elsewhere;
  ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
  auto cwd = [] { return std::filesystem::current_path().string(); };

  FFLoader().SetLibraryPath(lib.folder);
  ASSERT_TRUE(FFLoader().Load(qv::lkAVUtil));
  EXPECT_EQ(cwd(), elsewhere.path());

  FFLoader().SetLibraryPath(fakeFolder("missing-avcodec"));
  EXPECT_FALSE(FFLoader().Load(qv::lkAVCodec));
  EXPECT_EQ(cwd(), elsewhere.path());
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(Loader, PlayerSetAfterEngineSetLoadsOnlySdl) {
  FFLoader().SetLibraryPath("");
  ASSERT_TRUE(FFLoader().LoadSet(qv::EngineLibraries)) << FFLoader().LastError();
  EXPECT_FALSE(FFLoader().IsLoaded(qv::lkSDL));
  void* before[qv::kLibraryKindCount];
  for (int i = 0; i < qv::kLibraryKindCount; ++i)
    before[i] = FFLoader().Status(static_cast<qv::TLibraryKind>(i)).Handle;
  auto avcodecTable = ff::avcodec.avcodec_open2;

  ASSERT_TRUE(FFLoader().LoadSet(qv::PlayerLibraries)) << FFLoader().LastError();
  for (qv::TLibraryKind kind : members(qv::EngineLibraries))
    EXPECT_EQ(FFLoader().Status(kind).Handle, before[kind]) << FFLoader().LibraryFileName(kind);
  EXPECT_EQ(ff::avcodec.avcodec_open2, avcodecTable);
  EXPECT_TRUE(FFLoader().IsLoaded(qv::lkSDL));
  EXPECT_EQ(FFLoader().LoadedFilePath(qv::lkSDL), qvtest::systemLibraryPath("libSDL2-2.0.so.0"));
  EXPECT_FALSE(FFLoader().IsLoaded(qv::lkAVDevice));
}

// A failed set load must not pull libraries from under the other component: the engine's
// libraries stay bound when the player's set fails on SDL.
TEST(Loader, FailedSetKeepsLibrariesBoundBefore) {
  FFLoader().SetLibraryPath("");
  ASSERT_TRUE(FFLoader().LoadSet(qv::EngineLibraries)) << FFLoader().LastError();
  FFLoader().Status(qv::lkSDL).OverrideFileName = "libqv-no-such-sdl.so.0";
  EXPECT_FALSE(FFLoader().LoadSet(qv::PlayerLibraries));
  EXPECT_NE(FFLoader().LastError().find("libqv-no-such-sdl.so.0"), std::string::npos);
  EXPECT_TRUE(FFLoader().AreLoaded(qv::EngineLibraries));
  EXPECT_FALSE(FFLoader().IsLoaded(qv::lkSDL));
  ASSERT_NE(ff::avcodec.avcodec_version, nullptr);
  EXPECT_EQ(ff::avcodec.avcodec_version() >> 16, static_cast<unsigned>(LIBAVCODEC_VERSION_MAJOR));
}

}  // namespace

// Under AddressSanitizer the real libraries stay mapped for the whole run: the libraries they pull
// in keep allocations for the life of the process, and once unloaded (as a failed set load does)
// those would show up as leaks of code that can no longer be named. The plain build unloads them
// for real.
#if defined(__SANITIZE_ADDRESS__)
namespace {
const bool kLibrariesPinned = [] {
  for (const char* soname : {"libavcodec.so.59", "libavdevice.so.59", "libavfilter.so.8",
                             "libavformat.so.59", "libavutil.so.57", "libswscale.so.6",
                             "libswresample.so.4", "libSDL2-2.0.so.0"})
    ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  return true;
}();
}  // namespace
#endif
