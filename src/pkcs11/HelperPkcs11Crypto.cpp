#include "pkcs11/HelperPkcs11Crypto.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "crypto/Engine.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Mechanisms.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/DerKeyPair.h"
#include "pki/SignatureAlgorithm.h"

namespace {

// The room a CBC-PAD piece may add: one padding block.
constexpr u32 kPaddingRoom = 16;
constexpr u32 kResultSize = 64;

const CK_FUNCTION_LIST* Functions() { return HelperPkcs11GetFunctions(); }

// Our own engines take the single-part call as the last part of an
// operation; a standard library wants the Final call. Only our lists carry
// the vendor entries.
bool TakesSinglePartAsLast(const CK_FUNCTION_LIST* functions) {
  auto reinitialize = functions->C_Reinitialize;
  return reinitialize != nullptr;
}

CK_BBOOL g_true = 1;
CK_BBOOL g_false = 0;

// Destroys a session object when it goes out of scope.
class TemporaryKey {
 public:
  explicit TemporaryKey(CK_SESSION_HANDLE session) : session_(session) {}
  ~TemporaryKey() {
    const CK_FUNCTION_LIST* functions = Functions();
    if (handle != 0 && functions != nullptr) functions->C_DestroyObject(session_, handle);
  }
  TemporaryKey(const TemporaryKey&) = delete;
  TemporaryKey& operator=(const TemporaryKey&) = delete;

  CK_OBJECT_HANDLE handle = 0;

 private:
  CK_SESSION_HANDLE session_;
};

// A session of the helpers' own, closed when it goes out of scope.
class OwnSession {
 public:
  OwnSession() = default;
  ~OwnSession() {
    if (handle != 0) HelperPkcs11CloseSession(handle);
  }
  OwnSession(const OwnSession&) = delete;
  OwnSession& operator=(const OwnSession&) = delete;

  CK_SESSION_HANDLE handle = 0;
};

// Wipes and frees a heap copy of key or plain bytes.
void FreeWiped(u8* bytes, u32 length) {
  if (bytes == nullptr) return;
  SecureWipe(bytes, length);
  std::free(bytes);
}

bool ReadBool(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = 0;
  CK_ATTRIBUTE attribute{type, &value, 1};
  return Functions()->C_GetAttributeValue(session, key, &attribute, 1) == CKR_OK && value != 0;
}

using Update = CK_RV (*)(CK_SESSION_HANDLE, u8*, CK_ULONG, u8*, CK_ULONG*);
using Single = CK_RV (*)(CK_SESSION_HANDLE, u8*, CK_ULONG, u8*, CK_ULONG*);
using Final = CK_RV (*)(CK_SESSION_HANDLE, u8*, CK_ULONG*);

CK_RV RunChunked(Update update, Single singleCall, Final final, bool singleAsLast, CK_SESSION_HANDLE session,
                 bool isFinal, const u8* input, u32 inputLength, u8* output, u32* outputLength) {
  if (outputLength == nullptr || (input == nullptr && inputLength != 0)) return CKR_ARGUMENTS_BAD;
  const u32 room = *outputLength;
  u32 produced = 0;
  *outputLength = 0;
  // Input of one piece is a standard single-part call everywhere (and the
  // only form that RSA takes); after updates only our engines take one.
  const bool singleAtEnd = singleAsLast || inputLength <= kHelperPkcs11Piece;
  u32 done = 0;
  while (done < inputLength) {
    const u32 piece = inputLength - done < kHelperPkcs11Piece ? inputLength - done : kHelperPkcs11Piece;
    const bool last = done + piece == inputLength;
    const u32 left = output != nullptr ? room - produced : kHelperPkcs11Piece + kPaddingRoom;
    // A single-part call ends the operation and may fill all the room left:
    // an RSA cipher text is as long as the key, whatever the input.
    const bool single = last && isFinal && singleAtEnd;
    const u32 cap = single ? left : last && isFinal ? piece + kPaddingRoom : kHelperPkcs11Piece;
    CK_ULONG pieceOut = left < cap ? left : cap;
    u8* at = output != nullptr ? output + produced : nullptr;
    u8* in = const_cast<u8*>(input + done);
    CK_RV rv;
    if (single) {
      rv = singleCall(session, in, piece, at, &pieceOut);
    } else {
      rv = update(session, in, piece, at, &pieceOut);
    }
    if (rv != CKR_OK) {
      *outputLength = produced;
      return rv;
    }
    produced += pieceOut;
    done += piece;
  }
  if (isFinal && !singleAtEnd) {
    const u32 left = output != nullptr ? room - produced : kPaddingRoom;
    CK_ULONG finalOut = left < kPaddingRoom ? left : kPaddingRoom;
    const CK_RV rv = final(session, output != nullptr ? output + produced : nullptr, &finalOut);
    if (rv != CKR_OK) {
      *outputLength = produced;
      return rv;
    }
    produced += finalOut;
  }
  *outputLength = produced;
  return CKR_OK;
}

CK_RV CreateSecret(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, bool usable, const u8* bytes, u32 length,
                   CK_OBJECT_HANDLE* key) {
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_ATTRIBUTE attributes[6] = {{CKA_CLASS, &keyClass, 4}, {CKA_KEY_TYPE, &keyType, 4},
                                {CKA_TOKEN, &g_false, 1},  {CKA_VALUE, const_cast<u8*>(bytes), length},
                                {CKA_ENCRYPT, &g_true, 1}, {CKA_DECRYPT, &g_true, 1}};
  return Functions()->C_CreateObject(session, attributes, usable ? 6 : 4, key);
}

// CKA_VALUE of a derived or unwrapped secret into the buffer; length in:
// room, out: the value's length.
CK_RV ReadSecretValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, u8* buffer, u32* length) {
  CK_ATTRIBUTE attribute{CKA_VALUE, buffer, *length};
  const CK_RV rv = Functions()->C_GetAttributeValue(session, key, &attribute, 1);
  if (rv == CKR_OK) *length = attribute.ulValueLen;
  return rv;
}

