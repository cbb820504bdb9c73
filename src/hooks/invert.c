/*
 * Example frame hook module: inverts the brightness of every picture, or of one rectangle of it.
 *
 * Arguments: none for the whole picture, or one rectangle "x:y:width:height" in pixels (clipped to
 * the picture). Anything else is refused. Planar YUV and grey pictures get their luma plane
 * inverted (255 - Y); packed RGB24/BGR24 pictures get every channel inverted. Other pixel formats
 * pass unchanged.
 */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include "media/hookmodule.h"

typedef struct InvertContext {
  int x, y, width, height; /* width < 0: the whole picture */
} InvertContext;

static int parse_int(const char** s, int* out) {
  char* end;
  long v;
  errno = 0;
  v = strtol(*s, &end, 10);
  if (end == *s || errno != 0 || v < 0 || v > 1000000) return 0;
  *out = (int)v;
  *s = end;
  return 1;
}

static int parse_rect(const char* s, InvertContext* c) {
  int* fields[4] = {&c->x, &c->y, &c->width, &c->height};
  for (int i = 0; i < 4; ++i) {
    if (!parse_int(&s, fields[i])) return 0;
    if (i < 3 && *s++ != ':') return 0;
  }
  return *s == '\0';
}

int Configure(void** ctxp, int argc, char* argv[]) {
  InvertContext* c;
  if (argc > 2) return -1;
  c = (InvertContext*)calloc(1, sizeof *c);
  if (!c) return -1;
  c->width = -1;
  if (argc == 2 && !parse_rect(argv[1], c)) {
    free(c);
    return -1;
  }
  *ctxp = c;
  return 0;
}

static int luma_first(int pix_fmt) {
  switch (pix_fmt) {
    case QV_HOOK_PIX_FMT_YUV420P:
    case QV_HOOK_PIX_FMT_YUV422P:
    case QV_HOOK_PIX_FMT_YUV444P:
    case QV_HOOK_PIX_FMT_YUV410P:
    case QV_HOOK_PIX_FMT_YUV411P:
    case QV_HOOK_PIX_FMT_GRAY8:
    case QV_HOOK_PIX_FMT_YUVJ420P:
    case QV_HOOK_PIX_FMT_YUVJ422P:
    case QV_HOOK_PIX_FMT_YUVJ444P:
      return 1;
    default:
      return 0;
  }
}

void Process(void* ctx, QVHookPicture* picture, int pix_fmt, int width, int height, int64_t pts) {
  const InvertContext* c = (const InvertContext*)ctx;
  int bytes_per_pixel;
  int x0 = 0, y0 = 0, x1 = width, y1 = height;
  (void)pts;
  if (luma_first(pix_fmt))
    bytes_per_pixel = 1;
  else if (pix_fmt == QV_HOOK_PIX_FMT_RGB24 || pix_fmt == QV_HOOK_PIX_FMT_BGR24)
    bytes_per_pixel = 3;
  else
    return;
  if (!picture || !picture->data[0]) return;
  if (c && c->width >= 0) {
    x0 = c->x < width ? c->x : width;
    y0 = c->y < height ? c->y : height;
    x1 = c->width < width - x0 ? x0 + c->width : width;
    y1 = c->height < height - y0 ? y0 + c->height : height;
  }
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = picture->data[0] + (ptrdiff_t)y * picture->linesize[0];
    for (int i = x0 * bytes_per_pixel; i < x1 * bytes_per_pixel; ++i)
      row[i] = (uint8_t)(255 - row[i]);
  }
}

void Release(void* ctx) { free(ctx); }
