// AES-128-CBC over 16 KiB: our cipher next to OpenSSL's, in the same run,
// enciphering and deciphering. "BlockByBlock" is the loop a mode writes with
// one AesCryptBlock call per block. Also three-key triple DES in CBC, the
// cipher of the protected texts that every soft-token change writes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "crypto/Aes.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Des.h"

namespace {

constexpr size_t kLength = 16 * 1024;
const u8 kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                     0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const u8 kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<u8> Data() {
  std::vector<u8> v(kLength);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<u8>(i * 131 + 7);
  return v;
}

void Ours(benchmark::State& state, bool decrypt, bool extensions) {
  CpuSetExtensionsEnabled(extensions);
  std::vector<u8> data = Data();
  AesKey key;
  AesSetKey(&key, kKey, sizeof kKey);
  for (auto _ : state) {
    u8 iv[16];
    std::memcpy(iv, kIv, sizeof iv);
    AesCryptBlocks(&key, decrypt ? kCipherDecrypt : kCipherEncrypt, data.data(), data.data(),
                   static_cast<u32>(kLength / 16), iv);
    benchmark::DoNotOptimize(data.data());
  }
  CpuSetExtensionsEnabled(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength));
}

void OursBlockByBlock(benchmark::State& state) {
  std::vector<u8> data = Data();
  AesKey key;
  AesSetKey(&key, kKey, sizeof kKey);
  for (auto _ : state) {
    u8 chain[16];
    std::memcpy(chain, kIv, sizeof chain);
    for (size_t b = 0; b < kLength; b += 16) {
      for (int i = 0; i < 16; ++i) chain[i] ^= data[b + i];
      AesCryptBlock(&key, kCipherEncrypt, chain, chain);
      std::memcpy(data.data() + b, chain, 16);
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength));
}

// OpenSSL's CBC of the same data with the cipher and key given.
void OpenSsl(benchmark::State& state, const EVP_CIPHER* cipher, const u8* key, bool decrypt) {
  std::vector<u8> data = Data();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, kIv, decrypt ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(kLength));
    benchmark::DoNotOptimize(data.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength));
}

const u8 kDes3Key[24] = {1,   35, 69, 103, 137, 171, 205, 239, 254, 220, 186, 152,
                         118, 84, 50, 16,  137, 171, 205, 239, 1,   35,  69,  103};

void Des3CbcOurs(benchmark::State& state, bool decrypt) {
  std::vector<u8> data = Data();
  Des3Key key;
  Des3SetKey(&key, kDes3Key, sizeof kDes3Key);
  for (auto _ : state) {
    u8 iv[8];
    std::memcpy(iv, kIv, sizeof iv);
    Des3CryptBlocks(&key, decrypt ? kCipherDecrypt : kCipherEncrypt, data.data(), data.data(),
                    static_cast<u32>(kLength / 8), iv);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLength));
}

void Des3CbcEncryptOurs(benchmark::State& state) { Des3CbcOurs(state, false); }
void Des3CbcEncryptOpenSsl(benchmark::State& state) { OpenSsl(state, EVP_des_ede3_cbc(), kDes3Key, false); }
void Des3CbcDecryptOurs(benchmark::State& state) { Des3CbcOurs(state, true); }
void Des3CbcDecryptOpenSsl(benchmark::State& state) { OpenSsl(state, EVP_des_ede3_cbc(), kDes3Key, true); }

void Aes128CbcEncryptOurs(benchmark::State& state) { Ours(state, false, true); }
void Aes128CbcEncryptOursPortable(benchmark::State& state) { Ours(state, false, false); }
void Aes128CbcEncryptOursBlockByBlock(benchmark::State& state) { OursBlockByBlock(state); }
void Aes128CbcEncryptOpenSsl(benchmark::State& state) { OpenSsl(state, EVP_aes_128_cbc(), kKey, false); }
void Aes128CbcDecryptOurs(benchmark::State& state) { Ours(state, true, true); }
void Aes128CbcDecryptOursPortable(benchmark::State& state) { Ours(state, true, false); }
void Aes128CbcDecryptOpenSsl(benchmark::State& state) { OpenSsl(state, EVP_aes_128_cbc(), kKey, true); }

}  // namespace

BENCHMARK(Aes128CbcEncryptOurs);
BENCHMARK(Aes128CbcEncryptOursPortable);
BENCHMARK(Aes128CbcEncryptOursBlockByBlock);
BENCHMARK(Aes128CbcEncryptOpenSsl);
BENCHMARK(Aes128CbcDecryptOurs);
BENCHMARK(Aes128CbcDecryptOursPortable);
BENCHMARK(Aes128CbcDecryptOpenSsl);

BENCHMARK(Des3CbcEncryptOurs);
BENCHMARK(Des3CbcEncryptOpenSsl);
BENCHMARK(Des3CbcDecryptOurs);
BENCHMARK(Des3CbcDecryptOpenSsl);

BENCHMARK_MAIN();
