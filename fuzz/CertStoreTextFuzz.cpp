// libFuzzer entry of the certificate-store text reader.
#include "CertStoreTextFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CertStoreTextFuzzOne)
