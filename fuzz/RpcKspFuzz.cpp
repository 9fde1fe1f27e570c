// libFuzzer entry of the key storage serving side.
#include "RpcKspFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcKspFuzzOne)
