#include "winprov/ksp/KspKeyTransfer.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "winprov/CspErrorMap.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/ksp/KspCall.h"
#include "winprov/ksp/KspHandleStore.h"
#include "winprov/ksp/KspKey.h"
#include "winprov/ksp/KspKeyAccess.h"
#include "winprov/ksp/KspProvider.h"

namespace {

constexpr u32 kHeaderLength = 24;
constexpr u16 kCalgEcdh = 0xAA05;
// Far above the largest elliptic-curve blob (P-521).
constexpr u32 kMaxImportLength = 0x1000;

void PutU32(u8* at, u32 value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

// One attribute's value (lengths first); false when the token has none.
bool ReadAttribute(u32 session, u32 object, u32 type, std::vector<u8>* value) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return false;
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > 0x10000) {
    return false;
  }
  value->assign(attribute.ulValueLen, 0);
  attribute.pValue = value->data();
  return functions->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK &&
         attribute.ulValueLen == value->size();
}

bool ReadBool(u32 session, u32 object, u32 type, bool* value) {
  std::vector<u8> bytes;
  if (!ReadAttribute(session, object, type, &bytes) || bytes.size() != 1) return false;
  *value = bytes[0] != 0;
  return true;
}

// The value without leading zero bytes, right-aligned in a field of the
// width; false when it does not fit.
bool PutField(const std::vector<u8>& value, u32 width, u8* out) {
  size_t start = 0;
  while (start < value.size() && value[start] == 0) ++start;
  const size_t length = value.size() - start;
  if (length > width) return false;
  std::memcpy(out + (width - length), value.data() + start, length);
  return true;
}

struct Component {
  u32 type;
  std::vector<u8> value;
};

u32 DoImportKey(KspHandle providerHandle, KspHandle importKey, const char16_t* blobType,
                const KspBufferDesc* parameters, KspHandle* keyHandle, const u8* data, u32 dataLength, u32 flags) {
  TraceMessage("KSP - Blob type '%s'", KspUtf8(blobType).c_str());
  KspTraceFlags(flags);
  if (!KspGetProvider(providerHandle, nullptr, true)) return kNteInvalidHandle;
  if (importKey) {
    TraceMessage("KSP - Protected import key data not supported");
    return kNteNotSupported;
  }
  if (parameters) {
    TraceMessage("KSP - Parameters not supported");
    return kNteNotSupported;
  }
  if (!blobType || std::u16string(blobType, KspWideLength(blobType, 64)) != u"ECCPUBLICBLOB") {
    TraceMessage("KSP - Key blob data not supported");
    return kNteNotSupported;
  }
  if (!keyHandle) return kNteInvalidParameter;
  *keyHandle = 0;
  std::vector<u8> blob;
  if ((!data && dataLength) || !KspEccImportBlob(data, dataLength, &blob)) return kNteNotSupported;
  KspKey* key = nullptr;
  if (const u32 rv = KspNewKey(&key); rv != 0) return rv;
  key->slotId = static_cast<u32>(HelperPkcs11SelectSlot());
  bool loggedIn = false;
  const u32 session = key->slotId ? KspKeySession(key, &loggedIn) : 0;
  if (session == 0) {
    KspFreeKey(key);
    return kNteInternalError;
  }
  u32 object = 0, keySpec = 0;
  if (!KeyBlobImportPublic(session, false, blob.data(), static_cast<u32>(blob.size()), &object, &keySpec) ||
      keySpec < kKspKindEcdsaP256 || keySpec > kKspKindEcdhP521) {
    const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
    if (functions && object) functions->C_DestroyObject(session, object);
    if (functions) functions->C_CloseSession(session);
    KspFreeKey(key);
    return kNteNotSupported;
  }
  key->object = object;
  key->kind = keySpec;
  key->usage = keySpec >= kKspKindEcdhP256 ? kKspAllowKeyAgreement : kKspAllowSigning;
  *keyHandle = key->handle;
  return 0;
}

u32 DoExportKey(KspHandle providerHandle, KspHandle keyHandle, const char16_t* blobType, u8* output,
                u32 outputLength, u32* result, u32 flags) {
  TraceMessage("KSP - Blob type '%s'", KspUtf8(blobType).c_str());
  KspTraceFlags(flags);
  KspProvider* provider = KspGetProvider(providerHandle, nullptr, true);
  auto* key = provider ? static_cast<KspKey*>(KspLookupHandle(keyHandle, kKspKeyKind)) : nullptr;
  if (!key || key->secret) return kNteInvalidHandle;
  if (!result) return kNteInvalidParameter;
  if (flags & ~(kKspSilentFlag | kKspExportLegacyFlag)) return kNteBadFlags;
  if (flags & kKspExportLegacyFlag) return kNteNotSupported;
  const std::u16string type = blobType ? std::u16string(blobType, KspWideLength(blobType, 64)) : std::u16string();
  KspRsaBlobKind kind;
  if (type == u"PUBLICBLOB" || type == u"RSAPUBLICBLOB") {
    kind = KspRsaBlobKind::kPublic;
  } else if (type == u"PRIVATEBLOB" || type == u"RSAPRIVATEBLOB") {
    kind = KspRsaBlobKind::kPrivate;
  } else if (type == u"RSAFULLPRIVATEBLOB") {
    kind = KspRsaBlobKind::kFullPrivate;
  } else if (type == u"PKCS7_ENVELOPE" || type == u"PKCS8_PRIVATEKEY") {
    return kNteNotSupported;
  } else {
    return kNteInvalidParameter;
  }
  return KspExportRsaBlob(kind, KspSilent(provider, key, flags), provider, key, output, outputLength, result);
}

}  // namespace

