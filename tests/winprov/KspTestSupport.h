// What the key storage tests share: certificates and keys made once per
// test program by the openssl program (a test oracle, never linked), their
// import into a token through the process's PKCS#11 wrapper, the caller's
// side of the provider's function table (as the CNG router calls it), and
// OpenSSL's checks of what the provider signed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "rpc/SerializeKSP.h"
#include "tokens/TokenList.h"
#include "winprov/ksp/KspFunctionTable.h"
#include "winprov/ksp/KspSettings.h"

namespace ksptest {

using Bytes = std::vector<u8>;

inline u32 Size(const Bytes& bytes) { return static_cast<u32>(bytes.size()); }

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One leaf of the test PKI: its PKCS#8 key, its certificate and the
// public key in PEM for openssl.
struct Leaf {
  std::string name;
  Bytes key;
  Bytes certificate;
  std::string publicPem;
};

// A CA and its leaves: an RSA signing certificate (digitalSignature), an
// RSA certificate for signing and encipherment, its twin whose private key
// may not decrypt, a P-256 signing certificate, a P-256 key-agreement
// certificate and an RSA certificate without a keyUsage extension.
struct Pki {
  Bytes ca;
  std::map<std::string, Leaf> leaves;
  bool ok = false;

  static const Pki& Get() {
    static const Pki pki = Make();
    return pki;
  }
  const Leaf& operator[](const std::string& name) const { return leaves.at(name); }

