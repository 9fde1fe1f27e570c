// libFuzzer entry of the volume driver client's answer readers.
#include "VolumeDriverFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::VolumeDriverFuzzOne)
