// libFuzzer entry of the PKCS#15 file and directory-entry readers.
#include "Pkcs15FuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::Pkcs15FuzzOne)