// The packed ECDH block with the shared and the public data behind it; the
// parameter length is that of the block alone, as every library expects.
std::vector<u8> EcdhBlock(u32 kdf, const u8* shared, u32 sharedLength, const u8* publicData,
                          u32 publicLength) {
  std::vector<u8> block(kEcdhParameterBlockSize + sharedLength + publicLength, 0);
  u8* sharedAt = sharedLength ? block.data() + kEcdhParameterBlockSize : nullptr;
  u8* publicAt = publicLength ? block.data() + kEcdhParameterBlockSize + sharedLength : nullptr;
  if (sharedLength) std::memcpy(sharedAt, shared, sharedLength);
  if (publicLength) std::memcpy(publicAt, publicData, publicLength);
  std::memcpy(block.data(), &kdf, 4);
  std::memcpy(block.data() + 4, &sharedLength, 4);
  std::memcpy(block.data() + 8, &sharedAt, 8);
  std::memcpy(block.data() + 16, &publicLength, 4);
  std::memcpy(block.data() + 20, &publicAt, 8);
  return block;
}

// One derivation of exactly the length asked.
CK_RV DeriveSecret(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE baseKey, u32 kdf,
                   const u8* publicData, u32 publicLength, const u8* shared, u32 sharedLength, u8* value,
                   u32 length) {
  std::vector<u8> block = EcdhBlock(kdf, shared, sharedLength, publicData, publicLength);
  CK_MECHANISM mechanism{type, block.data(), kEcdhParameterBlockSize};
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
  CK_ULONG valueLength = length;
  // Readable, since the value is what is wanted; the key lives only here.
  CK_ATTRIBUTE attributes[6] = {{CKA_CLASS, &keyClass, 4},    {CKA_TOKEN, &g_false, 1},
                                {CKA_KEY_TYPE, &keyType, 4},  {CKA_VALUE_LEN, &valueLength, 4},
                                {CKA_SENSITIVE, &g_false, 1}, {CKA_EXTRACTABLE, &g_true, 1}};
  TemporaryKey derived(session);
  CK_RV rv = Functions()->C_DeriveKey(session, &mechanism, baseKey, attributes, 6, &derived.handle);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to derive key");
    return rv;
  }
  u32 got = length;
  rv = ReadSecretValue(session, derived.handle, value, &got);
  if (rv == CKR_OK && got != length) rv = CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to get derive key data");
  return rv;
}