 private:
  static Pki Make() {
    Pki pki;
    const std::string ssl = "/usr/bin/openssl";
    if (access(ssl.c_str(), X_OK) != 0) return pki;
    char folder[] = "/tmp/vemox-ksp-pki-XXXXXX";
    if (!mkdtemp(folder)) return pki;
    const std::string dir = folder;
    auto path = [&](const std::string& name) { return dir + "/" + name; };
    RunProgram({ssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
                path("ca.pem"), "-subj", "/CN=KSP Test CA", "-days", "30", "-addext",
                "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    RunProgram({ssl, "x509", "-in", path("ca.pem"), "-outform", "DER", "-out", path("ca.der")});
    pki.ca = ReadFile(path("ca.der"));
    struct Spec {
      const char* name;
      const char* algorithm;
      const char* usage;  // empty: no keyUsage extension
    };
    const Spec specs[] = {
        {"rsa-sign", "rsa", "keyUsage=critical,digitalSignature"},
        {"rsa-both", "rsa", "keyUsage=critical,digitalSignature,keyEncipherment"},
        {"rsa-nodecrypt", "rsa", "keyUsage=critical,digitalSignature,keyEncipherment"},
        {"ec-sign", "ec", "keyUsage=critical,digitalSignature"},
        {"ecdh", "ec", "keyUsage=critical,keyAgreement"},
        {"no-ku", "rsa", ""},
    };
    u32 serial = 10;
    for (const Spec& spec : specs) {
      const std::string n = spec.name;
      if (std::string(spec.algorithm) == "rsa") {
        RunProgram({ssl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path(n + ".key")});
      } else {
        RunProgram({ssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    path(n + ".key")});
      }
      std::ofstream(path(n + ".ext")) << "basicConstraints=CA:false\n" << spec.usage << "\n";
      RunProgram({ssl, "req", "-new", "-key", path(n + ".key"), "-subj", "/CN=KSP " + n, "-out", path(n + ".csr")});
      RunProgram({ssl, "x509", "-req", "-in", path(n + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                  "-set_serial", std::to_string(serial++), "-days", "30", "-extfile", path(n + ".ext"), "-outform",
                  "DER", "-out", path(n + ".der")});
      RunProgram({ssl, "pkcs8", "-topk8", "-nocrypt", "-in", path(n + ".key"), "-outform", "DER", "-out",
                  path(n + ".p8")});
      Leaf leaf;
      leaf.name = n;
      leaf.key = ReadFile(path(n + ".p8"));
      leaf.certificate = ReadFile(path(n + ".der"));
      leaf.publicPem = RunProgram({ssl, "x509", "-inform", "DER", "-in", path(n + ".der"), "-pubkey", "-noout"});
      if (leaf.key.empty() || leaf.certificate.empty() || leaf.publicPem.empty()) return pki;
      pki.leaves[n] = leaf;
    }
    RunProgram({"/bin/rm", "-rf", dir});
    pki.ok = !pki.ca.empty();
    return pki;
  }
};

inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, u32 length) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const DerKeyComponent& part) {
  return Attr(type, part.value.data, part.value.length);
}

// The DER of the curve of a P-256 key.
inline const Bytes& P256() {
  static const Bytes oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  return oid;
}

// Creates the leaf's private key, public key and certificate on the
// session's token under one CKA_ID; the private key may not decrypt when
// asked, and is extractable and not sensitive when asked. CKR_OK or the first failure.
inline CK_RV ImportLeaf(const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Leaf& leaf, const Bytes& id,
                        bool mayDecrypt = true, bool exportable = false) {
  CDerKeyPair pair;
  if (pair.Load(leaf.key.data(), Size(leaf.key)) != 0) return CKR_FUNCTION_FAILED;
  CDerCertificate certificate;
  CDerKeyPair publicPair;
  if (certificate.Load(leaf.certificate.data(), Size(leaf.certificate)) != 0 ||
      certificate.GetPublicKey(publicPair) != 0) {
    return CKR_FUNCTION_FAILED;
  }
  u32 keyType = 0;
  pair.GetKeyType(&keyType);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY, certificateClass = CKO_CERTIFICATE;
  CK_BBOOL yes = 1, no = 0;
  CK_BBOOL decrypt = mayDecrypt ? 1 : 0;
  CK_BBOOL sensitive = exportable ? 0 : 1, extractable = exportable ? 1 : 0;
  u32 certificateType = CKC_X_509;
  CK_OBJECT_HANDLE handle = 0;
  std::vector<CK_ATTRIBUTE> privateKey = {Attr(CKA_CLASS, &privateClass, 4), Attr(CKA_KEY_TYPE, &keyType, 4),
                                          Attr(CKA_TOKEN, &yes, 1),          Attr(CKA_PRIVATE, &yes, 1),
                                          Attr(CKA_SENSITIVE, &sensitive, 1), Attr(CKA_SIGN, &yes, 1),
                                          Attr(CKA_ID, id.data(), Size(id)), Attr(CKA_LABEL, leaf.name.data(), static_cast<u32>(leaf.name.size()))};
  std::vector<CK_ATTRIBUTE> publicKey = {Attr(CKA_CLASS, &publicClass, 4), Attr(CKA_KEY_TYPE, &keyType, 4),
                                         Attr(CKA_TOKEN, &yes, 1),         Attr(CKA_PRIVATE, &no, 1),
                                         Attr(CKA_VERIFY, &yes, 1),        Attr(CKA_ID, id.data(), Size(id))};
  privateKey.push_back(Attr(CKA_EXTRACTABLE, &extractable, 1));
  Bytes point;
  if (keyType == CKK_RSA) {
    privateKey.push_back(Attr(CKA_DECRYPT, &decrypt, 1));
    privateKey.push_back(Attr(CKA_MODULUS, pair.modulus));
    privateKey.push_back(Attr(CKA_PUBLIC_EXPONENT, pair.publicExp));
    privateKey.push_back(Attr(CKA_PRIVATE_EXPONENT, pair.privateExp));
    privateKey.push_back(Attr(CKA_PRIME_1, pair.prime1));
    privateKey.push_back(Attr(CKA_PRIME_2, pair.prime2));
    privateKey.push_back(Attr(CKA_EXPONENT_1, pair.exponent1));
    privateKey.push_back(Attr(CKA_EXPONENT_2, pair.exponent2));
    privateKey.push_back(Attr(CKA_COEFFICIENT, pair.coefficient));
    publicKey.push_back(Attr(CKA_ENCRYPT, &yes, 1));
    publicKey.push_back(Attr(CKA_MODULUS, pair.modulus));
    publicKey.push_back(Attr(CKA_PUBLIC_EXPONENT, pair.publicExp));
  } else {
    privateKey.push_back(Attr(CKA_DERIVE, &yes, 1));
    privateKey.push_back(Attr(CKA_EC_PARAMS, P256().data(), Size(P256())));
    privateKey.push_back(Attr(CKA_VALUE, pair.privateExp));
    // Inside the library a point is an OCTET STRING of X || Y; the face
    // speaks the uncompressed form with another library.
    point = {0x04, static_cast<u8>(publicPair.pointX.length + publicPair.pointY.length)};
    point.insert(point.end(), publicPair.pointX.data, publicPair.pointX.data + publicPair.pointX.length);
    point.insert(point.end(), publicPair.pointY.data, publicPair.pointY.data + publicPair.pointY.length);
    publicKey.push_back(Attr(CKA_EC_PARAMS, P256().data(), Size(P256())));
    publicKey.push_back(Attr(CKA_EC_POINT, point.data(), Size(point)));
  }
  CK_RV rv = f->C_CreateObject(session, privateKey.data(), static_cast<u32>(privateKey.size()), &handle);
  if (rv != CKR_OK) return rv;
  rv = f->C_CreateObject(session, publicKey.data(), static_cast<u32>(publicKey.size()), &handle);
  if (rv != CKR_OK) return rv;
  u8 subject[1024];
  u32 subjectLength = sizeof subject;
  if (certificate.EncodeSubject(subject, &subjectLength) != 0) return CKR_FUNCTION_FAILED;
  CK_ATTRIBUTE cert[] = {Attr(CKA_CLASS, &certificateClass, 4),
                         Attr(CKA_CERTIFICATE_TYPE, &certificateType, 4),
                         Attr(CKA_TOKEN, &yes, 1),
                         Attr(CKA_PRIVATE, &no, 1),
                         Attr(CKA_ID, id.data(), Size(id)),
                         Attr(CKA_SUBJECT, subject, subjectLength),
                         Attr(CKA_VALUE, leaf.certificate.data(), Size(leaf.certificate))};
  return f->C_CreateObject(session, cert, 7, &handle);
}

// A CA certificate object without a key.
inline CK_RV ImportCertificate(const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& der,
                               const Bytes& id) {
  CDerCertificate certificate;
  if (certificate.Load(der.data(), Size(der)) != 0) return CKR_FUNCTION_FAILED;
  u8 subject[1024];
  u32 subjectLength = sizeof subject;
  if (certificate.EncodeSubject(subject, &subjectLength) != 0) return CKR_FUNCTION_FAILED;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  u32 certificateType = CKC_X_509;
  CK_BBOOL yes = 1, no = 0;
  CK_ATTRIBUTE cert[] = {Attr(CKA_CLASS, &certificateClass, 4), Attr(CKA_CERTIFICATE_TYPE, &certificateType, 4),
                         Attr(CKA_TOKEN, &yes, 1),                Attr(CKA_PRIVATE, &no, 1),
                         Attr(CKA_ID, id.data(), Size(id)),       Attr(CKA_SUBJECT, subject, subjectLength),
                         Attr(CKA_VALUE, der.data(), Size(der))};
  CK_OBJECT_HANDLE handle = 0;
  return f->C_CreateObject(session, cert, 7, &handle);
}

// The process's PKCS#11 wrapper and a user of the token list, which a test
// starts before the provider and ends after it: the provider's settings
// and handles go first.
// A SoftHSM2 token of the label through the process's wrapper (which runs
// on SoftHSM2 as its external library): initialised with the SO PIN, the
// user PIN set, and the leaves imported with the identifier prefix before
// their names. The wrapper is started again in between, so that the token
// sits in its final slot, which *slot gets.
inline void MakeSoftHsmToken(const char* labelText, const char* soPin, const char* userPin, const char* idPrefix,
                             const std::vector<std::string>& leaves, CK_SLOT_ID* slot) {
  auto pin = [](const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); };
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  ASSERT_NE(f, nullptr);
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  ASSERT_EQ(f->C_GetSlotList(false, slots, &count), CKR_OK);
  ASSERT_GE(count, 1u);
  u8 label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, labelText, std::strlen(labelText));
  const u32 soLength = static_cast<u32>(std::strlen(soPin)), userLength = static_cast<u32>(std::strlen(userPin));
  ASSERT_EQ(f->C_InitToken(slots[0], pin(soPin), soLength, label), CKR_OK);
  ASSERT_EQ(WrapperPkcs11Get().C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
  f = HelperPkcs11GetFunctions();
  count = 8;
  ASSERT_EQ(f->C_GetSlotList(true, slots, &count), CKR_OK);
  *slot = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, label, 32) == 0) *slot = slots[i];
  }
  ASSERT_NE(*slot, 0u);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f->C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  ASSERT_EQ(f->C_Login(session, CKU_SO, pin(soPin), soLength), CKR_OK);
  ASSERT_EQ(f->C_InitPIN(session, pin(userPin), userLength), CKR_OK);
  ASSERT_EQ(f->C_Logout(session), CKR_OK);
  ASSERT_EQ(f->C_Login(session, CKU_USER, pin(userPin), userLength), CKR_OK);
  for (const std::string& name : leaves) {
    const std::string id = idPrefix + name;
    ASSERT_EQ(ImportLeaf(f, session, Pki::Get()[name], Bytes(id.begin(), id.end())), CKR_OK) << name;
  }
  ASSERT_EQ(f->C_Logout(session), CKR_OK);
  ASSERT_EQ(f->C_CloseSession(session), CKR_OK);
}

