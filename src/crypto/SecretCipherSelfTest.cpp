#include "crypto/SecretCipherSelfTest.h"

#include <cstring>

#include "core/Trace.h"
#include "crypto/EngineSecret.h"

namespace {

constexpr u8 kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};  // AES: followed by 8 zeros
constexpr u8 kPlain[16] = {'t', 'e', 's', 't', 't', 'e', 's', 't'};        // AES: followed by 8 zeros
constexpr u8 kRc2Parameter[4] = {0, 0, 0, 0};  // effective bits 0: eight times the key length

struct KnownAnswer {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  u32 length;  // of the key and of the data
  const u8* parameter;
  u32 parameterLength;
  u8 cipher[16];
};

const KnownAnswer kAnswers[] = {
    {"DES", CKM_DES_ECB, CKK_DES, 8, nullptr, 0, {0x63, 0xC9, 0xA4, 0xA4, 0xD7, 0x3D, 0x46, 0xAC}},
    {"RC2", CKM_RC2_ECB, CKK_RC2, 8, kRc2Parameter, 4, {0x5D, 0x5A, 0x27, 0x14, 0x31, 0x6E, 0x61, 0x92}},
    {"RC4", CKM_RC4, CKK_RC4, 8, nullptr, 0, {0x00, 0xF1, 0xB1, 0x93, 0x64, 0x2E, 0x7B, 0x0D}},
    {"AES",
     CKM_AES_ECB,
     CKK_AES,
     16,
     nullptr,
     0,
     {0xE4, 0xB7, 0x60, 0x62, 0x0D, 0x91, 0x27, 0x02, 0x9F, 0xA1, 0xA1, 0x9E, 0x4C, 0x42, 0x7B, 0x48}},
};

// One direction through a fresh engine: true when the result is expected.
bool RunOnce(const KnownAnswer& answer, u32 operation, const u8* input, const u8* expected) {
  CEngineSecret engine(nullptr, answer.mechanism, answer.keyType);
  if (engine.SetOperation(operation, kKey, answer.length, answer.parameter, answer.parameterLength) != CKR_OK)
    return false;
  CBuffer data, output;
  if (data.SetData(input, answer.length) != CKR_OK || output.SetLength(answer.length) != CKR_OK) return false;
  const CK_RV rv = operation == kEngineEncrypt ? engine.Encrypt(data, output) : engine.Decrypt(data, output);
  return rv == CKR_OK && output.GetLength() == answer.length &&
         std::memcmp(output.GetData(), expected, answer.length) == 0;
}

}  // namespace

bool SecretCipherSelfTest() {
  bool passed = true;
  for (const KnownAnswer& answer : kAnswers) {
    if (!RunOnce(answer, kEngineEncrypt, kPlain, answer.cipher)) {
      TraceMessage("EngineDigest - Test of %s encrypt implementation failed", answer.name);
      passed = false;
      if (answer.keyType == CKK_AES) return false;
      continue;
    }
    if (!RunOnce(answer, kEngineDecrypt, answer.cipher, kPlain)) {
      TraceMessage("EngineDigest - Test of %s decrypt implementation failed", answer.name);
      passed = false;
    }
  }
  return passed;
}
