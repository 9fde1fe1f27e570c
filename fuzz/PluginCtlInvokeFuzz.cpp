// libFuzzer entry of the scriptable control's IDispatch::Invoke.
#include "PluginCtlInvokeFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PluginCtlInvokeFuzzOne)