CK_RV NewBuffer(u32 size, u8** output) {
  *output = static_cast<u8*>(std::calloc(size ? size : 1, 1));
  if (*output == nullptr) {
    TraceMessage("HelperPKCS11 - Out of memory");
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

void DropBuffer(u8** output, u32* outputLength, u32 size) {
  FreeWiped(*output, size);
  *output = nullptr;
  *outputLength = 0;
}

}  // namespace

CK_RV HelperPkcs11EncryptChunked(CK_SESSION_HANDLE session, bool final, const u8* input, u32 inputLength,
                                 u8* output, u32* outputLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return RunChunked(functions->C_EncryptUpdate, functions->C_Encrypt, functions->C_EncryptFinal,
                    TakesSinglePartAsLast(functions), session, final, input, inputLength, output,
                    outputLength);
}

CK_RV HelperPkcs11DecryptChunked(CK_SESSION_HANDLE session, bool final, const u8* input, u32 inputLength,
                                 u8* output, u32* outputLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return RunChunked(functions->C_DecryptUpdate, functions->C_Decrypt, functions->C_DecryptFinal,
                    TakesSinglePartAsLast(functions), session, final, input, inputLength, output,
                    outputLength);
}

CK_RV HelperPkcs11SignData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                           const u8* data, u32 length, u8* signature, u32* signatureLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (signatureLength == nullptr || (data == nullptr && length != 0)) return CKR_ARGUMENTS_BAD;
  CK_RV rv = functions->C_SignInit(session, mechanism, key);
  if (rv != CKR_OK) return rv;
  u8* in = const_cast<u8*>(data);
  if (length <= kHelperPkcs11Piece) {
    rv = functions->C_Sign(session, in, length, signature, signatureLength);
  } else {
    for (u32 done = 0; rv == CKR_OK && done < length; done += kHelperPkcs11Piece) {
      const u32 piece = length - done < kHelperPkcs11Piece ? length - done : kHelperPkcs11Piece;
      rv = functions->C_SignUpdate(session, in + done, piece);
    }
    if (rv == CKR_OK) rv = functions->C_SignFinal(session, signature, signatureLength);
  }
  if (rv == CKR_OK && signature != nullptr) {
    TraceDumpData("data.bin", data, length);
    TraceDumpData("signature.bin", signature, *signatureLength);
  }
  return rv;
}

CK_RV HelperPkcs11SignDataReport(const u8* identification, u32 identificationLength,
                                 CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                                 const u8* data, u32 length, u8* signature, u32* signatureLength) {
  const CK_RV rv = HelperPkcs11SignData(session, key, mechanism, data, length, signature, signatureLength);
  if (rv != CKR_OK || signature == nullptr || identification == nullptr || identificationLength == 0)
    return rv;
  const EngineReportCall report = EngineGetReport();
  if (report == nullptr) return rv;
  CK_SESSION_INFO info{};
  const CK_SLOT_ID slot = Functions()->C_GetSessionInfo(session, &info) == CKR_OK ? info.slotID : 0;
  report("Sign", nullptr, slot, identification, identificationLength);
  return rv;
}

CK_RV HelperPkcs11VerifyData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                             const u8* data, u32 length, const u8* signature, u32 signatureLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if ((data == nullptr && length != 0) || signature == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = functions->C_VerifyInit(session, mechanism, key);
  if (rv != CKR_OK) return rv;
  u8* in = const_cast<u8*>(data);
  u8* given = const_cast<u8*>(signature);
  if (length <= kHelperPkcs11Piece) return functions->C_Verify(session, in, length, given, signatureLength);
  for (u32 done = 0; rv == CKR_OK && done < length; done += kHelperPkcs11Piece) {
    const u32 piece = length - done < kHelperPkcs11Piece ? length - done : kHelperPkcs11Piece;
    rv = functions->C_VerifyUpdate(session, in + done, piece);
  }
  if (rv == CKR_OK) rv = functions->C_VerifyFinal(session, given, signatureLength);
  return rv;
}

