// What the CryptoAPI and key storage benchmarks share: the two key pairs
// with their certificates (RSA-2048 for signatures, P-256 for key
// exchange), copies of vemox.so with the provider's CP entries and a
// context per key, the signing rows (CPSignHash of 64 bytes under SHA-256,
// C_Sign of the same), the medians the summary reads and the cleanup.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto/SoftDigest.h"
#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/CertificateBuilder.h"

namespace providerbench {

using host::CK_ATTRIBUTE;
using host::CK_FUNCTION_LIST;
using host::CK_MECHANISM;
using host::CK_OBJECT_HANDLE;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;

constexpr const char* kPin = "87654321";
constexpr const char* kRsaId = "bench-rsa";
constexpr const char* kEcId = "bench-ec";
constexpr unsigned kAtKeyExchange = 1;
constexpr unsigned kAtSignature = 2;
constexpr unsigned kCalgSha256 = 0x800C;
const unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

using Handle = uintptr_t;
struct CpApi {
  int (*acquire)(Handle*, const char*, unsigned, void*);
  int (*release)(Handle, unsigned);
  int (*createHash)(Handle, unsigned, Handle, unsigned, Handle*);
  int (*hashData)(Handle, Handle, const unsigned char*, unsigned, unsigned);
  int (*signHash)(Handle, Handle, unsigned, const char16_t*, unsigned, unsigned char*, unsigned*);
  int (*destroyHash)(Handle, Handle);
};

struct Provider {
  CpApi api{};
  Handle rsa = 0, ec = 0;  // contexts of the two containers
};

// The token's keys as the PKCS#11 rows and the provider find them.
struct Keys {
  CK_FUNCTION_LIST* p11 = nullptr;
  CK_SESSION_HANDLE session = 0;  // logged in
  CK_OBJECT_HANDLE rsaKey = 0, ecKey = 0;
  std::string rsaContainer, ecContainer;  // the certificates' thumbprints
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

struct InitializeArgs {
  void* create;
  void* destroy;
  void* lock;
  void* unlock;
  CK_ULONG flags;
  void* reserved;
};
inline InitializeArgs g_osLocking{nullptr, nullptr, nullptr, nullptr, 0x2 /* CKF_OS_LOCKING_OK */, nullptr};

// The two key pairs and their certificates on the session's token.
inline bool MakeKeyPairs(Keys* keys) {
  unsigned char yes = 1;
  CK_ULONG bits = 2048;
  unsigned char exponent[] = {1, 0, 1};
  for (bool rsa : {true, false}) {
    const char* id = rsa ? kRsaId : kEcId;
    CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE publicRsa[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_ID, (void*)id, std::strlen(id)},
                                {CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE publicEc[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_VERIFY, &yes, 1},
                               {CKA_ID, (void*)id, std::strlen(id)},
                               {CKA_EC_PARAMS, (void*)kP256, sizeof kP256}};
    CK_ATTRIBUTE privateKey[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_SIGN, &yes, 1},
                                 {CKA_ID, (void*)id, std::strlen(id)}};
    CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
    if (keys->p11->C_GenerateKeyPair(keys->session, &mechanism, rsa ? publicRsa : publicEc, rsa ? 5 : 4,
                                     privateKey, 4, &publicHandle, &privateHandle) != CKR_OK)
      return false;
    (rsa ? keys->rsaKey : keys->ecKey) = privateHandle;
    // The provider chooses a key by its certificate's usage: RSA for
    // signatures (non-repudiation), P-256 for key exchange.
    testcert::Spec spec;
    spec.rsa = rsa;
    spec.keyUsage = rsa ? 0xC0 : 0x80;
    spec.serial = rsa ? 1 : 2;
    unsigned char value[600];
    CK_ATTRIBUTE read{rsa ? CKA_MODULUS : CKA_EC_POINT, value, sizeof value};
    if (keys->p11->C_GetAttributeValue(keys->session, publicHandle, &read, 1) != CKR_OK) return false;
    if (rsa) {
      spec.modulus.assign(value, value + read.ulValueLen);
    } else {
      // An OCTET STRING of the point; a certificate holds 04 X Y.
      const bool wrapped = read.ulValueLen > 2 && value[0] == 0x04 && value[1] == read.ulValueLen - 2;
      spec.point.assign(value + (wrapped ? 2 : 0), value + read.ulValueLen);
      if (spec.point.size() == 64) spec.point.insert(spec.point.begin(), 0x04);
    }
    const std::vector<unsigned char> der = testcert::Build(spec);
    CK_ULONG certificateClass = CKO_CERTIFICATE, x509 = CKC_X_509;
    const std::vector<unsigned char> subject = testcert::Name(spec.subject);
    CK_ATTRIBUTE certificate[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                  {CKA_SUBJECT, (void*)subject.data(), subject.size()},
                                  {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                  {CKA_TOKEN, &yes, 1},
                                  {CKA_ID, (void*)id, std::strlen(id)},
                                  {CKA_VALUE, (void*)der.data(), der.size()}};
    CK_OBJECT_HANDLE object = 0;
    if (keys->p11->C_CreateObject(keys->session, certificate, 6, &object) != CKR_OK) return false;
    // The container is named by the certificate's SHA-1 thumbprint.
    unsigned char thumbprint[20];
    u32 length = sizeof thumbprint;
    DigestCompute(CKM_SHA_1, der.data(), static_cast<u32>(der.size()), thumbprint, &length);
    std::string& name = rsa ? keys->rsaContainer : keys->ecContainer;
    for (unsigned char b : thumbprint) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      name += hex;
    }
  }
  return true;
}

// A copy of vemox.so at the path, loaded.
inline void* LoadCopy(const std::string& path, const char* program) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(VEMOX_BINARY_DIR "/vemox.so", path, std::filesystem::copy_options::overwrite_existing);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) std::fprintf(stderr, "%s: %s\n", program, dlerror());
  return module;
}

