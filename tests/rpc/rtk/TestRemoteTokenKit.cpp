// A remote-token kit for the tests: four tokens whose keys are OpenSSL keys
// read from $VEMOX_TEST_KIT_DIR (rsa.key, rsa.crt, ec.key, ec.crt, PEM).
// Token 0 holds an RSA and an EC key, tokens 1 to 3 one RSA key each; the
// PIN of every token is "1234", three wrong PINs lock it. Sign, Decrypt and
// DeriveKey need the token opened. VEMOX_TEST_KIT_FAIL=connect makes
// Connect fail; VEMOX_TEST_KIT_FAIL=table makes R_GetFunctionList refuse;
// VEMOX_TEST_KIT_TOKENS lists fewer tokens (1 to 4), with a counter of its
// own.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tokens/RtkTokenList.h"

namespace {

// Acts as a four-token device in software: signing, decryption and key agreement are done by
// OpenSSL with one RSA and one EC key read from disk. Connect loads the keys, Update lists the
// tokens with their key names, Read gives a key's certificate, and Open with the PIN unlocks a
// token for Sign, Decrypt and DeriveKey. The calls share the token states, the keys and a
// connection count, all guarded by one mutex. R_GetFunctionList hands out the table through which
// they are reached.
constexpr u32 kCounter = 7;
constexpr char kPin[] = "1234";
constexpr u32 kTokens = 4;
constexpr u32 kFlags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;

// token is an index into g_tokens, and ec picks g_ec or g_rsa. The RSA names therefore all stand
// for the same key pair and certificate and differ only in the token that must be open.
struct Key {
  std::string name;
  u32 token;
  bool ec;
};
const Key kKeys[] = {{"K0RSA", 0, false}, {"K0EC", 0, true}, {"K1RSA", 1, false}, {"K2RSA", 2, false},
                     {"K3RSA", 3, false}};

// Neither Connect nor Disconnect resets this, so an open token or a count of wrong PINs outlives a
// connection. Only a correct PIN sets failures back to 0.
struct Token {
  bool open = false;
  u32 failures = 0;
};

// Each of the ten calls takes this lock at its start, and the helpers rely on it being held. It is
// not recursive, so a helper must not lock it again, nor may one of the calls use another.
std::mutex g_lock;
u32 g_connections = 0;
Token g_tokens[kTokens];
EVP_PKEY* g_rsa = nullptr;
EVP_PKEY* g_ec = nullptr;
std::string g_rsaCert, g_ecCert;  // Base64 DER

// The environment is read at each call, so a test in the same process can switch a failure on or
// off between calls.
bool Failing(const char* what) {
  const char* fail = std::getenv("VEMOX_TEST_KIT_FAIL");
  return fail && std::strcmp(fail, what) == 0;
}

std::string Path(const char* file) {
  const char* dir = std::getenv("VEMOX_TEST_KIT_DIR");
  return std::string(dir ? dir : ".") + "/" + file;
}

EVP_PKEY* ReadKey(const char* file) {
  FILE* f = std::fopen(Path(file).c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return key;
}

std::string ReadCertificate(const char* file) {
  FILE* f = std::fopen(Path(file).c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  X509_free(cert);
  if (length <= 0) return {};
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // NUL, hence the + 1. For 10 bytes that is 4 * 4 + 1 = 17; the returned count is 16, and the
  // resize drops the NUL.
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, length);
  OPENSSL_free(der);
  text.resize(n);
  return text;
}

// Read anew at a first connection: a test may have made new ones.
bool LoadKeys() {
  // While someone is connected the loaded keys stay, so keys and certificates do not change in the
  // middle of a session. With no connection the old keys are freed (null is allowed) and the four
  // files read again. If one fails, Connect does not count the connection, so the next attempt
  // reads them anew.
  if (g_connections && g_rsa && g_ec) return true;
  EVP_PKEY_free(g_rsa);
  EVP_PKEY_free(g_ec);
  g_rsa = ReadKey("rsa.key");
  g_ec = ReadKey("ec.key");
  g_rsaCert = ReadCertificate("rsa.crt");
  g_ecCert = ReadCertificate("ec.crt");
  return g_rsa && g_ec && !g_rsaCert.empty() && !g_ecCert.empty();
}

char* Copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The result points into the constant table kKeys and must not be freed.
const Key* FindKey(const char* name) {
  if (!name) return nullptr;
  for (const Key& key : kKeys)
    if (key.name == name) return &key;
  return nullptr;
}

// One wrong PIN sets COUNT_LOW, two add FINAL_TRY, and three replace FINAL_TRY by LOCKED while
// COUNT_LOW stays.
u32 Flags(u32 token) {
  u32 flags = kFlags;
  if (g_tokens[token].failures > 0) flags |= CKF_USER_PIN_COUNT_LOW;
  if (g_tokens[token].failures == 2) flags |= CKF_USER_PIN_FINAL_TRY;
  if (g_tokens[token].failures >= 3) flags |= CKF_USER_PIN_LOCKED;
  return flags;
}

bool TokenOf(u32 key, u32* token) {
  // Token handles are 0x100 plus the index, the same numbers Update prints: 0x102 is token 2, and
  // 0x104 is refused.
  if (key < 0x100 || key >= 0x100 + kTokens) return false;
  *token = key - 0x100;
  return true;
}

CK_RV Output(const std::vector<u8>& bytes, u8* output, u32* outputLength) {
  // A null output is answered like a short one, with the needed length and CKR_BUFFER_TOO_SMALL.
  // Callers come here after the key operation is done, so a size query runs the operation as well.
  if (!output || *outputLength < bytes.size()) {
    *outputLength = static_cast<u32>(bytes.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(output, bytes.data(), bytes.size());
  *outputLength = static_cast<u32>(bytes.size());
  return CKR_OK;
}

const EVP_MD* Digest(u32 mechanism) {
  // Hash and MGF identifiers lead to the same digest, so one function serves both fields of the
  // PSS and OAEP parameters. Null means an unknown identifier, and callers must test for it.
  switch (mechanism) {
    case CKM_SHA_1:
    case CKG_MGF1_SHA1:
      return EVP_sha1();
    case CKM_SHA224:
    case CKG_MGF1_SHA224:
      return EVP_sha224();
    case CKM_SHA256:
    case CKG_MGF1_SHA256:
      return EVP_sha256();
    case CKM_SHA384:
    case CKG_MGF1_SHA384:
      return EVP_sha384();
    case CKM_SHA512:
    case CKG_MGF1_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// The digest a hashing PSS mechanism applies first; none for CKM_RSA_PKCS_PSS.
u32 PssMessageDigest(u32 mechanism) {
  switch (mechanism) {
    case CKM_SHA1_RSA_PKCS_PSS:
      return CKM_SHA_1;
    case CKM_SHA224_RSA_PKCS_PSS:
      return CKM_SHA224;
    case CKM_SHA256_RSA_PKCS_PSS:
      return CKM_SHA256;
    case CKM_SHA384_RSA_PKCS_PSS:
      return CKM_SHA384;
    case CKM_SHA512_RSA_PKCS_PSS:
      return CKM_SHA512;
    default:
      return 0;
  }
}

// Mechanism parameters are read by byte offset as packed fields, 4 bytes for a number and 8 for a
// pointer. A pointer can then lie at offset 12 or 20, which is not aligned for it, so memcpy is
// used instead of a cast.
u32 ReadU32(const void* p, u32 offset) {
  u32 value;
  std::memcpy(&value, static_cast<const u8*>(p) + offset, 4);
  return value;
}

const u8* ReadPointer(const void* p, u32 offset) {
  const u8* value;
  std::memcpy(&value, static_cast<const u8*>(p) + offset, sizeof value);
  return value;
}

// The key of an opened token, or why there is none.
CK_RV UsableKey(const char* name, const Key** key) {
  *key = FindKey(name);
  // An unknown name is reported before the login state is looked at, and *key is null in that
  // case.
  if (!*key) return CKR_KEY_HANDLE_INVALID;
  return g_tokens[(*key)->token].open ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

std::vector<u8> RsaSign(u32 mechanism, const CK_MECHANISM* m, const u8* data, u32 length, bool* ok) {
  *ok = false;
  std::vector<u8> out(EVP_PKEY_get_size(g_rsa));
  size_t outLength = out.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_rsa, nullptr);
  bool good = ctx && EVP_PKEY_sign_init(ctx) > 0;
  std::vector<u8> digest(data, data + length);
  if (good && (mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509)) {
    // No digest is set on the context, so OpenSSL takes the data as it is: for PKCS #1 the caller
    // supplies any DigestInfo itself, and without padding the data must be as long as the modulus.
    good = EVP_PKEY_CTX_set_rsa_padding(ctx, mechanism == CKM_RSA_PKCS ? RSA_PKCS1_PADDING : RSA_NO_PADDING) > 0;
  } else if (good) {
    // PSS: hash, MGF and salt length.
    good = m->pParameter && m->ulParameterLen >= 12;
    const EVP_MD* md = good ? Digest(ReadU32(m->pParameter, 0)) : nullptr;
    const EVP_MD* mgf = good ? Digest(ReadU32(m->pParameter, 4)) : nullptr;
    good = md && mgf;
    // With CKM_RSA_PKCS_PSS the data already is the digest. The hashing mechanisms replace it
    // here, so CKM_SHA256_RSA_PKCS_PSS signs 32 bytes whatever the length of the data.
    if (good && PssMessageDigest(mechanism)) {
      unsigned int n = 0;
      digest.resize(EVP_MAX_MD_SIZE);
      good = EVP_Digest(data, length, digest.data(), &n, Digest(PssMessageDigest(mechanism)), nullptr) > 0;
      digest.resize(n);
    }
    // The padding mode has to be set first, because OpenSSL accepts the MGF digest and salt length
    // only for a fitting padding. The salt length is the third number, at offset 8.
    good = good && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(ReadU32(m->pParameter, 8))) > 0;
  }
  good = good && EVP_PKEY_sign(ctx, out.data(), &outLength, digest.data(), digest.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  out.resize(good ? outLength : 0);
  *ok = good;
  return out;
}

std::vector<u8> EcSign(const u8* data, u32 length, bool* ok) {
  std::vector<u8> der(EVP_PKEY_get_size(g_ec));
  size_t derLength = der.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_ec, nullptr);
  *ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, der.data(), &derLength, data, length) > 0;
  EVP_PKEY_CTX_free(ctx);
  std::vector<u8> raw;
  if (!*ok) return raw;
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
  // OpenSSL returns a DER sequence, while PKCS #11 wants r and s side by side at a fixed width.
  // For a 256-bit curve half is (256 + 7) / 8 = 32 and the result 64 bytes; for 521 bits it is 66
  // and 132. BN_bn2binpad fills short numbers with leading zeros, so s always begins at half.
  const int half = (EVP_PKEY_get_bits(g_ec) + 7) / 8;
  raw.resize(2 * half);
  *ok = sig && BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), half) == half &&
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + half, half) == half;
  ECDSA_SIG_free(sig);
  return raw;
}

// ---- the ten calls ----

CK_RV Connect() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (Failing("connect") || !LoadKeys()) return CKR_DEVICE_ERROR;
  ++g_connections;
  return CKR_OK;
}

