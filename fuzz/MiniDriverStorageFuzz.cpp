// libFuzzer entry of the minidriver's file-system object reader.
#include "MiniDriverStorageFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::MiniDriverStorageFuzzOne)
