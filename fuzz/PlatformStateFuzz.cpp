// libFuzzer entry of the readers of the emulated platform state.
#include "PlatformStateFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PlatformStateFuzzOne)
