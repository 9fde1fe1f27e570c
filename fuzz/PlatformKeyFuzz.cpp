// libFuzzer entry of the advapi32 stand-in's key blob reader.
#include "PlatformKeyFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PlatformKeyFuzzOne)
