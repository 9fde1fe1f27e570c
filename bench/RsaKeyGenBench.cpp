// RSA key-pair generation: our built-in generator and the engine's generator
// chain (as the engine mode leaves it) against OpenSSL's EVP key generation.
// Times vary with the primes found; each size runs a fixed number of pairs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "crypto/EngineKeyGenRsa.h"
#include "crypto/Rsa.h"

namespace {

const u8 kF4[] = {0x01, 0x00, 0x01};

void BM_RsaKeyGenOurs(benchmark::State& state) {
  const u32 bits = static_cast<u32>(state.range(0));
  for (auto _ : state) {
    RsaKey key;
    RsaKeyInit(&key);
    if (RsaGenerateKey(bits, kF4, sizeof kF4, &key) != 0) state.SkipWithError("generation failed");
    RsaKeyFree(&key);
  }
}

// The engine's generation as C_GenerateKeyPair runs it, without objects: the
// first generator the engine mode allows (OpenSSL at run time by default)
// and the pairwise test.
void BM_RsaKeyGenEngine(benchmark::State& state) {
  ContextEnsure(false);  // the engine mode and the loaders live in the process context
  const u32 bits = static_cast<u32>(state.range(0));
  CEngineKeyGenRsa engine(nullptr);
  std::string generator;
  for (auto _ : state) {
    RsaKey key;
    RsaKeyInit(&key);
    if (engine.GenerateRsaKey(bits, kF4, sizeof kF4, &key) != 0) state.SkipWithError("generation failed");
    generator = key.generatorName ? key.generatorName : "built-in";
    RsaKeyFree(&key);
  }
  state.SetLabel(generator);
}

void BM_RsaKeyGenOpenSsl(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* pkey = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) <= 0 ||
        EVP_PKEY_keygen(ctx, &pkey) <= 0) {
      state.SkipWithError("OpenSSL generation failed");
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
  }
}

}  // namespace

BENCHMARK(BM_RsaKeyGenOurs)->Arg(2048)->Arg(3072)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaKeyGenEngine)->Arg(2048)->Arg(3072)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaKeyGenOpenSsl)->Arg(2048)->Arg(3072)->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
