// libFuzzer entry of the PIV card's answer parsers.
#include "PivAnswerFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PivAnswerFuzzOne)
