// libFuzzer entry of the inflate of card data.
#include "InflateFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::InflateFuzzOne)
