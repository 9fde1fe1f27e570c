// libFuzzer entry of the configuration text parsers.
#include "ConfigFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ConfigFuzzOne)
