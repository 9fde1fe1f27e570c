#include "winprov/minidriver/MiniDriverKeyCalls.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverElement.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

constexpr u32 kSignFlags = kMdSignHashFormats | kMdSignSizeOnly | kMdSignPaddingInfo;
constexpr u32 kHighestInfoVersion = 2;
constexpr u32 kCalgMd5 = 0x8003;
constexpr u32 kCalgSha1 = 0x8004;
constexpr u32 kCalgSslShaMd5 = 0x8008;
constexpr u32 kCalgSha256 = 0x800C;
constexpr u32 kCalgSha384 = 0x800D;
constexpr u32 kCalgSha512 = 0x800E;
constexpr u32 kHighestRsaKeySpec = 2;

bool IsRsa(u32 keySpec) { return keySpec == 1 || keySpec == kHighestRsaKeySpec; }

CK_MECHANISM_TYPE HashMechanism(u32 algorithm) {
  switch (algorithm) {
    case kCalgMd5:
      return CKM_MD5;
    case kCalgSha1:
      return CKM_SHA_1;
    case kCalgSha256:
      return CKM_SHA256;
    case kCalgSha384:
      return CKM_SHA384;
    case kCalgSha512:
      return CKM_SHA512;
    default:
      return 0;
  }
}

// A PKCS#1 type-1 block of the key length: 00 01, at least one FF, 00, and
// the part after the separator, which the token pads again itself.
bool TypeOneBlock(const std::vector<u8>& block, u32 keyLength, u32* start) {
  if (block.size() != keyLength || keyLength < 4 || block[0] != 0 || block[1] != 1 || block[2] != 0xFF)
    return false;
  u32 i = 2;
  while (i < keyLength && block[i] == 0xFF) ++i;
  if (i + 1 >= keyLength || block[i] != 0) return false;
  *start = i + 1;
  return true;
}

// The caller's padding of the data to the key length, big-endian.
u32 SuppliedPadding(CMiniDriverContext* context, CARD_SIGNING_INFO* info, u32 keyLength,
                    std::vector<u8>* out) {
  TraceMessage("MD - Will use supplied padding");
  const CARD_DATA* card = context->cardData;
  u8* padded = nullptr;
  u32 paddedLength = 0;
  if (!card || !card->pfnCspPadData || card->pfnCspPadData(info, keyLength, &paddedLength, &padded) != 0 ||
      !padded || paddedLength == 0 || paddedLength > keyLength) {
    TraceMessage("MD - Supplied padding failed");
    if (padded && card && card->pfnCspFree) card->pfnCspFree(padded);
    return SCARD_E_INVALID_PARAMETER;
  }
  out->assign(padded, padded + paddedLength);
  card->pfnCspFree(padded);
  std::reverse(out->begin(), out->end());
  return SCARD_S_SUCCESS;
}

