// Frame hook chains with real module files: the example module of the program folder and small
// test modules. Every test runs in a process of its own, so the module cache starts empty.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "media/ffapi.h"
#include "media/ffloader.h"
#include "media/fflogger.h"
#include "media/framehook.h"

namespace {

std::string appDir() {
  const char* dir = std::getenv("QV_APP_DIR");
  return dir ? std::string(dir) + "/" : std::string();
}
std::string invertModule() { return appDir() + "hooks/libqv_hook_invert.so"; }
std::string testModule(const std::string& name) {
  return std::string(QV_TEST_HOOK_DIR) + "/libqv_test_hook_" + name + ".so";
}

std::string currentDir() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

class FrameHooks : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv::FFLoader().LoadSet(qv::EngineLibraries)) << qv::FFLoader().LastError();
    qv::LoggerInstance().SetOnLog(
        [this](const void*, uint32_t, qv::TLogLevel level, const std::string& text) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (level == qv::llError) errors_.push_back(text);
        });
  }
  void TearDown() override { qv::LoggerInstance().SetOnLog(nullptr); }

  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  // What the recording module has seen so far.
  static std::string journal() {
    void* h = ::dlopen(testModule("recording").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return "<not loaded>";
    auto fn = reinterpret_cast<const char* (*)()>(::dlsym(h, "qv_test_journal"));
    std::string text = fn ? fn() : "<no journal>";
    ::dlclose(h);
    return text;
  }

  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// A grey 4:2:0 picture whose luma rises along each row.
struct Picture {
  Picture(int w, int h) : width(w), height(h), y(size_t(w) * h), u(size_t(w / 2) * (h / 2), 90) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[size_t(r) * w + c] = uint8_t(16 + (c * 7 + r) % 200);
    v = u;
  }
  QVHookPicture hookPicture() {
    QVHookPicture p{};
    p.data[0] = y.data();
    p.data[1] = u.data();
    p.data[2] = v.data();
    p.linesize[0] = width;
    p.linesize[1] = p.linesize[2] = width / 2;
    return p;
  }
  uint8_t luma(int c, int r) const { return y[size_t(r) * width + c]; }
  int width, height;
  std::vector<uint8_t> y, u, v;
};

TEST_F(FrameHooks, SameModuleTwiceIsLoadedOnceWithOwnContexts) {
  qv::TFrameHookChain chain;
  ASSERT_EQ(qv::AddFrameHook(chain, {invertModule(), "0:0:4:2"}), 0);
  ASSERT_EQ(qv::AddFrameHook(chain, {invertModule(), "8:4:4:2"}), 0);
  ASSERT_EQ(chain.Count(), 2);
  EXPECT_NE(chain.First->Ctx, chain.First->Next->Ctx);
  auto modules = qv::FrameHookModules();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].first, std::filesystem::path(invertModule()).lexically_normal().string());

  // Each use inverts only its own rectangle.
  Picture original(16, 8);
  Picture pic = original;
  QVHookPicture hp = pic.hookPicture();
  qv::ProcessFrameHooks(chain, &hp, AV_PIX_FMT_YUV420P, pic.width, pic.height, 0);
  for (int r = 0; r < pic.height; ++r) {
    for (int c = 0; c < pic.width; ++c) {
      bool inFirst = c < 4 && r < 2;
      bool inSecond = c >= 8 && c < 12 && r >= 4 && r < 6;
      int want = inFirst || inSecond ? 255 - original.luma(c, r) : original.luma(c, r);
      ASSERT_EQ(pic.luma(c, r), want) << "at " << c << "," << r;
    }
  }
  EXPECT_EQ(pic.u, original.u);
  EXPECT_EQ(pic.v, original.v);
  EXPECT_TRUE(errors().empty());
}

