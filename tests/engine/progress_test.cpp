// Progress reports of a run and the end-of-run summary.
#include "engine_fixture.h"
#include "fixturegen.h"
#include "testsupport.h"
