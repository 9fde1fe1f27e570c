// libFuzzer entry of the PKCS#11 serving side.
#include "RpcPkcs11FuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RpcPkcs11FuzzOne)
