// libFuzzer entry of the IDPrime MD profile's card-information parsers.
#include "PrimeMdFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PrimeMdFuzzOne)
