// What the player engine's files (playback*.cpp) share besides TPlayback itself: the player's own
// SDL event types and the small helpers that its threads call. Internal to the engine; the rest
// of the player sees playback.h.
//
// Threads: gEvents is filled once, by RegisterPlayerEvents on the main thread before the first
// playback starts, and only read after that (the read thread, the video thread and SDL's timer
// thread post events with it). The helpers keep no state of their own.
#pragma once

#include <cstdint>

#include "media/playback.h"

namespace qv {

// The event types RegisterPlayerEvents took (all zero until then); PlayerEvents() hands them out.
extern TPlayerEvents gEvents;

// Posts one of our events to the play thread's event loop, with the playback as its data1.
void pushEvent(uint32_t type, void* playback);

void sleepMs(int ms);

// Ends a wait of the main thread (WaitServing) at once instead of at its next poll.
void wakeMain();

}  // namespace qv
