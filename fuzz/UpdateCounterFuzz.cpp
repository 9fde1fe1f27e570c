// libFuzzer entry of the update-counter values of the console tool.
#include "UpdateCounterFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::UpdateCounterFuzzOne)
