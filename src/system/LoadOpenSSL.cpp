// The OpenSSL loader.
#include "system/LoadOpenSSL.h"

#include <cstdlib>
#include <cstring>

#include "core/StringUtil.h"
#include "core/Trace.h"

namespace {

// The library name of section "Load".
constexpr const char* kLibrary = "OpenSSL";

// In table order.
constexpr const char* kNames[] = {
    "SSLeay_version",
    "OpenSSL_version",
    "BN_bn2bin",
    "BN_num_bits",
    "RAND_seed",
    "RAND_bytes",
    "RSA_generate_key",
    "RSA_free",
    "FIPS_mode_set",
    "RSA_get0_key",
    "RSA_get0_factors",
    "RSA_get0_crt_params",
    "OSSL_PROVIDER_available",
    "EVP_default_properties_enable_fips",
    "BN_bin2bn",
    "BN_free",
    "BN_new",
    "BN_bn2binpad",
    "SHA1",
    "SHA256",
    "SHA384",
    "SHA512",
    "RSA_new",
    "RSA_set0_key",
    "RSA_verify",
    "EC_KEY_new_by_curve_name",
    "EC_KEY_free",
    "EC_KEY_generate_key",
    "EC_KEY_get0_private_key",
    "EC_KEY_get0_public_key",
    "EC_KEY_get0_group",
    "EC_KEY_set_private_key",
    "EC_KEY_set_public_key_affine_coordinates",
    "EC_POINT_get_affine_coordinates",
    "ECDSA_SIG_new",
    "ECDSA_SIG_free",
    "ECDSA_SIG_set0",
    "ECDSA_do_verify",
    "ECDH_compute_key",
};

}  // namespace

// Registers no built-in function list, unlike the OLE loaders, so the functions have to come from
// an installed library.
CLoadOpenSSL::CLoadOpenSSL() { LoadRegister(this, kLibrary, true); }

CLoadOpenSSL::~CLoadOpenSSL() {
  LoadUnregister(this);
  CLoadOpenSSL::Unload();
}

// Tests the slots the loader cannot do without. The two version functions count as one
// requirement, which a plain list of mandatory flags could not express.
bool CLoadOpenSSL::Complete() const {
  const Table& t = table_;
  return (t.SSLeay_version || t.OpenSSL_version) && t.BN_bn2bin && t.BN_num_bits && t.RAND_seed &&
         t.RAND_bytes && t.RSA_generate_key && t.RSA_free;
}

bool CLoadOpenSSL::Resolve() {
  if (refused_.load()) return false;
  // The null argument stands where the OLE loaders pass their mandatory flags; Complete makes that
  // decision afterwards.
  if (!ResolveTable(kLibrary, kNames, &table_, nullptr)) return false;
  if (Complete()) return true;
  // A library without one of the mandatory functions is not used at all.
  Unload();
  // Later calls now stop at the first test, so the library is not searched for and the message not
  // traced again until ResetFailed.
  refused_.store(true);
  TraceMessage("Load - Library '%s' not available [%s]", kLibrary, "incomplete");
  return false;
}

void CLoadOpenSSL::Unload() {
  {
    // The lock must be recursive. GetVersionText holds it while BuildVersionText calls Resolve,
    // and an incomplete library makes Resolve call Unload on the same thread.
    std::lock_guard<std::recursive_mutex> guard(versionLock_);
    std::free(version_);
    version_ = nullptr;
  }
  UnloadTable(&table_);
}

// Clears this class's own refusal as well as the base state; otherwise Resolve would go on
// returning false at once.
void CLoadOpenSSL::ResetFailed() {
  refused_.store(false);
  CLoad::ResetFailed();
}

