#include "crypto/EngineSecret.h"

#include <algorithm>
#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "crypto/SecretMechanism.h"
#include "crypto/SoftDigest.h"

namespace {

constexpr u32 kRc2CbcParamsLength = 12;  // CK_RC2_CBC_PARAMS: effective bits, 8-byte IV
constexpr u32 kRc2ParamsLength = 4;      // CK_RC2_PARAMS: effective bits
constexpr u32 kRc4MaxDiscard = 16;
constexpr u32 kDes3WrapLength = 40;
constexpr u32 kDes3KeyLength = 24;
constexpr u32 kKeyWrapBlock = 8;
constexpr u8 kAesWrapIv = 0xA6;
// The fixed IV of the second pass of the CMS triple-DES key wrap (RFC 3217).
constexpr u8 kDes3WrapIv[8] = {0x4A, 0xDD, 0xA2, 0x2C, 0x79, 0xE8, 0x21, 0x05};

bool IsCipherOperation(u32 operation) {
  return operation == kEngineEncrypt || operation == kEngineDecrypt || operation == kEngineWrapKey ||
         operation == kEngineUnwrapKey;
}

// A key-wrap scheme wraps keys and encrypts nothing else.
bool IsOperationOfMode(u32 operation, u32 mode) {
  if (mode == 0 || !IsCipherOperation(operation)) return false;
  return (mode & kSecretModeKeyWrap) == 0 || operation == kEngineWrapKey || operation == kEngineUnwrapKey;
}

// The value length a key type fixes, 0 when it takes any.
u32 FixedKeyLength(CK_KEY_TYPE keyType) {
  switch (keyType) {
    case CKK_DES:
      return 8;
    case CKK_DES2:
      return 16;
    case CKK_DES3:
      return 24;
    default:
      return 0;
  }
}

u8 BlockSizeOf(CK_KEY_TYPE keyType) {
  if (keyType == CKK_AES) return kAesBlockLength;
  if (keyType == CKK_RC4) return 0;
  return kDesBlockLength;
}

u32 ModeOf(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType) {
  const SecretMechanism* row = SecretMechanismFind(mechanism);
  return row != nullptr && row->keyType == keyType ? row->mode : 0;
}

u32 ReadUlong(const u8* bytes) {
  u32 value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Copies count bytes from position `from` of the held-back bytes followed by
// the input, as if they were one run.
void CopyJoined(const u8* held, u32 heldCount, const u8* input, u64 from, u32 count, u8* out) {
  u32 i = 0;
  while (i < count && from < heldCount) out[i++] = held[from++];
  if (i < count) std::memcpy(out + i, input + (from - heldCount), count - i);
}

// Zero when the last block ends in valid PKCS#7 padding of 1 to blockSize
// bytes. Every byte of the block is inspected and no branch depends on the
// padding bytes, so the check takes the same time for every bad padding.
u32 CheckPadding(const u8* last, u32 blockSize) {
  const u32 pad = last[blockSize - 1];
  u32 bad = ((pad - 1) >> 31) | ((blockSize - pad) >> 31);  // pad 0, pad above the block size
  u32 diff = 0;
  for (u32 i = 0; i < blockSize; ++i) {
    const u32 inPad = 0u - ((i - pad) >> 31);  // all ones while i < pad
    diff |= inPad & (last[blockSize - 1 - i] ^ pad);
  }
  return bad | diff;
}

void Des3CbcEncrypt(const Des3Key* key, const u8 iv[8], u8* data, u32 length) {
  u8 chain[8];
  std::memcpy(chain, iv, 8);
  for (u32 pos = 0; pos < length; pos += 8) {
    for (u32 i = 0; i < 8; ++i) data[pos + i] ^= chain[i];
    Des3Block(key, kCipherEncrypt, data + pos, data + pos);
    std::memcpy(chain, data + pos, 8);
  }
}

void Des3CbcDecrypt(const Des3Key* key, const u8 iv[8], u8* data, u32 length) {
  u8 chain[8], cipher[8];
  std::memcpy(chain, iv, 8);
  for (u32 pos = 0; pos < length; pos += 8) {
    std::memcpy(cipher, data + pos, 8);
    Des3Block(key, kCipherDecrypt, data + pos, data + pos);
    for (u32 i = 0; i < 8; ++i) data[pos + i] ^= chain[i];
    std::memcpy(chain, cipher, 8);
  }
}

// The first 8 bytes of SHA-1 of the key: the integrity value of RFC 3217.
void Des3WrapChecksum(const u8* key, u32 length, u8 out[8]) {
  Sha1State state;
  u8 digest[kSha1Length];
  Sha1Init(&state);
  Sha1Update(&state, key, length);
  Sha1Final(&state, digest);
  std::memcpy(out, digest, 8);
  SecureWipe(digest, sizeof digest);
  SecureWipe(&state, sizeof state);
}

void XorCounter(u8 a[8], u64 t) {
  for (int i = 7; i >= 0; --i, t >>= 8) a[i] ^= static_cast<u8>(t);
}

}  // namespace

CEngineSecret::CEngineSecret(CSession* session, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType)
    : CEngine(session, mechanism),
      blockSize_(BlockSizeOf(keyType)),
      engineKeyType_(keyType),
      keyType_(keyType),
      mode_(ModeOf(mechanism, keyType)) {
  SecretMechanismInfo(mechanism, &mechanismInfo_);
}

CEngineSecret::~CEngineSecret() {
  WipeKeys();
  ResetCipherState();
}

void CEngineSecret::ResetCipherState() {
  SecureWipe(chain_, sizeof chain_);
  SecureWipe(held_, sizeof held_);
  heldCount_ = 0;
  SecureWipe(rc4Discard_, sizeof rc4Discard_);
  rc4DiscardCount_ = 0;
}

void CEngineSecret::WipeKeys() {
  SecureWipe(&des3_, sizeof des3_);
  SecureWipe(&rc2_, sizeof rc2_);
  SecureWipe(&rc4_, sizeof rc4_);
  SecureWipe(&aes_, sizeof aes_);
  keyLoaded_ = false;
}

CK_RV CEngineSecret::SetOperation(u32 operation, const u8* key, u32 keyLength, const void* parameter,
                                  u32 parameterLength) {
  operation_ = operation;
  if (!IsOperationOfMode(operation, mode_)) {
    TraceMessage("EngineSecret - Operation not supported by mechanism");
    return CKR_MECHANISM_INVALID;
  }
  keyType_ = engineKeyType_;
  ResetCipherState();
  WipeKeys();
  CK_RV rv = SetParameters(parameter, parameterLength);
  if (rv != CKR_OK) {
    TraceMessage("EngineSecret - Failed to set mechanism parameters");
    return rv;
  }
  rv = SetKey(key, keyLength);
  if (rv != CKR_OK) TraceMessage("EngineSecret - Failed to set secret key value");
  return rv;
}

CK_RV CEngineSecret::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("EngineSecret - Generic initialization failed");
    return rv;
  }
  if (!IsOperationOfMode(operation, mode_)) {
    TraceMessage("EngineSecret - Operation not supported by mechanism");
    return CKR_MECHANISM_INVALID;
  }
  keyType_ = engineKeyType_;
  SecretMechanismInfo(mechanism_, &mechanismInfo_);
  ResetCipherState();
  WipeKeys();
  rv = SetParameters(mechanism != nullptr ? mechanism->pParameter : nullptr,
                     mechanism != nullptr ? mechanism->ulParameterLen : 0);
  if (rv != CKR_OK) {
    TraceMessage("EngineSecret - Failed to set mechanism parameters");
    return rv;
  }
  if (session_ == nullptr) {
    TraceMessage("Engine - Session object missing");
    return CKR_SESSION_CLOSED;
  }

  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE typeAttribute{CKA_KEY_TYPE, &type, sizeof type};
  rv = Session().GetAttributeValue(key_, &typeAttribute, 1, true);
  if (rv != CKR_OK) {
    TraceMessage("EngineSecret - Failed to get secret key attributes");
    return rv;
  }
  if (engineKeyType_ == CKK_DES3 && type == CKK_DES2) {
    keyType_ = CKK_DES2;
    mechanismInfo_.ulMinKeySize = 128;
    mechanismInfo_.ulMaxKeySize = 128;
  }
  if (type != keyType_) {
    TraceMessage("EngineSecret - Bad key");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // A key that stays on its token is used there, never loaded.
  if (keyOnToken_ != 0 && keyExtractable_ == 0) return CKR_OK;

  CK_ATTRIBUTE valueAttribute{CKA_VALUE, nullptr, 0};
  rv = Session().GetAttributeValue(key_, &valueAttribute, 1, true);
  if (rv != CKR_OK) {
    TraceMessage("EngineSecret - Failed to get secret key value");
    return rv;
  }
  const u32 length = valueAttribute.ulValueLen;
  const u64 bits = static_cast<u64>(length) * 8;
  const bool aesLength = length == 16 || length == 24 || length == 32;
  if (length == CK_UNAVAILABLE_INFORMATION || bits < mechanismInfo_.ulMinKeySize ||
      bits > mechanismInfo_.ulMaxKeySize || (keyType_ == CKK_AES && !aesLength)) {
    TraceMessage("EngineSecret - Bad key length");
    return CKR_KEY_SIZE_RANGE;
  }
  CBuffer value;
  if (value.SetLength(length) != CKR_OK) return CKR_HOST_MEMORY;
  valueAttribute.pValue = value.GetData();
  valueAttribute.ulValueLen = length;
  rv = Session().GetAttributeValue(key_, &valueAttribute, 1, true);
  if (rv != CKR_OK || valueAttribute.ulValueLen != length) {
    TraceMessage("EngineSecret - Failed to get secret key value");
    return rv != CKR_OK ? rv : CKR_KEY_SIZE_RANGE;
  }
  rv = SetKey(value.GetData(), length);
  if (rv != CKR_OK) TraceMessage("EngineSecret - Failed to set secret key value");
  return rv;
}

