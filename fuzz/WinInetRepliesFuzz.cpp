// libFuzzer entry of the wininet stand-in's readers of server answers.
#include "WinInetRepliesFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::WinInetRepliesFuzzOne)
