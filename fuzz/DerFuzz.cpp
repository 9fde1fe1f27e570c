// libFuzzer entry of the DER decoder.
#include "DerFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::DerFuzzOne)
