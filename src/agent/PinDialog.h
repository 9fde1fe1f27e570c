// The dialogs as the layers below reach them: the PIN dialog that logs a
// slot in for the convenience layer, and the providers' PIN and
// insert-token dialogs.
#pragma once

#include "core/Types.h"

struct Pkcs11LoginRecord;
struct WinprovPinRequest;

// 1 done, 2 login failed, 3 cancelled (the dialog's answer is kept in the
// record).
u32 DlgLoginForRecord(void* parent, Pkcs11LoginRecord* record);
// 1 logged in, 2 login failed, 3 cancelled.
u32 DlgProviderEnterPin(void* window, bool force, WinprovPinRequest* request);
// OK (1) with the slot of the present token, else CANCEL (2).
u32 DlgProviderInsertToken(void* window, const u8* certificate, u32 length, u32* slotId);
