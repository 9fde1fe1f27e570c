// The keys of the advapi32 stand-in's own provider checked against OpenSSL:
// a session key wrapped in a SIMPLEBLOB for OpenSSL's RSA key unwraps there
// to the key's bytes and the data the key encrypts decrypts with OpenSSL's
// cipher; a key OpenSSL wraps unwraps under the PRIVATEKEYBLOB of its key;
// a derived key is the documented construction over OpenSSL's digests.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "OpenSslLegacy.h"
#include "common/Bytes.h"
#include "common/CryptoApiBlobs.h"
#include "core/ConfigTestRoot.h"
#include "platform/CertStore.h"
#include "platform/PlatformKey.h"
#include "system/LoadAdvapi32.h"
#include "system/OsError.h"

namespace {

using testbytes::ToHex;
using Bytes = std::vector<u8>;

constexpr char kAesProvider[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr u32 kProvRsaAes = 24;

void PutLe32(Bytes* out, u32 value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<u8>(value >> (8 * i)));
}
void Header(Bytes* out, u8 type, u32 algid) {
  *out = {type, 2, 0, 0};
  PutLe32(out, algid);
}
// A component of OpenSSL's key little-endian in length bytes.
void PutComponent(Bytes* out, const EVP_PKEY* key, const char* name, u32 length) {
  BIGNUM* value = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, name, &value)) << name;
  Bytes big(length);
  ASSERT_GT(BN_bn2binpad(value, big.data(), static_cast<int>(length)), 0) << name;
  BN_free(value);
  out->insert(out->end(), big.rbegin(), big.rend());
}

Bytes RsaBlob(EVP_PKEY* key, bool withPrivate) {
  const u32 bits = static_cast<u32>(EVP_PKEY_get_bits(key));
  Bytes blob;
  Header(&blob, withPrivate ? kWinPrivateKeyBlob : kWinPublicKeyBlob, kWinCalgRsaKeyx);
  PutLe32(&blob, withPrivate ? 0x32415352 : 0x31415352);
  PutLe32(&blob, bits);
  PutLe32(&blob, 65537);
  PutComponent(&blob, key, OSSL_PKEY_PARAM_RSA_N, bits / 8);
  if (withPrivate) {
    for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
      PutComponent(&blob, key, name, bits / 16);
    PutComponent(&blob, key, OSSL_PKEY_PARAM_RSA_D, bits / 8);
  }
  return blob;
}

Bytes RsaCall(EVP_PKEY* key, bool encrypt, const Bytes& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  size_t length = out.size();
  const bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &length, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx, out.data(), &length, in.data(), in.size())) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? length : 0);
  return out;
}

// OpenSSL's decryption of the whole message with its padding check.
Bytes OpenSslDecrypt(const char* name, const Bytes& key, const u8* iv, const Bytes& data) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 32);
  int length = 0, tail = 0;
  const bool rc2 = std::strcmp(name, "RC2-CBC") == 0;
  bool ok = cipher && ctx && EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
            (!rc2 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(key.size() * 8), nullptr) == 1) &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), iv) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + length, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  out.resize(ok ? static_cast<size_t>(length + tail) : 0);
  return out;
}

struct CipherRow {
  u32 algid;
  const char* name;  // OpenSSL's
  u32 keyLength;
  bool legacy;
};
const CipherRow kCiphers[] = {
    {kWinCalgDes, "DES-CBC", 8, true},          {kWinCalg3Des112, "DES-EDE-CBC", 16, false},
    {kWinCalg3Des, "DES-EDE3-CBC", 24, false},  {kWinCalgRc2, "RC2-CBC", 16, true},
    {kWinCalgRc4, "RC4", 16, true},             {kWinCalgAes128, "AES-128-CBC", 16, false},
    {kWinCalgAes192, "AES-192-CBC", 24, false}, {kWinCalgAes256, "AES-256-CBC", 32, false},
};

class OwnProviderOpenSslTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    key_ = EVP_RSA_gen(1024);
    ASSERT_NE(key_, nullptr);
    ASSERT_TRUE(advapi_.CryptAcquireContextW(&prov_, nullptr, kAesProvider, kProvRsaAes, kWinCryptVerifyContext))
        << std::hex << OsGetLastError();
  }
  void TearDown() override {
    if (prov_) advapi_.CryptReleaseContext(prov_, 0);
    EVP_PKEY_free(key_);
    ConfigTestRoot::TearDown();
  }
  Bytes Export(WinCryptKey key, WinCryptKey wrap, u32 type) { return CryptoApiExportKey(advapi_, key, wrap, type); }
  // The key bytes of an exportable session key.
  Bytes Plain(WinCryptKey key) {
    const Bytes blob = Export(key, 0, kWinPlainTextKeyBlob);
    return blob.size() < 12 ? Bytes{} : Bytes(blob.begin() + 12, blob.end());
  }
  CLoadAdvapi32 advapi_;
  WinCryptProv prov_ = 0;
  EVP_PKEY* key_ = nullptr;
};

