/*
 * Frame hook modules: the interface between the converter and a module file.
 *
 * A frame hook module is a shared library that receives every converted video picture of a job
 * and may change it in place before it is encoded. The converter loads it with the job's "vhook"
 * option (the module file, then the module's own arguments) and looks up these entry points by
 * name, with the C calling convention:
 *
 *   Configure  optional. Called once per use of the module in a job, before any picture.
 *              argv[0] is the module file name, argv[1] .. argv[argc - 1] the module's own
 *              arguments; the strings live only during the call. Store a context of your own in
 *              *ctxp (it starts as NULL) and return 0; any other result refuses the use. A module
 *              without Configure may only be used without arguments.
 *   Process    required. Called for every picture, on the job's worker thread, with the context
 *              that Configure stored. The planes may be changed in place; their geometry may not.
 *   Release    optional. Called once when the job ends, with the context, to free it.
 *
 * One module file may be used several times in a job and by several jobs at the same time: each
 * use has its own context, and different jobs call Process from different threads. Modules stay
 * loaded until the program ends.
 *
 * This header is plain C and needs no other header of the converter.
 */
#ifndef QV_HOOKMODULE_H
#define QV_HOOKMODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The picture handed to Process: up to four planes with their line sizes in bytes (a line size
 * may be negative for a picture stored bottom up). Unused planes are NULL. */
typedef struct QVHookPicture {
  uint8_t *data[4];
  int linesize[4];
} QVHookPicture;

/* Pixel formats are numbered as the media libraries number them (enum AVPixelFormat of
 * libavutil/pixfmt.h). The ones most modules meet: */
#define QV_HOOK_PIX_FMT_YUV420P 0
#define QV_HOOK_PIX_FMT_RGB24 2
#define QV_HOOK_PIX_FMT_BGR24 3
#define QV_HOOK_PIX_FMT_YUV422P 4
#define QV_HOOK_PIX_FMT_YUV444P 5
#define QV_HOOK_PIX_FMT_YUV410P 6
#define QV_HOOK_PIX_FMT_YUV411P 7
#define QV_HOOK_PIX_FMT_GRAY8 8
#define QV_HOOK_PIX_FMT_YUVJ420P 12
#define QV_HOOK_PIX_FMT_YUVJ422P 13
#define QV_HOOK_PIX_FMT_YUVJ444P 14

/* Entry point types; the names looked up are "Configure", "Process" and "Release". */
typedef int (*QVHookConfigureFn)(void **ctxp, int argc, char *argv[]);
typedef void (*QVHookProcessFn)(void *ctx, QVHookPicture *picture, int pix_fmt, int width,
                                int height, int64_t pts);
typedef void (*QVHookReleaseFn)(void *ctx);

#if defined(__GNUC__)
#define QV_HOOK_EXPORT __attribute__((visibility("default")))
#else
#define QV_HOOK_EXPORT
#endif

/* Prototypes for a module's own source, so that the compiler checks its definitions. The
 * converter defines QV_HOOK_HOST and does not see them. pts is in microseconds. */
#ifndef QV_HOOK_HOST
QV_HOOK_EXPORT int Configure(void **ctxp, int argc, char *argv[]);
QV_HOOK_EXPORT void Process(void *ctx, QVHookPicture *picture, int pix_fmt, int width, int height,
                            int64_t pts);
QV_HOOK_EXPORT void Release(void *ctx);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QV_HOOKMODULE_H */
