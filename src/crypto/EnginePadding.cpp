// The RSA paddings of the asymmetric engines: raw, PKCS#1 v1.5 (block types
// 01 and 02), EME-OAEP and EMSA-PSS, with the MGF1 mask. Decryption paddings
// are checked in constant time over the whole block and give one answer for
// every bad block, so that a caller learns nothing about where a block failed.
#include <cstring>
#include <initializer_list>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EngineAssymetric.h"
#include "crypto/Random.h"
#include "crypto/RandomText.h"
#include "crypto/SoftDigest.h"

namespace {

// The hash of each MGF1 code, by code 1 to 5.
constexpr u32 kMgfHashes[] = {CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_SHA224};

u32 MgfHash(u32 mgf) {
  return (mgf >= 1 && mgf <= sizeof(kMgfHashes) / sizeof(kMgfHashes[0])) ? kMgfHashes[mgf - 1] : 0;
}

// Hash lengths of the hashes the paddings take; the MAC mechanisms share
// DigestLength's numbers and must not pass for hashes here.
u32 PaddingHashLength(u32 hash) {
  switch (hash) {
    case CKM_SHA_1:
    case CKM_SHA224:
    case CKM_SHA256:
    case CKM_SHA384:
    case CKM_SHA512:
      return DigestLength(hash);
    default:
      return 0;
  }
}

// Branch-free helpers: masks are all ones (true) or all zeros (false).
inline u32 CtIsZero(u32 x) { return 0u - ((~x & (x - 1)) >> 31); }
inline u32 CtEqual(u32 a, u32 b) { return CtIsZero(a ^ b); }
// a < b for values below 2^31.
inline u32 CtLess(u32 a, u32 b) { return 0u - ((a - b) >> 31); }
inline u32 CtSelect(u32 mask, u32 a, u32 b) { return (mask & a) | (~mask & b); }

// One digest over several pieces; false for a mechanism that is no digest.
struct Piece {
  const void* data;
  u32 length;
};

bool HashPieces(u32 hash, std::initializer_list<Piece> pieces, u8* output) {
  CSoftDigest context;
  bool ok = CSoftDigest::Init(&context, hash, nullptr, 0) == CKR_OK;
  for (const Piece& piece : pieces) {
    if (ok && piece.length > 0) ok = context.Update(piece.data, piece.length) == CKR_OK;
  }
  u32 length = kDigestMaxLength;
  if (ok) ok = context.Final(output, &length) == CKR_OK;
  SecureWipe(&context, sizeof(context));
  return ok;
}

CK_RV AddPkcs1Padding(u32 blockType, CBuffer& data, u32 keyLength) {
  if (blockType != kBlockEncryption && blockType != kBlockSignature) {
    TraceMessage("EngineAssymetric - Unknown key type");
    return CKR_DEVICE_ERROR;
  }
  if (keyLength < 12 || data.GetLength() > keyLength - 11) {
    TraceMessage("EngineAssymetric - Failed to pad data, data too big");
    return CKR_DATA_LEN_RANGE;
  }
  const u32 padLength = keyLength - 3 - data.GetLength();
  if (CK_RV rv = data.InsertFront(padLength + 3, 0); rv != CKR_OK) return rv;
  u8* block = data.GetData();
  block[0] = 0x00;
  if (blockType == kBlockSignature) {
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, padLength);
  } else {
    block[1] = 0x02;
    if (CK_RV rv = GenerateRandomText(kRandomNonZeroBytes, block + 2, padLength); rv != CKR_OK) return rv;
  }
  block[2 + padLength] = 0x00;
  return CKR_OK;
}

