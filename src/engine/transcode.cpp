// The transcoding loop of a run.
#include "engine/job.h"

namespace qv {

void TCustomFFmpeg::Transcode() { fail("The transcoding loop is not built yet"); }

}  // namespace qv
