// libFuzzer entry of the TLS record layer and handshake reader.
#include "TlsRecordFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::TlsRecordFuzzOne)
