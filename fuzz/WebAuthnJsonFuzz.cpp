// libFuzzer entry of the WebAuthn request reader.
#include "WebAuthnJsonFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::WebAuthnJsonFuzzOne)
