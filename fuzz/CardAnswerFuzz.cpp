// libFuzzer entry of the card layer's answer parsers.
#include "CardAnswerFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CardAnswerFuzzOne)
