// libFuzzer entry of the logon serialization readers.
#include "KerberosLogonFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::KerberosLogonFuzzOne)