// The module's CP entries and a context for each key's certificate.
inline bool OpenProvider(void* module, const Keys& keys, Provider* p) {
  if (!module) return false;
  void** entries[] = {reinterpret_cast<void**>(&p->api.acquire),    reinterpret_cast<void**>(&p->api.release),
                      reinterpret_cast<void**>(&p->api.createHash), reinterpret_cast<void**>(&p->api.hashData),
                      reinterpret_cast<void**>(&p->api.signHash),   reinterpret_cast<void**>(&p->api.destroyHash)};
  const char* names[] = {"CPAcquireContext", "CPReleaseContext", "CPCreateHash",
                         "CPHashData",       "CPSignHash",       "CPDestroyHash"};
  for (size_t i = 0; i < 6; ++i) {
    *entries[i] = dlsym(module, names[i]);
    if (!*entries[i]) return false;
  }
  return p->api.acquire(&p->rsa, keys.rsaContainer.c_str(), 0, nullptr) &&
         p->api.acquire(&p->ec, keys.ecContainer.c_str(), 0, nullptr);
}

// One signature per iteration: CPCreateHash, CPHashData, CPSignHash,
// CPDestroyHash.
inline void CpSignRow(benchmark::State& state, const Provider& p, bool rsa, const unsigned char* data, unsigned size) {
  const Handle context = rsa ? p.rsa : p.ec;
  unsigned char signature[512];
  for (auto _ : state) {
    Handle hash = 0;
    unsigned length = sizeof signature;
    if (!p.api.createHash(context, kCalgSha256, 0, 0, &hash) || !p.api.hashData(context, hash, data, size, 0) ||
        !p.api.signHash(context, hash, rsa ? kAtSignature : kAtKeyExchange, nullptr, 0, signature, &length) ||
        !p.api.destroyHash(context, hash)) {
      state.SkipWithError("CPSignHash failed");
      return;
    }
    benchmark::DoNotOptimize(signature);
  }
}

// C_SignInit and C_Sign with what the provider hands the token: the data
// with the combined mechanism, or (ecHashed) for P-256 the SHA-256 value
// with CKM_ECDSA.
inline void Pkcs11SignRow(benchmark::State& state, const Keys& keys, bool rsa, bool ecHashed,
                          const unsigned char* data, unsigned size) {
  unsigned char signature[512];
  const bool hashed = !rsa && ecHashed;
  CK_MECHANISM mechanism{rsa ? CKM_SHA256_RSA_PKCS : hashed ? CKM_ECDSA : CKM_ECDSA_SHA256, nullptr, 0};
  unsigned char value[32];
  u32 valueLength = sizeof value;
  for (auto _ : state) {
    CK_ULONG length = sizeof signature;
    CK_RV rv = keys.p11->C_SignInit(keys.session, &mechanism, rsa ? keys.rsaKey : keys.ecKey);
    if (rv == CKR_OK && hashed) {
      DigestCompute(CKM_SHA256, data, size, value, &valueLength);
      rv = keys.p11->C_Sign(keys.session, value, sizeof value, signature, &length);
    } else if (rv == CKR_OK) {
      rv = keys.p11->C_Sign(keys.session, const_cast<unsigned char*>(data), size, signature, &length);
    }
    if (rv != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      return;
    }
    benchmark::DoNotOptimize(signature);
  }
}

// The console output with the median of each row kept for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.aggregate_name == "median")
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  std::map<std::string, double> medians_;
};

// The state root and the shared-memory objects under the prefix.
inline void RemoveRun(const std::string& root, const std::string& prefix) {
  std::error_code error;
  std::filesystem::remove_all(root, error);
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    if (entry.path().filename().string().find(prefix) != std::string::npos)
      std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace providerbench