CK_RV Disconnect() {
  std::lock_guard<std::mutex> hold(g_lock);
  // Extra calls do not take the count below zero. The keys stay in memory until the next first
  // connection replaces them.
  if (g_connections) --g_connections;
  return CKR_OK;
}

u32 ListedTokens() {
  const char* text = std::getenv("VEMOX_TEST_KIT_TOKENS");
  const int n = text ? std::atoi(text) : static_cast<int>(kTokens);
  // A missing, non-numeric or out-of-range setting gives all four tokens: "2" gives 2, while "0",
  // "9" and "abc" give 4.
  return n >= 1 && n <= static_cast<int>(kTokens) ? static_cast<u32>(n) : kTokens;
}

CK_RV Update(u32* counter, char** out) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_connections) return CKR_FUNCTION_FAILED;
  const u32 listed = ListedTokens();
  // The caller passes the counter from its last call. Four tokens give 7 + 4 = 11 and two give 9,
  // so a changed setting makes the list count as new. When the counter matches, *out is not
  // written.
  if (*counter != kCounter + listed) {
    // key,description;label,serial,manufacturer,model,flags,versions;names
    std::string text;
    for (u32 i = 0; i < listed; ++i) {
      char head[160];
      // Token 1 becomes "|0x00000101,Remote 10;Kit Token 1,KIT0001,Test Kit,KitModel," followed by
      // its flags, the versions and ";K1RSA". The bar stands before each token but the first.
      std::snprintf(head, sizeof head, "%s0x%08X,Remote %u;Kit Token %u,KIT000%u,Test Kit,KitModel,0x%08X,0x01020304;",
                    i ? "|" : "", 0x100 + i, 9 + i, i, i, Flags(i));
      text += head;
      bool first = true;
      for (const Key& key : kKeys) {
        if (key.token != i) continue;
        text += (first ? "" : ",") + key.name;
        first = false;
      }
    }
    *out = Copy(text);
  }
  *counter = kCounter + listed;
  return CKR_OK;
}