CK_RV HelperPkcs11EncryptOrWrap(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                                u8* data, u32 length, u32* outputLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (data == nullptr || outputLength == nullptr || *outputLength < length) return CKR_ARGUMENTS_BAD;
  // Only a key meant for encryption encrypts: wrapping the data as a secret
  // would go round the key's usage.
  if (!ReadBool(session, key, CKA_ENCRYPT)) {
    TraceMessage("HelperPKCS11 - Failed to encrypt");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  CK_RV rv = functions->C_EncryptInit(session, mechanism, key);
  std::vector<u8> plain;
  if (rv == CKR_OK) {
    try {
      plain.assign(data, data + length);
    } catch (...) {
      rv = CKR_HOST_MEMORY;
    }
  }
  if (rv == CKR_OK) rv = HelperPkcs11EncryptChunked(session, true, plain.data(), length, data, outputLength);
  if (!plain.empty()) SecureWipe(plain.data(), static_cast<u32>(plain.size()));
  if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to encrypt");
  return rv;
}

CK_RV HelperPkcs11CreateGenericSecret(CK_SESSION_HANDLE session, const u8* bytes, u32 length,
                                      CK_OBJECT_HANDLE* key) {
  if (Functions() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const CK_RV rv = CreateSecret(session, CKK_GENERIC_SECRET, false, bytes, length, key);
  if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to create generic secret key");
  return rv;
}

CK_RV HelperPkcs11UnwrapSecretKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE unwrappingKey,
                                  CK_MECHANISM* mechanism, const u8* wrapped, u32 length, CK_KEY_TYPE keyType,
                                  CK_OBJECT_HANDLE* key) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_ATTRIBUTE attributes[5] = {{CKA_CLASS, &keyClass, 4},
                                {CKA_KEY_TYPE, &keyType, 4},
                                {CKA_TOKEN, &g_false, 1},
                                {CKA_DECRYPT, &g_true, 1},
                                {CKA_UNWRAP, &g_true, 1}};
  const CK_RV rv = functions->C_UnwrapKey(session, mechanism, unwrappingKey, const_cast<u8*>(wrapped), length,
                                          attributes, 5, key);
  if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to unwrap key");
  return rv;
}

CK_RV HelperPkcs11DecryptKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                             u8* buffer, u32* length) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (mechanism == nullptr || buffer == nullptr || length == nullptr || *length == 0)
    return CKR_ARGUMENTS_BAD;
  const u32 inputLength = *length;
  bool reencode = false;
  if (mechanism->mechanism == CKM_RSA_X_509 && !HelperPkcs11SlotHasMechanism(session, CKM_RSA_X_509)) {
    mechanism->mechanism = CKM_RSA_PKCS;
    reencode = true;
  }
  // Only a key meant for decryption decrypts: unwrapping into a readable
  // secret would go round the key's usage.
  if (!ReadBool(session, key, CKA_DECRYPT)) {
    TraceMessage("HelperPKCS11 - Failed to decrypt");
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  std::vector<u8> input(buffer, buffer + inputLength);
  CK_RV rv = functions->C_DecryptInit(session, mechanism, key);
  u32 plainLength = inputLength;
  if (rv == CKR_OK)
    rv = HelperPkcs11DecryptChunked(session, true, input.data(), inputLength, buffer, &plainLength);
  if (rv != CKR_OK) {
    SecureWipe(input.data(), inputLength);
    TraceMessage("HelperPKCS11 - Failed to decrypt");
    return rv;
  }
  if (reencode) {
    // A type-2 block of the input length, as the raw operation would give.
    if (plainLength + 3 > inputLength) {
      SecureWipe(input.data(), inputLength);
      TraceMessage("HelperPKCS11 - Failed to decrypt");
      return CKR_FUNCTION_FAILED;
    }
    const u32 at = inputLength - plainLength;
    std::memmove(buffer + at, buffer, plainLength);
    std::memcpy(buffer, input.data(), at);
    buffer[0] = 0x00;
    buffer[1] = 0x02;
    for (u32 i = 2; i + 1 < at; ++i) {
      if (buffer[i] == 0x00) buffer[i] = 0x17;
    }
    buffer[at - 1] = 0x00;
    plainLength = inputLength;
  }
  SecureWipe(input.data(), inputLength);
  *length = plainLength;
  return CKR_OK;
}

