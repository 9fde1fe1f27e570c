// libFuzzer entry of the window stand-in's cross-process receiver.
#include "WindowChannelFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::WindowChannelFuzzOne)
