// libFuzzer entry of the CryptoAPI-backed token's blob readers.
#include "CspTokenBlobsFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CspTokenBlobsFuzzOne)
