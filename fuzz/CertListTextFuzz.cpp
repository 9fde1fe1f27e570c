// libFuzzer entry of the certificate-list text reader.
#include "CertListTextFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CertListTextFuzzOne)
