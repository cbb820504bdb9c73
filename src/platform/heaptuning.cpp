/*
 * Sets two malloc thresholds at once; the results of mallopt are not checked.
 */
#include "platform/heaptuning.h"

#include <malloc.h>

namespace qv {

void TuneHeapForMediaFiles() {
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace qv
