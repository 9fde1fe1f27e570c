// libFuzzer entry of the TCP transport's framing.
#include "NetworkFrameFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::NetworkFrameFuzzOne)