CK_RV HelperPkcs11DecryptWithKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                                 const u8* data, u32 length, u8* output, u32* outputLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = functions->C_DecryptInit(session, mechanism, key);
  if (rv == CKR_OK) rv = HelperPkcs11DecryptChunked(session, true, data, length, output, outputLength);
  if (rv == CKR_OK) {
    TraceMessage("HelperPKCS11 - Decrypt successful (%u bytes)", outputLength ? *outputLength : 0);
  } else {
    TraceMessage("HelperPKCS11 - Decrypt failed");
  }
  return rv;
}

CK_RV HelperPkcs11CryptWithTokenKey(CK_SLOT_ID slot, const char* cipherOid, const char* label, const u8* data,
                                    u32 length, u8** output, u32* outputLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (output == nullptr || outputLength == nullptr) return CKR_ARGUMENTS_BAD;
  *output = nullptr;
  *outputLength = 0;
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot == 0) {
    TraceMessage("HelperPKCS11 - Failed to get session info");
    return CKR_TOKEN_NOT_PRESENT;
  }
  Pkcs11CmsMechanism cipher;
  CK_RV rv = HelperPkcs11GetCipherMechanism(cipherOid, nullptr, 0, &cipher, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to get mechanism info");
    return rv;
  }
  const u32 size = length + 16;
  rv = NewBuffer(size, output);
  if (rv != CKR_OK) return rv;
  OwnSession session;
  rv = HelperPkcs11OpenSession(slot, &session.handle);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to open session");
    DropBuffer(output, outputLength, size);
    return rv;
  }
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_ATTRIBUTE search[3] = {
      {CKA_CLASS, &keyClass, 4},
      {CKA_TOKEN, &g_true, 1},
      {CKA_LABEL, const_cast<char*>(label), label ? static_cast<u32>(std::strlen(label)) : 0}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  rv = functions->C_FindObjectsInit(session.handle, search, label ? 3 : 2);
  if (rv == CKR_OK) {
    rv = functions->C_FindObjects(session.handle, &key, 1, &found);
    functions->C_FindObjectsFinal(session.handle);
  }
  if (rv == CKR_OK && found == 0) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to find key");
    DropBuffer(output, outputLength, size);
    return rv;
  }
  CK_MECHANISM mechanism = cipher.Get();
  rv = functions->C_EncryptInit(session.handle, &mechanism, key);
  u32 produced = size;
  if (rv == CKR_OK) rv = HelperPkcs11EncryptChunked(session.handle, true, data, length, *output, &produced);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to %s", "encrypt");
    DropBuffer(output, outputLength, size);
    return rv;
  }
  *outputLength = produced;
  return CKR_OK;
}

