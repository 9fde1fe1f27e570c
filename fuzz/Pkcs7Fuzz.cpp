// libFuzzer entry of the CMS decoder.
#include "Pkcs7FuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::Pkcs7FuzzOne)
