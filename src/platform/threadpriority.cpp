#include "platform/threadpriority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv {

namespace {

pid_t threadId() { return pid_t(::syscall(SYS_gettid)); }

// getpriority returns -1 for a valid nice value too, so errno tells the two apart.
int niceOf(id_t id) {
  errno = 0;
  int v = ::getpriority(PRIO_PROCESS, id);
  return errno == 0 ? v : 0;
}

}  // namespace

int ThreadPriorityNiceOffset(int level) {
  static const int kOffsets[] = {10, 10, 5, 0, -5, -10, -15};
  level = std::clamp(level, kThreadPriorityIdle, kThreadPriorityTimeCritical);
  return kOffsets[level];
}

bool ApplyThreadPriority(int level, std::string* error) {
  level = std::clamp(level, kThreadPriorityIdle, kThreadPriorityTimeCritical);
  bool ok = true;
  std::string why;
  // A new thread inherits its creator's policy, so the normal policy is set explicitly too.
  sched_param param{};
  param.sched_priority = 0;
  int policy = level == kThreadPriorityIdle ? SCHED_IDLE : SCHED_OTHER;
  if (::sched_setscheduler(0, policy, &param) != 0) {
    ok = false;
    why = std::string("sched_setscheduler: ") + std::strerror(errno);
  }
  // On Linux PRIO_PROCESS with a thread id addresses that thread only; the process id names the
  // main thread, whose value is the base of every level.
  int base = niceOf(id_t(::getpid()));
  int target = std::clamp(base + ThreadPriorityNiceOffset(level), -20, 19);
  if (::setpriority(PRIO_PROCESS, id_t(threadId()), target) != 0) {
    int e = errno;
    ok = false;
    if (!why.empty()) why += "; ";
    why += "setpriority(" + std::to_string(target) + "): " + std::strerror(e);
  }
  if (error) *error = why;
  return ok;
}

int CurrentThreadNice() { return niceOf(id_t(threadId())); }

bool CurrentThreadIdle() { return ::sched_getscheduler(0) == SCHED_IDLE; }

}  // namespace qv
