#include "sim/EstEidSimKeys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

namespace {

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension) X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A self-signed certificate of the card holder as the card carries it.
std::vector<u8> MakeCertificate(EVP_PKEY* key, const char* unit, const char* usage, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_NAME_new();
  auto add = [&](const char* field, const char* text) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const u8*>(text), -1, -1, 0);
  };
  add("C", "EE");
  add("O", "ESTEID");
  add("OU", unit);
  add("CN", "MANNIK,MARI-LIIS,47101010033");
  add("serialNumber", "47101010033");
  X509_set_subject_name(cert, name);
  X509_set_issuer_name(cert, name);
  X509_NAME_free(name);
  X509_set_pubkey(cert, key);
  AddExtension(cert, NID_key_usage, usage);
  std::vector<u8> der;
  if (X509_sign(cert, key, EVP_sha256()) > 0) {
    u8* bytes = nullptr;
    const int n = i2d_X509(cert, &bytes);
    if (n > 0) der.assign(bytes, bytes + n);
    OPENSSL_free(bytes);
  }
  X509_free(cert);
  return der;
}

}  // namespace

EstEidSimKeyPair EstEidSimKeys(u32 bits) {
  static std::mutex lock;
  // Never destroyed: the keys stay reachable until the process ends.
  static auto* made = new std::map<u32, EstEidSimKeyPair>;
  std::lock_guard<std::mutex> guard(lock);
  auto it = made->find(bits);
  if (it != made->end()) return it->second;
  EstEidSimKeyPair pair;
  pair.auth = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  pair.sign = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (pair.auth) {
    pair.authCertificate =
        MakeCertificate(pair.auth, "authentication", "critical,digitalSignature,keyEncipherment,dataEncipherment", 1);
  }
  if (pair.sign) pair.signCertificate = MakeCertificate(pair.sign, "digital signature", "critical,nonRepudiation", 2);
  (*made)[bits] = pair;
  return pair;
}

std::vector<u8> EstEidSimModulus(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) <= 0) return {};
  std::vector<u8> out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}
