// libFuzzer entry of the minidriver's session PINs.
#include "MiniDriverKeysFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::MiniDriverSessionPinFuzzOne)
