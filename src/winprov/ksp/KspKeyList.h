// The key list of a provider context: one key for every end-entity
// certificate of the tokens the settings allow (of the limit reader only,
// when one is set), each with its kind, usage bits, name and the
// properties CNG callers read. A rebuild keeps the keys (and their
// handles) whose certificate is still on the same slot.
#pragma once

#include <string>

#include "core/Types.h"

struct KspKey;
struct KspProvider;

// The number of keys in the list afterwards.
u32 KspLoadKeys(KspProvider* provider);
// Adds a key at the first free place of the list.
u32 KspAddKey(KspProvider* provider, u32 slotId, const char* readerName, const u8* keyId, u32 keyIdLength,
              const char* tokenSerial, u32 tokenFlags, const u8* certificate, u32 certificateLength);
// Frees every key of the list, closing its PKCS#11 session.
void KspFreeKeys(KspProvider* provider);
// Closes the key's session and frees it.
void KspDropKey(KspKey* key);

// "SmartCardPinId" of a slot: by its place within its reader 1, 4 or 8; 1
// for other tokens.
u32 KspPinId(u32 slotId);
// The 36-byte PIN_INFO of "SmartCardPinInfo".
std::string KspPinInfo(u32 pinId, bool internalPin);
// The 32-byte NCRYPT_UI_POLICY of "UI Policy": version 1, key protected.
std::string KspUiPolicy();
