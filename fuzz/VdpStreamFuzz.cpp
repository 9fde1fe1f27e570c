// libFuzzer entry of the Horizon raw stream reader.
#include "VdpStreamFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::VdpStreamFuzzOne)
