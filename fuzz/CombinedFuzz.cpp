// libFuzzer entry of the combined dispatcher.
#include "CombinedFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CombinedFuzzOne)