class WrapperUse {
 public:
  CK_RV Start() {
    const CK_RV rv = WrapperPkcs11Get().C_Initialize(nullptr);
    started_ = rv == CKR_OK;
    return rv;
  }
  bool OpenList() { return listed_ = TokenListOpen(0, nullptr, nullptr); }
  void Stop() {
    KspFreeSettings();
    if (listed_) TokenListRelease(nullptr);
    listed_ = false;
    if (started_) {
      EXPECT_EQ(WrapperPkcs11Get().C_Finalize(nullptr), CKR_OK);
      WrapperPkcs11Get().Unload();
    }
    started_ = false;
  }

 private:
  bool started_ = false;
  bool listed_ = false;
};

// The caller of the function table, as the CNG router is.
struct Caller {
  const KspFunctionTable* t = KspLocalFunctionTable();

  KspHandle Open(const char16_t* name = u"Vemox KSP", u32 flags = 0, u32* status = nullptr) {
    KspHandle provider = 0;
    const u32 rv = t->OpenProvider(&provider, name, flags);
    if (status) *status = rv;
    return provider;
  }
  // Every key the enumeration hands out: name, algorithm and legacy key spec.
  struct Listed {
    std::u16string name;
    std::u16string algorithm;
    u32 legacySpec;
  };
  std::vector<Listed> Enum(KspHandle provider, u32* endStatus = nullptr) {
    std::vector<Listed> listed;
    void* state = nullptr;
    for (;;) {
      KspKeyName* name = nullptr;
      const u32 rv = t->EnumKeys(provider, nullptr, &name, &state, 0);
      if (rv != 0) {
        if (endStatus) *endStatus = rv;
        break;
      }
      listed.push_back({name->pszName, name->pszAlgid, name->dwLegacyKeySpec});
      EXPECT_EQ(name->dwFlags, 0u);
      EXPECT_EQ(t->FreeBuffer(name), 0u);
    }
    return listed;
  }
  // A key property's bytes ({0xEE} and the status when it fails).
  Bytes KeyProperty(KspHandle provider, KspHandle key, const char16_t* name, u32* status = nullptr) {
    u32 size = 0;
    u32 rv = t->GetKeyProperty(provider, key, name, nullptr, 0, &size, 0);
    Bytes value(size);
    if (rv == 0) rv = t->GetKeyProperty(provider, key, name, value.data(), size, &size, 0);
    if (status) *status = rv;
    if (rv != 0) return {0xEE};
    value.resize(size);
    return value;
  }
  Bytes ProviderProperty(KspHandle provider, const char16_t* name, u32* status = nullptr) {
    u32 size = 0;
    u32 rv = t->GetProviderProperty(provider, name, nullptr, 0, &size, 0);
    Bytes value(size);
    if (rv == 0) rv = t->GetProviderProperty(provider, name, value.data(), size, &size, 0);
    if (status) *status = rv;
    if (rv != 0) return {0xEE};
    value.resize(size);
    return value;
  }
  u32 SetPin(KspHandle provider, KspHandle key, const std::u16string& pin) {
    return t->SetKeyProperty(provider, key, u"SmartCardPin", reinterpret_cast<const u8*>(pin.data()),
                             static_cast<u32>(pin.size() * 2), 0);
  }
  Bytes Sign(KspHandle provider, KspHandle key, const void* padding, const Bytes& hash, u32 flags, u32* status) {
    u32 size = 0;
    *status = t->SignHash(provider, key, padding, hash.data(), Size(hash), nullptr, 0, &size, flags);
    if (*status != 0) return {};
    Bytes signature(size);
    *status = t->SignHash(provider, key, padding, hash.data(), Size(hash), signature.data(), size, &size, flags);
    signature.resize(*status == 0 ? size : 0);
    return signature;
  }
};