TEST_F(OwnProviderOpenSslTest, SessionKeysWrapAndEncryptAsOpenSslReadsThem) {
  const bool legacy = OpenSslLoadLegacy();
  const Bytes publicBlob = RsaBlob(key_, false);
  WinCryptKey recipient = 0;
  ASSERT_TRUE(advapi_.CryptImportKey(prov_, publicBlob.data(), static_cast<u32>(publicBlob.size()), 0, 0, &recipient))
      << std::hex << OsGetLastError();
  for (const CipherRow& row : kCiphers) {
    SCOPED_TRACE(row.name);
    WinCryptKey session = 0;
    ASSERT_TRUE(advapi_.CryptGenKey(prov_, row.algid, kWinCryptExportable, &session)) << std::hex << OsGetLastError();
    const Bytes value = Plain(session);
    ASSERT_EQ(value.size(), row.keyLength);
    // SIMPLEBLOB: header, CALG_RSA_KEYX, the PKCS#1 block little-endian.
    const Bytes simple = Export(session, recipient, kWinSimpleBlob);
    ASSERT_EQ(simple.size(), 12u + 128u);
    EXPECT_EQ(simple[0], kWinSimpleBlob);
    EXPECT_EQ(simple[4] | simple[5] << 8, static_cast<int>(row.algid));
    EXPECT_EQ(simple[8] | simple[9] << 8, static_cast<int>(kWinCalgRsaKeyx));
    EXPECT_EQ(ToHex(RsaCall(key_, false, Bytes(simple.rbegin(), simple.rend() - 12))), ToHex(value));
    if (row.legacy && !legacy) continue;
    u8 iv[16];
    std::memset(iv, 0x33, sizeof iv);
    const bool stream = row.algid == kWinCalgRc4;
    // RC4 takes an IV as callers set one and ignores it.
    ASSERT_TRUE(advapi_.CryptSetKeyParam(session, kWinKpIv, iv, 0));
    for (u32 size : {0u, 7u, 8u, 99u}) {
      Bytes data(size + 32, 0);
      for (u32 i = 0; i < size; ++i) data[i] = static_cast<u8>(i * 7 + 1);
      const Bytes plain(data.begin(), data.begin() + size);
      u32 length = size;
      ASSERT_TRUE(advapi_.CryptEncrypt(session, 0, 1, 0, data.data(), &length, static_cast<u32>(data.size())));
      data.resize(length);
      if (stream) {
        // A stream key starts again after the final piece: the same bytes.
        EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        ASSERT_NE(rc4, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes out(size + 1);
        int produced = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, rc4, nullptr, value.data(), nullptr), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &produced, plain.data(), static_cast<int>(size)), 1);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(rc4);
        out.resize(static_cast<size_t>(produced));
        EXPECT_EQ(ToHex(data), ToHex(out));
      } else {
        // The chain restarts from the IV after each final call.
        EXPECT_EQ(ToHex(OpenSslDecrypt(row.name, value, iv, data)), ToHex(plain)) << size;
      }
    }
    EXPECT_TRUE(advapi_.CryptDestroyKey(session));
  }
  EXPECT_TRUE(advapi_.CryptDestroyKey(recipient));
}

