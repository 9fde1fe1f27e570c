// libFuzzer entry of the CardOS cards' answer parsers.
#include "CardOsAnswerFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CardOsAnswerFuzzOne)
