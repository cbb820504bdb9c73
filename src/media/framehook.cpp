#include "media/framehook.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>

#include "media/ffapi.h"
#include "media/fflogger.h"
#include "media/util.h"
#include "platform/paths.h"

namespace qv {

static_assert(QV_HOOK_PIX_FMT_YUV420P == AV_PIX_FMT_YUV420P &&
                  QV_HOOK_PIX_FMT_RGB24 == AV_PIX_FMT_RGB24 &&
                  QV_HOOK_PIX_FMT_BGR24 == AV_PIX_FMT_BGR24 &&
                  QV_HOOK_PIX_FMT_YUV422P == AV_PIX_FMT_YUV422P &&
                  QV_HOOK_PIX_FMT_YUV444P == AV_PIX_FMT_YUV444P &&
                  QV_HOOK_PIX_FMT_YUV410P == AV_PIX_FMT_YUV410P &&
                  QV_HOOK_PIX_FMT_YUV411P == AV_PIX_FMT_YUV411P &&
                  QV_HOOK_PIX_FMT_GRAY8 == AV_PIX_FMT_GRAY8 &&
                  QV_HOOK_PIX_FMT_YUVJ420P == AV_PIX_FMT_YUVJ420P &&
                  QV_HOOK_PIX_FMT_YUVJ422P == AV_PIX_FMT_YUVJ422P &&
                  QV_HOOK_PIX_FMT_YUVJ444P == AV_PIX_FMT_YUVJ444P,
              "the module interface numbers pixel formats as the libraries do");

namespace {

struct CachedModule {
  std::string FileName;
  void* Handle;
};

// The module cache. Modules are never unloaded: later jobs reuse them, and a module may have
// left threads or callbacks behind that would crash once its code is gone.
// gModulesMutex guards the cache and serialises the loading steps, which change the process's
// current directory and PATH.
std::mutex gModulesMutex;
std::vector<CachedModule>& moduleCache() {
  static std::vector<CachedModule> cache;
  return cache;
}

// Library log at error level, so that the line takes the bridge's library path; the bridge's own
// path when the utility library is not bound.
void logError(const std::string& text) {
  if (ff::avutil.av_log) {
    ff::avutil.av_log(nullptr, AV_LOG_ERROR, "%s", text.c_str());
  } else {
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    LogMessage(nullptr, llError, line);
  }
}

// Puts folder in front of PATH unless PATH already lists it (compared without regard to case).
void addToPath(const std::string& folder) {
  const char* current = std::getenv("PATH");
  std::string path = current ? current : "";
  auto trimmed = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  const std::string wanted = trimmed(folder);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = trimmed(path.substr(start, end - start));
    if (!entry.empty() && strcasecmp(entry.c_str(), wanted.c_str()) == 0) return;
    start = end + 1;
  }
  // An empty PATH gets the folder alone: a trailing empty entry would stand for the current
  // directory.
  std::string value = path.empty() ? folder : folder + ":" + path;
  ::setenv("PATH", value.c_str(), 1);
}

// Makes a folder current for the lifetime of the object and goes back to the previous current
// directory afterwards, whatever happens in between.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& folder) {
    saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without a way back the directory is left alone; the module is loaded by its full path.
    if (saved_ >= 0 && ::chdir(folder.c_str()) != 0) {
      ::close(saved_);
      saved_ = -1;
    }
  }
  ~CurrentDirectory() {
    if (saved_ < 0) return;
    if (::fchdir(saved_) != 0) {
      // Nothing better to do: the folder we came from is gone.
    }
    ::close(saved_);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  int saved_ = -1;
};

void freeEntry(TFrameHookEntry* entry) { delete entry; }

}  // namespace

TFrameHookChain::~TFrameHookChain() { ReleaseFrameHooks(*this); }

int TFrameHookChain::Count() const {
  int n = 0;
  for (const TFrameHookEntry* e = First; e; e = e->Next) ++n;
  return n;
}

