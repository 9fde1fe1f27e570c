// libFuzzer entry of the recipient lookup of enveloped data.
#include "RecipientEnvelopeFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::RecipientEnvelopeFuzzOne)
