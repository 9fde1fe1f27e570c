#include "winprov/csp/CspHashes.h"

#include <cstring>
#include <vector>

#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/CapiNames.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspApi.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspHashStore.h"
#include "winprov/csp/CspKeyStore.h"
#include "winprov/csp/CspNames.h"

namespace {

struct HashRow {
  u32 algId;
  u32 digest;  // 0: no digest here, the value comes only with HP_HASHVAL
  u32 size;
};
constexpr HashRow kHashes[] = {
    {kCalgMd5, CKM_MD5, 16},       {kCalgSha1, CKM_SHA_1, 20},     {kCalgSha256, CKM_SHA256, 32},
    {kCalgSha384, CKM_SHA384, 48}, {kCalgSha512, CKM_SHA512, 64}, {kCalgSsl3ShaMd5, 0, 36},
};

bool Fail(u32 code) {
  OsSetLastError(code);
  return false;
}

bool Fail(const char* line, u32 code) {
  TraceMessage("%s", line);
  return Fail(code);
}

void TraceValue(const u8* value, u32 length) {
  if (!TraceIsMessageOn()) return;
  std::vector<char> text(2 * length + 1);
  if (HexEncode(value, length, text.data(), static_cast<u32>(text.size())) < 0) return;
  TraceMessage("CSP - Hash value: %s (%u)", text.data(), length);
}

// The context and its hash, or the failure set as the Part's lines say.
bool Resolve(u32 contextHandle, u32 hashHandle, CCspContextRef& context, CspHash** hash) {
  if (!context) return Fail("CSP - Failed to get context", kNteBadUid);
  *hash = CspGetContextHash(contextHandle, hashHandle);
  if (!*hash) return Fail("CSP - Failed to get hash", kNteBadHash);
  return true;
}

bool StartDigest(CspHash* hash) {
  return CSoftDigest::Init(&hash->state, hash->digest, nullptr, 0) == CKR_OK;
}

// Steps 1 to 5 of HashData, also for a session key's value.
bool AddData(CspHash* hash, const u8* data, u32 length) {
  if (!hash->digest)
    return Fail("CSP - Only possible to digest internally supported algorithms", kNteFail);
  if (hash->valueSet)
    return Fail("CSP - It is not possible to digest data after CPSetHashParam have been called", kNteFail);
  if (!hash->valueFixed && hash->data.GetLength() + static_cast<u64>(length) <= kCspHashRawLimit) {
    if (length && hash->data.Append(data, length) != CKR_OK) return Fail("CSP - Out of memory", kNteNoMemory);
    return true;
  }
  if (!hash->valueFixed && !CspHashFinish(hash)) return Fail("CSP - Digest failed", kNteFail);
  if (length && hash->state.Update(data, length) != CKR_OK) return Fail("CSP - Digest failed", kNteFail);
  return true;
}

bool NoFlags(u32 flags) {
  if (flags == 0) return true;
  TraceMessage("CSP - Unsupported flag 0x%X", flags);
  return Fail(kNteBadFlags);
}

// The two-call rule of the parameters: a null buffer gets the length.
bool Answer(const void* value, u32 size, u8* data, u32* length) {
  if (!data) {
    *length = size;
    return true;
  }
  if (*length < size) {
    TraceMessage("CSP - Buffer too small, %u bytes needed", size);
    *length = size;
    return Fail(kNteBufferTooSmall);
  }
  std::memcpy(data, value, size);
  *length = size;
  return true;
}

bool ReadKeyValue(const CspContext& context, const CspKey& key, CBuffer* value) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_ATTRIBUTE read{CKA_VALUE, nullptr, 0};
  if (!functions || functions->C_GetAttributeValue(context.session, key.object, &read, 1) != CKR_OK ||
      read.ulValueLen == static_cast<CK_ULONG>(-1) || read.ulValueLen > 0xFFFF)
    return Fail("CSP - Failed to get key value length", kNteBadKey);
  if (value->Reset(static_cast<u32>(read.ulValueLen)) != CKR_OK) return Fail("CSP - Out of memory", kNteNoMemory);
  read.pValue = value->GetData();
  if (functions->C_GetAttributeValue(context.session, key.object, &read, 1) != CKR_OK)
    return Fail("CSP - Failed to get key value", kNteBadKey);
  value->SetLength(static_cast<u32>(read.ulValueLen));
  return true;
}

}  // namespace