int AddFrameHook(TFrameHookChain& chain, int argc, char* argv[]) {
  if (argc < 1 || !argv || !argv[0]) return -2;
  const std::string name = argv[0];

  // A name with a folder part is loaded by its full path, made absolute against the current
  // directory before that changes; a bare name is looked for beside the program, then in the
  // system's library search path.
  std::string key = name;
  std::string folder;
  std::string loadName = name;
  if (name.find('/') != std::string::npos) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(name, ec).lexically_normal();
    if (!ec) {
      key = full.string();
      loadName = key;
      folder = full.parent_path().string();
    }
  }

  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(gModulesMutex);
    std::vector<CachedModule>& cache = moduleCache();
    for (const CachedModule& m : cache) {
      if (m.FileName == key) {
        handle = m.Handle;
        break;
      }
    }
    if (!folder.empty()) addToPath(folder);
    if (!handle) {
      std::string error;
      {
        std::unique_ptr<CurrentDirectory> cwd;
        if (!folder.empty()) {
          cwd = std::make_unique<CurrentDirectory>(folder);
        } else {
          std::error_code ec;
          // The program's own modules (a portable folder, or PREFIX/lib/quorvia/).
          std::string besideProgram = ProgramPaths().ModuleDir + name;
          if (std::filesystem::is_regular_file(besideProgram, ec)) loadName = besideProgram;
        }
        handle = ::dlopen(loadName.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
          const char* e = ::dlerror();
          error = e ? e : ("cannot load " + name);
        }
      }
      if (!handle) {
        logError(error + "\n");
        return -1;
      }
      cache.push_back({key, handle});
    }
  }

  auto* entry = new (std::nothrow) TFrameHookEntry{};
  if (!entry) return -12;
  entry->Configure = reinterpret_cast<QVHookConfigureFn>(::dlsym(handle, "Configure"));
  entry->Process = reinterpret_cast<QVHookProcessFn>(::dlsym(handle, "Process"));
  entry->Release = reinterpret_cast<QVHookReleaseFn>(::dlsym(handle, "Release"));

  if (!entry->Process) {
    logError(format("Failed to find Process entrypoint in %s\n", name.c_str()));
    freeEntry(entry);
    return -2;
  }
  if (!entry->Configure && argc > 1) {
    logError(format("Failed to find Configure entrypoint in %s\n", name.c_str()));
    freeEntry(entry);
    return -2;
  }
  if (entry->Configure && entry->Configure(&entry->Ctx, argc, argv) != 0) {
    logError(format("Failed to Configure %s\n", name.c_str()));
    freeEntry(entry);
    return -22;
  }

  TFrameHookEntry** tail = &chain.First;
  while (*tail) tail = &(*tail)->Next;
  *tail = entry;
  return 0;
}

int AddFrameHook(TFrameHookChain& chain, const std::vector<std::string>& args) {
  // The module gets writable copies that live until Configure has returned.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& s : copies) argv.push_back(s.data());
  argv.push_back(nullptr);
  return AddFrameHook(chain, static_cast<int>(copies.size()), argv.data());
}

void ProcessFrameHooks(TFrameHookChain& chain, QVHookPicture* picture, int pixFmt, int width,
                       int height, int64_t pts) {
  for (TFrameHookEntry* e = chain.First; e; e = e->Next)
    e->Process(e->Ctx, picture, pixFmt, width, height, pts);
}

void ProcessFrameHooks(TFrameHookChain& chain, AVFrame* frame, int64_t pts) {
  if (!frame) return;
  QVHookPicture picture{};
  for (int i = 0; i < 4; ++i) {
    picture.data[i] = frame->data[i];
    picture.linesize[i] = frame->linesize[i];
  }
  ProcessFrameHooks(chain, &picture, frame->format, frame->width, frame->height, pts);
}

void ReleaseFrameHooks(TFrameHookChain& chain) {
  TFrameHookEntry* e = chain.First;
  chain.First = nullptr;
  while (e) {
    TFrameHookEntry* next = e->Next;
    if (e->Release) e->Release(e->Ctx);
    freeEntry(e);
    e = next;
  }
}

std::vector<std::pair<std::string, void*>> FrameHookModules() {
  std::lock_guard<std::mutex> lock(gModulesMutex);
  std::vector<std::pair<std::string, void*>> out;
  for (const CachedModule& m : moduleCache()) out.emplace_back(m.FileName, m.Handle);
  return out;
}

}  // namespace qv
