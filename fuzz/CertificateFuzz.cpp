// libFuzzer entry of the certificate decoder.
#include "CertificateFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CertificateFuzzOne)
