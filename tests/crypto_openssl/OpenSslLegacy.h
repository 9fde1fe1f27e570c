// OpenSSL's legacy provider, which carries DES, RC2 and RC4, beside the
// default one; both are unloaded at exit so that the leak checker sees
// nothing left.
#pragma once

#include <openssl/provider.h>

inline bool OpenSslLoadLegacy() {
  struct Providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers() {
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (fallback) OSSL_PROVIDER_unload(fallback);
    }
  };
  static const Providers providers;
  return providers.legacy && providers.fallback;
}
