// How a key storage operation reaches the PKCS#11 objects behind a key:
// the key's own session (opened on its slot when needed), the public key
// object that matches its certificate, and the private key with the same
// CKA_ID, logging the token in through the providers' PIN dialog when the
// key is not visible yet and the caller allows a dialog. In a serving
// process only the calling connection's own login counts.
#pragma once

#include "core/Types.h"

struct KspKey;
struct KspProvider;

// The key's session, opened once more when the old one is gone; 0 when
// none can be had. loggedIn tells whether the token is logged in.
u32 KspKeySession(KspKey* key, bool* loggedIn);
// NTE_PERM when the session, the certificate or an object is missing or
// the PIN dialog failed; NTE_SILENT_CONTEXT when a PIN is needed and the
// call is silent (unless "DisableSilent").
u32 KspGetKeyObject(KspProvider* provider, KspKey* key, bool isPrivate, bool silent, u32* session,
                    u32* object);
// The provider or the key was opened silent, or the call is.
bool KspSilent(const KspProvider* provider, const KspKey* key, u32 flags);
// The PIN dialog for the key's token with the provider's window as parent
// (force: also when the token is logged in already, by another connection);
// true when it logged the token in.
bool KspPromptPin(KspProvider* provider, KspKey* key, const u8* certificate, u32 length, bool force = false);
// In a serving process: the caller's connection now holds the slot's login.
void KspHoldLogin(u32 slotId);
