/*
 * Loads the media libraries and SDL at run time and fills the process-wide function tables that
 * the rest of the program calls through. Load opens a kind's file, from the configured folder when
 * it holds the file, after first opening that file's own dependencies found there (read from its
 * ELF dynamic section). It then runs the kind's generated bind routine, which resolves every name
 * and checks the major version. Per-kind state (handle, bound flag, preloaded dependency handles)
 * lives in the single FFLoader() instance, and Unload clears the table and closes the handles.
 * CodecLock and its guard also live here; while the main thread waits for the lock, it keeps
 * serving queued log lines.
 */
#include "media/ffloader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>
#include <stdexcept>
#include <thread>

#include "media/dispatcher.h"
#include "media/ffapi.h"
#include "media/fflogger.h"
#include "media/unicodeprotocol.h"
#include "media/util.h"

namespace ff {
// Filled by the bind routines below and reset to all-empty by the unbind routines, so a null entry
// means the library is not bound.
AVCodecTable avcodec;
AVDeviceTable avdevice;
AVFilterTable avfilter;
AVFormatTable avformat;
AVUtilTable avutil;
SwScaleTable swscale;
SwResampleTable swresample;
SDLTable sdl;

// Uses the library's own message once avutil is bound. The buffer starts zeroed, so a failed
// av_strerror that wrote nothing falls through to the generic text.
std::string errorText(int code) {
  if (avutil.av_strerror) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (avutil.av_strerror(code, buf, sizeof buf) == 0) return buf;
    return buf[0] ? std::string(buf) : "Error number " + std::to_string(code) + " occurred";
  }
  return "error " + std::to_string(code);
}
}  // namespace ff

