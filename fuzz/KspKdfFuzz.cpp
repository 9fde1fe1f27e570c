// libFuzzer entry of the key storage provider's derivation parameters.
#include "KspKdfFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::KspKdfFuzzOne)