// 00 02 <at least 8 non-zero bytes> 00 <data>, checked without a branch or
// an early exit that depends on the block's bytes.
CK_RV RemovePkcs1EncryptionPadding(CBuffer& block) {
  const u32 length = block.GetLength();
  const u8* b = block.GetData();
  u32 good = 0;
  u32 index = 0;
  if (length >= 11) {
    good = CtIsZero(b[0]) & CtEqual(b[1], 0x02);
    u32 found = 0;
    for (u32 i = 2; i < length; ++i) {
      const u32 isZero = CtIsZero(b[i]);
      index = CtSelect(~found & isZero, i, index);
      found |= isZero;
    }
    good &= found & ~CtLess(index, 10);
  }
  // The one branch is on the verdict, after the whole block was read.
  if (good == 0) {
    TraceMessage("EngineAssymetric - Invalid padding, data not 0x0002<random>00<data>");
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  block.RemoveFront(index + 1);
  return CKR_OK;
}

CK_RV RemovePkcs1SignaturePadding(CBuffer& block) {
  const u32 length = block.GetLength();
  const u8* b = block.GetData();
  u32 i = 2;
  if (length >= 3 && b[0] == 0x00 && b[1] == 0x01) {
    while (i < length && b[i] == 0xFF) ++i;
  }
  if (length < 3 || b[0] != 0x00 || b[1] != 0x01 || i >= length || b[i] != 0x00) {
    TraceMessage("EngineAssymetric - Invalid padding, data not 0x0001FFFF...FFFF00<data>");
    return CKR_DATA_INVALID;
  }
  block.RemoveFront(i + 1);
  return CKR_OK;
}

// The encoded length of a PSS block of keyLength bytes: emBits is one bit
// less than the modulus, so a modulus of 8n + 1 bits encodes in n bytes
// behind one zero byte. 0 leading bytes without key bits.
struct PssLayout {
  u32 lead;       // zero bytes in front of the encoded message
  u32 emLength;   // bytes of the encoded message
  u32 clearBits;  // leftmost bits of the encoded message that stay zero
};

bool GetPssLayout(u32 keyLength, u32 keyBits, PssLayout* layout) {
  if (keyBits == 0) {
    *layout = {0, keyLength, 0};
    return true;
  }
  const u32 emBits = keyBits - 1;
  const u32 emLength = (emBits + 7) / 8;
  if (emLength > keyLength || keyLength - emLength > 1) return false;
  *layout = {keyLength - emLength, emLength, 8 * emLength - emBits};
  return true;
}

}  // namespace

CK_RV Mgf1Mask(u32 mgf, const u8* seed, u32 seedLength, u8* output, u32 outputLength, bool exclusiveOr) {
  const u32 hash = MgfHash(mgf);
  const u32 hashLength = PaddingHashLength(hash);
  if (hashLength == 0) return CKR_MECHANISM_INVALID;
  u8 mask[kDigestMaxLength];
  u32 done = 0;
  for (u32 counter = 0; done < outputLength; ++counter) {
    const u8 counterBytes[4] = {static_cast<u8>(counter >> 24), static_cast<u8>(counter >> 16),
                                static_cast<u8>(counter >> 8), static_cast<u8>(counter)};
    if (!HashPieces(hash, {{seed, seedLength}, {counterBytes, 4}}, mask)) return CKR_MECHANISM_INVALID;
    const u32 n = outputLength - done < hashLength ? outputLength - done : hashLength;
    for (u32 i = 0; i < n; ++i) output[done + i] = exclusiveOr ? output[done + i] ^ mask[i] : mask[i];
    done += n;
  }
  SecureWipe(mask, sizeof(mask));
  return CKR_OK;
}

void ClearLeadingBits(u8* block, u32 length, u32 keyBits) {
  if (block == nullptr || length == 0 || keyBits == 0 || keyBits > 8 * length) return;
  const u32 bits = 8 * length - keyBits + 1;
  block[0] = bits >= 8 ? 0 : static_cast<u8>(block[0] & (0xFF >> bits));
}

