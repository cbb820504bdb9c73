// Run-time binding of the media libraries and SDL.
//
// One process-wide loader, FFLoader(), opens the library files (from the folder given with
// SetLibraryPath when the file is there, together with the libraries it needs that the folder
// holds, else by bare name through the system search), resolves
// every name of the library's function table (ffapi.h) and reports failures as text in LastError.
// The engine and the player each load their own set of libraries. The loader also owns CodecLock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

// The bindable libraries, in load order. libswresample does the audio resampling that libavcodec
// did in earlier generations; the C runtime helpers of those days are the standard C functions
// here and are not loaded at all, so libswresample takes their place in the table.
enum TLibraryKind : uint8_t {
  lkAVCodec,
  lkAVDevice,
  lkAVFilter,
  lkAVFormat,
  lkAVUtil,
  lkSwScale,
  lkSwResample,
  lkSDL,
};
constexpr int kLibraryKindCount = 8;

// A set of library kinds: bit n stands for kind n.
class TLibraryKinds {
 public:
  constexpr TLibraryKinds() = default;
  constexpr TLibraryKinds(std::initializer_list<TLibraryKind> kinds) {
    for (TLibraryKind k : kinds) bits_ |= static_cast<uint8_t>(1u << k);
  }
  constexpr bool contains(TLibraryKind k) const { return (bits_ >> k) & 1u; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr uint8_t bits() const { return bits_; }

 private:
  uint8_t bits_ = 0;
};

// Binding routine of one library: resolves the table's names from the module and throws
// std::runtime_error with "Load function %s@%s error: %s" on the first missing one.
using TBindProc = void (*)(const std::string& fileName, void* handle);
using TUnbindProc = void (*)();

struct TLibraryItem {
  TLibraryKind Kind;
  const char* BaseName;
  int MajorVersion;  // -1: the file name carries no version
  TBindProc BindProc;
  TUnbindProc UnbindProc;
};

struct TLibraryStatus {
  TLibraryKind Kind;
  std::string OverrideFileName;  // used instead of the default name when not empty
  void* Handle = nullptr;
  bool Bound = false;
};

extern const TLibraryItem kLibraryTable[kLibraryKindCount];

constexpr TLibraryKinds EngineLibraries{lkAVCodec, lkAVFilter,  lkAVFormat,
                                        lkAVUtil,  lkSwScale,   lkSwResample};
constexpr TLibraryKinds PlayerLibraries{lkAVCodec, lkAVFormat,  lkAVUtil,
                                        lkSwScale, lkSwResample, lkSDL};

// Process-wide loader. All operations are meant for the main thread; loading takes no lock.
class TFFmpegLoader {
 public:
  TFFmpegLoader();
  ~TFFmpegLoader();
  TFFmpegLoader(const TFFmpegLoader&) = delete;
  TFFmpegLoader& operator=(const TFFmpegLoader&) = delete;

  void SetLibraryPath(const std::string& folder);
  std::string LibraryPath() const { return libraryPath_; }
  std::string LastError() const { return lastError_; }

  // OverrideFileName when set, else "lib<base>.so.<major>" (or the SDL soname).
  std::string LibraryFileName(TLibraryKind kind) const;
  // The file the module was actually bound from (dynamic loader's view); empty when not loaded.
  std::string LoadedFilePath(TLibraryKind kind) const;

  bool Load(TLibraryKind kind);
  // Loads the members in kind order. On the first failure the members that this call loaded are
  // unloaded again (those bound before stay) and false is returned with LastError set.
  bool LoadSet(TLibraryKinds kinds);
  bool IsLoaded(TLibraryKind kind) const;
  bool AreLoaded(TLibraryKinds kinds) const;
  void Unload(TLibraryKind kind);
  void UnloadSet(TLibraryKinds kinds);

  TLibraryStatus& Status(TLibraryKind kind) { return status_[kind]; }

  // Installs the log bridge's library callback when avutil is bound.
  bool HookLog = true;

 private:
  bool openLibrary(const std::string& folder, const std::string& file, void*& handle,
                   std::string& error, std::vector<void*>& dependencies);

  std::string libraryPath_;
  std::string lastError_;
  TLibraryStatus status_[kLibraryKindCount];
  // Libraries of the folder that a kind's file needs, opened before it; closed after it.
  std::vector<void*> dependencies_[kLibraryKindCount];
};

TFFmpegLoader& FFLoader();

// Held around stream-information probing and every codec open and close, by every thread,
// except the prober's own stream-information pass (TCustomAVProbe::Open): that one touches only
// its own context, and the libraries lock the decoder initializations within it that are not
// thread-safe themselves. Take it through CodecLockGuard.
std::recursive_mutex& CodecLock();

// Holds CodecLock for its lifetime (it nests on one thread), and keeps two rules that together
// let no thread wait for another in a circle over it:
//  - a thread that holds it never waits for the main thread to handle its log lines (the library
//    logs from inside the calls made under the lock); its lines are queued and handled at the
//    main thread's next serving point, in order (see fflogger.h);
//  - the main thread, while it waits for it, keeps handling the queued log lines of other
//    threads (one that holds the lock without a guard may be waiting for one of them).
class CodecLockGuard {
 public:
  CodecLockGuard();
  ~CodecLockGuard();
  CodecLockGuard(const CodecLockGuard&) = delete;
  CodecLockGuard& operator=(const CodecLockGuard&) = delete;
};

// True while the calling thread holds CodecLock through a CodecLockGuard.
bool HoldsCodecLock();

}  // namespace qv
