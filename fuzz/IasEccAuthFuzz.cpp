// libFuzzer entry of the IAS ECC card's reading of the MUTUAL AUTHENTICATE answer.
#include "IasEccAuthFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::IasEccAuthFuzzOne)
