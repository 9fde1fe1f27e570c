// libFuzzer entry of the plug-in serving side.
#include "RpcPluginFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcPluginFuzzOne)
