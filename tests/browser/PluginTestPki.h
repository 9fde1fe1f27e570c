// The signing certificates of the plug-in tests: a root CA and two signing
// leaves under it (RSA-2048 and P-256), each also as a PKCS#12 file, made
// once by openssl in a folder of its own; and the Base64 forms the plug-in
// object speaks.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/Encoding.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace plugintest {

using testbytes::Bytes;

constexpr char kP12Password[] = "test1234";
constexpr u32 kPkcs12Class = 0xFFFF0001;

struct SignPki {
  std::string dir;
  bool ok = false;
  static const SignPki& Get() {
    static const SignPki pki = Make();
    return pki;
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }

 private:
  static SignPki Make() {
    SignPki pki;
    if (!cryptotest::HaveOpenssl()) return pki;
    char folder[] = "/tmp/vemox-plg-pki-XXXXXX";
    if (!mkdtemp(folder)) return pki;
    pki.dir = folder;
    const auto file = [&](const std::string& name, const std::string& text) {
      cryptotest::WriteFile(pki.Path(name), Bytes(text.begin(), text.end()));
    };
    file("v3.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\n"
                   "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n");
    file("leaf.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,nonRepudiation,keyEncipherment,"
                     "keyAgreement\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    bool ok = cryptotest::OpensslOk({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki.Path("root.key"),
                                     "-out", pki.Path("root.pem"), "-subj", "/CN=Plugin Test Root", "-days", "30",
                                     "-extensions", "ca", "-config", pki.Path("v3.cnf")});
    for (const char* name : {"rsa", "ec"}) {
      const std::string spec = std::string(name) == "rsa" ? "rsa:2048" : "ec";
      std::vector<std::string> request = {"req", "-new", "-newkey", spec, "-nodes", "-keyout", pki.Path(std::string(name) + ".key"),
                                          "-out", pki.Path(std::string(name) + ".csr"), "-subj",
                                          std::string("/CN=Plugin ") + name + " user"};
      if (spec == "ec") request.insert(request.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
      cryptotest::Openssl(request);
      cryptotest::Openssl({"x509", "-req", "-in", pki.Path(std::string(name) + ".csr"), "-CA", pki.Path("root.pem"),
                           "-CAkey", pki.Path("root.key"), "-CAcreateserial", "-days", "30", "-extfile",
                           pki.Path("leaf.ext"), "-out", pki.Path(std::string(name) + ".pem")});
      cryptotest::Openssl({"pkcs12", "-export", "-in", pki.Path(std::string(name) + ".pem"), "-inkey",
                           pki.Path(std::string(name) + ".key"), "-out", pki.Path(std::string(name) + ".p12"),
                           "-passout", std::string("pass:") + kP12Password, "-keypbe", "PBE-SHA1-3DES", "-certpbe",
                           "PBE-SHA1-3DES"});
      cryptotest::Openssl({"x509", "-in", pki.Path(std::string(name) + ".pem"), "-outform", "DER", "-out",
                           pki.Path(std::string(name) + ".der")});
      cryptotest::Openssl({"pkey", "-in", pki.Path(std::string(name) + ".key"), "-pubout", "-out",
                           pki.Path(std::string(name) + ".pub")});
      ok = ok && !cryptotest::ReadFile(pki.Path(std::string(name) + ".p12")).empty();
    }
    pki.ok = ok;
    return pki;
  }
};

// Imports a leaf's PKCS#12 file ("rsa" or "ec") as token objects through a
// logged-in read-write session.
inline CK_RV ImportLeaf(const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const char* name) {
  Bytes file = cryptotest::ReadFile(SignPki::Get().Path(std::string(name) + ".p12"));
  CK_OBJECT_CLASS importClass = kPkcs12Class;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE t[4] = {{CKA_CLASS, &importClass, 4},
                       {CKA_VALUE, file.data(), static_cast<CK_ULONG>(file.size())},
                       {CKA_PASSWORD, const_cast<char*>(kP12Password), 8},
                       {CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE handle = 0;
  return f->C_CreateObject(session, t, 4, &handle);
}

inline Bytes FromBase64(const std::string& text) {
  u8* out = nullptr;
  const int n = Base64Decode(&out, text.c_str(), static_cast<u32>(text.size()));
  Bytes bytes(out, out + (n > 0 ? n : 0));
  std::free(out);
  return bytes;
}

inline std::string ToBase64(const Bytes& bytes) {
  char* text = Base64Encode(bytes.data(), static_cast<u32>(bytes.size()));
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

}  // namespace plugintest