namespace qv {
namespace {

template <class Fn>
void resolve(Fn& slot, void* handle, const char* name, const std::string& fileName) {
  // Clears any earlier error so that the dlerror call below reports this lookup only.
  dlerror();
  void* p = dlsym(handle, name);
  if (!p) {
    const char* err = dlerror();
    throw std::runtime_error(format("Load function %s@%s error: %s", name, fileName.c_str(),
                                    err ? err : "symbol not found"));
  }
  slot = reinterpret_cast<Fn>(p);
}

// A library of another major version has other structure layouts: refuse it by name.
void checkMajor(const std::string& fileName, unsigned version, unsigned expectedMajor) {
  // The version packs major, minor and micro as major<<16 | minor<<8 | micro: 3936100 splits into
  // 60.15.100, so only 60 is compared.
  if ((version >> 16) != expectedMajor) {
    throw std::runtime_error(format("Load library %s error: wrong version %u.%u.%u, major %u expected",
                                    fileName.c_str(), version >> 16, (version >> 8) & 0xff,
                                    version & 0xff, expectedMajor));
  }
}

// Generates bind_X and unbind_X for each library. LIST expands QV_RESOLVE once per function name,
// and AFTER runs only once every name has resolved. A throw midway leaves the table partly filled,
// which unbind_X resets wholesale.
#define QV_DEFINE_BINDING(suffix, table, LIST, AFTER)            \
  void bind_##suffix(const std::string& fileName, void* handle) { \
    auto& t = ff::table;                                          \
    (void)t;                                                      \
    LIST(QV_RESOLVE)                                              \
    AFTER;                                                        \
  }                                                               \
  void unbind_##suffix() { ff::table = {}; }
#define QV_RESOLVE(name) resolve(t.name, handle, #name, fileName);

// The version check calls the function just resolved, so it must come after LIST.
QV_DEFINE_BINDING(avcodec, avcodec, QV_AVCODEC_FUNCTIONS,
                  checkMajor(fileName, t.avcodec_version(), LIBAVCODEC_VERSION_MAJOR))
// Device registration still exists and is the one registration call left.
QV_DEFINE_BINDING(avdevice, avdevice, QV_AVDEVICE_FUNCTIONS,
                  checkMajor(fileName, t.avdevice_version(), LIBAVDEVICE_VERSION_MAJOR);
                  t.avdevice_register_all())
QV_DEFINE_BINDING(avfilter, avfilter, QV_AVFILTER_FUNCTIONS,
                  checkMajor(fileName, t.avfilter_version(), LIBAVFILTER_VERSION_MAJOR))
QV_DEFINE_BINDING(avformat, avformat, QV_AVFORMAT_FUNCTIONS,
                  checkMajor(fileName, t.avformat_version(), LIBAVFORMAT_VERSION_MAJOR))
QV_DEFINE_BINDING(avutil, avutil, QV_AVUTIL_FUNCTIONS,
                  checkMajor(fileName, t.avutil_version(), LIBAVUTIL_VERSION_MAJOR))
QV_DEFINE_BINDING(swscale, swscale, QV_SWSCALE_FUNCTIONS,
                  checkMajor(fileName, t.swscale_version(), LIBSWSCALE_VERSION_MAJOR))
QV_DEFINE_BINDING(swresample, swresample, QV_SWRESAMPLE_FUNCTIONS,
                  checkMajor(fileName, t.swresample_version(), LIBSWRESAMPLE_VERSION_MAJOR))
QV_DEFINE_BINDING(sdl, sdl, QV_SDL_FUNCTIONS, (void)0)

#undef QV_RESOLVE
#undef QV_DEFINE_BINDING

bool isRegularFile(const std::string& path) {
  // stat follows symlinks, and any existing non-directory passes, not only regular files.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Used for the case-insensitive search of the folder in PATH.
std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names of the libraries an ELF shared object of this machine's word size needs (its DT_NEEDED
// entries); empty when the file is not such an object or looks damaged.
std::vector<std::string> neededLibraries(const std::string& path) {
  std::vector<std::string> out;
  // Every read goes through pread at an absolute offset. A short read counts as failure and
  // empties the vector being filled, so every later step sees nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  auto readAt = [fd](void* buf, size_t size, uint64_t offset) {
    return ::pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
  };
  ElfW(Ehdr) eh{};
  std::vector<ElfW(Phdr)> ph;
  std::vector<ElfW(Dyn)> dyn;
  // Accepts only ELF files of the process's own word size whose program header size matches, with
  // fewer than 1024 headers.
  if (readAt(&eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
      eh.e_phentsize == sizeof(ElfW(Phdr)) && eh.e_phnum > 0 && eh.e_phnum < 1024) {
    ph.resize(eh.e_phnum);
    if (!readAt(ph.data(), ph.size() * sizeof(ElfW(Phdr)), eh.e_phoff)) ph.clear();
  }
  for (const auto& p : ph) {
    // Only the first PT_DYNAMIC segment is read, and at most 1 MiB of it.
    if (p.p_type != PT_DYNAMIC || p.p_filesz == 0 || p.p_filesz > (1u << 20)) continue;
    dyn.resize(p.p_filesz / sizeof(ElfW(Dyn)));
    if (!readAt(dyn.data(), dyn.size() * sizeof(ElfW(Dyn)), p.p_offset)) dyn.clear();
    break;
  }
  uint64_t strtab = 0, strsz = 0;
  std::vector<uint64_t> needed;
  for (const auto& d : dyn) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    // DT_STRTAB holds a virtual address, not a file offset, hence the segment search below.
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
  }
  // The string table's address lies in a loadable segment: find its place in the file.
  std::string strings;
  for (const auto& p : ph) {
    // Maps the address through the PT_LOAD segment containing the whole table. For a segment with
    // p_vaddr 0x200000 at p_offset 0x1000, strtab 0x200400 is read from file offset 0x1400.
    if (p.p_type == PT_LOAD && strtab >= p.p_vaddr && strtab - p.p_vaddr < p.p_filesz &&
        strsz > 0 && strsz <= (1u << 22) && strtab - p.p_vaddr + strsz <= p.p_filesz) {
      strings.assign(strsz, '\0');
      if (!readAt(strings.data(), strsz, p.p_offset + (strtab - p.p_vaddr))) strings.clear();
      break;
    }
  }
  ::close(fd);
  // Offsets past the table are dropped. c_str() adds a terminator, so the last name cannot run
  // past the buffer.
  for (uint64_t n : needed)
    if (n < strings.size()) out.emplace_back(strings.c_str() + n);
  return out;
}

// Opens, dependencies first, every library that `file` needs and that the folder holds, so that
// the dynamic loader takes those (matched by their names) instead of searching the system. The
// handles are appended to `handles` in opening order.
void preloadDependencies(const std::string& folder, const std::string& file,
                         std::set<std::string>& visited, std::vector<void*>& handles, int depth) {
  // Caps the recursion at depth 8; the visited set also stops cycles and repeats.
  if (depth > 8) return;
  for (const std::string& name : neededLibraries(folder + file)) {
    // Names with a path are left to the dynamic loader.
    if (name.find('/') != std::string::npos || !visited.insert(name).second) continue;
    if (!isRegularFile(folder + name)) continue;
    // Recursing before dlopen opens the deepest dependencies first. A dependency that fails to
    // open is skipped silently, and the main dlopen then resolves that name as usual.
    preloadDependencies(folder, name, visited, handles, depth + 1);
    if (void* h = dlopen((folder + name).c_str(), RTLD_NOW | RTLD_LOCAL)) handles.push_back(h);
  }
}

void closeAll(std::vector<void*>& handles) {
  // Closes in reverse opening order, so each library goes before the ones it depends on.
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) dlclose(*it);
  handles.clear();
}