CK_RV HelperPkcs11CryptWithKeyData(bool encrypt, CK_SLOT_ID slot, const char* cipherOid, const u8* keyBytes,
                                   u32 keyLength, const u8* iv, u32 ivLength, const u8* data, u32 length,
                                   u8** output, u32* outputLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (output == nullptr || outputLength == nullptr) return CKR_ARGUMENTS_BAD;
  *output = nullptr;
  *outputLength = 0;
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot == 0) slot = HelperPkcs11SelectSlot();
  if (slot == 0) return CKR_TOKEN_NOT_PRESENT;
  const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByOid(cipherOid);
  if (cipher == nullptr) {
    TraceMessage("HelperPKCS11 - Failed to get mechanism info");
    return CKR_FUNCTION_FAILED;
  }
  if (keyBytes == nullptr || keyLength != cipher->keyLength) {
    TraceMessage("HelperPKCS11 - Bad key data, expected %u bytes", cipher->keyLength);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  Pkcs11CmsMechanism parameters;
  CK_RV rv = HelperPkcs11GetCipherMechanism(cipherOid, iv, ivLength, &parameters, nullptr);
  if (rv != CKR_OK) return rv;
  const u32 size = length + 16;
  rv = NewBuffer(size, output);
  if (rv != CKR_OK) return rv;
  OwnSession session;
  rv = HelperPkcs11OpenSession(slot, &session.handle);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to open session");
    DropBuffer(output, outputLength, size);
    return rv;
  }
  TemporaryKey key(session.handle);
  rv = CreateSecret(session.handle, cipher->keyType, true, keyBytes, keyLength, &key.handle);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to create key");
    DropBuffer(output, outputLength, size);
    return rv;
  }
  CK_MECHANISM mechanism = parameters.Get();
  u32 produced = size;
  if (encrypt) {
    rv = functions->C_EncryptInit(session.handle, &mechanism, key.handle);
    if (rv == CKR_OK) rv = HelperPkcs11EncryptChunked(session.handle, true, data, length, *output, &produced);
  } else {
    rv = functions->C_DecryptInit(session.handle, &mechanism, key.handle);
    if (rv == CKR_OK) rv = HelperPkcs11DecryptChunked(session.handle, true, data, length, *output, &produced);
  }
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to %s", encrypt ? "encrypt" : "decrypt");
    DropBuffer(output, outputLength, size);
    return rv;
  }
  *outputLength = produced;
  return CKR_OK;
}

CK_RV HelperPkcs11DigestOrMac(CK_SLOT_ID slot, const char* algorithmOid, const u8* data, u32 length,
                              const u8* keyBytes, u32 keyLength, u8** output, u32* outputLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (output == nullptr || outputLength == nullptr) return CKR_ARGUMENTS_BAD;
  *output = nullptr;
  *outputLength = 0;
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot == 0) slot = HelperPkcs11SelectSlot();
  if (slot == 0) return CKR_TOKEN_NOT_PRESENT;
  const CK_MECHANISM_TYPE type = algorithmOid ? CertificateOidToMechanism(algorithmOid) : 0;
  if (type == 0) {
    TraceMessage("HelperPKCS11 - Unknown algorithm %s", algorithmOid);
    return CKR_FUNCTION_FAILED;
  }
  CK_MECHANISM_INFO info{};
  CK_RV rv = functions->C_GetMechanismInfo(slot, type, &info);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Unsupported algorithm %s", algorithmOid);
    return rv;
  }
  rv = NewBuffer(kResultSize, output);
  if (rv != CKR_OK) return rv;
  OwnSession session;
  rv = HelperPkcs11OpenSession(slot, &session.handle);
  if (rv != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to open session");
    DropBuffer(output, outputLength, kResultSize);
    return rv;
  }
  CK_MECHANISM mechanism{type, nullptr, 0};
  u32 produced = kResultSize;
  if (keyBytes != nullptr && keyLength != 0 && (info.flags & CKF_SIGN) != 0) {
    TemporaryKey key(session.handle);
    rv = CreateSecret(session.handle, CKK_GENERIC_SECRET, false, keyBytes, keyLength, &key.handle);
    if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to create generic secret key");
    if (rv == CKR_OK)
      rv = HelperPkcs11SignData(session.handle, key.handle, &mechanism, data, length, *output, &produced);
    if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to create digest signature");
  } else {
    rv = functions->C_DigestInit(session.handle, &mechanism);
    if (rv == CKR_OK) {
      if (length <= kHelperPkcs11Piece) {
        rv = functions->C_Digest(session.handle, const_cast<u8*>(data), length, *output, &produced);
      } else {
        for (u32 done = 0; rv == CKR_OK && done < length; done += kHelperPkcs11Piece) {
          const u32 piece = length - done < kHelperPkcs11Piece ? length - done : kHelperPkcs11Piece;
          rv = functions->C_DigestUpdate(session.handle, const_cast<u8*>(data) + done, piece);
        }
        if (rv == CKR_OK) rv = functions->C_DigestFinal(session.handle, *output, &produced);
      }
    }
    if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to digest data");
  }
  if (rv != CKR_OK) {
    DropBuffer(output, outputLength, kResultSize);
    return rv;
  }
  *outputLength = produced;
  return CKR_OK;
}