CK_RV Read(const char* name, char** text) {
  std::lock_guard<std::mutex> hold(g_lock);
  const Key* key = FindKey(name);
  // A certificate can be read without opening the token, but only while connected.
  if (!g_connections || !key) return CKR_FUNCTION_FAILED;
  *text = Copy(key->ec ? g_ecCert : g_rsaCert);
  return *text ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV Open(u32 key, const char* pin, u32* flags) {
  std::lock_guard<std::mutex> hold(g_lock);
  u32 token = 0;
  if (!TokenOf(key, &token)) return CKR_TOKEN_NOT_PRESENT;
  Token& t = g_tokens[token];
  CK_RV rv = CKR_OK;
  // Tested before the PIN, so a locked token refuses even the right one.
  if (t.failures >= 3) {
    rv = CKR_PIN_LOCKED;
  } else if (!pin || std::strcmp(pin, kPin) != 0) {
    ++t.failures;
    // A wrong PIN also closes a token that was open. The third one already reports CKR_PIN_LOCKED,
    // and the flags go back to the caller after success and failure alike.
    t.open = false;
    rv = t.failures >= 3 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  } else {
    t.failures = 0;
    t.open = true;
  }
  *flags = Flags(token);
  return rv;
}

CK_RV Close(u32 key, u32* flags) {
  std::lock_guard<std::mutex> hold(g_lock);
  u32 token = 0;
  if (!TokenOf(key, &token)) return CKR_TOKEN_NOT_PRESENT;
  // The count of wrong PINs is left alone, so closing a token does not give back any tries.
  g_tokens[token].open = false;
  *flags = Flags(token);
  return CKR_OK;
}

CK_RV Status(u32 key, u32* flags, CK_BBOOL* loggedIn) {
  std::lock_guard<std::mutex> hold(g_lock);
  u32 token = 0;
  if (!TokenOf(key, &token)) return CKR_TOKEN_NOT_PRESENT;
  *flags = Flags(token);
  *loggedIn = g_tokens[token].open ? 1 : 0;
  return CKR_OK;
}

CK_RV Sign(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
           u32* outputLength) {
  std::lock_guard<std::mutex> hold(g_lock);
  const Key* key = nullptr;
  CK_RV rv = UsableKey(name, &key);
  if (rv != CKR_OK) return rv;
  bool ok = false;
  std::vector<u8> signature;
  const u32 m = mechanism->mechanism;
  // The key type and mechanism must fit: an EC key takes only CKM_ECDSA, and an RSA key never
  // does.
  if (key->ec && m == CKM_ECDSA)
    signature = EcSign(data, length, &ok);
  else if (!key->ec && m != CKM_ECDSA)
    signature = RsaSign(m, mechanism, data, length, &ok);
  else
    return CKR_MECHANISM_INVALID;
  return ok ? Output(signature, output, outputLength) : CKR_FUNCTION_FAILED;
}

CK_RV Decrypt(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
              u32* outputLength) {
  std::lock_guard<std::mutex> hold(g_lock);
  const Key* key = nullptr;
  CK_RV rv = UsableKey(name, &key);
  if (rv != CKR_OK) return rv;
  if (key->ec) return CKR_KEY_TYPE_INCONSISTENT;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_rsa, nullptr);
  bool good = ctx && EVP_PKEY_decrypt_init(ctx) > 0;
  const u32 m = mechanism->mechanism;
  if (good && m == CKM_RSA_PKCS_OAEP) {
    const void* p = mechanism->pParameter;
    // The packed OAEP parameters take 24 bytes: hash at 0, MGF at 4, source type at 8, label
    // pointer at 12 and label length at 20. The reads below depend on this length check.
    good = p && mechanism->ulParameterLen >= 24;
    const EVP_MD* md = good ? Digest(ReadU32(p, 0)) : nullptr;
    const EVP_MD* mgf = good ? Digest(ReadU32(p, 4)) : nullptr;
    good = md && mgf && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf) > 0;
    const u32 labelLength = good ? ReadU32(p, 20) : 0;
    if (good && labelLength) {
      // On success the context takes over the label and frees it with OPENSSL_free, so it has to
      // be a copy from OPENSSL_malloc. Only when handing it over fails is it freed here; freeing
      // it in both cases would release it twice.
      auto* label = static_cast<unsigned char*>(OPENSSL_malloc(labelLength));
      good = label && ReadPointer(p, 12);
      if (good) std::memcpy(label, ReadPointer(p, 12), labelLength);
      good = good && EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(labelLength)) > 0;
      if (!good) OPENSSL_free(label);
    }
  } else if (good) {
    good = (m == CKM_RSA_PKCS || m == CKM_RSA_X_509) &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, m == CKM_RSA_PKCS ? RSA_PKCS1_PADDING : RSA_NO_PADDING) > 0;
  }
  // The plain text is never longer than the modulus, so this is room enough; the real length is
  // known only after the decryption and the vector is cut to it.
  std::vector<u8> plain(EVP_PKEY_get_size(g_rsa));
  size_t plainLength = plain.size();
  good = good && EVP_PKEY_decrypt(ctx, plain.data(), &plainLength, data, length) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!good) return CKR_ENCRYPTED_DATA_INVALID;
  plain.resize(plainLength);
  return Output(plain, output, outputLength);
}

