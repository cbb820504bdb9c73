/* Test module without Configure: it fills the first luma line with 7. */
#include <string.h>

#include "media/hookmodule.h"

void Process(void* ctx, QVHookPicture* picture, int pix_fmt, int width, int height, int64_t pts) {
  if (picture && picture->data[0]) memset(picture->data[0], 7, (size_t)width);
}
