// libFuzzer entry of the ActivIdentity and Buypass cards' answer parsers.
#include "CardFamilyAnswerFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CardFamilyAnswerFuzzOne)