CK_RV DeriveKey(const char* name, CK_MECHANISM* mechanism, u8* output, u32* outputLength) {
  std::lock_guard<std::mutex> hold(g_lock);
  const Key* key = nullptr;
  CK_RV rv = UsableKey(name, &key);
  if (rv != CKR_OK) return rv;
  if (!key->ec || mechanism->mechanism != CKM_ECDH1_DERIVE || !mechanism->pParameter ||
      mechanism->ulParameterLen < 28)
    return CKR_MECHANISM_PARAM_INVALID;
  // The packed ECDH parameters take 28 bytes, with the length of the public point at 16 and its
  // pointer at 20. The fields before them are not read.
  u32 pointLength = ReadU32(mechanism->pParameter, 16);
  const u8* point = ReadPointer(mechanism->pParameter, 20);
  if (!point || pointLength < 3) return CKR_MECHANISM_PARAM_INVALID;
  // The point alone or wrapped in an OCTET STRING.
  if (point[0] == 0x04 && point[1] + 2u == pointLength && point[2] == 0x04) {
    // For a 256-bit curve the wrapped point is 04 41 04 and 64 more bytes, 67 in all: 0x41 is 65,
    // and 65 + 2 = 67. Skipping two bytes leaves the 65-byte point that OpenSSL expects.
    point += 2;
    pointLength -= 2;
  }
  EVP_PKEY* peer = EVP_PKEY_new();
  // The encoded point does not name its curve, so the peer key first takes the curve from g_ec. A
  // point that OpenSSL rejects for that curve ends in CKR_FUNCTION_FAILED.
  bool good = peer && EVP_PKEY_copy_parameters(peer, g_ec) > 0 &&
              EVP_PKEY_set1_encoded_public_key(peer, point, pointLength) > 0;
  EVP_PKEY_CTX* ctx = good ? EVP_PKEY_CTX_new(g_ec, nullptr) : nullptr;
  std::vector<u8> secret(128);
  size_t secretLength = secret.size();
  good = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
         EVP_PKEY_derive(ctx, secret.data(), &secretLength) > 0;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!good) return CKR_FUNCTION_FAILED;
  // The result is the bare shared secret with no derivation function applied, 32 bytes for a
  // 256-bit curve. Output asks for room for all of it and does not shorten it.
  secret.resize(secretLength);
  return Output(secret, output, outputLength);
}

// The entries are matched by position, so their order must follow the fields of RtkFunctionList.
const RtkFunctionList kList = {kRtkFunctionListSize, Connect, Disconnect, Update,  Read,     Open,
                               Close,                Status,  Sign,       Decrypt, DeriveKey};

}  // namespace

extern "C" __attribute__((visibility("default"))) u32 R_GetFunctionList(RtkFunctionList* list) {
  // The size set by the caller is checked before the copy, as a smaller structure would be
  // overrun. The simulated "table" failure looks the same to the caller as a table that is too
  // small.
  if (!list || list->size < kRtkFunctionListSize || Failing("table")) return 0;
  *list = kList;
  return 1;
}
