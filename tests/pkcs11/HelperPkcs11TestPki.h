// Certificates and keys for the convenience-layer tests, made once per test
// program by the openssl program (a test oracle, never linked): an EC root
// and intermediate CA, an RSA leaf with its PKCS#8 key, and an EC leaf.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "core/Types.h"

// Holds the finished material as DER bytes. The members other than ok may be empty when a step
// failed, so a test has to look at ok before it uses them.
struct HelperPkcs11TestPki {
  std::vector<u8> root, intermediate, leaf, leafKey, leafPublicKey, ecLeaf;
  bool ok = false;

  // The function-local static runs Make on the first call and hands the same object to later
  // callers, so the slow key generation happens once per process.
  static const HelperPkcs11TestPki& Get() {
    static const HelperPkcs11TestPki pki = Make();
    return pki;
  }

 private:
  // A file that does not exist gives an empty vector rather than an error; Make relies on this to
  // notice a failed step.
  static std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static HelperPkcs11TestPki Make() {
    HelperPkcs11TestPki pki;
    // Without an executable openssl the result comes back with ok still false and its vectors
    // empty.
    if (access("/usr/bin/openssl", X_OK) != 0) return pki;
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/vemox-pki-XXXXXX";
    if (!mkdtemp(folder)) return pki;
    const std::string dir = folder;
    auto path = [&](const char* name) { return dir + "/" + name; };
    const std::string ssl = "/usr/bin/openssl";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(path("ca.ext")) << "basicConstraints=critical,CA:true\nsubjectKeyIdentifier=hash\n"
                                     "authorityKeyIdentifier=keyid\nkeyUsage=critical,keyCertSign,cRLSign\n";
    std::ofstream(path("leaf.ext")) << "basicConstraints=CA:false\nsubjectKeyIdentifier=hash\n"
                                       "authorityKeyIdentifier=keyid\nkeyUsage=critical,digitalSignature,"
                                       "keyEncipherment\n";
    // The order matters, as later steps read the files of earlier ones: the root signs the
    // intermediate, whose DER form is turned into PEM because the two leaf signings take it as
    // their CA file. The serial numbers 2, 3 and 4 keep the issued certificates distinct.
    const std::vector<std::vector<std::string>> steps = {
        {ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         path("root.key"), "-out", path("root.pem"), "-subj", "/CN=Test Root", "-days", "30", "-addext",
         "basicConstraints=critical,CA:true", "-addext", "subjectKeyIdentifier=hash", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {ssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         path("inter.key"), "-out", path("inter.csr"), "-subj", "/CN=Test Intermediate"},
        {ssl, "x509", "-req", "-in", path("inter.csr"), "-CA", path("root.pem"), "-CAkey", path("root.key"),
         "-set_serial", "2", "-days", "30", "-extfile", path("ca.ext"), "-outform", "DER", "-out",
         path("inter.der")},
        {ssl, "x509", "-in", path("inter.der"), "-inform", "DER", "-out", path("inter.pem")},
        {ssl, "x509", "-in", path("root.pem"), "-outform", "DER", "-out", path("root.der")},
        {ssl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path("leaf.key")},
        {ssl, "pkcs8", "-topk8", "-nocrypt", "-in", path("leaf.key"), "-outform", "DER", "-out", path("leaf.p8")},
        {ssl, "pkey", "-in", path("leaf.key"), "-pubout", "-outform", "DER", "-out", path("leaf.spki")},
        {ssl, "req", "-new", "-key", path("leaf.key"), "-subj", "/CN=Test Leaf", "-out", path("leaf.csr")},
        {ssl, "x509", "-req", "-in", path("leaf.csr"), "-CA", path("inter.pem"), "-CAkey", path("inter.key"),
         "-set_serial", "3", "-days", "30", "-extfile", path("leaf.ext"), "-outform", "DER", "-out",
         path("leaf.der")},
        {ssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         path("ec.key"), "-out", path("ec.csr"), "-subj", "/CN=Test EC Leaf"},
        {ssl, "x509", "-req", "-in", path("ec.csr"), "-CA", path("inter.pem"), "-CAkey", path("inter.key"),
         "-set_serial", "4", "-days", "30", "-extfile", path("leaf.ext"), "-outform", "DER", "-out",
         path("ec.der")},
    };
    // Results are not looked at here; a failed step shows up as a missing or empty output file in
    // the reads that follow.
    for (const auto& step : steps) RunProgram(step);
    pki.root = ReadFile(path("root.der"));
    pki.intermediate = ReadFile(path("inter.der"));
    pki.leaf = ReadFile(path("leaf.der"));
    pki.leafKey = ReadFile(path("leaf.p8"));
    pki.leafPublicKey = ReadFile(path("leaf.spki"));
    pki.ecLeaf = ReadFile(path("ec.der"));
    // The folder also holds the private keys, and it may go only after the six files have been
    // read into memory.
    RunProgram({"/bin/rm", "-rf", dir});
    // One empty result is enough to make the whole set unusable.
    pki.ok = !pki.root.empty() && !pki.intermediate.empty() && !pki.leaf.empty() && !pki.leafKey.empty() &&
             !pki.leafPublicKey.empty() && !pki.ecLeaf.empty();
    return pki;
  }
};
