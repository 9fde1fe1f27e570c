// A root CA and two signing leaves under it (RSA-2048 and P-256), each also
// as a PKCS#12 file and in DER, with its public key; made by openssl in a
// folder of its own, for the tests that sign through the plug-in object.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "pkcs11/HelperPkcs11CryptoSupport.h"

namespace signpki {

constexpr char kPkcs12Password[] = "test1234";

struct SignPki {
  std::string dir;
  bool ok = false;
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// Subjects "<prefix> Test Root", "<prefix> rsa user", "<prefix> ec user";
// withRoot puts the root into the leaves' PKCS#12 files too.
inline SignPki Make(const std::string& prefix, bool withRoot) {
  using testbytes::Bytes;
  SignPki pki;
  if (!cryptotest::HaveOpenssl()) return pki;
  std::string folder = "/tmp/vemox-sign-pki-XXXXXX";
  if (!mkdtemp(folder.data())) return pki;
  pki.dir = folder;
  const auto file = [&](const std::string& name, const std::string& text) {
    cryptotest::WriteFile(pki.Path(name), Bytes(text.begin(), text.end()));
  };
  file("v3.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\n"
                 "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n");
  file("leaf.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,nonRepudiation,keyEncipherment,"
                   "keyAgreement\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
  bool ok = cryptotest::OpensslOk({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki.Path("root.key"),
                                   "-out", pki.Path("root.pem"), "-subj", "/CN=" + prefix + " Test Root", "-days",
                                   "30", "-extensions", "ca", "-config", pki.Path("v3.cnf")});
  for (const std::string name : {"rsa", "ec"}) {
    std::vector<std::string> request = {"req", "-new", "-newkey", name == "rsa" ? "rsa:2048" : "ec", "-nodes",
                                        "-keyout", pki.Path(name + ".key"), "-out", pki.Path(name + ".csr"),
                                        "-subj", "/CN=" + prefix + " " + name + " user"};
    if (name == "ec") request.insert(request.end(), {"-pkeyopt", "ec_paramgen_curve:P-256"});
    std::vector<std::string> pkcs12 = {"pkcs12", "-export", "-in", pki.Path(name + ".pem"), "-inkey",
                                       pki.Path(name + ".key"), "-out", pki.Path(name + ".p12"), "-passout",
                                       std::string("pass:") + kPkcs12Password, "-keypbe", "PBE-SHA1-3DES",
                                       "-certpbe", "PBE-SHA1-3DES"};
    if (withRoot) pkcs12.insert(pkcs12.end(), {"-certfile", pki.Path("root.pem")});
    ok = ok && cryptotest::OpensslOk(request) &&
         cryptotest::OpensslOk({"x509", "-req", "-in", pki.Path(name + ".csr"), "-CA", pki.Path("root.pem"),
                                "-CAkey", pki.Path("root.key"), "-CAcreateserial", "-days", "30", "-extfile",
                                pki.Path("leaf.ext"), "-out", pki.Path(name + ".pem")}) &&
         cryptotest::OpensslOk(pkcs12) &&
         cryptotest::OpensslOk({"x509", "-in", pki.Path(name + ".pem"), "-outform", "DER", "-out",
                                pki.Path(name + ".der")}) &&
         cryptotest::OpensslOk({"pkey", "-in", pki.Path(name + ".key"), "-pubout", "-out", pki.Path(name + ".pub")});
  }
  pki.ok = ok;
  return pki;
}

// The leaf's PKCS#12 file imported into the token of a session whose user
// is logged in: its key and certificate (and what else the file holds).
inline CK_RV ImportLeaf(const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const SignPki& pki,
                        const std::string& leaf) {
  constexpr CK_OBJECT_CLASS kPkcs12Class = 0xFFFF0001;
  testbytes::Bytes file = cryptotest::ReadFile(pki.Path(leaf + ".p12"));
  CK_OBJECT_CLASS importClass = kPkcs12Class;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE t[4] = {{CKA_CLASS, &importClass, sizeof importClass},
                       {CKA_VALUE, file.data(), static_cast<CK_ULONG>(file.size())},
                       {CKA_PASSWORD, const_cast<char*>(kPkcs12Password), sizeof kPkcs12Password - 1},
                       {CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE handle = 0;
  return f->C_CreateObject(session, t, 4, &handle);
}

}  // namespace signpki
