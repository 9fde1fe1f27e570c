// libFuzzer entry of the remote-token list reader.
#include "RtkTokenListFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RtkTokenListFuzzOne)
