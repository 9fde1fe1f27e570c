// libFuzzer entry of the key storage provider's "Custom Key Info" reader.
#include "KspCustomKeyInfoFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::KspCustomKeyInfoFuzzOne)