TEST_F(FrameHooks, ExampleModuleInvertsADecodedFrame) {
  // A frame as the decoder hands it over: planes with padded lines from the library's allocator.
  AVFrame* frame = ff::avutil.av_frame_alloc();
  ASSERT_NE(frame, nullptr);
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 37;
  frame->height = 21;
  ASSERT_EQ(ff::avutil.av_frame_get_buffer(frame, 0), 0);
  for (int r = 0; r < frame->height; ++r)
    for (int c = 0; c < frame->width; ++c)
      frame->data[0][r * frame->linesize[0] + c] = uint8_t(c * 5 + r * 3);
  for (int p = 1; p < 3; ++p)
    for (int r = 0; r < (frame->height + 1) / 2; ++r)
      for (int c = 0; c < (frame->width + 1) / 2; ++c)
        frame->data[p][r * frame->linesize[p] + c] = 60;

  qv::TFrameHookChain chain;
  ASSERT_EQ(qv::AddFrameHook(chain, {invertModule()}), 0);
  qv::ProcessFrameHooks(chain, frame, 40000);
  for (int r = 0; r < frame->height; ++r)
    for (int c = 0; c < frame->width; ++c)
      ASSERT_EQ(frame->data[0][r * frame->linesize[0] + c], uint8_t(255 - uint8_t(c * 5 + r * 3)))
          << "at " << c << "," << r;
  EXPECT_EQ(frame->data[1][0], 60);
  EXPECT_EQ(frame->data[2][frame->linesize[2] * 10 + 18], 60);
  ff::avutil.av_frame_free(&frame);
}

TEST_F(FrameHooks, ProcessAndReleaseFollowChainOrder) {
  qv::TFrameHookChain chain;
  for (const char* name : {"a", "b", "c"})
    ASSERT_EQ(qv::AddFrameHook(chain, {testModule("recording"), name}), 0);
  Picture pic(4, 2);
  pic.y[0] = 0;
  QVHookPicture hp = pic.hookPicture();
  qv::ProcessFrameHooks(chain, &hp, AV_PIX_FMT_YUV420P, 4, 2, 1234567);
  // Every use saw the picture after the previous one: ((0*2+1)*2+1)*2+1.
  EXPECT_EQ(pic.y[0], 7);
  qv::ReleaseFrameHooks(chain);
  EXPECT_TRUE(chain.Empty());
  EXPECT_EQ(journal(),
            "C:a C:b C:c P:a@1234567/0/4x2 P:b@1234567/0/4x2 P:c@1234567/0/4x2 R:a R:b R:c");
  // A released chain has nothing left to release.
  qv::ReleaseFrameHooks(chain);
  EXPECT_EQ(journal().find("R:a R:b R:c R:"), std::string::npos);
}

TEST_F(FrameHooks, DestroyingAChainReleasesItsEntries) {
  {
    qv::TFrameHookChain chain;
    ASSERT_EQ(qv::AddFrameHook(chain, {testModule("recording"), "x"}), 0);
  }
  EXPECT_EQ(journal(), "C:x R:x");
}

