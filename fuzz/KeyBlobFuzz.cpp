// libFuzzer entry of the CryptoAPI key blob readers.
#include "KeyBlobFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::KeyBlobFuzzOne)
