// libFuzzer entry of the read-only profiles' answer parsers.
#include "ReadOnlyProfileFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ReadOnlyProfileFuzzOne)
