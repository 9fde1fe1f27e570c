// libFuzzer entry of the TPM token's card-file readers.
#include "TpmCardFilesFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::TpmCardFilesFuzzOne)
