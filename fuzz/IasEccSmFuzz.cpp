// libFuzzer entry of the IAS ECC card's unwrapping of protected answers.
#include "IasEccSmFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::IasEccSmFuzzOne)
