// The key storage operations that open and close providers and keys:
// OpenProvider (which builds the key list), FreeProvider, OpenKey by name
// (a reader prefix waits for that reader's token; a legacy key spec may
// name a CryptoAPI container instead), EnumKeys and FreeKey.
#pragma once

#include "rpc/SerializeKSP.h"

namespace kspop {

u32 OpenProvider(KspHandle* provider, const char16_t* name, u32 flags);
u32 FreeProvider(KspHandle provider);
u32 OpenKey(KspHandle provider, KspHandle* key, const char16_t* name, u32 legacySpec, u32 flags);
// The state points at the provider's position; each call hands out one
// KspKeyName (from KspAllocate) until NTE_NO_MORE_ITEMS.
u32 EnumKeys(KspHandle provider, const char16_t* scope, KspKeyName** keyName, void** state, u32 flags);
// Keys of the key list stay; an imported key is released.
u32 FreeKey(KspHandle provider, KspHandle key);

}  // namespace kspop

// 40 for a name of 40 digits followed by " (slot)": its thumbprint part;
// else 0.
u32 KspShortNameLength(const std::u16string& name);
