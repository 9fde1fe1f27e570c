#include "agent/PinDialog.h"

#include "pkcs11/HelperPkcs11Login.h"

u32 DlgEnterPinLogin(void*, Pkcs11LoginRecord*) { return kPinDialogCancelled; }
