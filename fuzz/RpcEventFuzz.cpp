// libFuzzer entry of the event serving side.
#include "RpcEventFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcEventFuzzOne)
