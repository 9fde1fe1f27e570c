// libFuzzer entry of the Gemplus card's answer readers.
#include "GemplusFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::GemplusFuzzOne)
