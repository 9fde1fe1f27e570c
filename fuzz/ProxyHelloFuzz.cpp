// libFuzzer entry of the proxy relay's Hello rebuilding.
#include "ProxyHelloFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ProxyHelloFuzzOne)
