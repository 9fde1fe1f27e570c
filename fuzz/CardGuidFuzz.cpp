// libFuzzer entry of the card GUID of a token serial number.
#include "CardGuidFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CardGuidFuzzOne)
