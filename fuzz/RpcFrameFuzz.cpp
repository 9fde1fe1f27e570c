// libFuzzer entry of the remote-call frames and item readers.
#include "RpcFrameFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcFrameFuzzOne)