CK_RV OaepEncode(CBuffer& data, u32 keyLength, const EnginePaddingParameters* parameters) {
  const u32 hashLength = PaddingHashLength(parameters->hashAlg);
  if (hashLength == 0) return CKR_MECHANISM_INVALID;
  if (keyLength <= 2 * hashLength) {
    TraceMessage("EngineAssymetric - Key size too small");
    return CKR_MECHANISM_INVALID;
  }
  const u32 messageLength = data.GetLength();
  if (static_cast<u64>(messageLength) + 2 * hashLength + 2 > keyLength) return CKR_ENCRYPTED_DATA_INVALID;
  CBuffer block;
  if (CK_RV rv = block.SetLength(keyLength); rv != CKR_OK) return rv;
  u8* seed = block.GetData() + 1;
  u8* dataBlock = seed + hashLength;
  const u32 dataBlockLength = keyLength - hashLength - 1;
  if (!HashPieces(parameters->hashAlg, {{parameters->label, parameters->labelLength}}, dataBlock)) {
    return CKR_MECHANISM_INVALID;
  }
  dataBlock[dataBlockLength - messageLength - 1] = 0x01;
  if (messageLength > 0)
    std::memcpy(dataBlock + dataBlockLength - messageLength, data.GetData(), messageLength);
  if (CK_RV rv = GenerateRandomText(kRandomAnyBytes, seed, hashLength); rv != CKR_OK) return rv;
  if (CK_RV rv = Mgf1Mask(parameters->mgf, seed, hashLength, dataBlock, dataBlockLength, true);
      rv != CKR_OK) {
    return rv;
  }
  if (CK_RV rv = Mgf1Mask(parameters->mgf, dataBlock, dataBlockLength, seed, hashLength, true);
      rv != CKR_OK) {
    return rv;
  }
  return data.SetData(block.GetData(), keyLength);
}

CK_RV OaepDecode(CBuffer& block, const EnginePaddingParameters* parameters) {
  const u32 hashLength = PaddingHashLength(parameters->hashAlg);
  if (hashLength == 0) return CKR_MECHANISM_INVALID;
  const u32 length = block.GetLength();
  if (length < 2 * hashLength + 2) return CKR_ENCRYPTED_DATA_INVALID;
  CBuffer work;
  if (CK_RV rv = work.SetData(block.GetData(), length); rv != CKR_OK) return rv;
  u8* seed = work.GetData() + 1;
  u8* dataBlock = seed + hashLength;
  const u32 dataBlockLength = length - hashLength - 1;
  u8 labelHash[kDigestMaxLength];
  if (!HashPieces(parameters->hashAlg, {{parameters->label, parameters->labelLength}}, labelHash) ||
      Mgf1Mask(parameters->mgf, dataBlock, dataBlockLength, seed, hashLength, true) != CKR_OK ||
      Mgf1Mask(parameters->mgf, seed, hashLength, dataBlock, dataBlockLength, true) != CKR_OK) {
    return CKR_MECHANISM_INVALID;
  }
  // Every byte is looked at whatever came before it: the first byte, the
  // label hash, the zero run and the 0x01 that ends it.
  u32 good = CtIsZero(work.GetData()[0]);
  u32 difference = 0;
  for (u32 i = 0; i < hashLength; ++i) difference |= dataBlock[i] ^ labelHash[i];
  good &= CtIsZero(difference);
  u32 found = 0;
  u32 invalid = 0;
  u32 index = 0;
  for (u32 i = hashLength; i < dataBlockLength; ++i) {
    const u32 isOne = CtEqual(dataBlock[i], 0x01);
    const u32 isZero = CtIsZero(dataBlock[i]);
    index = CtSelect(~found & isOne, i, index);
    invalid |= ~found & ~isOne & ~isZero;
    found |= isOne;
  }
  good &= found & ~invalid;
  if (good == 0) return CKR_ENCRYPTED_DATA_INVALID;
  return block.SetData(dataBlock + index + 1, dataBlockLength - index - 1);
}

namespace {

// The salt length a PSS block of the parameters carries.
u32 PssSaltLength(const EnginePaddingParameters* parameters, u32 hashLength) {
  if (parameters->saltGiven || (parameters->saltLength != 0 && parameters->salt != nullptr)) {
    return parameters->saltLength;
  }
  return hashLength;
}

}  // namespace

bool PssFitsKey(u32 keyLength, u32 keyBits, const EnginePaddingParameters* parameters) {
  const u32 hashLength = PaddingHashLength(parameters->hashAlg);
  PssLayout layout;
  return hashLength != 0 && GetPssLayout(keyLength, keyBits, &layout) &&
         static_cast<u64>(layout.emLength) >=
             static_cast<u64>(hashLength) + PssSaltLength(parameters, hashLength) + 2;
}

