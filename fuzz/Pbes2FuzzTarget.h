// The fuzz target of the PBES2 parameters of PKCS#12 bags: the input as an
// encrypted key (EncryptedPrivateKeyInfo, whose algorithm carries the
// parameters) and as the PBES2-params alone. A decoded scheme names a
// cipher whose key and IV it holds, every view lies inside the input, and a
// decryption with a small count never lengthens the data. A broken
// invariant traps, both under libFuzzer and in the corpus replay of the
// normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "pki/Pkcs12Import.h"

namespace fuzz {

inline void Pbes2Require(bool condition) {
  if (!condition) __builtin_trap();
}

// The password of the seeds in fuzz/corpus/pbes2.
constexpr const char* kPbes2FuzzPassword = "test1234";
constexpr u32 kPbes2FuzzMaxIterations = 4096;

inline void Pbes2Inside(const std::vector<u8>& block, const DerValue& view) {
  if (view.length == 0) return;
  Pbes2Require(view.data >= block.data() && view.data + view.length <= block.data() + block.size());
}

inline void Pbes2CheckScheme(const std::vector<u8>& block, const Pkcs12Pbes2& scheme) {
  Pbes2Inside(block, scheme.salt);
  Pbes2Inside(block, scheme.iv);
  Pbes2Require(scheme.iterations.value > 0);
  if (scheme.cipher == Pkcs12Cipher::Aes) {
    Pbes2Require(scheme.iv.length == 16 &&
                 (scheme.keyLength == 16 || scheme.keyLength == 24 || scheme.keyLength == 32));
  } else {
    Pbes2Require(scheme.cipher == Pkcs12Cipher::Des3 && scheme.iv.length == 8 && scheme.keyLength == 24);
  }
}

// Decrypts the data in place when the count is small; the plain text is
// never longer than the cipher text.
inline void Pbes2TryDecrypt(const Pkcs12PbeAlgorithm& algorithm, u8* data, u32 length) {
  if (algorithm.iterations.value > kPbes2FuzzMaxIterations) return;
  u32 plain = length;
  if (Pkcs12DecryptData(kPbes2FuzzPassword, algorithm, data, &plain) == 0) Pbes2Require(plain < length);
}

inline void Pbes2FuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::vector<u8> input(data, data + size);
  const u32 length = static_cast<u32>(input.size());

  // The input as the content of a shrouded key bag.
  std::vector<u8> key = input;
  Pkcs12PbeAlgorithm algorithm{};
  if (Pkcs12DecodeShroudedKeyBag(key.empty() ? nullptr : key.data(), length, &algorithm) == kDerOk) {
    Pbes2Inside(key, algorithm.parameters);
    Pbes2Inside(key, algorithm.data);
    Pkcs12Pbes2 scheme{};
    if (std::strcmp(algorithm.algorithm.text, kPkcs12OidPbes2) == 0 &&
        Pkcs12DecodePbes2Params(algorithm.parameters.data, algorithm.parameters.length, &scheme) == kDerOk) {
      Pbes2CheckScheme(key, scheme);
      Pbes2Require(scheme.iterations.value == algorithm.iterations.value);
    }
    if (algorithm.data.length)
      Pbes2TryDecrypt(algorithm, const_cast<u8*>(algorithm.data.data), algorithm.data.length);
  }

  // The input as PBES2-params, used on a cipher text of some blocks.
  Pkcs12Pbes2 scheme{};
  if (Pkcs12DecodePbes2Params(input.empty() ? nullptr : input.data(), length, &scheme) != kDerOk) return;
  Pbes2CheckScheme(input, scheme);
  Pkcs12PbeAlgorithm given{};
  std::strcpy(given.algorithm.text, kPkcs12OidPbes2);
  given.parameters = {input.data(), length};
  given.iterations = scheme.iterations;
  std::vector<u8> cipher(16 * (1 + random.Below(4)));
  for (u8& byte : cipher) byte = static_cast<u8>(random.Next());
  Pbes2TryDecrypt(given, cipher.data(), static_cast<u32>(cipher.size()));
}

}  // namespace fuzz