bool KspEccImportBlob(const u8* data, u32 length, std::vector<u8>* blob) {
  if (length > kMaxImportLength || (!data && length)) return false;
  blob->assign(kBlobHeaderLength + length, 0);
  (*blob)[0] = kBlobTypePublic;
  (*blob)[1] = kBlobVersion;
  (*blob)[4] = static_cast<u8>(kCalgEcdh);
  (*blob)[5] = static_cast<u8>(kCalgEcdh >> 8);
  if (length) std::memcpy(blob->data() + kBlobHeaderLength, data, length);
  return true;
}

u32 KspExportRsaBlob(KspRsaBlobKind kind, bool silent, KspProvider* provider, KspKey* key, u8* output,
                     u32 outputLength, u32* result) {
  const bool isPrivate = kind != KspRsaBlobKind::kPublic;
  u32 session = 0, object = 0;
  if (const u32 rv = KspGetKeyObject(provider, key, isPrivate, silent, &session, &object); rv != 0) return rv;
  if (isPrivate) {
    // A key the token keeps to itself does not leave as a blob.
    bool extractable = false, sensitive = true;
    if (!ReadBool(session, object, CKA_EXTRACTABLE, &extractable) ||
        !ReadBool(session, object, CKA_SENSITIVE, &sensitive) || !extractable || sensitive) {
      TraceMessage("KSP - Private key not exportable");
      return kNteBadKeyState;
    }
  }
  std::vector<Component> parts = {{CKA_PUBLIC_EXPONENT, {}}, {CKA_MODULUS, {}}};
  if (isPrivate) parts.insert(parts.end(), {{CKA_PRIME_1, {}}, {CKA_PRIME_2, {}}});
  if (kind == KspRsaBlobKind::kFullPrivate) {
    parts.insert(parts.end(),
                 {{CKA_EXPONENT_1, {}}, {CKA_EXPONENT_2, {}}, {CKA_COEFFICIENT, {}}, {CKA_PRIVATE_EXPONENT, {}}});
  }
  for (Component& part : parts) {
    if (!ReadAttribute(session, object, part.type, &part.value)) return kNteInternalError;
  }
  const u32 exponentLength = static_cast<u32>(parts[0].value.size());
  const u32 modulusLength = static_cast<u32>(parts[1].value.size());
  const u32 prime1Length = isPrivate ? static_cast<u32>(parts[2].value.size()) : 0;
  const u32 prime2Length = isPrivate ? static_cast<u32>(parts[3].value.size()) : 0;
  if (exponentLength == 0 || exponentLength > 4 || modulusLength == 0) return kNteInternalError;
  // The full blob's further fields have the widths of the primes and of
  // the modulus.
  std::vector<u32> widths = {exponentLength, modulusLength};
  if (isPrivate) widths.insert(widths.end(), {prime1Length, prime2Length});
  if (kind == KspRsaBlobKind::kFullPrivate) widths.insert(widths.end(), {prime1Length, prime2Length, prime1Length, modulusLength});
  u32 size = kHeaderLength;
  for (u32 width : widths) size += width;
  *result = size;
  if (!output) return 0;
  if (outputLength < size) return kNteBufferTooSmall;
  std::memset(output, 0, size);
  u8* at = output + kHeaderLength;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool fits = PutField(parts[i].value, widths[i], at);
    SecureWipe(parts[i].value.data(), static_cast<u32>(parts[i].value.size()));
    if (!fits) {
      SecureWipe(output, size);
      return kNteInternalError;
    }
    at += widths[i];
  }
  const u32 magic = kind == KspRsaBlobKind::kPublic    ? kKspRsaPublicMagic
                    : kind == KspRsaBlobKind::kPrivate ? kKspRsaPrivateMagic
                                                       : kKspRsaFullPrivateMagic;
  PutU32(output, magic);
  PutU32(output + 4, modulusLength * 8);
  PutU32(output + 8, exponentLength);
  PutU32(output + 12, modulusLength);
  PutU32(output + 16, prime1Length);
  PutU32(output + 20, prime2Length);
  return 0;
}

namespace kspop {

u32 ImportKey(KspHandle provider, KspHandle importKey, const char16_t* blobType, const KspBufferDesc* parameters,
              KspHandle* key, const u8* data, u32 dataLength, u32 flags) {
  return KspRun("ImportKey", [&] {
    return DoImportKey(provider, importKey, blobType, parameters, key, data, dataLength, flags);
  });
}

u32 ExportKey(KspHandle provider, KspHandle key, KspHandle, const char16_t* blobType, const KspBufferDesc*,
              u8* output, u32 outputLength, u32* result, u32 flags) {
  return KspRun("ExportKey",
                [&] { return DoExportKey(provider, key, blobType, output, outputLength, result, flags); });
}

}  // namespace kspop