inline std::u16string Text(const Bytes& value) {
  if (value.size() < 2) return std::u16string();
  std::u16string text(value.size() / 2, u'\0');
  std::memcpy(text.data(), value.data(), text.size() * 2);
  return std::u16string(text.c_str());
}
inline u32 Number(const Bytes& value) {
  u32 n = 0;
  for (size_t i = 0; i < value.size() && i < 4; ++i) n |= static_cast<u32>(value[i]) << (8 * i);
  return n;
}
inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// An ECDSA signature r || s as the DER SEQUENCE openssl reads.
inline Bytes EcdsaDer(const Bytes& raw) {
  auto integer = [](const u8* at, size_t n) {
    size_t skip = 0;
    while (skip + 1 < n && at[skip] == 0) ++skip;
    Bytes value(at + skip, at + n);
    if (value[0] & 0x80) value.insert(value.begin(), 0);
    Bytes out = {0x02, static_cast<u8>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  const size_t half = raw.size() / 2;
  Bytes r = integer(raw.data(), half), s = integer(raw.data() + half, half);
  Bytes out = {0x30, static_cast<u8>(r.size() + s.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// openssl pkeyutl's verdict on a signature of the hash with the leaf's
// public key; the options choose the padding and digest.
inline bool OpensslVerifies(const std::string& folder, const Leaf& leaf, const Bytes& hash, const Bytes& signature,
                            const std::vector<std::string>& options) {
  const std::string key = folder + "/" + leaf.name + ".pub.pem";
  std::ofstream(key) << leaf.publicPem;
  WriteFile(folder + "/hash.bin", hash);
  WriteFile(folder + "/sig.bin", signature);
  std::vector<std::string> args = {"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", key, "-in",
                                   folder + "/hash.bin", "-sigfile", folder + "/sig.bin"};
  for (const std::string& option : options) {
    args.push_back("-pkeyopt");
    args.push_back(option);
  }
  return RunProgram(args).find("Signature Verified Successfully") != std::string::npos;
}

// openssl's OAEP encryption (SHA-256, MGF1 with SHA-256, the label) of the
// plain text with the leaf's public key.
inline Bytes OpensslOaepEncrypt(const std::string& folder, const Leaf& leaf, const Bytes& plain,
                                const std::string& labelHex) {
  const std::string key = folder + "/" + leaf.name + ".pub.pem";
  std::ofstream(key) << leaf.publicPem;
  WriteFile(folder + "/plain.bin", plain);
  RunProgram({"/usr/bin/openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", key, "-in", folder + "/plain.bin",
              "-out", folder + "/cipher.bin", "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
              "-pkeyopt", "rsa_mgf1_md:sha256", "-pkeyopt", "rsa_oaep_label:" + labelHex});
  return ReadFile(folder + "/cipher.bin");
}

// A fresh P-256 key of openssl's as the peer of the leaf's key: its
// ECCPUBLICBLOB (magic "ECK1", 32-byte X and Y) and the raw shared value
// Z that openssl derives with the leaf's public key. False when openssl
// failed.
inline bool OpensslEcdhPeer(const std::string& folder, const Leaf& leaf, Bytes* blob, Bytes* z) {
  const std::string ssl = "/usr/bin/openssl", peer = folder + "/peer.pem", mine = folder + "/" + leaf.name + ".pub.pem";
  std::ofstream(mine) << leaf.publicPem;
  RunProgram({ssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", peer});
  RunProgram({ssl, "pkey", "-in", peer, "-pubout", "-outform", "DER", "-out", folder + "/peer.der"});
  RunProgram({ssl, "pkeyutl", "-derive", "-inkey", peer, "-peerkey", mine, "-out", folder + "/z.bin"});
  const Bytes der = ReadFile(folder + "/peer.der");
  *z = ReadFile(folder + "/z.bin");
  if (der.size() < 65 || der[der.size() - 65] != 0x04 || z->size() != 32) return false;
  *blob = {'E', 'C', 'K', '1', 32, 0, 0, 0};
  blob->insert(blob->end(), der.end() - 64, der.end());
  return true;
}

}  // namespace ksptest
