// libFuzzer entry of the Gemplus card's reading of its authentication answers.
#include "GemplusAuthFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::GemplusAuthFuzzOne)
