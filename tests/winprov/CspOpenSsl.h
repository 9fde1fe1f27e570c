// openssl's command line as the oracle of the provider's ciphers: files in
// and out of a folder, the public key of a certificate or of a P-256 point
// as PEM, and a run that tells whether openssl wrote its output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "core/Types.h"

namespace cspssl {

using Bytes = std::vector<u8>;

inline bool Available() { return access("/usr/bin/openssl", X_OK) == 0; }

inline Bytes Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Write(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::string Hex(const Bytes& data) {
  std::string text;
  char two[3];
  for (u8 b : data) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// openssl with the arguments; true when it exited with 0 and the output
// file (the path after "-out") is there.
inline bool Run(std::vector<std::string> args) {
  std::string out;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-out") out = args[i + 1];
  if (!out.empty()) std::filesystem::remove(out);
  args.insert(args.begin(), "/usr/bin/openssl");
  RunProgram(args);
  return !out.empty() && std::filesystem::exists(out);
}

// The PEM public key of a DER certificate.
inline bool CertificatePublicKey(const Bytes& der, const std::string& pem) {
  Write(pem + ".der", der);
  return Run({"x509", "-inform", "DER", "-in", pem + ".der", "-pubkey", "-noout", "-out", pem});
}

// The PEM public key of an uncompressed P-256 point.
inline bool PointPublicKey(const Bytes& point, const std::string& pem) {
  Bytes der = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
               0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  der.insert(der.end(), point.begin(), point.end());
  Write(pem + ".der", der);
  return Run({"pkey", "-pubin", "-inform", "DER", "-in", pem + ".der", "-out", pem});
}

// A new P-256 key of openssl's (PEM) and its uncompressed point.
inline bool PeerKey(const std::string& pem, Bytes* point) {
  if (!Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", pem})) return false;
  if (!Run({"pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", pem + ".pub"})) return false;
  const Bytes der = Read(pem + ".pub");
  if (der.size() < 65) return false;
  point->assign(der.end() - 65, der.end());
  return true;
}

}  // namespace cspssl
