// The key storage properties: what the provider and its keys tell CNG
// callers (the two-call size rule, a 4-byte value as one byte when asked),
// the values callers set (a context text, the parent window, a limit
// reader), the certificate stores of the tokens, and the PIN given as
// "SmartCardPin", which logs the key's token in or, empty, out.
#pragma once

#include <string>

#include "rpc/SerializeKSP.h"

namespace kspop {

u32 GetProviderProperty(KspHandle provider, const char16_t* name, u8* output, u32 outputLength, u32* result,
                        u32 flags);
u32 SetProviderProperty(KspHandle provider, const char16_t* name, const u8* input, u32 inputLength, u32 flags);
u32 GetKeyProperty(KspHandle provider, KspHandle key, const char16_t* name, u8* output, u32 outputLength,
                   u32* result, u32 flags);
u32 SetKeyProperty(KspHandle provider, KspHandle key, const char16_t* name, const u8* input, u32 inputLength,
                   u32 flags);

}  // namespace kspop

struct KspProvider;

// A login's PKCS#11 result as a key storage status: a wrong or invalid PIN
// SCARD_W_WRONG_CHV, a blocked one SCARD_W_CHV_BLOCKED, already logged in
// success, anything else NTE_INTERNAL_ERROR.
u32 KspMapLoginResult(u32 result);
// The data a property call wrote: the texts of the names as text, nothing
// for the certificate stores, the bytes with detail tracing, else their
// count.
void KspTracePropertyData(const std::u16string& name, const u8* output, u32 size);
// A new store of the end-entity (or CA) certificates of the provider's
// limit reader, or of all tokens; null without settings.
void* KspCertificateStore(KspProvider* provider, bool endEntity);