// Restores the current directory when the load is over, whatever its outcome.
class CurrentDirGuard {
 public:
  CurrentDirGuard() {
    if (char* cwd = ::getcwd(nullptr, 0)) {
      saved_ = cwd;
      std::free(cwd);
    }
  }
  ~CurrentDirGuard() {
    if (!saved_.empty() && ::chdir(saved_.c_str()) != 0) {
      // Nothing sensible to do: the directory went away while we loaded.
    }
  }

 private:
  std::string saved_;
};

}  // namespace

// Indexed by TLibraryKind, so the rows must follow the enum's order.
const TLibraryItem kLibraryTable[kLibraryKindCount] = {
    {lkAVCodec, "avcodec", LIBAVCODEC_VERSION_MAJOR, bind_avcodec, unbind_avcodec},
    {lkAVDevice, "avdevice", LIBAVDEVICE_VERSION_MAJOR, bind_avdevice, unbind_avdevice},
    {lkAVFilter, "avfilter", LIBAVFILTER_VERSION_MAJOR, bind_avfilter, unbind_avfilter},
    {lkAVFormat, "avformat", LIBAVFORMAT_VERSION_MAJOR, bind_avformat, unbind_avformat},
    {lkAVUtil, "avutil", LIBAVUTIL_VERSION_MAJOR, bind_avutil, unbind_avutil},
    {lkSwScale, "swscale", LIBSWSCALE_VERSION_MAJOR, bind_swscale, unbind_swscale},
    {lkSwResample, "swresample", LIBSWRESAMPLE_VERSION_MAJOR, bind_swresample, unbind_swresample},
    {lkSDL, "SDL2-2.0", 0, bind_sdl, unbind_sdl},
};

TFFmpegLoader::TFFmpegLoader() {
  // status_ is indexed by kind, so each Kind field matches its slot.
  for (int i = 0; i < kLibraryKindCount; ++i) status_[i].Kind = static_cast<TLibraryKind>(i);
}

TFFmpegLoader::~TFFmpegLoader() = default;

void TFFmpegLoader::SetLibraryPath(const std::string& folder) { libraryPath_ = folder; }

