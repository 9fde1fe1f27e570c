// Certificates for the certificate-store tests: one made by `openssl req`
// in a private folder (self-signed RSA, with its key), and the first one of
// the system's CA bundle read with a small PEM reader.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/Encoding.h"

namespace cert_test {

inline std::vector<u8> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The DER of the first "CERTIFICATE" block of a PEM text; empty when none.
inline std::vector<u8> PemToDer(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t from = pem.find(begin), to = pem.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return {};
  std::string body;
  for (char c : pem.substr(from + begin.size(), to - from - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ') body += c;
  }
  u8* der = nullptr;
  int length = Base64Decode(&der, body.c_str(), static_cast<u32>(body.size()));
  std::vector<u8> out;
  if (length > 0 && der) out.assign(der, der + length);
  std::free(der);
  return out;
}

// A self-signed certificate with the subject "CN=<cn>, O=Vemox" made in the
// folder; empty when the command is missing.
inline std::vector<u8> MakeCertificate(const std::string& folder, const std::string& cn) {
  std::string der = folder + "/" + cn + ".der";
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout '" + folder +
                        "/" + cn + ".key' -out '" + der + "' -outform DER -subj '/CN=" + cn +
                        "/O=Vemox' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return ReadBytes(der);
}

// The first certificate of the system's CA folder; empty when there is none.
inline std::vector<u8> SystemCaCertificate() {
  const std::string folder = "/usr/share/ca-certificates/mozilla";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return {};
  std::vector<std::string> names;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".crt") == 0) names.push_back(name);
  }
  closedir(dir);
  if (names.empty()) return {};
  std::sort(names.begin(), names.end());
  std::ifstream in(folder + "/" + names[0]);
  std::stringstream text;
  text << in.rdbuf();
  return PemToDer(text.str());
}

}  // namespace cert_test
