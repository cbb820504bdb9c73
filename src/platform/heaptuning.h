// The allocator's policy for a process that opens many media files.
#pragma once

namespace qv {

// The media libraries allocate and free blocks of several hundred KB up to a few MB for every
// file they open (demuxer and codec contexts, probe buffers). By default the allocator maps each
// such block afresh and unmaps it when freed, so every page of it costs a page fault again the
// next time; here blocks up to 4 MB come from the heap and up to 64 MB of freed heap stays in the
// process before it is given back. Call once, early in main, before other threads start.
void TuneHeapForMediaFiles();

}  // namespace qv
