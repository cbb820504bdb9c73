/* Test module that records every call in a text the test reads back through qv_test_journal.
 * Its single argument names the use; the argument "fail" makes Configure refuse. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "media/hookmodule.h"

static char journal[4096];

static void note(const char* kind, const char* name, const char* extra) {
  size_t used = strlen(journal);
  snprintf(journal + used, sizeof journal - used, "%s%s:%s%s", used ? " " : "", kind, name, extra);
}

QV_HOOK_EXPORT const char* qv_test_journal(void) { return journal; }

int Configure(void** ctxp, int argc, char* argv[]) {
  const char* name = argc > 1 ? argv[1] : "-";
  note("C", name, "");
  if (strcmp(name, "fail") == 0) return 1;
  *ctxp = strdup(name);
  return *ctxp ? 0 : -1;
}

void Process(void* ctx, QVHookPicture* picture, int pix_fmt, int width, int height, int64_t pts) {
  char extra[96];
  snprintf(extra, sizeof extra, "@%" PRId64 "/%d/%dx%d", pts, pix_fmt, width, height);
  note("P", (const char*)ctx, extra);
  /* Marks the picture so that the order of the uses shows in it too. */
  if (picture && picture->data[0]) picture->data[0][0] = (uint8_t)(picture->data[0][0] * 2 + 1);
}

void Release(void* ctx) {
  note("R", (const char*)ctx, "");
  free(ctx);
}
