// The PKCS#12 decoders' fuzz target: the PFX decoder, the safe and bag
// decoders over the whole input, and, for a PFX whose MAC work is small,
// the import with a fixed password (which seeds made with that password
// get through). Every copy lies in a block of exactly its size; every view
// must point inside it, counts stay within the tables, and the input itself
// is never written. A broken invariant traps, both under libFuzzer and in
// the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "pki/Pkcs12Import.h"

namespace fuzz {

inline void Pkcs12Require(bool condition) {
  if (!condition) __builtin_trap();
}

// The password of the seeds in fuzz/corpus/pkcs12.
constexpr const char* kPkcs12FuzzPassword = "test1234";
constexpr u32 kPkcs12FuzzMaxIterations = 4096;

inline void Pkcs12Inside(const std::vector<u8>& block, const u8* data, u32 length) {
  if (length == 0) return;
  Pkcs12Require(data >= block.data() && data + length <= block.data() + block.size());
}

inline void Pkcs12CheckBags(const std::vector<u8>& block, const Pkcs12Data& pfx) {
  Pkcs12Require(pfx.bagCount <= kPkcs12MaxBags && pfx.safeCount <= kPkcs12MaxSafes);
  for (u32 i = 0; i < pfx.safeCount; ++i)
    Pkcs12Inside(block, pfx.safes[i].content.data, pfx.safes[i].content.length);
  for (u32 i = 0; i < pfx.bagCount; ++i) {
    const Pkcs12Bag& bag = pfx.bags[i];
    Pkcs12Inside(block, bag.value.data, bag.value.length);
    Pkcs12Inside(block, bag.key.data, bag.key.length);
    Pkcs12Inside(block, bag.certificate.data, bag.certificate.length);
    Pkcs12Inside(block, bag.shroudedKey.data.data, bag.shroudedKey.data.length);
  }
  u32 index = 0;
  u32 kind = 0;
  const u8* bytes = nullptr;
  u32 length = 0;
  u32 steps = 0;
  while (Pkcs12NextBag(pfx, &kind, &bytes, &length, &index) == 0) {
    Pkcs12Require(++steps <= kPkcs12MaxBags);
    Pkcs12Inside(block, bytes, length);
    if (kind == kPkcs12BagKey) {
      const u8* certificate = nullptr;
      u32 certificateLength = 0;
      if (Pkcs12FindCertificateForKey(pfx, bytes, length, &certificate, &certificateLength))
        Pkcs12Inside(block, certificate, certificateLength);
    }
  }
}

inline void Pkcs12FuzzOne(const uint8_t* data, size_t size, Random& random) {
  (void)random;
  const std::vector<u8> input(data, data + size);
  const u32 length = static_cast<u32>(input.size());
  auto pfx = std::make_unique<Pkcs12Data>();

  std::vector<u8> copy = input;
  u8* at = copy.empty() ? nullptr : copy.data();
  const bool decoded = Pkcs12Decode(at, length, pfx.get()) == kDerOk;
  Pkcs12Require(Pkcs12IsPfx(input.empty() ? nullptr : input.data(), length) == (decoded && length > 4));
  if (decoded) {
    Pkcs12Inside(copy, pfx->authSafe.content.data, pfx->authSafe.content.length);
    Pkcs12Inside(copy, pfx->mac.data.data, pfx->mac.data.length);
    Pkcs12Inside(copy, pfx->mac.salt.data, pfx->mac.salt.length);
    if (pfx->mac.iterations.value <= kPkcs12FuzzMaxIterations) {
      Pkcs12Import(kPkcs12FuzzPassword, pfx.get());
      Pkcs12CheckBags(copy, *pfx);
    }
  }

  // The inner decoders straight on the input, as if it were a decrypted safe.
  std::vector<u8> safe = input;
  at = safe.empty() ? nullptr : safe.data();
  std::memset(pfx.get(), 0, sizeof *pfx);
  u32 count = 0;
  if (Pkcs12DecodeSafeContents(at, length, pfx.get(), &count) == kDerOk) {
    Pkcs12Require(count <= kPkcs12MaxBags);
    pfx->bagCount = count;
    Pkcs12CheckBags(safe, *pfx);
  }
  std::vector<u8> other = input;
  at = other.empty() ? nullptr : other.data();
  std::memset(pfx.get(), 0, sizeof *pfx);
  if (Pkcs12DecodeAuthenticatedSafe(at, length, pfx.get()) == kDerOk) Pkcs12CheckBags(other, *pfx);
  Pkcs12PbeAlgorithm algorithm{};
  if (Pkcs12DecodeEncryptedData(at, length, &algorithm) == kDerOk) {
    Pkcs12Inside(other, algorithm.data.data, algorithm.data.length);
    if (algorithm.iterations.value <= kPkcs12FuzzMaxIterations) {
      u32 plain = algorithm.data.length;
      if (Pkcs12DecryptData(kPkcs12FuzzPassword, algorithm, const_cast<u8*>(algorithm.data.data), &plain) ==
          0)
        Pkcs12Require(plain <= algorithm.data.length);
    }
  }
}

}  // namespace fuzz
