// The three-level test PKI of the CMS and chain tests, made by the openssl
// program (the oracle, run and never linked) in a private folder: a root
// CA, an intermediate CA under it, and under that an RSA end entity (digital
// signature and key encipherment) and an EC P-256 one (digital signature and
// key agreement), each also as a PKCS#12 file for a soft token; a
// self-signed look-alike of the root with another key; and an EC root with
// an ECDSA-signed end entity.
#pragma once

#include <string>
#include <vector>

#include "pki/DerPkcs10TestSupport.h"

namespace cmstest {

using testbytes::Bytes;

constexpr char kP12Password[] = "test1234";

// True when openssl ran and exited with 0; what it prints is dropped.
inline bool OpensslQuiet(std::vector<std::string> args) {
  args.insert(args.begin(), cryptotest::kOpenssl);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TestPki {
 public:
  // False when a step of openssl failed; the folder keeps what it made.
  bool Build() {
    const auto ok = [](std::vector<std::string> args) { return OpensslQuiet(std::move(args)); };
    const std::string root = Path("root"), ca = Path("ca"), fake = Path("fake");
    Write("root.ext",
          "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier=hash\n");
    Write("ca.ext",
          "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    Write("rsa.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
          "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    Write("ec.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
          "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    if (!ok({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root + ".key", "-out", root + ".pem",
             "-subj", "/O=Vemox Test/CN=Vemox Test Root", "-days", "3650", "-extensions", "v3", "-config",
             Config("root.ext")}))
      return false;
    if (!ok({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", fake + ".key", "-out", fake + ".pem",
             "-subj", "/O=Vemox Test/CN=Vemox Test Root", "-days", "3650", "-extensions", "v3", "-config",
             Config("root.ext")}))
      return false;
    if (!Issue("ca", "rsa:2048", "/O=Vemox Test/CN=Vemox Test Intermediate", "root", "ca.ext")) return false;
    if (!Issue("rsa", "rsa:2048", "/O=Vemox Test/CN=Vemox RSA User", "ca", "rsa.ext")) return false;
    if (!ok({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Path("ec.key")}))
      return false;
    if (!Issue("ec", "", "/O=Vemox Test/CN=Vemox EC User", "ca", "ec.ext")) return false;
    // An EC authority with an ECDSA-signed end entity.
    if (!ok({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             Path("ecroot") + ".key", "-out", Path("ecroot") + ".pem", "-subj",
             "/O=Vemox Test/CN=Vemox EC Root", "-days", "3650", "-extensions", "v3", "-config",
             Config("root.ext")}))
      return false;
    if (!Issue("ecleaf", "ec:" + Path("ecroot") + ".pem", "/O=Vemox Test/CN=Vemox EC Leaf", "ecroot",
               "ec.ext"))
      return false;
    for (const char* name : {"rsa", "ec"}) {
      if (!ok({"pkcs12", "-export", "-in", Path(name) + ".pem", "-inkey", Path(name) + ".key", "-out",
               Path(name) + ".p12", "-passout", std::string("pass:") + kP12Password, "-keypbe",
               "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES"}))
        return false;
    }
    for (const char* name : {"root", "ca", "rsa", "ec", "fake", "ecroot", "ecleaf"}) {
      if (!ok({"x509", "-in", Path(name) + ".pem", "-outform", "DER", "-out", Path(name) + ".der"}))
        return false;
    }
    return true;
  }

  std::string Path(const std::string& name) const { return folder_.Path(name); }
  Bytes Der(const std::string& name) const { return cryptotest::ReadFile(Path(name) + ".der"); }
  Bytes File(const std::string& name) const { return cryptotest::ReadFile(Path(name)); }
  void Write(const std::string& name, const std::string& text) const {
    cryptotest::WriteFile(Path(name), Bytes(text.begin(), text.end()));
  }
  void WriteBytes(const std::string& name, const Bytes& bytes) const {
    cryptotest::WriteFile(Path(name), bytes);
  }

 private:
  // An openssl configuration whose section v3 holds the extensions.
  std::string Config(const std::string& extensions) const {
    const Bytes ext = File(extensions);
    const std::string name = extensions + ".cnf";
    Write(name, "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" + std::string(ext.begin(), ext.end()));
    return Path(name);
  }

  bool Issue(const std::string& name, const std::string& keySpec, const std::string& subject,
             const std::string& issuer, const std::string& extensions) {
    const auto ok = [](std::vector<std::string> args) { return OpensslQuiet(std::move(args)); };
    std::vector<std::string> request = {"req", "-new", "-subj", subject, "-out", Path(name) + ".csr"};
    if (keySpec.empty()) {
      request.insert(request.end(), {"-key", Path(name) + ".key"});
    } else {
      request.insert(request.end(), {"-newkey", keySpec, "-nodes", "-keyout", Path(name) + ".key"});
    }
    if (!ok(request)) return false;
    return ok({"x509", "-req", "-in", Path(name) + ".csr", "-CA", Path(issuer) + ".pem", "-CAkey",
               Path(issuer) + ".key", "-CAcreateserial", "-days", "1825", "-extfile", Path(extensions),
               "-out", Path(name) + ".pem"});
  }

  requesttest::TempFolder folder_;
};

}  // namespace cmstest
