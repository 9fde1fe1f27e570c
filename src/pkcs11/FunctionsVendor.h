// Bodies of the vendor entries 68..84 of the internal function list: the
// trace hook and application trace lines, reinitialisation and the cheap
// event test, token reset, PIN unblocking, challenges, the token timeout,
// variables, external slots, the host program's callbacks and the ping-pong
// echo of remote channels. Callers reach them only through the function list.
#pragma once

#include "core/Context.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/Protect.h"

CK_RV Pkcs11SetTraceCallback(TraceOutputCallback callback);
CK_RV Pkcs11ApplicationTrace(const char* source, const char* text);
CK_RV Pkcs11Reinitialize(CK_SLOT_ID slotId);
CK_RV Pkcs11HasNewEvent(u32* counter);
CK_RV Pkcs11ResetToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength);
CK_RV Pkcs11UnlockPIN(CK_SESSION_HANDLE session, u8* puk, CK_ULONG pukLength, u8* pin, CK_ULONG pinLength);
CK_RV Pkcs11UnblockPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength, u8* puk, CK_ULONG pukLength);
CK_RV Pkcs11GenerateChallenge(CK_SESSION_HANDLE session, u8* challenge, CK_ULONG* challengeLength);
CK_RV Pkcs11SetTokenTimeout(CK_SLOT_ID slotId, u32 value);
CK_RV Pkcs11SetVariable(const char* name, const char* value);
CK_RV Pkcs11GetVariable(const char* name, char* buffer, u32 size);
CK_RV Pkcs11AddExternalSlot(const void* reader, u32* firstSlotId, u32* slotCount);
CK_RV Pkcs11RemoveExternalSlot(CK_SLOT_ID slotId);
CK_RV Pkcs11AddExternalGenerator(CK_MECHANISM_TYPE mechanism, const char* name, ExternalGenerator generator);
CK_RV Pkcs11AddExternalProtector(ProtectorCallback protect, ProtectorCallback unprotect);
CK_RV Pkcs11AddExternalStorage(ExternalStorageRead read, ExternalStorageWrite write);
CK_RV Pkcs11PingPong(u8* block, CK_ULONG* length);