TEST_F(OwnProviderOpenSslTest, AKeyOpenSslWrapsUnwrapsUnderItsPrivateKeyBlob) {
  Bytes privateBlob = RsaBlob(key_, true);
  WinCryptKey exchange = 0;
  ASSERT_TRUE(advapi_.CryptImportKey(prov_, privateBlob.data(), static_cast<u32>(privateBlob.size()), 0, 0, &exchange))
      << std::hex << OsGetLastError();
  const Bytes value = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  const Bytes wrapped = RsaCall(key_, true, value);
  ASSERT_EQ(wrapped.size(), 128u);
  Bytes simple;
  Header(&simple, kWinSimpleBlob, kWinCalgAes128);
  PutLe32(&simple, kWinCalgRsaKeyx);
  simple.insert(simple.end(), wrapped.rbegin(), wrapped.rend());
  WinCryptKey session = 0;
  ASSERT_TRUE(advapi_.CryptImportKey(prov_, simple.data(), static_cast<u32>(simple.size()), exchange,
                                     kWinCryptExportable, &session))
      << std::hex << OsGetLastError();
  EXPECT_EQ(ToHex(Plain(session)), ToHex(value));
  // Without the exportable flag the key stays inside.
  WinCryptKey sealed = 0;
  ASSERT_TRUE(advapi_.CryptImportKey(prov_, simple.data(), static_cast<u32>(simple.size()), exchange, 0, &sealed));
  u32 length = 0;
  EXPECT_FALSE(advapi_.CryptExportKey(sealed, 0, kWinPlainTextKeyBlob, 0, nullptr, &length));
  EXPECT_EQ(OsGetLastError(), kWinNteBadKeyState);
  // The public half exports as OpenSSL's public key blob.
  u32 size = 0;
  ASSERT_TRUE(advapi_.CryptExportKey(exchange, 0, kWinPublicKeyBlob, 0, nullptr, &size));
  Bytes exported(size);
  ASSERT_TRUE(advapi_.CryptExportKey(exchange, 0, kWinPublicKeyBlob, 0, exported.data(), &size));
  EXPECT_EQ(ToHex(exported), ToHex(RsaBlob(key_, false)));
  // RSA encryption with the key: OpenSSL's private key reads it.
  Bytes data(128, 0);
  std::memcpy(data.data(), value.data(), value.size());
  length = static_cast<u32>(value.size());
  ASSERT_TRUE(advapi_.CryptEncrypt(exchange, 0, 1, 0, data.data(), &length, static_cast<u32>(data.size())));
  ASSERT_EQ(length, 128u);
  EXPECT_EQ(ToHex(RsaCall(key_, false, Bytes(data.rbegin(), data.rend()))), ToHex(value));
  ASSERT_TRUE(advapi_.CryptDecrypt(exchange, 0, 1, 0, data.data(), &length));
  EXPECT_EQ(ToHex(Bytes(data.begin(), data.begin() + length)), ToHex(value));
}

TEST_F(OwnProviderOpenSslTest, DerivedKeysAreTheHashValueOrItsExpansion) {
  struct HashRow {
    u32 algid;
    const EVP_MD* (*md)();
    bool sha2;
  };
  const HashRow hashes[] = {{kWinCalgMd5, EVP_md5, false},
                            {kWinCalgSha1, EVP_sha1, false},
                            {kWinCalgSha256, EVP_sha256, true},
                            {kWinCalgSha512, EVP_sha512, true}};
  const std::string password = "correct horse battery staple";
  for (const HashRow& hash : hashes) {
    Bytes value(EVP_MAX_MD_SIZE);
    unsigned valueLength = 0;
    EVP_Digest(password.data(), password.size(), value.data(), &valueLength, hash.md(), nullptr);
    value.resize(valueLength);
    // The two hashes of the value XORed into 64 bytes of 0x36 and of 0x5C.
    Bytes expanded;
    for (u8 constant : {0x36, 0x5C}) {
      Bytes pad(64, constant);
      for (size_t i = 0; i < value.size(); ++i) pad[i] ^= value[i];
      Bytes out(EVP_MAX_MD_SIZE);
      unsigned outLength = 0;
      EVP_Digest(pad.data(), pad.size(), out.data(), &outLength, hash.md(), nullptr);
      expanded.insert(expanded.end(), out.begin(), out.begin() + outLength);
    }
    for (const CipherRow& row : kCiphers) {
      SCOPED_TRACE(std::string(row.name) + " from " + std::to_string(hash.algid));
      WinCryptHash handle = 0;
      ASSERT_TRUE(advapi_.CryptCreateHash(prov_, hash.algid, 0, 0, &handle));
      ASSERT_TRUE(advapi_.CryptHashData(handle, reinterpret_cast<const u8*>(password.data()),
                                        static_cast<u32>(password.size()), 0));
      WinCryptKey key = 0;
      ASSERT_TRUE(advapi_.CryptDeriveKey(prov_, row.algid, handle, kWinCryptExportable, &key))
          << std::hex << OsGetLastError();
      const bool des = row.algid == kWinCalgDes || row.algid == kWinCalg3Des || row.algid == kWinCalg3Des112;
      const bool expand = !hash.sha2 && ((des && row.keyLength > 8) || row.algid == kWinCalgAes128 ||
                                         row.algid == kWinCalgAes192 || row.algid == kWinCalgAes256);
      Bytes want((expand ? expanded : value).begin(), (expand ? expanded : value).begin() + row.keyLength);
      if (des)
        for (u8& b : want) {
          b &= 0xFE;
          if (__builtin_popcount(b) % 2 == 0) b |= 1;
        }
      EXPECT_EQ(ToHex(Plain(key)), ToHex(want));
      // The hash is finished: it takes no more data.
      EXPECT_FALSE(advapi_.CryptHashData(handle, value.data(), 1, 0));
      advapi_.CryptDestroyKey(key);
      advapi_.CryptDestroyHash(handle);
    }
  }
}

}  // namespace