u32 CspHashAlgIdOfDigest(u32 digest) {
  for (const HashRow& row : kHashes) {
    if (digest && row.digest == digest) return row.algId;
  }
  return 0;
}

CspHash* CspGetContextHash(u32 context, u32 hash) {
  CspHash* record = CspGetHash(hash);
  return record && record->context == context ? record : nullptr;
}

bool CspHashIsRaw(const CspHash& hash) { return !hash.valueFixed; }

bool CspHashFinish(CspHash* hash) {
  if (hash->valueFixed) return true;
  if (!hash->digest || !StartDigest(hash)) return false;
  if (hash->data.GetLength() && hash->state.Update(hash->data.GetData(), hash->data.GetLength()) != CKR_OK)
    return false;
  hash->data.Erase();
  hash->valueFixed = true;
  return true;
}

bool CspHashValue(const CspHash& hash, u8* value, u32* length) {
  if (hash.valueSet) {
    const u32 n = hash.data.GetLength() < *length ? hash.data.GetLength() : *length;
    std::memcpy(value, hash.data.GetData(), n);
    *length = n;
    return true;
  }
  if (!hash.digest || *length < hash.size) return false;
  CSoftDigest copy = hash.state;
  if (!hash.valueFixed) {
    if (CSoftDigest::Init(&copy, hash.digest, nullptr, 0) != CKR_OK) return false;
    if (hash.data.GetLength() && copy.Update(hash.data.GetData(), hash.data.GetLength()) != CKR_OK) return false;
  }
  const bool done = copy.Final(value, length) == CKR_OK;
  SecureWipe(&copy, sizeof copy);
  return done;
}

bool CreateHash(u32 context, u32 algId, u32 key, u32 flags, u32* hash) {
  CCspApiCall call("CreateHash");
  if (hash) *hash = 0;
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  TraceMessage("CSP - Algorithm %s", CapiAlgName(algId));
  if (key != 0 || flags != 0 || !hash) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  const HashRow* row = nullptr;
  for (const HashRow& candidate : kHashes) {
    if (candidate.algId == algId) row = &candidate;
  }
  if (!row) return call.Leave(Fail("CSP - Unsupported algorithm", kNteBadAlgid));
  u32 handle = 0;
  CspHash* record = CspNewHash(context, &handle);
  if (!record) return call.Leave(Fail("CSP - Failed to create hash context", kNteFail));
  record->algorithm = row->algId;
  record->digest = row->digest;
  record->size = row->size;
  *hash = handle;
  return call.Leave(true);
}

