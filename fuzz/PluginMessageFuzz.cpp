// libFuzzer entry of the native-messaging grammar, its frame loop and the
// XML key/value editor.
#include "PluginMessageFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PluginMessageFuzzOne)
