// libFuzzer entry of the ActivIdentity and Buypass profiles' parsers of
// container buffers, directory records and the Buypass card files.
#include "AppletCardsFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::AppletCardsFuzzOne)
