// What the cryptography tests share: the openssl program as the oracle (run,
// never linked), files for it, and the DER forms it reads and writes.
#pragma once

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/RunProgram.h"
#include "pkcs11/FunctionListLayout.h"

namespace cryptotest {

using testbytes::Bytes;

constexpr char kOpenssl[] = "/usr/bin/openssl";

inline bool HaveOpenssl() { return access(kOpenssl, X_OK) == 0; }

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What openssl printed; "" when it failed.
inline std::string Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenssl);
  return RunProgram(args);
}

// True when openssl ran and exited with 0.
inline bool OpensslOk(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenssl);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, kOpenssl, nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline Bytes Element(u8 tag, const Bytes& content) {
  Bytes out = {tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<u8>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Unsigned(Bytes value) {
  while (value.size() > 1 && value[0] == 0 && value[1] < 0x80) value.erase(value.begin());
  if (!value.empty() && value[0] >= 0x80) value.insert(value.begin(), 0);
  return Element(0x02, value);
}

// SubjectPublicKeyInfo of an RSA key.
inline Bytes RsaSpki(const Bytes& modulus, const Bytes& exponent) {
  const Bytes algorithm = testbytes::Hex("300d06092a864886f70d0101010500");
  Bytes key = Unsigned(modulus);
  const Bytes e = Unsigned(exponent);
  key.insert(key.end(), e.begin(), e.end());
  Bytes bits = {0};
  const Bytes sequence = Element(0x30, key);
  bits.insert(bits.end(), sequence.begin(), sequence.end());
  Bytes content = algorithm;
  const Bytes bitString = Element(0x03, bits);
  content.insert(content.end(), bitString.begin(), bitString.end());
  return Element(0x30, content);
}

// SubjectPublicKeyInfo of a P-256 point (04 || X || Y).
inline Bytes P256Spki(const Bytes& point) {
  Bytes out = testbytes::Hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  out.insert(out.end(), point.begin(), point.end());
  return out;
}

// An ECDSA signature r || s as DER, and back.
inline Bytes EcdsaToDer(const Bytes& raw) {
  const size_t half = raw.size() / 2;
  Bytes content = Unsigned(Bytes(raw.begin(), raw.begin() + half));
  const Bytes s = Unsigned(Bytes(raw.begin() + half, raw.end()));
  content.insert(content.end(), s.begin(), s.end());
  return Element(0x30, content);
}

inline Bytes EcdsaFromDer(const Bytes& der, size_t half) {
  Bytes raw;
  size_t at = 2;
  for (int i = 0; i < 2 && at + 2 <= der.size(); ++i) {
    const size_t n = der[at + 1];
    Bytes value(der.begin() + at + 2, der.begin() + at + 2 + n);
    while (value.size() > half) value.erase(value.begin());
    raw.insert(raw.end(), half - value.size(), 0);
    raw.insert(raw.end(), value.begin(), value.end());
    at += 2 + n;
  }
  return raw;
}

inline Bytes Pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(i * 7 + (i >> 8));
  return out;
}

inline CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// One attribute value read whole; empty when it cannot be read.
inline Bytes ReadAttribute(const CK_FUNCTION_LIST* list, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (list->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
      a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return {};
  }
  Bytes value(a.ulValueLen);
  a.pValue = value.data();
  if (list->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return {};
  return value;
}

}  // namespace cryptotest
