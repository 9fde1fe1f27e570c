// libFuzzer entry of the card-data cache's entry reader.
#include "CardDataCacheFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CardDataCacheFuzzOne)
