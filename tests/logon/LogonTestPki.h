// Logon certificates made once per test program by the openssl program (a
// test oracle, never linked): P-256 leaves of one CA with a user principal
// name and digitalSignature ("ann", "bob"), an expired one ("old"), one
// without a principal name ("noupn") and one without digitalSignature
// ("nosign").
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "common/RunProgram.h"
#include "winprov/KspTestSupport.h"

namespace logontest {

// A test has to look at ok before it asks for a leaf. The map may be empty or partly filled when
// ok is false.
struct LogonPki {
  std::map<std::string, ksptest::Leaf> leaves;
  bool ok = false;

  static const LogonPki& Get() {
    // The local static runs Make on the first call and keeps its result for the life of the
    // program. A failure is kept as well and not tried again.
    static const LogonPki pki = Make();
    return pki;
  }
  // An unknown name throws from at() and does not add an empty leaf, which the const map would not
  // allow anyway.
  const ksptest::Leaf& operator[](const std::string& name) const { return leaves.at(name); }

 private:
  // The results of the openssl runs are not looked at one by one. Success is judged at the end of
  // each round by whether the key and certificate files can be read.
  static LogonPki Make() {
    LogonPki pki;
    const std::string ssl = "/usr/bin/openssl";
    if (access(ssl.c_str(), X_OK) != 0) return pki;
    // mkdtemp writes the final name into this array, so it must be writable, and dir can be copied
    // from it only after the call.
    char folder[] = "/tmp/vemox-logon-pki-XXXXXX";
    if (!mkdtemp(folder)) return pki;
    const std::string dir = folder;
    auto path = [&](const std::string& name) { return dir + "/" + name; };
    // The CA key is written without a passphrase, so the later signing runs need no input.
    RunProgram({ssl,
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:P-256",
                "-nodes",
                "-keyout",
                path("ca.key"),
                "-out",
                path("ca.pem"),
                "-subj",
                "/CN=Logon Test CA",
                "-days",
                "30",
                "-addext",
                "basicConstraints=critical,CA:true",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
    // "openssl ca" keeps a database and expects this file to exist, even if it is empty. The
    // serial file written below gives the first number, which is read as hexadecimal.
    std::ofstream(path("index.txt")).close();
    std::ofstream(path("ca.cnf"))
        << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << path("index.txt") << "\nnew_certs_dir=" << dir
        << "\nserial=" << path("serial")
        << "\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n";
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before openssl reads it.
    std::ofstream(path("serial")) << "1000\n";
    struct Spec {
      const char* name;
      const char* extensions;
      bool expired;
    };
    const Spec specs[] = {
        {"ann", "keyUsage=critical,digitalSignature\nsubjectAltName=otherName:msUPN;UTF8:ann@example.test\n",
         false},
        {"bob", "keyUsage=critical,digitalSignature\nsubjectAltName=otherName:msUPN;UTF8:bob@example.test\n",
         false},
        {"old", "keyUsage=critical,digitalSignature\nsubjectAltName=otherName:msUPN;UTF8:old@example.test\n",
         true},
        {"noupn", "keyUsage=critical,digitalSignature\n", false},
        {"nosign", "keyUsage=critical,keyAgreement\nsubjectAltName=otherName:msUPN;UTF8:kay@example.test\n",
         false},
    };
    for (const Spec& spec : specs) {
      const std::string n = spec.name;
      RunProgram({ssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                  path(n + ".key")});
      std::ofstream(path(n + ".ext")) << "basicConstraints=CA:false\n" << spec.extensions;
      RunProgram({ssl, "req", "-new", "-key", path(n + ".key"), "-subj", "/CN=Logon " + n, "-out",
                  path(n + ".csr")});
      // The "ca" command takes explicit start and end times, which is how "old" gets a validity
      // that is already over. -batch keeps it from asking for confirmation.
      RunProgram({ssl,          "ca",
                  "-batch",     "-notext",
                  "-config",    path("ca.cnf"),
                  "-cert",      path("ca.pem"),
                  "-keyfile",   path("ca.key"),
                  "-in",        path(n + ".csr"),
                  "-out",       path(n + ".pem"),
                  "-extfile",   path(n + ".ext"),
                  "-startdate", spec.expired ? "20200101000000Z" : "20250101000000Z",
                  "-enddate",   spec.expired ? "20210101000000Z" : "20990101000000Z"});
      RunProgram({ssl, "x509", "-in", path(n + ".pem"), "-outform", "DER", "-out", path(n + ".der")});
      RunProgram({ssl, "pkcs8", "-topk8", "-nocrypt", "-in", path(n + ".key"), "-outform", "DER", "-out",
                  path(n + ".p8")});
      ksptest::Leaf leaf;
      leaf.name = n;
      leaf.key = ksptest::ReadFile(path(n + ".p8"));
      leaf.certificate = ksptest::ReadFile(path(n + ".der"));
      // One missing file gives up the whole set. The folder holds private keys and is removed on
      // this way out as well as on the normal one.
      if (leaf.key.empty() || leaf.certificate.empty()) {
        RunProgram({"/bin/rm", "-rf", dir});
        return pki;
      }
      pki.leaves[n] = leaf;
    }
    RunProgram({"/bin/rm", "-rf", dir});
    pki.ok = true;
    return pki;
  }
};

}  // namespace logontest
