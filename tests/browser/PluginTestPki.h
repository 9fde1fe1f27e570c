// The signing certificates of the plug-in tests (a root CA and two signing
// leaves under it, RSA-2048 and P-256, each also as a PKCS#12 file) and the
// Base64 forms the plug-in object speaks.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "browser/SignPki.h"
#include "core/Encoding.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace plugintest {

using testbytes::Bytes;

// The plug-in tests' one PKI, made once.
struct SignPki {
  static const signpki::SignPki& Get() {
    static const signpki::SignPki pki = signpki::Make("Plugin", false);
    return pki;
  }
};

// Imports a leaf's PKCS#12 file ("rsa" or "ec") as token objects through a
// logged-in read-write session.
inline CK_RV ImportLeaf(const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const char* name) {
  return signpki::ImportLeaf(f, session, SignPki::Get(), name);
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
