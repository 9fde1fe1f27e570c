/*
 * Runs signing, RSA decryption and EC key agreement with a container's private key, which is used
 * by object handle through a token session. Signing and decryption share one set of container, key
 * spec and login checks, and turn RSA data between the caller's little-endian order and the
 * token's big-endian order. Agreement takes separate calls: constructing parses the peer's key
 * into a free slot of the context's binding, deriving finds that slot by index and hashes the
 * shared secret, and destroying clears it. Deriving leaves the slot filled, so it stays taken
 * until it is destroyed.
 */
#include "winprov/minidriver/MiniDriverKeyCalls.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Buffer.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EngineAssymetric.h"
#include "crypto/SoftDigest.h"
#include "rpc/SerializeKSP.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/ksp/KspMechanism.h"
#include "winprov/ksp/KspSecret.h"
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

// 0 means no single token hash fits, as for kCalgSslShaMd5; PrepareSignData then has to treat the
// algorithm in another way or ask the caller for padding.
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
  // At least one byte has to follow the separator. For an 8-byte key, 00 01 FF FF FF 00 AA BB
  // stops the scan at 5 and gives start 6.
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
  // A result longer than the key, an empty one or a null pointer counts as a failure just like an
  // error code, so the copy below has 1 to keyLength bytes to take.
  if (!card || !card->pfnCspPadData || card->pfnCspPadData(info, keyLength, &paddedLength, &padded) != 0 ||
      !padded || paddedLength == 0 || paddedLength > keyLength) {
    TraceMessage("MD - Supplied padding failed");
    // The callback may have handed out a block although its answer is refused, and that block goes
    // back through the caller's own free function.
    if (padded && card && card->pfnCspFree) card->pfnCspFree(padded);
    return SCARD_E_INVALID_PARAMETER;
  }
  out->assign(padded, padded + paddedLength);
  card->pfnCspFree(padded);
  // The callback's result is little-endian; the block checks and the token work big-endian.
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
  // EC data go to the token as they are, without padding or DigestInfo. The remaining steps are
  // for RSA alone.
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
    // Two calls: the first has no buffer and yields the length, the second fills it. If either
    // fails, the code drops out of the chain to the supplied padding below.
    u32 length = 0;
    if (HelperPkcs11BuildDigestInfo(hash, info->pbData, info->cbData, nullptr, &length)) {
      data->assign(length, 0);
      if (HelperPkcs11BuildDigestInfo(hash, info->pbData, info->cbData, data->data(), &length)) {
        data->resize(length);
        return SCARD_S_SUCCESS;
      }
    }
  } else if (h == kCalgSslShaMd5 && !supplied) {
    // The joined hash is signed without a DigestInfo around it, so the data stay as copied and
    // CKM_RSA_PKCS adds the padding.
    return SCARD_S_SUCCESS;
  } else if (h == 0 && !(info->dwSigningFlags & kMdSignPaddingInfo)) {
    u32 start = 0;
    // Neither a hash nor padding details were given, so the data must be a finished block. Its
    // padding is stripped because CKM_RSA_PKCS adds it again; with a 2048-bit key the input has to
    // be 256 bytes.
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
  // A full-length block can be signed two ways: a type-1 block loses its padding and stays with
  // CKM_RSA_PKCS; another, such as PSS, is complete already and goes through the raw operation
  // unchanged.
  if (padded.size() == keyLength) {
    if (!TypeOneBlock(padded, keyLength, &start)) {
      *mechanism = CKM_RSA_X_509;
      start = 0;
    }
  }
  data->assign(padded.begin() + start, padded.end());
  return SCARD_S_SUCCESS;
}

