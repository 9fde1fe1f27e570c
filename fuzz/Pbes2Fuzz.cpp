// libFuzzer entry of the PBES2 parameters of PKCS#12 bags.
#include "Pbes2FuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::Pbes2FuzzOne)
