// libFuzzer entry of the IAS ECC card's answer parsers.
#include "IasEccFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::IasEccFuzzOne)
