// libFuzzer entry of the minidriver's container map reader.
#include "MiniDriverStorageFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::MiniDriverMapFuzzOne)
