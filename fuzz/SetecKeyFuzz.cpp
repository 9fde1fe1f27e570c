// libFuzzer entry of the SetCOS cards' reading of key components.
#include "SetecKeyFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::SetecKeyFuzzOne)