CK_RV HelperPkcs11VerifyWithPublicKey(const char* signatureOid, const u8* parameters, u32 parametersLength,
                                      const u8* publicKey, u32 publicKeyLength, const u8* data, u32 length,
                                      const u8* signature, u32 signatureLength) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Pkcs11CmsMechanism verify;
  if (HelperPkcs11GetVerifyMechanism(signatureOid, parameters, parametersLength, &verify) != CKR_OK) {
    return CKR_FUNCTION_FAILED;
  }
  CDerKeyPair keyPair;
  u32 keyType = 0xFFFFFFFF;
  if (publicKey == nullptr || keyPair.Load(publicKey, publicKeyLength) != kDerOk ||
      keyPair.GetKeyType(&keyType) != kDerOk || keyType != CKK_RSA || keyPair.modulus.value.length == 0 ||
      keyPair.publicExp.value.length == 0) {
    return CKR_FUNCTION_FAILED;
  }
  const CK_SLOT_ID slot = HelperPkcs11SelectSlot();
  if (slot == 0) return CKR_FUNCTION_FAILED;
  OwnSession session;
  if (HelperPkcs11OpenSession(slot, &session.handle) != CKR_OK) return CKR_FUNCTION_FAILED;
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_ATTRIBUTE attributes[7] = {
      {CKA_CLASS, &keyClass, 4},
      {CKA_KEY_TYPE, &rsa, 4},
      {CKA_TOKEN, &g_false, 1},
      {CKA_PRIVATE, &g_false, 1},
      {CKA_VERIFY, &g_true, 1},
      {CKA_MODULUS, const_cast<u8*>(keyPair.modulus.value.data), keyPair.modulus.value.length},
      {CKA_PUBLIC_EXPONENT, const_cast<u8*>(keyPair.publicExp.value.data), keyPair.publicExp.value.length}};
  TemporaryKey key(session.handle);
  if (functions->C_CreateObject(session.handle, attributes, 7, &key.handle) != CKR_OK)
    return CKR_FUNCTION_FAILED;
  CK_MECHANISM mechanism = verify.Get();
  return HelperPkcs11VerifyData(session.handle, key.handle, &mechanism, data, length, signature,
                                signatureLength);
}