CK_RV PssEncode(CBuffer& mHash, u32 keyLength, const EnginePaddingParameters* parameters, u32 keyBits) {
  const u32 hash = parameters->hashAlg;
  const u32 hashLength = PaddingHashLength(hash);
  if (hashLength == 0) return CKR_MECHANISM_INVALID;
  const u32 saltLength = PssSaltLength(parameters, hashLength);
  // The data does not fit the key: the hash its length chose, or the salt,
  // is too long.
  if (!PssFitsKey(keyLength, keyBits, parameters)) return CKR_DATA_LEN_RANGE;
  CBuffer randomSalt;
  const u8* salt = parameters->salt;
  if (saltLength != 0 && salt != nullptr) {
    TraceMessage("EngineAssymetric - Salt value provided (%u bytes)", saltLength);
  } else {
    if (randomSalt.SetLength(saltLength) != CKR_OK) return CKR_HOST_MEMORY;
    RandomBytes(randomSalt.GetData(), saltLength);
    salt = randomSalt.GetData();
    TraceMessage("EngineAssymetric - Salt value not provided (will auto-generate %u bytes)", saltLength);
  }
  PssLayout layout{};
  if (!GetPssLayout(keyLength, keyBits, &layout)) return CKR_DATA_LEN_RANGE;
  CBuffer block;
  if (CK_RV rv = block.SetLength(keyLength); rv != CKR_OK) return rv;
  u8* em = block.GetData() + layout.lead;
  const u32 dataBlockLength = layout.emLength - hashLength - 1;
  u8* h = em + dataBlockLength;
  static const u8 kZeros[8] = {};
  if (!HashPieces(hash, {{kZeros, 8}, {mHash.GetData(), mHash.GetLength()}, {salt, saltLength}}, h)) {
    return CKR_MECHANISM_INVALID;
  }
  em[dataBlockLength - saltLength - 1] = 0x01;
  if (saltLength != 0) std::memcpy(em + dataBlockLength - saltLength, salt, saltLength);
  randomSalt.Erase();
  if (CK_RV rv = Mgf1Mask(parameters->mgf, h, hashLength, em, dataBlockLength, true); rv != CKR_OK) return rv;
  em[layout.emLength - 1] = 0xBC;
  if (layout.lead == 0) ClearLeadingBits(em, layout.emLength, keyBits);
  return mHash.SetData(block.GetData(), keyLength);
}