// The container's private key on the session of its role, after the
// checks every key operation makes.
u32 UsableKey(CMiniDriverContext* context, u32 index, u32 keySpec, MiniDriverElement** found, u32* session,
              u32* key) {
  TraceMessage("MD - Container %u (%u)", index, keySpec);
  MiniDriverElement* container = context->FindContainer(index, 0);
  if (!container) {
    TraceMessage("MD - Container not found");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  if (container->keySpec != keySpec) {
    TraceMessage("MD - Bad key spec");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (!context->MayUseKey(container)) {
    TraceMessage("MD - Not logged in");
    return SCARD_W_SECURITY_VIOLATION;
  }
  *session = 0;
  *key = context->FindKeyObject(container, CKO_PRIVATE_KEY, session);
  // The session tells the two failures apart: 0 means none could be had, otherwise there is a
  // session but the key was not found.
  if (*key == 0) {
    TraceMessage(*session ? "MD - Container key not found" : "MD - Unable to get session");
    return *session ? SCARD_E_NO_KEY_CONTAINER : SCARD_E_UNEXPECTED;
  }
  *found = container;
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
  MiniDriverElement* container = nullptr;
  u32 session = 0;
  u32 key = 0;
  if (const u32 rv = UsableKey(context, info->bContainerIndex, info->dwKeySpec, &container, &session, &key);
      rv != SCARD_S_SUCCESS) {
    return rv;
  }
  u32 size = 0;
  // Asked of the key object; for RSA this is also the key length that PrepareSignData measures
  // blocks against.
  if (!HelperPkcs11GetSignatureSize(session, key, &size) || size == 0) {
    TraceMessage("CSP - Failed to get signature size from key");
    return SCARD_E_UNEXPECTED;
  }
  // The size query ends here, before the padding callback and the allocation but after the
  // container and login checks, so it needs the same login as signing.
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
  // From the context's allocator because the caller keeps it on success; it is handed over at the
  // end and freed here if signing fails.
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
  // The token gives RSA signatures big-endian and the caller takes them little-endian. An ECDSA
  // signature is left in the token's order.
  if (IsRsa(container->keySpec)) std::reverse(signature, signature + length);
  info->pbSignedData = signature;
  info->cbSignedData = length;
  return SCARD_S_SUCCESS;
}

u32 MiniDriverRemovePadding(u32 type, const void* paddingInformation, u8* data, u32* length) {
  if (!data || !length) return SCARD_E_INVALID_PARAMETER;
  if (type == kMdPaddingNone) {
    TraceMessage("MD - Padding 'NONE'");
    return SCARD_S_SUCCESS;
  }
  EnginePaddingParameters oaep{};
  u32 padding = kPaddingPkcs1;
  if (type == kMdPaddingPkcs1) {
    TraceMessage("MD - Padding 'PKCS1'");
  } else if (type == kMdPaddingOaep) {
    TraceMessage("MD - Padding 'OAEP'");
    const auto* information = static_cast<const KspOaepPaddingInfo*>(paddingInformation);
    // Without padding information hash becomes 0, and the test below stops there before it reads
    // the label fields.
    const u32 hash = information ? KspHashMechanism(information->pszAlgId) : 0;
    if (hash == 0 || (information->cbLabel && !information->pbLabel)) {
      TraceMessage("MD - Bad OAEP padding information");
      return SCARD_E_INVALID_PARAMETER;
    }
    padding = kPaddingOaep;
    oaep.padding = kPaddingOaep;
    oaep.hashAlg = hash;
    oaep.mgf = KspMgfOfHash(hash);
    oaep.source = CKZ_DATA_SPECIFIED;
    oaep.label = information->pbLabel;
    oaep.labelLength = information->cbLabel;
  } else {
    TraceMessage("MD - Unknown padding type %u", type);
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  CBuffer block;
  // The padding is removed in a copy, so data and length change only on success.
  if (block.SetData(data, *length) != CKR_OK) return SCARD_E_NO_MEMORY;
  // One answer for every flaw: which one it was must not show.
  const CK_RV rv = EngineRemovePadding(padding, kBlockEncryption, block, &oaep, 0);
  if (rv != CKR_OK || block.GetLength() > *length) {
    block.Erase();
    return SCARD_E_INVALID_PARAMETER;
  }
  std::memcpy(data, block.GetData(), block.GetLength());
  // A 256-byte block with a 32-byte message leaves 32 bytes in front and wipes the 224 behind, so
  // no rest of the padded block stays in the buffer.
  SecureWipe(data + block.GetLength(), *length - block.GetLength());
  *length = block.GetLength();
  block.Erase();
  return SCARD_S_SUCCESS;
}

u32 MiniDriverRsaDecrypt(CMiniDriverContext* context, CARD_RSA_DECRYPT_INFO* info) {
  if (!info || !info->pbData) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (info->dwVersion > kHighestInfoVersion) {
    TraceMessage("MD - Unsupported info structure");
    return ERROR_REVISION_MISMATCH;
  }
  // The caller's ciphertext is little-endian; it is turned in place since the token takes it
  // big-endian.
  std::reverse(info->pbData, info->pbData + info->cbData);
  MiniDriverElement* container = nullptr;
  u32 session = 0;
  u32 key = 0;
  if (const u32 rv = UsableKey(context, info->bContainerIndex, info->dwKeySpec, &container, &session, &key);
      rv != SCARD_S_SUCCESS) {
    return rv;
  }
  // Rounds up to whole bytes: 2048 bits give 256, 1025 would give 129. Key bits of 0 are refused
  // below, as no length could be checked.
  const u32 keyLength = (container->keyBits + 7) / 8;
  if (!IsRsa(container->keySpec) || keyLength == 0) {
    TraceMessage("MD - Bad key spec");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (info->cbData < keyLength) {
    TraceMessage("MD - Buffer too small");
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  // The key decrypts only when the token lets it: no unwrapping detour.
  std::vector<u8> plain(info->cbData);
  u32 length = static_cast<u32>(plain.size());
  // The raw operation returns the padded block, so the padding is taken off in this process by
  // MiniDriverRemovePadding rather than by the token.
  CK_MECHANISM mechanism{CKM_RSA_X_509, nullptr, 0};
  if (HelperPkcs11DecryptWithKey(session, key, &mechanism, info->pbData, info->cbData, plain.data(), &length) !=
          CKR_OK ||
      length > plain.size()) {
    TraceMessage("MD - Failed to decrypt");
    return SCARD_E_UNEXPECTED;
  }
  // A version-1 record has no padding fields: its block goes back whole.
  const u32 type = info->dwVersion >= 2 ? info->dwPaddingType : kMdPaddingNone;
  const void* padding = info->dwVersion >= 2 ? info->pPaddingInfo : nullptr;
  if (const u32 rv = MiniDriverRemovePadding(type, padding, plain.data(), &length); rv != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to remove padding");
    SecureWipe(plain.data(), static_cast<u32>(plain.size()));
    return rv;
  }
  // Turned after the padding is gone: the padding check reads big-endian, and just the message
  // goes back to the caller's order. It fits pbData, since length is at most the cbData that plain
  // was sized with.
  std::reverse(plain.begin(), plain.begin() + length);
  std::memcpy(info->pbData, plain.data(), length);
  SecureWipe(plain.data(), static_cast<u32>(plain.size()));
  info->cbData = length;
  TraceMessage("MD - Decrypted %u bytes", length);
  return SCARD_S_SUCCESS;
}

namespace {

constexpr u32 kDhInfoVersion = 2;
constexpr u32 kDeriveInfoVersion = 1;
constexpr u32 kDeriveReturnHandle = 0x01000000;
constexpr u32 kDeriveSizeOnly = 0x20000000;
// Key specs 6, 7 and 8 stand for the 256, 384 and 521-bit curves, as StorePeerKey maps them.
constexpr u32 kFirstAgreementSpec = 6;
constexpr u32 kLastAgreementSpec = 8;
constexpr u32 kCalgEcdh = 0xAA05;
constexpr u32 kMaxKdfBytes = 0x10000;

bool IsAgreementSpec(u32 keySpec) { return keySpec >= kFirstAgreementSpec && keySpec <= kLastAgreementSpec; }

// The peer's key blob (the curve's magic, the coordinate length, X and Y)
// as the uncompressed point the token takes.
bool StorePeerKey(const u8* blob, u32 length, MiniDriverAgreement* slot) {
  // The 8 extra bytes are the magic and the coordinate length, four bytes each, ahead of X and Y.
  if (!blob || length == 0 || length > kMiniDriverMaxPoint + 8) return false;
  // The caller's blob lacks the 8-byte header that KeyBlobParsePublic is given, so one is put in
  // front: type, version, two zero bytes and the algorithm in little-endian order, 05 AA 00 00.
  std::vector<u8> full = {kBlobTypePublic, kBlobVersion, 0, 0, kCalgEcdh & 0xFF, kCalgEcdh >> 8, 0, 0};
  full.insert(full.end(), blob, blob + length);
  KeyBlobKey key;
  std::vector<u8> xy;
  // One byte is kept for the leading 04, hence xy.size() + 1. RSA keys and curves outside the
  // agreement specs fail as well.
  if (!KeyBlobParsePublic(full.data(), static_cast<u32>(full.size()), &key) || key.rsa ||
      !IsAgreementSpec(key.keySpec) ||
      !KeyBlobPointXY(key.point.data(), static_cast<u32>(key.point.size()), &xy) ||
      xy.size() + 1 > sizeof slot->peerPoint) {
    return false;
  }
  slot->peerPoint[0] = 0x04;
  std::copy(xy.begin(), xy.end(), slot->peerPoint + 1);
  // Also marks the slot as taken. On the 256-bit curve it is 32 + 32 + 1 = 65.
  slot->peerLength = static_cast<u32>(xy.size() + 1);
  slot->peerBits = key.keySpec == kFirstAgreementSpec ? 256 : key.keySpec == kLastAgreementSpec ? 521 : 384;
  return true;
}

std::string Utf16Name(const char16_t* text, u32 maxLength) {
  std::string name;
  // Stops at the zero or at maxLength, whichever is first; a null text gives an empty name.
  // Characters beyond ASCII become '?', so they cannot match a plain name by losing their high
  // byte.
  for (u32 i = 0; text && i < maxLength && text[i]; ++i) name += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return name;
}

// The "HASH" function's hash and the bytes around the secret.
u32 ReadKdfParameters(const CARD_DERIVE_KEY* info, KspHashKdf* kdf) {
  kdf->hash = 0;
  kdf->prepend.clear();
  kdf->append.clear();
  const auto* list = static_cast<const KspBufferDesc*>(info->pParameterList);
  const bool hashKdf = Utf16Name(info->pwszKDF, 16) == "HASH";
  // No list, or a list of zero buffers, is accepted and leads to the default hash.
  bool ok = !list || list->cBuffers == 0 || list->pBuffers;
  for (u32 i = 0; ok && list && i < list->cBuffers; ++i) {
    const KspBuffer& buffer = list->pBuffers[i];
    const auto* bytes = static_cast<const u8*>(buffer.pvBuffer);
    if (buffer.cbBuffer && !bytes) {
      ok = false;
      break;
    }
    if (!hashKdf) {
      TraceMessage("MD - Buffer type %u (%u bytes)", buffer.BufferType, buffer.cbBuffer);
      continue;
    }
    if (buffer.BufferType == kKspKdfHashAlgorithm) {
      // The size is in bytes of UTF-16, so it must be even; 64 bytes are 32 characters, the same
      // limit the trace uses.
      if (buffer.cbBuffer < 2 || buffer.cbBuffer % 2 || buffer.cbBuffer > 64) {
        TraceMessage("MD - Bad hash algorithm");
        ok = false;
        break;
      }
      // Copied because the buffer comes as plain bytes, which need neither be aligned for char16_t
      // nor end in a zero; the string supplies the end.
      std::u16string name(buffer.cbBuffer / 2, u'\0');
      std::memcpy(name.data(), bytes, buffer.cbBuffer);
      TraceMessage("MD - Hash algorithm '%s'", Utf16Name(name.c_str(), 32).c_str());
      kdf->hash = KspHashMechanism(name.c_str());
      ok = kdf->hash != 0;
    } else if (buffer.BufferType == kKspKdfSecretPrepend || buffer.BufferType == kKspKdfSecretAppend) {
      const bool prepend = buffer.BufferType == kKspKdfSecretPrepend;
      std::vector<u8>& target = prepend ? kdf->prepend : kdf->append;
      // The limit holds for the joined bytes of one side, since several buffers of the same type
      // are appended in list order.
      if (target.size() + buffer.cbBuffer > kMaxKdfBytes) {
        ok = false;
        break;
      }
      target.insert(target.end(), bytes, bytes + buffer.cbBuffer);
      TraceMessage(prepend ? "MD - Secret prepend (%u bytes)" : "MD - Secret append (%u bytes)", buffer.cbBuffer);
    } else {
      TraceMessage("MD - Unsupported buffer type %u", buffer.BufferType);
      ok = false;
    }
  }
  if (!hashKdf) {
    TraceMessage("MD - Unsupported KDF type (%s)", Utf16Name(info->pwszKDF, 64).c_str());
    ok = false;
  }
  if (!ok) {
    TraceMessage("MD - Bad agreement parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  // Reached without a hash buffer in the list, which selects SHA-1.
  if (kdf->hash == 0) kdf->hash = CKM_SHA_1;
  return SCARD_S_SUCCESS;
}

}  // namespace

u32 MiniDriverConstructDhAgreement(CMiniDriverContext* context, CARD_DH_AGREEMENT_INFO* info) {
  if (!info) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (info->dwVersion != kDhInfoVersion) {
    TraceMessage("MD - Unsupported info structure version (%u)", info->dwVersion);
    return ERROR_REVISION_MISMATCH;
  }
  if (info->dwFlags != 0) {
    TraceMessage("MD - Bad info structure flag (%.2X)", info->dwFlags);
    return SCARD_E_INVALID_PARAMETER;
  }
  if (info->pbReserved || info->cbReserved) {
    TraceMessage("MD - Bad info structure (reserved values non-zero)");
    return SCARD_E_INVALID_PARAMETER;
  }
  MiniDriverElement* container = context->FindContainer(info->bContainerIndex, 0);
  if (!container) {
    TraceMessage("MD - Container %u not found", info->bContainerIndex);
    return SCARD_E_NO_KEY_CONTAINER;
  }
  if (!IsAgreementSpec(container->keySpec)) {
    TraceMessage("MD - Bad key spec (not allowed for key agreement)");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (!context->MayUseKey(container)) {
    TraceMessage("MD - User not logged on");
    return SCARD_W_SECURITY_VIOLATION;
  }
  u32 session = 0;
  // The session value is not used further; the call makes sure one can be had for the role before
  // a slot is taken.
  if (const u32 rv = context->GetSession(container->role, &session, nullptr); rv != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to get user session");
    return rv;
  }
  MiniDriverAgreement* slots = context->binding.agreement;
  u32 index = 0;
  while (index < kMiniDriverAgreements && slots[index].peerLength != 0) ++index;
  if (index == kMiniDriverAgreements) {
    TraceMessage("MD - No free diffie-hellman slot found");
    return SCARD_E_NO_MEMORY;
  }
  // Filled on the side and copied in when complete, so a bad peer key leaves the table unchanged.
  MiniDriverAgreement slot{};
  if (!StorePeerKey(info->pbPublicKey, info->dwPublicKey, &slot)) {
    TraceMessage("MD - Bad public key value");
    return SCARD_E_INVALID_PARAMETER;
  }
  // The container is kept by index, not by pointer; deriving and destroying look it up again.
  slot.container = container->index;
  slots[index] = slot;
  info->bSecretAgreementIndex = static_cast<u8>(index);
  TraceMessage("MD - Agreement index %u", index);
  return SCARD_S_SUCCESS;
}

u32 MiniDriverDeriveKey(CMiniDriverContext* context, CARD_DERIVE_KEY* info) {
  if (!info || !info->pwszKDF) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (info->dwVersion != kDeriveInfoVersion) {
    TraceMessage("MD - Unsupported info structure (%u)", info->dwVersion);
    return ERROR_REVISION_MISMATCH;
  }
  if (info->dwFlags & ~(kDeriveReturnHandle | kDeriveSizeOnly)) {
    TraceMessage("MD - Bad info structure flags (%u)", info->dwFlags);
    return SCARD_E_INVALID_PARAMETER;
  }
  const u32 index = info->bSecretAgreementIndex;
  TraceMessage("MD - Agreement index %u", index);
  if (index >= kMiniDriverAgreements || context->binding.agreement[index].peerLength == 0) {
    TraceMessage("MD - Bad agreement index (%u)", index);
    return SCARD_E_INVALID_PARAMETER;
  }
  if (info->dwFlags & kDeriveReturnHandle) {
    TraceMessage("MD - Unable to return key handle");
    return SCARD_E_INVALID_PARAMETER;
  }
  KspHashKdf kdf;
  if (const u32 rv = ReadKdfParameters(info, &kdf); rv != SCARD_S_SUCCESS) return rv;
  const MiniDriverAgreement& slot = context->binding.agreement[index];
  MiniDriverElement* container = context->FindContainer(slot.container, 0);
  if (!container) {
    TraceMessage("MD - Container %u not found", slot.container);
    return SCARD_E_INVALID_PARAMETER;
  }
  u32 session = 0;
  if (const u32 rv = context->GetSession(container->role, &session, nullptr); rv != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to get session");
    return rv;
  }
  if (!context->MayUseKey(container)) {
    TraceMessage("MD - Not logged in");
    return SCARD_W_SECURITY_VIOLATION;
  }
  const u32 key = context->FindKeyObject(container, CKO_PRIVATE_KEY, &session);
  if (key == 0) {
    TraceMessage("MD - Container key not found");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  const u32 digestLength = DigestLength(kdf.hash);
  // The size is the digest length of the chosen hash, 20 for SHA-1, so the parameters have to be
  // read before this answer.
  if (info->dwFlags & kDeriveSizeOnly) {
    info->cbDerivedKey = digestLength;
    return SCARD_S_SUCCESS;
  }
  if (info->cbDerivedKey == 0) {
    TraceMessage("MD - Derived key buffer size missing (use default %u bytes)", digestLength);
    info->cbDerivedKey = digestLength;
  }
  // Remembers whose buffer it is: on failure a block allocated here is freed and the pointer
  // cleared, while a buffer of the caller's is left to it.
  bool allocated = false;
  if (!info->pbDerivedKey) {
    TraceMessage("MD - Derived key buffer missing (allocate)");
    info->pbDerivedKey = static_cast<u8*>(context->Alloc(info->cbDerivedKey));
    if (!info->pbDerivedKey) return SCARD_E_NO_MEMORY;
    allocated = true;
  }
  const std::vector<u8> point(slot.peerPoint, slot.peerPoint + slot.peerLength);
  u32 written = 0;
  if (!KspHashSecret(session, key, point, kdf, info->pbDerivedKey, info->cbDerivedKey, &written)) {
    TraceMessage("MD - Failed to derive key");
    if (allocated) {
      context->Free(info->pbDerivedKey);
      info->pbDerivedKey = nullptr;
    }
    return SCARD_E_INVALID_PARAMETER;
  }
  info->cbDerivedKey = written;
  return SCARD_S_SUCCESS;
}

u32 MiniDriverDestroyDhAgreement(CMiniDriverContext* context, u8 index, u32 flags) {
  if (flags != 0) {
    TraceMessage("MD - Bad flag (%.2X)", flags);
    return SCARD_E_INVALID_PARAMETER;
  }
  TraceMessage("MD - Agreement index %u", index);
  if (index >= kMiniDriverAgreements || context->binding.agreement[index].peerLength == 0) {
    TraceMessage("MD - Bad agreement index");
    return SCARD_E_INVALID_PARAMETER;
  }
  MiniDriverAgreement& slot = context->binding.agreement[index];
  const MiniDriverElement* container = context->FindContainer(slot.container, 0);
  if (!container) {
    TraceMessage("MD - Container not found");
    return SCARD_E_NO_KEY_CONTAINER;
  }
  if (!context->MayUseKey(container)) {
    TraceMessage("MD - User not logged on");
    return SCARD_W_SECURITY_VIOLATION;
  }
  // An empty record sets peerLength to 0, which frees the slot for a later
  // MiniDriverConstructDhAgreement.
  slot = MiniDriverAgreement{};
  return SCARD_S_SUCCESS;
}
