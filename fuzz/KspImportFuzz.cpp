// libFuzzer entry of the key storage provider's peer key import.
#include "KspImportFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::KspImportFuzzOne)
