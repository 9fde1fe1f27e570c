// libFuzzer entry of the ATR texts of setup's smart-card keys.
#include "SetupAtrFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::SetupAtrFuzzOne)
