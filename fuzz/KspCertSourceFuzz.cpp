// libFuzzer entry of the key storage certificate source's property readers.
#include "KspCertSourceFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::KspCertSourceFuzzOne)