CK_RV HelperPkcs11DeriveEcdh(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE baseKey,
                             CK_MECHANISM_TYPE kdfHash, const u8* publicData, u32 publicLength,
                             const u8* sharedData, u32 sharedLength, u8* value, u32* valueLength) {
  if (Functions() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (value == nullptr || valueLength == nullptr || *valueLength == 0) return CKR_ARGUMENTS_BAD;
  const u32 kdf = HelperPkcs11GetKdf(kdfHash);
  if (kdf == 0) {
    TraceMessage("HelperPKCS11 - Key derivation function invalid or missing");
    return CKR_FUNCTION_FAILED;
  }
  u32 length = *valueLength;
  if (kdfHash != 0 && DigestLength(kdfHash) < length) length = DigestLength(kdfHash);
  const CK_RV rv = DeriveSecret(session, mechanism, baseKey, kdf, publicData, publicLength, sharedData,
                                sharedLength, value, length);
  *valueLength = rv == CKR_OK ? length : 0;
  return rv;
}

CK_RV HelperPkcs11DeriveEcdhWithInfo(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                     CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE kdfHash,
                                     const u8* publicData, u32 publicLength, const u8* first, u32 firstLength,
                                     const u8* second, u32 secondLength, u8* value, u32* valueLength) {
  if ((first == nullptr && firstLength) || (second == nullptr && secondLength)) return CKR_ARGUMENTS_BAD;
  if (u64{firstLength} + secondLength + 4 > 127) {
    TraceMessage("HelperPKCS11 - Shared data too big (%u + %u bytes)", firstLength, secondLength);
    return CKR_FUNCTION_FAILED;
  }
  std::vector<u8> shared;
  shared.push_back(0x30);
  shared.push_back(static_cast<u8>(firstLength + secondLength + 4));
  shared.push_back(0x04);
  shared.push_back(static_cast<u8>(firstLength));
  shared.insert(shared.end(), first, first + firstLength);
  shared.push_back(0x04);
  shared.push_back(static_cast<u8>(secondLength));
  shared.insert(shared.end(), second, second + secondLength);
  return HelperPkcs11DeriveEcdh(session, mechanism, baseKey, kdfHash, publicData, publicLength, shared.data(),
                                static_cast<u32>(shared.size()), value, valueLength);
}

CK_RV HelperPkcs11DeriveCmsKek(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                               CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE kdfHash, const u8* publicData,
                               u32 publicLength, const char* wrapOid, u32 keyLength, u8* kek) {
  if (Functions() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (kek == nullptr || keyLength == 0) return CKR_ARGUMENTS_BAD;
  u8 sharedInfo[64];
  u32 sharedLength = sizeof sharedInfo;
  CK_RV rv = HelperPkcs11BuildSharedInfo(wrapOid, sharedInfo, &sharedLength);
  if (rv != CKR_OK) return rv;
  const u32 kdf = HelperPkcs11GetKdf(kdfHash);
  if (kdfHash == 0 || kdf == 0) {
    TraceMessage("HelperPKCS11 - Key derivation function invalid or missing");
    return CKR_FUNCTION_FAILED;
  }
  TraceHex("HelperPKCS11 - Shared info", sharedInfo, sharedLength);
  // The KDF counts its blocks itself (X9.63), so the whole KEK is one
  // derivation over the SharedInfo alone.
  return DeriveSecret(session, mechanism, baseKey, kdf, publicData, publicLength, sharedInfo, sharedLength,
                      kek, keyLength);
}

CK_RV HelperPkcs11CreateDerivedKey(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                   CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE kdfHash, const u8* publicData,
                                   u32 publicLength, const char* wrapOid, u32 keyLength, CK_KEY_TYPE keyType,
                                   CK_OBJECT_HANDLE* key) {
  if (key == nullptr || keyLength == 0 || keyLength > 256) return CKR_ARGUMENTS_BAD;
  u8 kek[256];
  CK_RV rv = HelperPkcs11DeriveCmsKek(session, mechanism, baseKey, kdfHash, publicData, publicLength, wrapOid,
                                      keyLength, kek);
  if (rv == CKR_OK) {
    rv = CreateSecret(session, keyType, true, kek, keyLength, key);
    if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to create derived key");
  }
  SecureWipe(kek, sizeof kek);
  return rv;
}

bool HelperPkcs11GetKeySize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, u32* bytes) {
  const CK_FUNCTION_LIST* functions = Functions();
  if (functions == nullptr || bytes == nullptr) return false;
  CK_KEY_TYPE keyType = 0xFFFFFFFF;
  CK_ATTRIBUTE type{CKA_KEY_TYPE, &keyType, 4};
  if (functions->C_GetAttributeValue(session, key, &type, 1) != CKR_OK) return false;
  CK_ATTRIBUTE size{keyType == CKK_RSA ? CKA_MODULUS : CKA_EC_POINT, nullptr, 0};
  if (keyType != CKK_RSA && keyType != CKK_EC) return false;
  if (functions->C_GetAttributeValue(session, key, &size, 1) != CKR_OK ||
      size.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return false;
  }
  if (keyType == CKK_RSA) {
    *bytes = size.ulValueLen;
    return true;
  }
  if (size.ulValueLen < 3) return false;
  *bytes = size.ulValueLen - 2;
  return true;
}
