// libFuzzer entry of the virtual-channel client information and chunk
// reader.
#include "ChannelFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ChannelFuzzOne)
