// libFuzzer entry of the shared-memory transport's area layout.
#include "MemoryFrameFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::MemoryFrameFuzzOne)
