#include "foundation/thread_probe.h"

void twRunThreadCreationProbe() {}