CK_RV PssDecode(CBuffer& block, const EnginePaddingParameters* parameters, u32 keyBits) {
  const u32 hashLength = PaddingHashLength(parameters->hashAlg);
  if (hashLength == 0) return CKR_MECHANISM_INVALID;
  const u32 saltLength = parameters->salt != nullptr ? parameters->saltLength : 0;
  // PKCS#11's form knows the salt's length even when it fixes no salt.
  const bool lengthOnly = parameters->saltGiven && parameters->salt == nullptr;
  const u32 length = block.GetLength();
  PssLayout layout;
  if (!GetPssLayout(length, keyBits, &layout)) return CKR_SIGNATURE_INVALID;
  if (static_cast<u64>(layout.emLength) < static_cast<u64>(saltLength) + hashLength + 2) {
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  const u8* raw = block.GetData();
  if (layout.lead > 0 && raw[0] != 0) return CKR_SIGNATURE_INVALID;
  CBuffer work;
  if (CK_RV rv = work.SetData(raw + layout.lead, layout.emLength); rv != CKR_OK) return rv;
  u8* em = work.GetData();
  if (em[layout.emLength - 1] != 0xBC) return CKR_SIGNATURE_INVALID;
  // Bits above the modulus size are zero in every block we sign.
  if (layout.clearBits > 0 && (em[0] >> (8 - layout.clearBits)) != 0) return CKR_SIGNATURE_INVALID;
  const u32 dataBlockLength = layout.emLength - hashLength - 1;
  const u8* h = em + dataBlockLength;
  if (Mgf1Mask(parameters->mgf, h, hashLength, em, dataBlockLength, true) != CKR_OK) {
    return CKR_SIGNATURE_INVALID;
  }
  if (em[0] != 0 && layout.lead == 0) ClearLeadingBits(em, layout.emLength, keyBits);
  CBuffer result;
  if (saltLength != 0) {
    const u32 one = dataBlockLength - saltLength - 1;
    for (u32 i = 0; i < one; ++i) {
      if (em[i] != 0) return CKR_SIGNATURE_INVALID;
    }
    if (em[one] != 0x01) return CKR_SIGNATURE_INVALID;
    if (std::memcmp(em + one + 1, parameters->salt, saltLength) != 0) {
      TraceMessage("EngineAssymetric - Recovered salt value NOT equal to provided value");
      return CKR_SIGNATURE_INVALID;
    }
    TraceMessage("EngineAssymetric - Recovered salt value equal to provided value");
    return block.SetData(h, hashLength);
  }
  u32 i = 0;
  while (i < dataBlockLength && em[i] == 0) ++i;
  if (i >= dataBlockLength || em[i] != 0x01) return CKR_SIGNATURE_INVALID;
  if (lengthOnly && static_cast<u64>(i) + 1 + parameters->saltLength != dataBlockLength) {
    TraceMessage("EngineAssymetric - Recovered salt not of %u bytes", parameters->saltLength);
    return CKR_SIGNATURE_INVALID;
  }
  TraceMessage("EngineAssymetric - Salt value not provided (will allow auto-generated value)");
  if (CK_RV rv = result.SetData(em + i + 1, dataBlockLength - i - 1); rv != CKR_OK) return rv;
  if (CK_RV rv = result.Append(h, hashLength); rv != CKR_OK) return rv;
  return block.SetData(result.GetData(), result.GetLength());
}

CK_RV EngineAddPadding(u32 padding, u32 blockType, CBuffer& data, u32 keyLength,
                       const EnginePaddingParameters* parameters, u32 keyBits) {
  switch (padding) {
    case kPaddingRaw:
      if (data.GetLength() > keyLength) {
        TraceMessage("EngineAssymetric - Failed to pad data, data too big");
        return CKR_DATA_LEN_RANGE;
      }
      return data.InsertFront(keyLength - data.GetLength(), 0);
    case kPaddingPkcs1:
      return AddPkcs1Padding(blockType, data, keyLength);
    case kPaddingOaep: {
      if (parameters == nullptr) {
        TraceMessage("EngineAssymetric - Parameter missing for OAEP padding");
        return CKR_DEVICE_ERROR;
      }
      const CK_RV rv = OaepEncode(data, keyLength, parameters);
      if (rv != CKR_OK) TraceMessage("EngineAssymetric - Failed to add OAEP padding");
      return rv;
    }
    case kPaddingPss: {
      if (parameters == nullptr) {
        TraceMessage("EngineAssymetric - Parameter missing for PSS padding");
        return CKR_DEVICE_ERROR;
      }
      const CK_RV rv = PssEncode(data, keyLength, parameters, keyBits);
      if (rv != CKR_OK) TraceMessage("EngineAssymetric - Failed to add PSS padding");
      return rv;
    }
    default:
      TraceMessage("EngineAssymetric - Unknown padding");
      return CKR_DEVICE_ERROR;
  }
}

CK_RV EngineRemovePadding(u32 padding, u32 blockType, CBuffer& block,
                          const EnginePaddingParameters* parameters, u32 keyBits) {
  switch (padding) {
    case kPaddingRaw:
      return CKR_OK;
    case kPaddingPkcs1:
      if (blockType == kBlockEncryption) return RemovePkcs1EncryptionPadding(block);
      if (blockType == kBlockSignature) return RemovePkcs1SignaturePadding(block);
      TraceMessage("EngineAssymetric - Unknown key type");
      return CKR_DEVICE_ERROR;
    case kPaddingOaep: {
      if (parameters == nullptr) {
        TraceMessage("EngineAssymetric - Parameter missing for OAEP padding");
        return CKR_DEVICE_ERROR;
      }
      const CK_RV rv = OaepDecode(block, parameters);
      if (rv != CKR_OK) TraceMessage("EngineAssymetric - Bad OAEP padding");
      return rv;
    }
    case kPaddingPss: {
      if (parameters == nullptr) {
        TraceMessage("EngineAssymetric - Parameter missing for PSS padding");
        return CKR_DEVICE_ERROR;
      }
      const CK_RV rv = PssDecode(block, parameters, keyBits);
      if (rv != CKR_OK) TraceMessage("EngineAssymetric - Bad PSS padding");
      return rv;
    }
    default:
      TraceMessage("EngineAssymetric - Unknown padding");
      return CKR_DEVICE_ERROR;
  }
}
