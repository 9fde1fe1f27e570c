#include "profiles/CardCache.h"

#include "pkcs11/Pkcs11Definitions.h"

// Nothing is cached: a miss everywhere sends every profile to the card.

void CCardCache::Reset() {}

bool CCardCache::HasCardData(const CBuffer&) { return false; }

bool CCardCache::IsServiceAvailable() { return false; }

bool CCardCache::SetUpdateCounter(const CBuffer&, u32) { return false; }

void CCardCache::StoreUpdateCounter(const CBuffer&, u32) {}

CK_RV CCardCache::GetServiceValue(const char*, u32, u8*, u32* inOutLength) {
  if (inOutLength) *inOutLength = 0;
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardCache::SetServiceValue(const char*, u32, const u8*, u32) { return CKR_FUNCTION_FAILED; }

CK_RV CCardCache::GetValue(const CBuffer&, const CardPath&, ByteString*, u32) { return CKR_FUNCTION_FAILED; }

CK_RV CCardCache::SetValue(const CBuffer&, const CardPath&, const u8*, u32, bool) { return CKR_OK; }

CK_RV CCardCache::RemoveValue(const CBuffer&, const CardPath&) { return CKR_FUNCTION_FAILED; }

void CCardCache::Invalidate(const CBuffer&, bool) {}
