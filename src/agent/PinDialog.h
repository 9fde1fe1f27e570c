// The PIN dialog that logs a slot in for the convenience layer. This build
// has no desktop dialog host, so the dialog answers as cancelled and logs
// nothing in.
#pragma once

#include "core/Types.h"

struct Pkcs11LoginRecord;

// 1 done, 2 login failed, anything else the dialog's own answer (here:
// always cancelled).
u32 DlgEnterPinLogin(void* parent, Pkcs11LoginRecord* record);
