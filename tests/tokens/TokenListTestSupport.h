// Certificates for the token list and token event tests, made by the
// openssl program (a test oracle, never linked): self-signed EC
// certificates with a chosen subject and validity.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "core/Types.h"

inline std::vector<u8> MakeTestCertificate(const std::string& subject, u32 days) {
  if (access("/usr/bin/openssl", X_OK) != 0) return {};
  char folder[] = "/tmp/vemox-tlcert-XXXXXX";
  if (!mkdtemp(folder)) return {};
  const std::string dir = folder;
  RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.der", "-outform", "DER", "-subj",
              subject, "-days", std::to_string(days)});
  std::ifstream in(dir + "/cert.der", std::ios::binary);
  std::vector<u8> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RunProgram({"/bin/rm", "-rf", dir});
  return der;
}
