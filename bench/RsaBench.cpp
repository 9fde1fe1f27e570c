// RSA private operation (CRT) of our code and OpenSSL's on the same keys.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "crypto/BigInt.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Rsa.h"

namespace {

using Bytes = std::vector<u8>;

// One OpenSSL key per size and the same key as our record.
struct Pair {
  // Null until KeyOf has generated the key; KeyOf takes a non-null pointer as the sign that the
  // whole record is filled.
  EVP_PKEY* pkey = nullptr;
  RsaKey key{};
  Bytes input;
};

// Generates a key on the first request for a size and returns the same record afterwards, so the
// benchmarks compare one key per size and repeated calls by the library don't generate again.
// References into a std::map stay valid when other sizes are added.
Pair& KeyOf(int bits) {
  static std::map<int, Pair> pairs;
  Pair& pair = pairs[bits];
  if (pair.pkey) return pair;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
  EVP_PKEY_keygen(ctx, &pair.pkey);
  EVP_PKEY_CTX_free(ctx);
  // The position here is the index into key.values and key.lengths, so the order must match the
  // component indexes of RsaKey, such as kRsaModulus for N.
  static const char* const kParams[kRsaComponentCount] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  RsaKeyInit(&pair.key);
  for (u32 i = 0; i < kRsaComponentCount; ++i) {
    BIGNUM* value = nullptr;
    // With value null on entry, OpenSSL allocates the number, which is why each pass starts from
    // null and frees it.
    EVP_PKEY_get_bn_param(pair.pkey, kParams[i], &value);
    const u32 length = static_cast<u32>(BN_num_bytes(value));
    pair.key.values[i] = static_cast<u8*>(std::malloc(length));
    BN_bn2bin(value, pair.key.values[i]);
    pair.key.lengths[i] = length;
    BN_free(value);
  }
  pair.key.isPrivate = 1;
  pair.key.modulusBits = pair.key.lengths[kRsaModulus] * 8;
  pair.input.assign(pair.key.lengths[kRsaModulus], 0x5A);
  // The raw operation needs a number below the modulus. The modulus fills its top byte up to the
  // high bit (at least 0x80), so a leading 0x01 keeps the full-length input smaller.
  pair.input[0] = 0x01;
  return pair;
}

void BM_RsaPrivateOurs(benchmark::State& state) {
  Pair& pair = KeyOf(static_cast<int>(state.range(0)));
  Bytes block;
  for (auto _ : state) {
    // RsaPrivate gets a single buffer for input and result, so every pass starts from a fresh copy
    // of the input.
    block = pair.input;
    if (RsaPrivate(&pair.key, block.data(), static_cast<u32>(block.size())) != CKR_OK) {
      state.SkipWithError("private operation failed");
      break;
    }
    benchmark::DoNotOptimize(block.data());
  }
}

// The same on the word code, without the processor's vector unit (with its
// flagless multiply where it has one).
void BM_RsaPrivateOursWordCode(benchmark::State& state) {
  // The switch outlives this function, so it is set back for the benchmarks that follow. A failed
  // operation only leaves the inner loop and still gets here.
  BnSetVectorUnitEnabled(false);
  BM_RsaPrivateOurs(state);
  BnSetVectorUnitEnabled(true);
}

// The word code on the portable product alone.
void BM_RsaPrivateOursPortable(benchmark::State& state) {
  CpuSetExtensionsEnabled(false);
  BM_RsaPrivateOursWordCode(state);
  CpuSetExtensionsEnabled(true);
}

void BM_RsaPrivateOpenSsl(benchmark::State& state) {
  Pair& pair = KeyOf(static_cast<int>(state.range(0)));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair.pkey, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  // Without padding, decryption is the bare private operation on a modulus-sized block, comparable
  // with RsaPrivate.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes out(pair.input.size());
  for (auto _ : state) {
    // In: the room in out; out: the bytes written. Hence it is set again for each call.
    size_t length = out.size();
    if (EVP_PKEY_decrypt(ctx, out.data(), &length, pair.input.data(), pair.input.size()) != 1) {
      state.SkipWithError("OpenSSL private operation failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_PKEY_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_RsaPrivateOurs)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaPrivateOursWordCode)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaPrivateOursPortable)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaPrivateOpenSsl)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
