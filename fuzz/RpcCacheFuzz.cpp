// libFuzzer entry of the cache serving side.
#include "RpcCacheFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcCacheFuzzOne)