CK_RV CEngineSecret::SetParameters(const void* parameter, u32 length) {
  const u8* bytes = static_cast<const u8*>(parameter);
  if (bytes == nullptr) length = 0;
  const bool rc2 = keyType_ == CKK_RC2;
  u32 rc2Bits = 0;
  if ((mode_ & kSecretModeCbc) != 0 && rc2) {
    if (length != kRc2CbcParamsLength) {
      TraceMessage("EngineSecret - Mechanism should have CK_RC2_CBC_PARAMS parameter");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    rc2Bits = ReadUlong(bytes);
    std::memcpy(chain_, bytes + 4, kRc2BlockLength);
  } else if ((mode_ & kSecretModeCbc) != 0) {
    if (length != blockSize_) {
      TraceMessage("EngineSecret - Mechanism should have %u bytes iv as parameter",
                   static_cast<u32>(blockSize_));
      return CKR_MECHANISM_PARAM_INVALID;
    }
    std::memcpy(chain_, bytes, length);
    return CKR_OK;
  } else if ((mode_ & kSecretModeEcb) != 0 && rc2) {
    if (length != kRc2ParamsLength) {
      TraceMessage("EngineSecret - Mechanism should have CK_RC2_PARAMS parameter");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    rc2Bits = ReadUlong(bytes);
  } else if ((mode_ & kSecretModeKeyWrap) != 0) {
    // RFC 3394 may take an initial value of its own; RFC 3217 takes none.
    if (keyType_ == CKK_AES && length == kKeyWrapBlock) {
      std::memcpy(chain_, bytes, kKeyWrapBlock);
      return CKR_OK;
    }
    if (length != 0) {
      TraceMessage("EngineSecret - Bad key wrap parameter (%u bytes)", length);
      return CKR_MECHANISM_PARAM_INVALID;
    }
    std::memset(chain_, kAesWrapIv, kKeyWrapBlock);
    return CKR_OK;
  } else if ((mode_ & kSecretModeStream) != 0) {
    if (length > kRc4MaxDiscard) {
      TraceMessage("EngineSecret - Initialize vector too big (%u > %u)", length, kRc4MaxDiscard);
      return CKR_MECHANISM_PARAM_INVALID;
    }
    rc4DiscardCount_ = static_cast<u8>(length);  // only the length counts
    return CKR_OK;
  } else {
    if (length != 0) {
      TraceMessage("EngineSecret - Mechanism have no parameter");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
  }
  // The key expansion works on 128 bytes; more effective bits do not exist.
  if (rc2Bits > static_cast<u32>(kRc2MaxEffectiveBits)) {
    TraceMessage("EngineSecret - RC2 effective key bits too big (%u > %u)", rc2Bits,
                 static_cast<u32>(kRc2MaxEffectiveBits));
    return CKR_MECHANISM_PARAM_INVALID;
  }
  rc2_.effectiveBits = static_cast<i32>(rc2Bits);
  return CKR_OK;
}

CK_RV CEngineSecret::SetKey(const u8* key, u32 length) {
  u32 minimum = 1;
  switch (keyType_) {
    case CKK_RC2:
    case CKK_RC4:
      break;
    case CKK_DES:
      minimum = 8;
      break;
    case CKK_DES2:
    case CKK_DES3:
      minimum = 16;
      break;
    case CKK_AES:
      minimum = 16;
      break;
    default:
      TraceMessage("EngineSecret - Unsupported key type");
      return CKR_KEY_TYPE_INCONSISTENT;
  }
  // A length the cipher cannot take would leave a zero key record behind.
  const bool aesLength = length == 16 || length == 24 || length == 32;
  if (key == nullptr || length < minimum || (keyType_ == CKK_AES && !aesLength)) {
    TraceMessage("EngineSecret - Bad key length");
    return CKR_KEY_SIZE_RANGE;
  }
  if (keyType_ == CKK_RC2) {
    Rc2SetKey(&rc2_, key, length);
  } else if (keyType_ == CKK_RC4) {
    Rc4SetKey(&rc4_, key, length);
  } else if (keyType_ == CKK_AES) {
    AesSetKey(&aes_, key, length);
  } else {
    Des3SetKey(&des3_, key, length);
  }
  keyLoaded_ = true;
  return CKR_OK;
}

CK_RV CEngineSecret::CryptBlock(bool encrypt, const u8* input, u8* output, u32 length) {
  const u32 flags = encrypt ? kCipherEncrypt : kCipherDecrypt;
  switch (keyType_) {
    case CKK_RC2:
      Rc2Block(&rc2_, flags, output, input);
      return CKR_OK;
    case CKK_DES:
      DesBlock(&des3_, flags, output, input);
      return CKR_OK;
    case CKK_DES2:
    case CKK_DES3:
      Des3Block(&des3_, flags, output, input);
      return CKR_OK;
    case CKK_AES:
      AesCryptBlock(&aes_, flags, output, input);
      return CKR_OK;
    case CKK_RC4:
      if (rc4DiscardCount_ != 0) {
        Rc4Crypt(&rc4_, rc4Discard_, rc4Discard_, rc4DiscardCount_);
        SecureWipe(rc4Discard_, sizeof rc4Discard_);
        rc4DiscardCount_ = 0;
      }
      Rc4Crypt(&rc4_, output, input, length);
      return CKR_OK;
    default:
      TraceMessage("EngineSecret - Unsupported key type");
      return CKR_KEY_TYPE_INCONSISTENT;
  }
}

CK_RV CEngineSecret::CryptStream(const u8* input, u32 length, CBuffer& output) {
  if (output.GetLength() < length) {
    TraceMessage("EngineSecret - Buffer to small");
    output.SetLength(length);
    return CKR_BUFFER_TOO_SMALL;
  }
  if (output.SetLength(length) != CKR_OK) return CKR_HOST_MEMORY;
  return length == 0 ? CKR_OK : CryptBlock(true, input, output.GetData(), length);
}

CK_RV CEngineSecret::EncryptData(bool final, const u8* input, u32 length, CBuffer& output) {
  if (!keyLoaded_) {
    TraceMessage("EngineSecret - Secret key value not available");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  if ((mode_ & kSecretModeStream) != 0) return CryptStream(input, length, output);

  const u32 blockSize = blockSize_;
  const bool padding = (mode_ & kSecretModePadding) != 0;
  const u32 held = heldCount_;
  const u64 total = static_cast<u64>(held) + length;
  if (!padding && final && total % blockSize != 0) {
    TraceMessage("EngineSecret - Indata must be allocated with %u byte blocks", blockSize);
    return CKR_DATA_LEN_RANGE;
  }
  const u64 needed = (total / blockSize + (final && padding ? 1 : 0)) * blockSize;
  if (needed > 0xFFFFFFF0u) return CKR_DATA_LEN_RANGE;
  if (output.GetLength() < needed) {
    TraceMessage("EngineSecret - Outdata buffer too small");
    output.SetLength(static_cast<u32>(needed));
    return CKR_BUFFER_TOO_SMALL;
  }
  if (output.SetLength(static_cast<u32>(needed)) != CKR_OK) return CKR_HOST_MEMORY;

  const bool cbc = (mode_ & kSecretModeCbc) != 0;
  u8 block[16];
  u8* out = output.GetData();
  auto encryptBlock = [&]() {
    if (cbc)
      for (u32 i = 0; i < blockSize; ++i) block[i] ^= chain_[i];
    const CK_RV rv = CryptBlock(true, block, out, blockSize);
    if (cbc) std::memcpy(chain_, out, blockSize);
    out += blockSize;
    return rv;
  };
  CK_RV rv = CKR_OK;
  u64 position = 0;
  for (; rv == CKR_OK && total - position >= blockSize; position += blockSize) {
    if (keyType_ == CKK_AES && position >= held) {
      // The whole blocks left lie in the input: one pass keeps the round
      // keys in registers.
      const u32 count = static_cast<u32>((total - position) / blockSize);
      AesCryptBlocks(&aes_, kCipherEncrypt, out, input + (position - held), count, cbc ? chain_ : nullptr);
      out += static_cast<u64>(count) * blockSize;
      position += static_cast<u64>(count) * blockSize;
      break;
    }
    CopyJoined(held_, held, input, position, blockSize, block);
    rv = encryptBlock();
  }
  const u32 rest = static_cast<u32>(total - position);
  if (rv == CKR_OK && final && padding) {
    CopyJoined(held_, held, input, position, rest, block);
    std::memset(block + rest, static_cast<int>(blockSize - rest), blockSize - rest);
    rv = encryptBlock();
    heldCount_ = 0;
  } else if (rv == CKR_OK) {
    u8 remaining[16];
    CopyJoined(held_, held, input, position, rest, remaining);
    std::memcpy(held_, remaining, rest);
    heldCount_ = static_cast<u8>(rest);
    SecureWipe(remaining, sizeof remaining);
  }
  SecureWipe(block, sizeof block);
  return rv;
}

CK_RV CEngineSecret::DecryptData(bool final, const u8* input, u32 length, CBuffer& output) {
  if (!keyLoaded_) {
    TraceMessage("EngineSecret - Secret key value not available");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  if ((mode_ & kSecretModeStream) != 0) return CryptStream(input, length, output);

  const u32 blockSize = blockSize_;
  const bool padding = (mode_ & kSecretModePadding) != 0;
  const u32 held = heldCount_;
  const u64 total = static_cast<u64>(held) + length;
  if (final && total % blockSize != 0) {
    TraceMessage("EngineSecret - Indata not multiple of %u bytes (%u)", blockSize, static_cast<u32>(total));
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  if (total > 0xFFFFFFF0u) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  const u32 room = output.GetLength();
  // With padding a call that is not final keeps the last whole block back.
  const u32 blocks =
      static_cast<u32>(!final && padding ? (total == 0 ? 0 : (total - 1) / blockSize) : total / blockSize);
  const u32 produced = blocks * blockSize;
  if (!final) {
    // Held-back bytes can make an update write more than its input.
    const u32 needed = std::max(length, produced);
    if (room < needed) {
      TraceMessage("EngineSecret - Outdata buffer may be too small");
      output.SetLength(needed);
      return CKR_BUFFER_TOO_SMALL;
    }
  } else if (padding ? static_cast<u64>(room) + blockSize < total : room < total) {
    TraceMessage("EngineSecret - Outdata buffer may be too small");
    output.SetLength(static_cast<u32>(total));
    return CKR_BUFFER_TOO_SMALL;
  }

  // Decrypted into a work buffer with a copy of the chaining value, so that
  // a call answering CKR_BUFFER_TOO_SMALL or a bad padding changes nothing.
  CBuffer plain;
  if (plain.SetLength(produced) != CKR_OK) return CKR_HOST_MEMORY;
  const bool cbc = (mode_ & kSecretModeCbc) != 0;
  u8 chain[16], cipher[16];
  std::memcpy(chain, chain_, blockSize);
  CK_RV rv = CKR_OK;
  for (u32 b = 0; rv == CKR_OK && b < blocks; ++b) {
    u8* out = plain.GetData() + b * blockSize;
    CopyJoined(held_, held, input, static_cast<u64>(b) * blockSize, blockSize, cipher);
    rv = CryptBlock(false, cipher, out, blockSize);
    if (cbc) {
      for (u32 i = 0; i < blockSize; ++i) out[i] ^= chain[i];
      std::memcpy(chain, cipher, blockSize);
    }
  }
  if (rv != CKR_OK) return rv;

  u32 resultLength = produced;
  if (final && padding) {
    if (produced == 0 || CheckPadding(plain.GetData() + produced - blockSize, blockSize) != 0) {
      TraceMessage("EngineSecret - Data not correct padded");
      return CKR_ENCRYPTED_DATA_INVALID;
    }
    resultLength = produced - plain.GetData()[produced - 1];
    if (room < resultLength) {
      TraceMessage("EngineSecret - Outdata buffer too small (%u < %u)", room, resultLength);
      output.SetLength(resultLength);
      return CKR_BUFFER_TOO_SMALL;
    }
  }
  if (output.SetLength(resultLength) != CKR_OK) return CKR_HOST_MEMORY;
  if (resultLength != 0) std::memcpy(output.GetData(), plain.GetData(), resultLength);

  const u32 rest = static_cast<u32>(total - produced);
  u8 remaining[16];
  CopyJoined(held_, held, input, produced, rest, remaining);
  std::memcpy(held_, remaining, rest);
  heldCount_ = static_cast<u8>(rest);
  std::memcpy(chain_, chain, blockSize);
  SecureWipe(remaining, sizeof remaining);
  SecureWipe(cipher, sizeof cipher);
  return CKR_OK;
}

CK_RV CEngineSecret::RunCipher(u32 operation, bool final, const u8* input, u32 length, CBuffer& output) {
  if (operation_ != operation) {
    TraceMessage("EngineSecret - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (final) operation_ = kEngineIdle;
  const bool encrypt = operation == kEngineEncrypt;
  const CK_RV rv =
      encrypt ? EncryptData(final, input, length, output) : DecryptData(final, input, length, output);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    operation_ = operation;
  } else if (rv != CKR_OK) {
    TraceMessage(encrypt ? "EngineSecret - Failed to encrypt" : "EngineSecret - Failed to decrypt");
  }
  return rv;
}

CK_RV CEngineSecret::Encrypt(CBuffer& data, CBuffer& output) {
  return RunCipher(kEngineEncrypt, true, data.GetData(), data.GetLength(), output);
}

CK_RV CEngineSecret::EncryptUpdate(CBuffer& data, CBuffer& output) {
  return RunCipher(kEngineEncrypt, false, data.GetData(), data.GetLength(), output);
}

CK_RV CEngineSecret::EncryptFinal(CBuffer& output) {
  return RunCipher(kEngineEncrypt, true, nullptr, 0, output);
}

CK_RV CEngineSecret::Decrypt(CBuffer& data, CBuffer& output) {
  return RunCipher(kEngineDecrypt, true, data.GetData(), data.GetLength(), output);
}

CK_RV CEngineSecret::DecryptUpdate(CBuffer& data, CBuffer& output) {
  return RunCipher(kEngineDecrypt, false, data.GetData(), data.GetLength(), output);
}

CK_RV CEngineSecret::DecryptFinal(CBuffer& output) {
  return RunCipher(kEngineDecrypt, true, nullptr, 0, output);
}

CK_RV CEngineSecret::WrapKey(CK_OBJECT_HANDLE key, CBuffer& output) {
  // Only an engine started for wrapping has checked that its key may wrap.
  if (operation_ != kEngineWrapKey) {
    TraceMessage("EngineSecret - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineIdle;
  if (session_ == nullptr) return CKR_SESSION_CLOSED;
  if (!keyLoaded_) {
    TraceMessage("EngineSecret - Secret key value not available");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }

  CK_OBJECT_CLASS keyClass = 0;
  CK_BBOOL extractable = 0;
  CK_ATTRIBUTE attributes[3] = {{CKA_VALUE, nullptr, 0},
                                {CKA_CLASS, &keyClass, sizeof keyClass},
                                {CKA_EXTRACTABLE, &extractable, sizeof extractable}};
  CK_RV rv = Session().GetAttributeValue(key, attributes, 3, true);
  const u32 length = attributes[0].ulValueLen;
  if (rv != CKR_OK || extractable == 0 || length == 0 || length == CK_UNAVAILABLE_INFORMATION) {
    TraceMessage("EngineSecret - Failed to get key value or key not extractable");
    return CKR_KEY_NOT_WRAPPABLE;
  }
  if (keyClass != CKO_SECRET_KEY) {
    TraceMessage("EngineSecret - Only wrapping of secret keys supported");
    return CKR_KEY_NOT_WRAPPABLE;
  }

  // A key-wrap scheme has a form of its own; every other mechanism encrypts
  // the value as it encrypts data, the value filled with zero bytes to whole
  // blocks where it has no padding.
  const bool keyWrap = (mode_ & kSecretModeKeyWrap) != 0;
  u32 wrapped = 0;
  if (keyWrap) {
    // A value the scheme refuses is refused before the size question, so
    // that asking for the size cannot lead into a loop.
    if (keyType_ == CKK_AES && (length % kKeyWrapBlock != 0 || length < 2 * kKeyWrapBlock)) {
      TraceMessage("EngineSecret - Bad key value length for AES key wrap (%u)", length);
      return CKR_KEY_SIZE_RANGE;
    }
    if (keyType_ == CKK_DES3 && length != kDes3KeyLength) {
      TraceMessage("EngineSecret - Bad data (only allowed to wrap 3DES keys)");
      return CKR_KEY_TYPE_INCONSISTENT;
    }
    wrapped = keyType_ == CKK_AES ? length + kKeyWrapBlock : kDes3WrapLength;
  } else if ((mode_ & kSecretModeStream) != 0 || blockSize_ == 0) {
    TraceMessage("EngineSecret - Mechanism wraps no key");
    return CKR_MECHANISM_INVALID;
  } else {
    const bool padding = (mode_ & kSecretModePadding) != 0;
    wrapped = (length / blockSize_ + (padding || length % blockSize_ != 0 ? 1 : 0)) * blockSize_;
    if (!padding && length % blockSize_ == 0) wrapped = length;
  }
  if (output.GetLength() < wrapped) {
    TraceMessage("EngineSecret - Buffer too small");
    output.SetLength(wrapped);
    operation_ = kEngineWrapKey;
    return CKR_BUFFER_TOO_SMALL;
  }

  // The value is read and wrapped in a work buffer: the caller's output only
  // ever sees the wrapped form.
  CBuffer value;
  if (value.SetLength(length) != CKR_OK) return CKR_HOST_MEMORY;
  attributes[0].pValue = value.GetData();
  attributes[0].ulValueLen = length;
  rv = Session().GetAttributeValue(key, attributes, 1, true);
  if (rv != CKR_OK || attributes[0].ulValueLen != length) {
    TraceMessage("EngineSecret - Failed to get key value");
    return CKR_KEY_NOT_WRAPPABLE;
  }
  rv = keyWrap ? WrapValue(value) : CryptValue(true, value, wrapped);
  if (rv != CKR_OK) {
    TraceMessage("EngineSecret - Failed to wrap key value");
    return rv;
  }
  return output.SetData(value.GetData(), value.GetLength()) == CKR_OK ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV CEngineSecret::CryptValue(bool encrypt, CBuffer& value, u32 room) {
  CBuffer result;
  if (result.SetLength(room) != CKR_OK) return CKR_HOST_MEMORY;
  CK_RV rv = CKR_OK;
  if (encrypt) {
    // Zero bytes up to whole blocks, unless the mechanism pads.
    if ((mode_ & kSecretModePadding) == 0 && value.GetLength() < room &&
        value.AppendFill(room - value.GetLength(), 0) != CKR_OK) {
      return CKR_HOST_MEMORY;
    }
    rv = EncryptData(true, value.GetData(), value.GetLength(), result);
  } else {
    rv = DecryptData(true, value.GetData(), value.GetLength(), result);
    if (rv == CKR_ENCRYPTED_DATA_LEN_RANGE) rv = CKR_WRAPPED_KEY_LEN_RANGE;
    if (rv == CKR_ENCRYPTED_DATA_INVALID) rv = CKR_WRAPPED_KEY_INVALID;
  }
  if (rv == CKR_OK && value.SetData(result.GetData(), result.GetLength()) != CKR_OK) rv = CKR_HOST_MEMORY;
  result.Erase();
  return rv;
}

CK_RV CEngineSecret::WrapValue(CBuffer& value) {
  if (keyType_ == CKK_DES3) return WrapDes3(value);
  if (keyType_ == CKK_AES) return WrapAes(value);
  TraceMessage("EngineSecret - Failed to wrap key value (only AES/3DES supported)");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngineSecret::UnwrapValue(CBuffer& value) {
  if (keyType_ == CKK_DES3) return UnwrapDes3(value);
  if (keyType_ == CKK_AES) return UnwrapAes(value);
  TraceMessage("EngineSecret - Failed to wrap key value (only AES/3DES supported)");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngineSecret::WrapDes3(CBuffer& value) {
  if (value.GetLength() != kDes3KeyLength) {
    TraceMessage("EngineSecret - Bad data (only allowed to wrap 3DES keys)");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // IV | key | checksum, the last two encrypted under the IV; then the whole
  // run reversed and encrypted again under the fixed IV.
  u8 work[kDes3WrapLength];
  RandomBytes(work, 8);
  std::memcpy(work + 8, value.GetData(), kDes3KeyLength);
  Des3WrapChecksum(value.GetData(), kDes3KeyLength, work + 32);
  Des3CbcEncrypt(&des3_, work, work + 8, 32);
  std::reverse(work, work + kDes3WrapLength);
  Des3CbcEncrypt(&des3_, kDes3WrapIv, work, kDes3WrapLength);
  const CK_RV rv = value.SetData(work, kDes3WrapLength);
  SecureWipe(work, sizeof work);
  return rv == CKR_OK ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV CEngineSecret::UnwrapDes3(CBuffer& value) {
  if (value.GetLength() != kDes3WrapLength) {
    TraceMessage("EngineSecret - Bad wrapped key value length (40 bytes needed)");
    return CKR_WRAPPED_KEY_LEN_RANGE;
  }
  u8 work[kDes3WrapLength];
  std::memcpy(work, value.GetData(), kDes3WrapLength);
  Des3CbcDecrypt(&des3_, kDes3WrapIv, work, kDes3WrapLength);
  std::reverse(work, work + kDes3WrapLength);
  Des3CbcDecrypt(&des3_, work, work + 8, 32);
  u8 checksum[8];
  Des3WrapChecksum(work + 8, kDes3KeyLength, checksum);
  const bool good = MemEqualConstantTime(checksum, work + 32, 8);
  CK_RV rv = CKR_OK;
  if (!good) {
    TraceMessage("EngineSecret - Bad wrapped key value (bad checksum)");
    rv = CKR_WRAPPED_KEY_INVALID;
  } else if (value.SetData(work + 8, kDes3KeyLength) != CKR_OK) {
    rv = CKR_HOST_MEMORY;
  }
  SecureWipe(work, sizeof work);
  return rv;
}

CK_RV CEngineSecret::WrapAes(CBuffer& value) {
  // Without the padded form (RFC 5649) a value must be whole 64-bit blocks,
  // at least two of them; a filled-up value would not unwrap to the key.
  const u32 length = value.GetLength();
  if (length % kKeyWrapBlock != 0 || length < 2 * kKeyWrapBlock) {
    TraceMessage("EngineSecret - Bad key value length for AES key wrap (%u)", length);
    return CKR_KEY_SIZE_RANGE;
  }
  if (value.InsertFront(kKeyWrapBlock, 0) != CKR_OK) {
    TraceMessage("EngineSecret - Buffer too small %u bytes needed", length + kKeyWrapBlock);
    return CKR_HOST_MEMORY;
  }
  u8* a = value.GetData();
  std::memcpy(a, chain_, kKeyWrapBlock);
  const u32 n = length / kKeyWrapBlock;
  u8 block[16];
  for (u32 j = 0; j < 6; ++j) {
    for (u32 i = 1; i <= n; ++i) {
      u8* r = a + i * kKeyWrapBlock;
      std::memcpy(block, a, 8);
      std::memcpy(block + 8, r, 8);
      AesCryptBlock(&aes_, kCipherEncrypt, block, block);
      std::memcpy(a, block, 8);
      XorCounter(a, static_cast<u64>(n) * j + i);
      std::memcpy(r, block + 8, 8);
    }
  }
  SecureWipe(block, sizeof block);
  return CKR_OK;
}

CK_RV CEngineSecret::UnwrapAes(CBuffer& value) {
  const u32 length = value.GetLength();
  if (length % kKeyWrapBlock != 0 || length < 3 * kKeyWrapBlock) {
    TraceMessage("EngineSecret - Bad wrapped key value length");
    return CKR_WRAPPED_KEY_LEN_RANGE;
  }
  u8* a = value.GetData();
  const u32 n = length / kKeyWrapBlock - 1;
  u8 block[16];
  for (u32 j = 6; j-- > 0;) {
    for (u32 i = n; i >= 1; --i) {
      u8* r = a + i * kKeyWrapBlock;
      std::memcpy(block, a, 8);
      XorCounter(block, static_cast<u64>(n) * j + i);
      std::memcpy(block + 8, r, 8);
      AesCryptBlock(&aes_, kCipherDecrypt, block, block);
      std::memcpy(a, block, 8);
      std::memcpy(r, block + 8, 8);
    }
  }
  SecureWipe(block, sizeof block);
  if (!MemEqualConstantTime(a, chain_, kKeyWrapBlock)) {
    TraceMessage("EngineSecret - Bad wrapped key value (initial vector not A6h)");
    value.Erase();  // what a forged value unwraps to is not handed on
    return CKR_WRAPPED_KEY_INVALID;
  }
  value.RemoveFront(kKeyWrapBlock);
  return CKR_OK;
}

CK_RV CEngineSecret::UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  if (operation_ != kEngineUnwrapKey) {
    TraceMessage("EngineSecret - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineIdle;
  if (session_ == nullptr) return CKR_SESSION_CLOSED;
  if (!keyLoaded_) {
    TraceMessage("EngineSecret - Secret key value not available");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  const bool keyWrap = (mode_ & kSecretModeKeyWrap) != 0;
  if (!keyWrap && ((mode_ & kSecretModeStream) != 0 || blockSize_ == 0)) {
    TraceMessage("EngineSecret - Mechanism wraps no key");
    return CKR_MECHANISM_INVALID;
  }
  // What comes out is a secret key's value, as wrapping takes only those; a
  // private key made of it would hold its encoded form and serve nothing.
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  if (attributes.GetUlong(CKA_CLASS, &keyClass) == CKR_OK && keyClass != CKO_SECRET_KEY) {
    TraceMessage("EngineSecret - Only unwrapping of secret keys supported");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  CK_RV rv = keyWrap ? UnwrapValue(wrapped) : CryptValue(false, wrapped, wrapped.GetLength());
  if (rv != CKR_OK) {
    TraceMessage("EngineSecret - Failed to unwrap key value");
    return rv;
  }
  if (!keyWrap && (mode_ & kSecretModePadding) == 0) {
    // The zero bytes that filled the value to whole blocks go: the key type
    // or the template's CKA_VALUE_LEN says how long the key is.
    CK_KEY_TYPE type = 0;
    u32 length = attributes.GetUlong(CKA_KEY_TYPE, &type) == CKR_OK ? FixedKeyLength(type) : 0;
    u32 given = 0;
    if (length == 0 && attributes.GetUlong(CKA_VALUE_LEN, &given) == CKR_OK) length = given;
    if (length > wrapped.GetLength()) {
      TraceMessage("EngineSecret - Wrapped key shorter than its key (%u < %u)", wrapped.GetLength(), length);
      wrapped.Erase();
      return CKR_WRAPPED_KEY_LEN_RANGE;
    }
    if (length != 0) wrapped.SetLength(length);
  }
  rv = attributes.SetValue(CKA_VALUE, wrapped.GetData(), wrapped.GetLength());
  wrapped.Erase();
  if (rv == CKR_OK) rv = Session().CreateObject(attributes, key);
  if (rv != CKR_OK) TraceMessage("EngineSecret - Failed to create new key object");
  return rv;
}
