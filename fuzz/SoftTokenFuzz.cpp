// libFuzzer entry of the soft-token blob readers.
#include "SoftTokenFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::SoftTokenFuzzOne)
