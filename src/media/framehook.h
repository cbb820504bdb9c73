// Frame hook modules: shared libraries that receive every converted picture of a job and may
// change it in place (the job's "vhook" option). The module interface is in hookmodule.h.
//
// Each job keeps its own chain of hook entries, built while its options are parsed, run on the
// job's worker thread for every picture and released when the job is cleaned up. Module files
// are loaded once per process and stay loaded; later jobs reuse them.
//
// Problems are logged through the library log at error level (the log bridge's library path) and
// reported by a negative result; the engine turns that into its own error message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#define QV_HOOK_HOST 1
#include "media/hookmodule.h"

struct AVFrame;

namespace qv {

struct TFrameHookEntry {
  TFrameHookEntry* Next = nullptr;
  QVHookConfigureFn Configure = nullptr;  // may be absent
  QVHookProcessFn Process = nullptr;
  QVHookReleaseFn Release = nullptr;  // may be absent
  void* Ctx = nullptr;                // the module's context of this use
};

// The hook chain of one job: a singly linked list in the order the hooks were added. It belongs to
// the job's thread. Destroying it releases what is left in it.
class TFrameHookChain {
 public:
  TFrameHookChain() = default;
  ~TFrameHookChain();
  TFrameHookChain(const TFrameHookChain&) = delete;
  TFrameHookChain& operator=(const TFrameHookChain&) = delete;

  bool Empty() const { return First == nullptr; }
  int Count() const;

  TFrameHookEntry* First = nullptr;
};

// Adds one use of a module to the chain. argv[0] is the module file, the rest the module's own
// arguments. Returns 0, or:
//   -1   the module file could not be loaded (the loader's text is logged),
//   -2   no arguments at all; no Process entry point; arguments given to a module without
//        Configure (the reason is logged),
//   -12  out of memory,
//   -22  the module's Configure refused its arguments (logged).
// A refused use is not added. Safe to call from several threads for different chains.
int AddFrameHook(TFrameHookChain& chain, int argc, char* argv[]);
int AddFrameHook(TFrameHookChain& chain, const std::vector<std::string>& args);

// Hands the picture to every entry's Process, in chain order. The modules change the planes in
// place, so they must be the job's own writable copy.
void ProcessFrameHooks(TFrameHookChain& chain, QVHookPicture* picture, int pixFmt, int width,
                       int height, int64_t pts);
// The same for a decoded frame: its planes, pixel format and size.
void ProcessFrameHooks(TFrameHookChain& chain, AVFrame* frame, int64_t pts);

// Calls Release of every entry that has one, in chain order, and frees the entries. The chain is
// empty afterwards.
void ReleaseFrameHooks(TFrameHookChain& chain);

// The process-wide module cache: the key of every loaded module file (its absolute path when the
// name had a folder part, else the name as given) with its handle, in load order.
std::vector<std::pair<std::string, void*>> FrameHookModules();

}  // namespace qv
