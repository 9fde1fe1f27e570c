// libFuzzer entry of the card families no other target drives.
#include "CardFamiliesFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CardFamiliesFuzzOne)
