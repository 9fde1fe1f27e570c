// SHA-256, SHA-512 (and SHA-1) over 16 KiB: our digest next to OpenSSL's, in the same
// run. The throughput counters give bytes per second; the ratio of "Ours" to
// "OpenSsl" is the figure to watch. Also the PKCS#12 key derivation with
// SHA-1 that a soft token's login runs twice (8192 iterations, 128 bytes).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <vector>

#include "crypto/CpuFeatures.h"
#include "crypto/SoftDigest.h"
#include "crypto/Pkcs12Key.h"

namespace {

constexpr size_t kLength = 16 * 1024;

const std::vector<u8>& Data() {
  static const std::vector<u8> data = [] {
    std::vector<u8> v(kLength);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<u8>(i * 131 + 7);
    return v;
  }();
  return data;
}

void Ours(benchmark::State& state, u32 mechanism, bool extensions) {
  CpuSetExtensionsEnabled(extensions);
  const std::vector<u8>& data = Data();
  u8 out[kDigestMaxLength];
  for (auto _ : state) {
    u32 length = sizeof out;
    DigestCompute(mechanism, data.data(), static_cast<u32>(data.size()), out, &length);
    benchmark::DoNotOptimize(out);
  }
  CpuSetExtensionsEnabled(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength));
}

void OpenSsl(benchmark::State& state, const EVP_MD* md) {
  const std::vector<u8>& data = Data();
  u8 out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength));
}

void Sha256Ours(benchmark::State& state) { Ours(state, CKM_SHA256, true); }
void Sha256OursPortable(benchmark::State& state) { Ours(state, CKM_SHA256, false); }
void Sha256OpenSsl(benchmark::State& state) { OpenSsl(state, EVP_sha256()); }
void Sha1Ours(benchmark::State& state) { Ours(state, CKM_SHA_1, true); }
void Sha1OpenSsl(benchmark::State& state) { OpenSsl(state, EVP_sha1()); }
void Sha512Ours(benchmark::State& state) { Ours(state, CKM_SHA512, true); }
void Sha512OursPortable(benchmark::State& state) { Ours(state, CKM_SHA512, false); }
void Sha512OpenSsl(benchmark::State& state) { OpenSsl(state, EVP_sha512()); }

constexpr u32 kPinIterations = 8192;
constexpr u32 kPinKeyLength = 128;
const u8 kPinSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};

void Pkcs12KeyOurs(benchmark::State& state) {
  u8 out[kPinKeyLength];
  for (auto _ : state) {
    Pkcs12DeriveKey("123456", 3, kPinSalt, sizeof kPinSalt, kPinIterations, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}

// A login's two keys (MAC and cipher) side by side.
void Pkcs12KeyPairOurs(benchmark::State& state) {
  u8 mac[kPinKeyLength], cipher[kPinKeyLength];
  for (auto _ : state) {
    Pkcs12DeriveKeyTwo("123456", 3, 1, kPinSalt, sizeof kPinSalt, kPinIterations, mac, cipher, sizeof mac);
    benchmark::DoNotOptimize(mac);
    benchmark::DoNotOptimize(cipher);
  }
}

void Pkcs12KeyOpenSsl(benchmark::State& state) {
  u8 out[kPinKeyLength];
  for (auto _ : state) {
    PKCS12_key_gen_utf8("123456", 6, const_cast<u8*>(kPinSalt), sizeof kPinSalt, 3, kPinIterations,
                        sizeof out, out, EVP_sha1());
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(Sha256Ours);
BENCHMARK(Sha256OursPortable);
BENCHMARK(Sha256OpenSsl);
BENCHMARK(Sha1Ours);
BENCHMARK(Sha1OpenSsl);
BENCHMARK(Sha512Ours);
BENCHMARK(Sha512OursPortable);
BENCHMARK(Sha512OpenSsl);
BENCHMARK(Pkcs12KeyOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pkcs12KeyPairOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pkcs12KeyOpenSsl)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