bool HashData(u32 context, u32 hash, const u8* data, u32 length, u32 flags) {
  CCspApiCall call("HashData");
  CCspContextRef ref(context);
  CspHash* record = nullptr;
  if (!Resolve(context, hash, ref, &record)) return call.Leave(false);
  if (!NoFlags(flags)) return call.Leave(false);
  if (!data && length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  return call.Leave(AddData(record, data, length));
}

bool HashSessionKey(u32 context, u32 hash, u32 key, u32 flags) {
  CCspApiCall call("HashSessionKey");
  CCspContextRef ref(context);
  CspHash* record = nullptr;
  if (!Resolve(context, hash, ref, &record)) return call.Leave(false);
  if (flags & ~kCspCryptLittleEndian) return call.Leave(Fail("CSP - Bad flags", kNteBadFlags));
  CspKey* keyRecord = CspGetKey(key);
  if (!keyRecord || keyRecord->context != context) return call.Leave(Fail("CSP - Failed to get key", kNteBadKey));
  CBuffer value;
  if (!ReadKeyValue(*ref.get(), *keyRecord, &value)) return call.Leave(false);
  if (flags & kCspCryptLittleEndian) ReverseBytes(value.GetData(), value.GetLength());
  return call.Leave(AddData(record, value.GetData(), value.GetLength()));
}

bool GetHashParam(u32 context, u32 hash, u32 param, u8* data, u32* length, u32 flags) {
  CCspApiCall call("GetHashParam");
  CCspContextRef ref(context);
  CspHash* record = nullptr;
  if (!Resolve(context, hash, ref, &record)) return call.Leave(false);
  if (!NoFlags(flags)) return call.Leave(false);
  TraceMessage("CSP - Parameter %s requested (0x%.8X)", CspHashParamName(param), param);
  if (!length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  if (param == kCspHpAlgid || param == kCspHpHashSize) {
    const u32 number = param == kCspHpAlgid ? record->algorithm : record->size;
    u8 bytes[4];
    std::memcpy(bytes, &number, 4);
    return call.Leave(Answer(bytes, 4, data, length));
  }
  if (param != kCspHpHashVal) {
    TraceMessage("CSP - Unsupported hash parameter 0x%.8X", param);
    return call.Leave(Fail(kNteBadType));
  }
  if (!record->valueSet && !record->digest)
    return call.Leave(Fail("CSP - Not possible to get value of digest", kNteFail));
  const u32 size = record->valueSet ? record->data.GetLength() : record->size;
  if (!data) {
    *length = size;
    return call.Leave(true);
  }
  if (!record->valueSet && *length < size) {
    TraceMessage("CSP - Buffer too small, %u bytes needed", size);
    *length = size;
    return call.Leave(Fail(kNteBufferTooSmall));
  }
  u8 value[kDigestMaxLength];
  u32 n = record->valueSet ? *length : sizeof value;
  if (record->valueSet) {
    if (!CspHashValue(*record, data, &n)) return call.Leave(Fail(kNteFail));
    TraceValue(data, n);
  } else {
    if (!CspHashValue(*record, value, &n))
      return call.Leave(Fail("CSP - Not possible to generate value of digest", kNteFail));
    std::memcpy(data, value, n);
    TraceValue(value, n);
    SecureWipe(value, sizeof value);
  }
  *length = n;
  return call.Leave(true);
}

bool SetHashParam(u32 context, u32 hash, u32 param, const u8* data, u32 flags) {
  CCspApiCall call("SetHashParam");
  CCspContextRef ref(context);
  CspHash* record = nullptr;
  if (!Resolve(context, hash, ref, &record)) return call.Leave(false);
  if (!NoFlags(flags)) return call.Leave(false);
  if (param != kCspHpHashVal)
    return call.Leave(Fail("CSP - Only possible to set the value, HP_HASHVAL", kNteBadType));
  if (!data) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  CBuffer value;
  if (value.SetData(data, record->size) != CKR_OK) return call.Leave(Fail("CSP - Out of memory", kNteNoMemory));
  record->data.Erase();
  record->data = std::move(value);
  SecureWipe(&record->state, sizeof record->state);
  record->valueFixed = true;
  record->valueSet = true;
  TraceValue(record->data.GetData(), record->data.GetLength());
  return call.Leave(true);
}

bool DuplicateHash(u32 context, u32 hash, u32* reserved, u32 flags, u32* newHash) {
  CCspApiCall call("DuplicateHash");
  if (newHash) *newHash = 0;
  CCspContextRef ref(context);
  CspHash* record = nullptr;
  if (!Resolve(context, hash, ref, &record)) return call.Leave(false);
  if (reserved || flags || !newHash) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  u32 handle = 0;
  CspHash* copy = CspNewHash(context, &handle);
  if (!copy) return call.Leave(Fail("CSP - Failed to create new hash", kNteFail));
  copy->algorithm = record->algorithm;
  copy->digest = record->digest;
  copy->size = record->size;
  copy->valueFixed = record->valueFixed;
  copy->valueSet = record->valueSet;
  copy->state = record->state;
  if (copy->data.Assign(record->data) != CKR_OK) {
    CspDeleteHash(copy);
    return call.Leave(Fail("CSP - Failed to create new hash", kNteFail));
  }
  *newHash = handle;
  return call.Leave(true);
}

bool DestroyHash(u32 context, u32 hash) {
  CCspApiCall call("DestroyHash");
  CCspContextRef ref(context);
  CspHash* record = nullptr;
  if (!Resolve(context, hash, ref, &record)) return call.Leave(false);
  CspDeleteHash(record);
  return call.Leave(true);
}
