#include "crypto/RandomSeed.h"

#include <climits>

#include "crypto/Random.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "platform/Advapi32.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadOpenSSL.h"

namespace {

constexpr u32 kProvRsaFull = 1;

}  // namespace

bool RandomFromCryptoApi(void* buffer, u32 length) {
  if (buffer == nullptr && length != 0) return false;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv provider = 0;
  if (!advapi.CryptAcquireContextW(&provider, nullptr, nullptr, kProvRsaFull, kWinCryptVerifyContext)) {
    return false;
  }
  const bool delivered = advapi.CryptGenRandom(provider, length, static_cast<u8*>(buffer)) != 0;
  advapi.CryptReleaseContext(provider, 0);
  return delivered;
}

bool RandomFromOpenSsl(void* buffer, u32 length) {
  if ((buffer == nullptr && length != 0) || length > static_cast<u32>(INT_MAX)) return false;
  CLoadOpenSSL& openssl = LoadOpenSSL();
  // Without a version text the library is not usable.
  if (!openssl.GetVersionText(nullptr, 0)) return false;
  return openssl.RAND_bytes(static_cast<u8*>(buffer), static_cast<int>(length)) > 0;
}

CK_RV RandomSeedBytes(const void* bytes, u32 length) {
  if (bytes == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  RandomSeed(bytes, length);
  return CKR_OK;
}

CK_RV RandomSeedBuffer(const CBuffer& buffer) {
  return RandomSeedBytes(buffer.GetData(), buffer.GetLength());
}
