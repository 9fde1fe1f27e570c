// libFuzzer entry of the credential dialog's pre-filled and answered logons.
#include "CredUiAnswerFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CredUiAnswerFuzzOne)
