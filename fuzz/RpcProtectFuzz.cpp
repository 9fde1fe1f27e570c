// libFuzzer entry of the unprotect step of protected connections.
#include "RpcProtectFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcProtectFuzzOne)
