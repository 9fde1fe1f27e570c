// libFuzzer entry of the key storage packed forms.
#include "KspUnpackFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::KspUnpackFuzzOne)
