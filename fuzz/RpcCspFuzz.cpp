// libFuzzer entry of the CryptoAPI serving side.
#include "RpcCspFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcCspFuzzOne)
