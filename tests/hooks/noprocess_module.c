/* Test module without Process. */
#include "media/hookmodule.h"

int Configure(void** ctxp, int argc, char* argv[]) { return 0; }
void Release(void* ctx) {}
