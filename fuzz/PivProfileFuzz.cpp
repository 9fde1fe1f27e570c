// libFuzzer entry of the PIV profile's parsers of card answers.
#include "PivProfileFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PivProfileFuzzOne)
