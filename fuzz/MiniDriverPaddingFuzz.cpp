// libFuzzer entry of the minidriver's padding removal after a decryption.
#include "MiniDriverKeysFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::MiniDriverPaddingFuzzOne)