// The mechanism and the bytes the token signs. A raw private operation is
// never run on the caller's own data: RSA data without a hash are signed
// only as a PKCS#1 type-1 block, from the caller or from its padding
// callback.
u32 PrepareSignData(CMiniDriverContext* context, CARD_SIGNING_INFO* info, u32 keySpec, u32 keyLength,
                    CK_MECHANISM_TYPE* mechanism, std::vector<u8>* data) {
  TraceMessage("MD - Format info: 0x%.8X 0x%.4X 0x%.4X (%u bytes)", info->dwSigningFlags, info->dwPaddingType,
               info->aiHashAlg, info->cbData);
  data->assign(info->pbData, info->pbData + info->cbData);
  if (!IsRsa(keySpec)) {
    *mechanism = CKM_ECDSA;
    return SCARD_S_SUCCESS;
  }
  const u32 h = info->aiHashAlg;
  const bool supplied = context->settings && context->settings->useSuppliedPadding;
  const CK_MECHANISM_TYPE hash = HashMechanism(h);
  *mechanism = CKM_RSA_PKCS;
  // Only PKCS#1 v1.5 is the token's own padding here; PSS and "none" come
  // from the caller's callback.
  const bool ownPadding =
      !(info->dwSigningFlags & kMdSignPaddingInfo) || info->dwPaddingType == kMdPaddingPkcs1;
  if (!ownPadding) {
    // the supplied padding below
  } else if (h != 0 && !supplied && hash != 0) {
    u32 length = 0;
    if (HelperPkcs11BuildDigestInfo(hash, info->pbData, info->cbData, nullptr, &length)) {
      data->assign(length, 0);
      if (HelperPkcs11BuildDigestInfo(hash, info->pbData, info->cbData, data->data(), &length)) {
        data->resize(length);
        return SCARD_S_SUCCESS;
      }
    }
  } else if (h == kCalgSslShaMd5 && !supplied) {
    return SCARD_S_SUCCESS;
  } else if (h == 0 && !(info->dwSigningFlags & kMdSignPaddingInfo)) {
    u32 start = 0;
    if (!TypeOneBlock(*data, keyLength, &start)) {
      TraceMessage("MD - Data is no signature block");
      return SCARD_E_INVALID_PARAMETER;
    }
    data->erase(data->begin(), data->begin() + start);
    return SCARD_S_SUCCESS;
  }
  std::vector<u8> padded;
  const u32 rv = SuppliedPadding(context, info, keyLength, &padded);
  if (rv != SCARD_S_SUCCESS) return rv;
  // Short of the key length the block is what the token pads.
  u32 start = 0;
  if (padded.size() == keyLength) {
    if (!TypeOneBlock(padded, keyLength, &start)) {
      *mechanism = CKM_RSA_X_509;
      start = 0;
    }
  }
  data->assign(padded.begin() + start, padded.end());
  return SCARD_S_SUCCESS;
}

}  // namespace

u32 MiniDriverSignData(CMiniDriverContext* context, CARD_SIGNING_INFO* info) {
  if (!info || !info->pbData || (info->dwSigningFlags & ~kSignFlags) != 0) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (info->dwVersion > kHighestInfoVersion) {
    TraceMessage("MD - Unsupported info structure");
    return ERROR_REVISION_MISMATCH;
  }
  TraceMessage("MD - Container %u (%u)", info->bContainerIndex, info->dwKeySpec);
  MiniDriverElement* container = context->FindContainer(info->bContainerIndex, 0);
  if (!container) {
    TraceMessage("MD - Container not found");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  if (container->keySpec != info->dwKeySpec) {
    TraceMessage("MD - Bad key spec");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (!context->MayUseKey(container)) {
    TraceMessage("MD - Not logged in");
    return SCARD_W_SECURITY_VIOLATION;
  }
  u32 session = 0;
  const u32 key = context->FindKeyObject(container, CKO_PRIVATE_KEY, &session);
  if (key == 0) {
    TraceMessage(session ? "MD - Container key not found" : "MD - Unable to get session");
    return session ? SCARD_E_NO_KEY_CONTAINER : SCARD_E_UNEXPECTED;
  }
  u32 size = 0;
  if (!HelperPkcs11GetSignatureSize(session, key, &size) || size == 0) {
    TraceMessage("CSP - Failed to get signature size from key");
    return SCARD_E_UNEXPECTED;
  }
  if (info->dwSigningFlags & kMdSignSizeOnly) {
    info->cbSignedData = size;
    return SCARD_S_SUCCESS;
  }
  CK_MECHANISM_TYPE type = 0;
  std::vector<u8> data;
  const u32 rv = PrepareSignData(context, info, container->keySpec, size, &type, &data);
  if (rv != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to format data");
    return rv;
  }
  u8* signature = static_cast<u8*>(context->Alloc(size));
  if (!signature) {
    TraceMessage("MD - Failed to alloc data (%u bytes)", size);
    return SCARD_E_NO_MEMORY;
  }
  CK_MECHANISM mechanism{type, nullptr, 0};
  u32 length = size;
  if (HelperPkcs11SignData(session, key, &mechanism, data.data(), static_cast<u32>(data.size()), signature,
                           &length) != CKR_OK ||
      length > size) {
    TraceMessage("MD - Failed to create signature");
    context->Free(signature);
    return SCARD_E_UNEXPECTED;
  }
  if (IsRsa(container->keySpec)) std::reverse(signature, signature + length);
  info->pbSignedData = signature;
  info->cbSignedData = length;
  return SCARD_S_SUCCESS;
}
