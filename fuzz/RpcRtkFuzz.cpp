// libFuzzer entry of the remote-token serving side.
#include "RpcRtkFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcRtkFuzzOne)
