// Priorities of worker threads.
//
// Seven levels from idle to time-critical (the engine's ThreadPriority property). Levels become
// nice values relative to the process's own (its main thread's) nice value: lowest +10, lower +5,
// normal 0, higher -5, highest -10, time-critical -15, clamped to -20..19. Idle puts the thread
// into SCHED_IDLE. Raising a thread above the process needs the right to do so (CAP_SYS_NICE or
// RLIMIT_NICE); without it the thread keeps the value it has and the call reports false. A new
// thread inherits its creator's nice value, so a worker that starts another passes its level on.
#pragma once

#include <string>

namespace qv {

constexpr int kThreadPriorityIdle = 0;
constexpr int kThreadPriorityNormal = 3;
constexpr int kThreadPriorityTimeCritical = 6;

// The nice offset of a level (idle: the same as lowest, on top of SCHED_IDLE).
int ThreadPriorityNiceOffset(int level);

// Applies the level to the calling thread. False when the system refused part of it; error (when
// given) then says what.
bool ApplyThreadPriority(int level, std::string* error = nullptr);

// The calling thread's nice value and whether it runs under SCHED_IDLE.
int CurrentThreadNice();
bool CurrentThreadIdle();

}  // namespace qv