struct RefusalCase {
  const char* label;
  std::vector<std::string> args;  // "{invert}" and "{name}" stand for module paths
  int result;
  const char* logged;  // the error line, with %s for the module's name; null: none
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class FrameHookRefusals : public FrameHooks, public testing::WithParamInterface<RefusalCase> {};

TEST_P(FrameHookRefusals, RefusedUseIsLoggedAndNotAdded) {
  const RefusalCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    if (a == "{invert}")
      args.push_back(invertModule());
    else if (a.rfind("{", 0) == 0)
      args.push_back(testModule(a.substr(1, a.size() - 2)));
    else
      args.push_back(a);
  }
  qv::TFrameHookChain chain;
  // One accepted use first: a refusal must leave the chain as it was.
  ASSERT_EQ(qv::AddFrameHook(chain, {testModule("recording"), "kept"}), 0);
  EXPECT_EQ(qv::AddFrameHook(chain, args), c.result);
  EXPECT_EQ(chain.Count(), 1);
  std::vector<std::string> logged = errors();
  if (c.logged) {
    char expected[512];
    std::snprintf(expected, sizeof expected, c.logged, args[0].c_str());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], expected);
  } else {
    EXPECT_TRUE(logged.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameHookRefusals,
    testing::Values(
        RefusalCase{"NoArguments", {}, -2, nullptr},
        RefusalCase{"NoProcess", {"{noprocess}"}, -2, "Failed to find Process entrypoint in %s"},
        RefusalCase{"ArgumentsWithoutConfigure",
                    {"{noconfigure}", "x"},
                    -2,
                    "Failed to find Configure entrypoint in %s"},
        RefusalCase{"ConfigureRefuses", {"{recording}", "fail"}, -22, "Failed to Configure %s"},
        RefusalCase{
            "ExampleModuleBadRectangle", {"{invert}", "1:2:x"}, -22, "Failed to Configure %s"},
        RefusalCase{"ExampleModuleTooManyArguments",
                    {"{invert}", "1:1:1:1", "2"},
                    -22,
                    "Failed to Configure %s"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

TEST_F(FrameHooks, ModuleWithoutConfigureWorksWithoutArguments) {
  qv::TFrameHookChain chain;
  ASSERT_EQ(qv::AddFrameHook(chain, {testModule("noconfigure")}), 0);
  EXPECT_EQ(chain.First->Ctx, nullptr);
  EXPECT_EQ(chain.First->Release, nullptr);
  Picture pic(6, 2);
  QVHookPicture hp = pic.hookPicture();
  qv::ProcessFrameHooks(chain, &hp, AV_PIX_FMT_YUV420P, 6, 2, 0);
  EXPECT_EQ(pic.luma(5, 0), 7);
  EXPECT_NE(pic.luma(5, 1), 7);
  qv::ReleaseFrameHooks(chain);
  EXPECT_TRUE(chain.Empty());
}

TEST_F(FrameHooks, MissingModuleLogsTheLoaderText) {
  const std::string missing = std::string(QV_TEST_HOOK_DIR) + "/libqv_no_such_hook.so";
  ::dlerror();
  ASSERT_EQ(::dlopen(missing.c_str(), RTLD_NOW), nullptr);
  const std::string loaderText = ::dlerror();

  const std::string before = currentDir();
  qv::TFrameHookChain chain;
  EXPECT_EQ(qv::AddFrameHook(chain, {missing}), -1);
  EXPECT_TRUE(chain.Empty());
  EXPECT_TRUE(qv::FrameHookModules().empty());
  EXPECT_EQ(errors(), std::vector<std::string>{loaderText});
  EXPECT_EQ(currentDir(), before);
}

TEST_F(FrameHooks, CurrentDirectoryKeptAndPathExtendedOnce) {
  const std::string folder = QV_TEST_HOOK_DIR;
  const std::string parent = std::filesystem::path(folder).parent_path().string();
  const std::string base = std::filesystem::path(folder).filename().string();
  ::setenv("PATH", "/usr/bin:/bin", 1);

  // A name relative to the current directory; the module's folder becomes current while it
  // loads, so the name must not be resolved against that folder.
  ASSERT_EQ(::chdir(parent.c_str()), 0);
  qv::TFrameHookChain chain;
  ASSERT_EQ(qv::AddFrameHook(chain, {base + "/libqv_test_hook_recording.so", "rel"}), 0);
  EXPECT_EQ(currentDir(), parent);
  EXPECT_EQ(std::string(std::getenv("PATH")), folder + ":/usr/bin:/bin");

  // The same module by its absolute name is the cached one; PATH already lists the folder.
  ASSERT_EQ(qv::AddFrameHook(chain, {folder + "/libqv_test_hook_recording.so", "abs"}), 0);
  EXPECT_EQ(qv::FrameHookModules().size(), 1u);
  EXPECT_EQ(std::string(std::getenv("PATH")), folder + ":/usr/bin:/bin");
  EXPECT_EQ(currentDir(), parent);

  // A folder listed with other letter case counts as listed; a failed load restores the
  // directory too.
  ::setenv("PATH", "/USR/BIN:/bin", 1);
  EXPECT_EQ(qv::AddFrameHook(chain, {"/usr/bin/no-such-hook.so"}), -1);
  EXPECT_EQ(std::string(std::getenv("PATH")), "/USR/BIN:/bin");
  EXPECT_EQ(currentDir(), parent);

  // An empty PATH gets the folder alone, without an empty entry for the current directory.
  ::setenv("PATH", "", 1);
  ASSERT_EQ(qv::AddFrameHook(chain, {invertModule()}), 0);
  EXPECT_EQ(std::string(std::getenv("PATH")),
            std::filesystem::path(invertModule()).lexically_normal().parent_path().string());
  EXPECT_EQ(chain.Count(), 3);
}

}  // namespace
