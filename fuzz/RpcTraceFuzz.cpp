// libFuzzer entry of the trace serving side.
#include "RpcTraceFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcTraceFuzzOne)