// The counterpart of Call for entries without a result. The slot comes by reference, so it is read
// after the CallScope has been set up and not when the arguments are evaluated. Nothing tells the
// caller whether the entry ran.
template <typename Fn, typename... Args>
void CLoadOpenSSL::CallVoid(Fn* const& entry, Args... args) {
  CallScope scope(this);
  if (!scope.Entered() || entry == nullptr) return;
  try {
    entry(args...);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}

const char* CLoadOpenSSL::GetVersion(int type) {
  // The table must be filled before a slot is chosen, since the choice depends on which of the two
  // is non-null. The conditional yields the slot itself, not a copy.
  if (!Resolve()) return nullptr;
  // The older name wins when the library has both.
  auto* const& version = table_.SSLeay_version ? table_.SSLeay_version : table_.OpenSSL_version;
  return Call(version, static_cast<const char*>(nullptr), type);
}

// The output needs (BN_num_bits + 7) / 8 bytes: 17 bits take 3 bytes, 2048 bits take 256. No
// capacity is passed, so the caller must size the buffer.
int CLoadOpenSSL::BN_bn2bin(const OpenSslBigNum* number, u8* out) {
  return Call(table_.BN_bn2bin, 0, number, out);
}

int CLoadOpenSSL::BN_num_bits(const OpenSslBigNum* number) { return Call(table_.BN_num_bits, 0, number); }

void CLoadOpenSSL::RAND_seed(const void* bytes, int length) { CallVoid(table_.RAND_seed, bytes, length); }

// Compare the result with 1: OpenSSL can report failure as a negative number as well as 0.
int CLoadOpenSSL::RAND_bytes(u8* buffer, int length) { return Call(table_.RAND_bytes, 0, buffer, length); }

// The caller owns the returned key and releases it with RSA_free.
OpenSslRsa* CLoadOpenSSL::RSA_generate_key(int bits, unsigned long exponent, OpenSslProgress progress) {
  return Call(table_.RSA_generate_key, static_cast<OpenSslRsa*>(nullptr), bits, exponent, progress,
              static_cast<void*>(nullptr));
}

void CLoadOpenSSL::RSA_free(OpenSslRsa* key) { CallVoid(table_.RSA_free, key); }

int CLoadOpenSSL::FIPS_mode_set(int on) {
  if (!Resolve()) return 0;
  if (table_.FIPS_mode_set) return Call(table_.FIPS_mode_set, 0, on);
  if (!table_.OSSL_PROVIDER_available || !table_.EVP_default_properties_enable_fips) return 0;
  // Just switching on needs the provider; with on equal to 0 this test is skipped.
  if (on &&
      Call(table_.OSSL_PROVIDER_available, 0, static_cast<OpenSslLibraryContext*>(nullptr), "fips") != 1) {
    return 0;
  }
  return Call(table_.EVP_default_properties_enable_fips, 0, static_cast<OpenSslLibraryContext*>(nullptr), on);
}

// The outputs are cleared before any test, so an early false leaves null pointers. True means that
// the call was attempted, not that the values are present. The numbers still belong to the key: do
// not free them, and do not use them after RSA_free.
bool CLoadOpenSSL::RSA_get0_key(const OpenSslRsa* key, const OpenSslBigNum** n, const OpenSslBigNum** e,
                                const OpenSslBigNum** d) {
  for (const OpenSslBigNum** out : {n, e, d}) {
    if (out) *out = nullptr;
  }
  if (!key || !Resolve() || !table_.RSA_get0_key) return false;
  CallVoid(table_.RSA_get0_key, key, n, e, d);
  return true;
}

bool CLoadOpenSSL::RSA_get0_factors(const OpenSslRsa* key, const OpenSslBigNum** p, const OpenSslBigNum** q) {
  for (const OpenSslBigNum** out : {p, q}) {
    if (out) *out = nullptr;
  }
  // Resolve comes before the slot test, because an unfilled table would look like a library
  // without the function. A key holding just its public part can give true with null factors.
  if (!key || !Resolve() || !table_.RSA_get0_factors) return false;
  CallVoid(table_.RSA_get0_factors, key, p, q);
  return true;
}

bool CLoadOpenSSL::RSA_get0_crt_params(const OpenSslRsa* key, const OpenSslBigNum** dp,
                                       const OpenSslBigNum** dq, const OpenSslBigNum** qinv) {
  for (const OpenSslBigNum** out : {dp, dq, qinv}) {
    if (out) *out = nullptr;
  }
  if (!key || !Resolve() || !table_.RSA_get0_crt_params) return false;
  CallVoid(table_.RSA_get0_crt_params, key, dp, dq, qinv);
  return true;
}

// Reads big-endian bytes, so 01 00 becomes 256. The null last argument makes OpenSSL allocate the
// number, which the caller then releases with BN_free.
OpenSslBigNum* CLoadOpenSSL::BN_bin2bn(const u8* bytes, int length) {
  return Call(table_.BN_bin2bn, static_cast<OpenSslBigNum*>(nullptr), bytes, length,
              static_cast<OpenSslBigNum*>(nullptr));
}

void CLoadOpenSSL::BN_free(OpenSslBigNum* number) {
  if (number) CallVoid(table_.BN_free, number);
}

OpenSslBigNum* CLoadOpenSSL::BN_new() { return Call(table_.BN_new, static_cast<OpenSslBigNum*>(nullptr)); }

// The failure value is -1 because 0 is a possible length. The value 3 with length 4 is written as
// 00 00 00 03.
int CLoadOpenSSL::BN_bn2binpad(const OpenSslBigNum* number, u8* out, int length) {
  return Call(table_.BN_bn2binpad, -1, number, out, length);
}

bool CLoadOpenSSL::Digest(u32 digestLength, const u8* data, size_t length, u8* out) {
  if (!Resolve()) return false;
  // Picks the address of a slot by digest size, for example 32 for SHA-256, and null for other
  // sizes. A chosen slot may itself be null, which Call turns into the null result tested below.
  // The output must hold digestLength bytes.
  u8* (*const* entry)(const u8*, size_t, u8*) = digestLength == 20   ? &table_.SHA1
                                               : digestLength == 32 ? &table_.SHA256
                                               : digestLength == 48 ? &table_.SHA384
                                               : digestLength == 64 ? &table_.SHA512
                                                                    : nullptr;
  return entry && Call(*entry, static_cast<u8*>(nullptr), data, length, out) != nullptr;
}

OpenSslRsa* CLoadOpenSSL::RSA_new() { return Call(table_.RSA_new, static_cast<OpenSslRsa*>(nullptr)); }

// On 0 the caller still owns n, e and d and has to free them; after success RSA_free releases them
// with the key.
int CLoadOpenSSL::RSA_set0_key(OpenSslRsa* key, OpenSslBigNum* n, OpenSslBigNum* e, OpenSslBigNum* d) {
  return Call(table_.RSA_set0_key, 0, key, n, e, d);
}

int CLoadOpenSSL::RSA_verify(int nid, const u8* digest, u32 digestLength, const u8* signature,
                             u32 signatureLength, OpenSslRsa* key) {
  return Call(table_.RSA_verify, 0, nid, digest, digestLength, signature, signatureLength, key);
}

OpenSslEcKey* CLoadOpenSSL::EC_KEY_new_by_curve_name(int nid) {
  if (!Resolve()) return nullptr;
  return Call(table_.EC_KEY_new_by_curve_name, static_cast<OpenSslEcKey*>(nullptr), nid);
}

void CLoadOpenSSL::EC_KEY_free(OpenSslEcKey* key) {
  if (key) CallVoid(table_.EC_KEY_free, key);
}

int CLoadOpenSSL::EC_KEY_generate_key(OpenSslEcKey* key) { return Call(table_.EC_KEY_generate_key, 0, key); }

// The number belongs to the key, so it must not be passed to BN_free.
const OpenSslBigNum* CLoadOpenSSL::EC_KEY_get0_private_key(const OpenSslEcKey* key) {
  return Call(table_.EC_KEY_get0_private_key, static_cast<const OpenSslBigNum*>(nullptr), key);
}

const OpenSslEcPoint* CLoadOpenSSL::EC_KEY_get0_public_key(const OpenSslEcKey* key) {
  return Call(table_.EC_KEY_get0_public_key, static_cast<const OpenSslEcPoint*>(nullptr), key);
}

const OpenSslEcGroup* CLoadOpenSSL::EC_KEY_get0_group(const OpenSslEcKey* key) {
  return Call(table_.EC_KEY_get0_group, static_cast<const OpenSslEcGroup*>(nullptr), key);
}

// OpenSSL copies the value, so the caller still frees its own number, unlike with the set0
// functions.
int CLoadOpenSSL::EC_KEY_set_private_key(OpenSslEcKey* key, const OpenSslBigNum* value) {
  return Call(table_.EC_KEY_set_private_key, 0, key, value);
}

int CLoadOpenSSL::EC_KEY_set_public_key_affine_coordinates(OpenSslEcKey* key, OpenSslBigNum* x, OpenSslBigNum* y) {
  return Call(table_.EC_KEY_set_public_key_affine_coordinates, 0, key, x, y);
}

// Writes into numbers the caller has already created, for example with BN_new.
int CLoadOpenSSL::EC_POINT_get_affine_coordinates(const OpenSslEcGroup* group, const OpenSslEcPoint* point,
                                                  OpenSslBigNum* x, OpenSslBigNum* y) {
  return Call(table_.EC_POINT_get_affine_coordinates, 0, group, point, x, y, static_cast<void*>(nullptr));
}

OpenSslEcdsaSig* CLoadOpenSSL::ECDSA_SIG_new() {
  return Call(table_.ECDSA_SIG_new, static_cast<OpenSslEcdsaSig*>(nullptr));
}

void CLoadOpenSSL::ECDSA_SIG_free(OpenSslEcdsaSig* signature) {
  if (signature) CallVoid(table_.ECDSA_SIG_free, signature);
}

int CLoadOpenSSL::ECDSA_SIG_set0(OpenSslEcdsaSig* signature, OpenSslBigNum* r, OpenSslBigNum* s) {
  return Call(table_.ECDSA_SIG_set0, 0, signature, r, s);
}

// Accept a signature just when the result is 1. OpenSSL returns 0 for a wrong signature and -1 for
// an error, so a test for non-zero would take an error as valid.
int CLoadOpenSSL::ECDSA_do_verify(const u8* digest, int digestLength, const OpenSslEcdsaSig* signature,
                                  OpenSslEcKey* key) {
  return Call(table_.ECDSA_do_verify, 0, digest, digestLength, signature, key);
}

// The null last argument means no key derivation, so the raw coordinate is written: 32 bytes for a
// 256-bit curve.
int CLoadOpenSSL::ECDH_compute_key(u8* out, size_t outLength, const OpenSslEcPoint* peer, const OpenSslEcKey* key) {
  return Call(table_.ECDH_compute_key, -1, static_cast<void*>(out), outLength, peer, key, static_cast<void*>(nullptr));
}

// The caller holds versionLock_.
bool CLoadOpenSSL::BuildVersionText() {
  if (version_) return true;
  // Switches a library that can into FIPS mode for the rest of the process.
  int fips = FIPS_mode_set(1);
  const char* text = GetVersion(0);
  if (!text) return false;
  bool mark = fips != 0 && !std::strstr(text, "FIPS");
  size_t length = std::strlen(text);
  // With the mark, 6 extra bytes hold the five characters of " FIPS" and the terminator: a text of
  // 10 characters needs 16 bytes, or 11 without the mark.
  char* copy = static_cast<char*>(std::malloc(length + (mark ? 6 : 1)));
  if (!copy) return false;
  std::memcpy(copy, text, length + 1);
  // Starts on the terminator just copied and brings its own.
  if (mark) std::memcpy(copy + length, " FIPS", 6);
  // Stored once the text is complete, so a failure above leaves null and the next call tries
  // again.
  version_ = copy;
  return true;
}

bool CLoadOpenSSL::GetVersionText(char* buffer, u32 capacity) {
  try {
    // Emptied first, so a caller that ignores a false result reads an empty string.
    if (buffer && capacity) buffer[0] = 0;
    // Held until the copy is done, so that Unload on another thread cannot free the text
    // meanwhile.
    std::lock_guard<std::recursive_mutex> guard(versionLock_);
    if (!BuildVersionText()) return false;
    if (!buffer) return true;
    size_t length = std::strlen(version_);
    // A text of 15 characters needs a capacity of at least 16; a smaller buffer gets no partial
    // text.
    if (length >= capacity) return false;
    std::memcpy(buffer, version_, length + 1);
    return true;
  } catch (...) {
    OnException(this);
    return false;
  }
}

CLoadOpenSSL& LoadOpenSSL() {
  static CLoadOpenSSL loader;
  return loader;
}
