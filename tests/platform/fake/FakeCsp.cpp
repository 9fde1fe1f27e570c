// A CryptoAPI service provider library for the router's tests: contexts
// and hashes with handles of its own (7 upwards), a 16-byte "signature"
// with the two-call rule, every other entry FALSE. FakeCspLast tells the
// handles the provider was last called with.
#include <cstdint>
#include <cstring>

using Handle = uintptr_t;

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
Handle g_next = 7;
}

extern "C" {
__attribute__((visibility("default"))) Handle FakeCspLast[2] = {0, 0};
}

FAKE_EXPORT int CPAcquireContext(Handle* prov, const char*, unsigned, void*) {
  *prov = g_next++;
  return 1;
}
FAKE_EXPORT int CPReleaseContext(Handle prov, unsigned) {
  FakeCspLast[0] = prov;
  return 1;
}
FAKE_EXPORT int CPCreateHash(Handle prov, unsigned, Handle, unsigned, Handle* hash) {
  FakeCspLast[0] = prov;
  *hash = g_next++;
  return 1;
}
FAKE_EXPORT int CPHashData(Handle prov, Handle hash, const unsigned char*, unsigned, unsigned) {
  FakeCspLast[0] = prov;
  FakeCspLast[1] = hash;
  return 1;
}
FAKE_EXPORT int CPDestroyHash(Handle prov, Handle hash) {
  FakeCspLast[0] = prov;
  FakeCspLast[1] = hash;
  return 1;
}
FAKE_EXPORT int CPSignHash(Handle prov, Handle hash, unsigned, const char16_t*, unsigned, unsigned char* signature,
                           unsigned* length) {
  FakeCspLast[0] = prov;
  FakeCspLast[1] = hash;
  if (signature && *length < 16) {
    *length = 16;
    return 0;
  }
  if (signature) std::memset(signature, 0xAB, 16);
  *length = 16;
  return 1;
}

#define FAKE_REFUSE(name, ...) \
  FAKE_EXPORT int name(__VA_ARGS__) { return 0; }
FAKE_REFUSE(CPSetProvParam, Handle, unsigned, const unsigned char*, unsigned)
FAKE_REFUSE(CPGetProvParam, Handle, unsigned, unsigned char*, unsigned*, unsigned)
FAKE_REFUSE(CPGetUserKey, Handle, unsigned, Handle*)
FAKE_REFUSE(CPGenKey, Handle, unsigned, unsigned, Handle*)
FAKE_REFUSE(CPDestroyKey, Handle, Handle)
FAKE_REFUSE(CPSetKeyParam, Handle, Handle, unsigned, const unsigned char*, unsigned)
FAKE_REFUSE(CPGetKeyParam, Handle, Handle, unsigned, unsigned char*, unsigned*, unsigned)
FAKE_REFUSE(CPExportKey, Handle, Handle, Handle, unsigned, unsigned, unsigned char*, unsigned*)
FAKE_REFUSE(CPImportKey, Handle, const unsigned char*, unsigned, Handle, unsigned, Handle*)
FAKE_REFUSE(CPDeriveKey, Handle, unsigned, Handle, unsigned, Handle*)
FAKE_REFUSE(CPDuplicateKey, Handle, Handle, unsigned*, unsigned, Handle*)
FAKE_REFUSE(CPGenRandom, Handle, unsigned, unsigned char*)
FAKE_REFUSE(CPSetHashParam, Handle, Handle, unsigned, const unsigned char*, unsigned)
FAKE_REFUSE(CPGetHashParam, Handle, Handle, unsigned, unsigned char*, unsigned*, unsigned)
FAKE_REFUSE(CPVerifySignature, Handle, Handle, const unsigned char*, unsigned, Handle, const char16_t*, unsigned)
FAKE_REFUSE(CPEncrypt, Handle, Handle, Handle, int, unsigned, unsigned char*, unsigned*, unsigned)
FAKE_REFUSE(CPDecrypt, Handle, Handle, Handle, int, unsigned, unsigned char*, unsigned*)