std::string TFFmpegLoader::LibraryFileName(TLibraryKind kind) const {
  const TLibraryStatus& st = status_[kind];
  // An override is used as given and may carry a folder, which Load then splits off.
  if (!st.OverrideFileName.empty()) return st.OverrideFileName;
  const TLibraryItem& item = kLibraryTable[kind];
  std::string name = std::string("lib") + item.BaseName + ".so";
  // SDL's row has major 0, which is not negative, so its default name becomes libSDL2-2.0.so.0.
  if (item.MajorVersion >= 0) name += "." + std::to_string(item.MajorVersion);
  return name;
}

std::string TFFmpegLoader::LoadedFilePath(TLibraryKind kind) const {
  void* h = status_[kind].Handle;
  if (!h) return {};
  struct link_map* map = nullptr;
  // l_name is the path the dynamic loader recorded for the handle.
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

bool TFFmpegLoader::openLibrary(const std::string& folder, const std::string& file,
                                void*& handle, std::string& error,
                                std::vector<void*>& dependencies) {
  // The folder is used only when it holds the file; otherwise the bare name goes through the
  // system search.
  if (!folder.empty() && isRegularFile(folder + file)) {
    CurrentDirGuard restoreCwd;
    if (::chdir(folder.c_str()) != 0) {
      // Loading by full path works all the same.
    }
    // Helper programs started by the libraries look in the library folder first.
    const char* oldPath = std::getenv("PATH");
    std::string path = oldPath ? oldPath : "";
    // PATH stays extended after the call; only the current directory is restored by the guard.
    if (lowerAscii(path).find(lowerAscii(folder)) == std::string::npos) {
      std::string newPath = path.empty() ? folder : folder + ":" + path;
      ::setenv("PATH", newPath.c_str(), 1);
    }
    // The file's own dependencies come from the same folder when they are there.
    std::set<std::string> visited{file};
    preloadDependencies(folder, file, visited, dependencies, 0);
    handle = dlopen((folder + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  } else {
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!handle) {
    const char* err = dlerror();
    error = err ? err : "unknown error";
    // On failure the dependencies opened for this attempt are closed again.
    closeAll(dependencies);
    return false;
  }
  return true;
}

bool TFFmpegLoader::Load(TLibraryKind kind) {
  TLibraryStatus& st = status_[kind];
  const std::string fileName = LibraryFileName(kind);
  // A handle from an earlier call is reused. If it opened but binding failed, Unload below clears
  // it, so the next call opens afresh.
  if (!st.Handle) {
    std::string folder, file = fileName;
    auto slash = fileName.find_last_of('/');
    if (slash != std::string::npos) {
      folder = fileName.substr(0, slash + 1);
      file = fileName.substr(slash + 1);
    }
    if (folder.empty() && !libraryPath_.empty()) {
      folder = libraryPath_;
      // libraryPath_ may be given without a trailing slash; the paths below are built by plain
      // concatenation.
      if (folder.back() != '/') folder += '/';
    }
    std::string error;
    void* handle = nullptr;
    if (!openLibrary(folder, file, handle, error, dependencies_[kind])) {
      lastError_ = format("Load library %s error: %s", (folder + file).c_str(), error.c_str());
      return false;
    }
    st.Handle = handle;
  }
  if (!st.Bound) {
    try {
      kLibraryTable[kind].BindProc(fileName, st.Handle);
      st.Bound = true;
    } catch (const std::exception& e) {
      lastError_ = e.what();
    }
  }
  if (!st.Bound) {
    // Unload also clears whatever the failed bind had filled in.
    Unload(kind);
    return false;
  }
  // Runs on every successful Load of avutil, not only the first, and creates the logger before the
  // callback can use it.
  if (kind == lkAVUtil && HookLog) {
    LoggerInstance();
    InstallLibraryCallback();
  }
  if (kind == lkAVFormat) RegisterUnicodeProtocol();
  return true;
}

bool TFFmpegLoader::LoadSet(TLibraryKinds kinds) {
  assert(!kinds.empty() && "empty library set");
  // On failure only what this call loaded goes again: a library bound before (for the engine,
  // say, when the player's set fails) may be in use on another thread right now.
  bool loadedBefore[kLibraryKindCount] = {};
  // Snapshot taken before any loading, so the rollback can tell what this call added.
  for (int i = 0; i < kLibraryKindCount; ++i)
    loadedBefore[i] = IsLoaded(static_cast<TLibraryKind>(i));
  for (int i = 0; i < kLibraryKindCount; ++i) {
    auto kind = static_cast<TLibraryKind>(i);
    // Stops at the first failure in kind order; the kinds after it are not tried.
    if (kinds.contains(kind) && !Load(kind)) {
      for (int j = 0; j < kLibraryKindCount; ++j)
        if (kinds.contains(static_cast<TLibraryKind>(j)) && !loadedBefore[j])
          Unload(static_cast<TLibraryKind>(j));
      return false;
    }
  }
  return true;
}

bool TFFmpegLoader::IsLoaded(TLibraryKind kind) const {
  // A handle whose bind failed does not count as loaded.
  return status_[kind].Handle != nullptr && status_[kind].Bound;
}

bool TFFmpegLoader::AreLoaded(TLibraryKinds kinds) const {
  assert(!kinds.empty() && "empty library set");
  for (int i = 0; i < kLibraryKindCount; ++i) {
    auto kind = static_cast<TLibraryKind>(i);
    if (kinds.contains(kind) && !IsLoaded(kind)) return false;
  }
  return true;
}

void TFFmpegLoader::Unload(TLibraryKind kind) {
  TLibraryStatus& st = status_[kind];
  // Unbinding clears the whole table, also the entries a failed bind had filled already.
  kLibraryTable[kind].UnbindProc();
  st.Bound = false;
  if (st.Handle) {
    // The module's handle is closed before its preloaded dependencies, in the reverse of the order
    // they were opened.
    dlclose(st.Handle);
    st.Handle = nullptr;
  }
  closeAll(dependencies_[kind]);
}

void TFFmpegLoader::UnloadSet(TLibraryKinds kinds) {
  assert(!kinds.empty() && "empty library set");
  for (int i = 0; i < kLibraryKindCount; ++i) {
    auto kind = static_cast<TLibraryKind>(i);
    if (kinds.contains(kind)) Unload(kind);
  }
}

TFFmpegLoader& FFLoader() {
  // Built on first call; initialization of a function-local static is thread-safe.
  static TFFmpegLoader loader;
  return loader;
}

std::recursive_mutex& CodecLock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {
// Counts only guards on this thread; a raw lock on CodecLock is not seen here.
thread_local int tCodecLockDepth = 0;
}  // namespace

CodecLockGuard::CodecLockGuard() {
  std::recursive_mutex& lock = CodecLock();
  // On the holding thread the recursive mutex lets try_lock succeed at once, so nesting never
  // waits.
  if (!lock.try_lock()) {
    Dispatcher* d = MainDispatcher();
    // The main thread polls every millisecond and serves queued log lines between tries, so a lock
    // holder waiting on its log lines can finish. Other threads simply block.
    if (d && d->isMainThread()) {
      while (!lock.try_lock()) {
        ServeLogQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      lock.lock();
    }
  }
  ++tCodecLockDepth;
}

CodecLockGuard::~CodecLockGuard() {
  // Lowered before unlocking, so HoldsCodecLock is false once the lock may pass to another thread.
  --tCodecLockDepth;
  CodecLock().unlock();
}

// True only inside a CodecLockGuard on the calling thread; deliver uses it to decide whether a
// logging thread may wait.
bool HoldsCodecLock() { return tCodecLockDepth > 0; }

}  // namespace qv
