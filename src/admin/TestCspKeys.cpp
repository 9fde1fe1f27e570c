/*
 * Tests whether a provider can create RSA and elliptic-curve keys in a container and take them in
 * from outside, proving the key usable by signing and verifying with it. Both families walk the
 * same table of key kinds, one combining it with the hashes and the other with the ciphers that
 * protect the imported blob. Each case works in its own container, which must be created before a
 * key can be generated or imported.
 */
#include "admin/TestCspKeys.h"

#include <cstdio>
#include <string>
#include <utility>

#include "admin/TestCng.h"
#include "admin/TestCsp.h"
#include "core/Memory.h"
#include "pki/CapiNames.h"
#include "system/LoadAdvapi32.h"

namespace {

struct KeyKind {
  u32 algorithm;
  u32 bits;
};
// The row index becomes part of the container names, so reordering the rows renames the
// containers.
const KeyKind kKeyKinds[] = {{kCalgRsaSign, 1024}, {kCalgRsaSign, 2048}, {kCalgRsaKeyx, 1024}, {kCalgRsaKeyx, 2048},
                             {kCalgEcdsa, 256},    {kCalgEcdsa, 384},    {kCalgEcdsa, 521},    {kCalgEcdh, 256},
                             {kCalgEcdh, 384},     {kCalgEcdh, 521}};

bool GenerateKey(const char* provider, const std::string& container, const char* pin, const KeyKind& kind,
                 u32 hash) {
  const u32 keySpec = CapiKeySpecFromAlg(kind.algorithm, kind.bits);
  CTestCspContainer box(provider, container);
  if (!box.Create(pin, keySpec)) return false;
  // The upper 16 bits of the flags carry the key length, for example 2048 << 16 = 0x08000000.
  if (!LoadAdvapi32().CryptGenKey(box.Context(), keySpec, kind.bits << 16, box.Key())) return false;
  return TestCspSignVerify(box.Context(), *box.Key(), keySpec, hash);
}

// Makes a private key blob in memory, encrypts it under a fresh session key and imports it with
// that key, so the provider itself must undo the encryption. The 8-byte blob header stays in
// clear, as CryptoAPI expects.
bool ImportKey(const char* provider, const std::string& container, const char* pin, const KeyKind& kind,
               u32 cipher, u32 hash) {
  CLoadAdvapi32& advapi = LoadAdvapi32();
  TestBytes blob;
  if (!TestCspMakeKeyBlob(kind.algorithm, kind.bits, true, &blob, nullptr)) return false;
  struct Wipe {
    TestBytes* bytes;
    ~Wipe() { SecureWipe(bytes->data(), static_cast<u32>(bytes->size())); }
  } wipe{&blob};
  const u32 keySpec = CapiKeySpecFromAlg(kind.algorithm, kind.bits);
  CTestCspContainer box(provider, container);
  // The size check keeps the subtraction of the header below from wrapping round.
  if (!box.Create(pin, keySpec) || blob.size() <= 8) return false;
  WinCryptKey session = 0, copy = 0;
  if (!advapi.CryptGenKey(box.Context(), cipher, 0, &session)) return false;
  // Encrypting with a duplicate leaves the session key in its initial state, from which the import
  // has to decrypt.
  bool ok = advapi.CryptDuplicateKey(session, nullptr, 0, &copy) != 0;
  u32 length = static_cast<u32>(blob.size()) - 8;
  if (ok) {
    // Room for the padding of the last block.
    blob.resize(blob.size() + 32);
    // Encrypts in place behind the header and sets length to the padded size. With 16-byte blocks,
    // a body of 588 bytes grows to 592, so 600 bytes are imported with the header.
    ok = advapi.CryptEncrypt(copy, 0, 1, 0, blob.data() + 8, &length, static_cast<u32>(blob.size()) - 8) != 0;
    advapi.CryptDestroyKey(copy);
  }
  // A failed step skips the ones after it, but control still reaches the destruction of the
  // session key, which comes before box goes out of scope.
  ok = ok && advapi.CryptImportKey(box.Context(), blob.data(), length + 8, session, 0, box.Key()) &&
       TestCspSignVerify(box.Context(), *box.Key(), keySpec, hash);
  advapi.CryptDestroyKey(session);
  return ok;
}

}  // namespace

bool TestCspGenerateKeys(u32 id, const char* provider, const char* reader, const char* pin,
                         TestReportCallback report) {
  CTestCspFamily family(id, "CSP Generate Key", provider, report);
  const TestCspLists& lists = family.Lists();
  // Ten key kinds with four hashes give 40 cases.
  for (u32 k = 0; k < sizeof kKeyKinds / sizeof kKeyKinds[0]; ++k) {
    const KeyKind& kind = kKeyKinds[k];
    const std::string label1 = TestCspKeyLabel(kind.algorithm, kind.bits);
    for (u32 h = 0; h < 4; ++h) {
      const u32 hash = kTestCspHashes[h];
      const std::string container = TestCspContainer(reader, "GEN_", TestCspDigits(k, h).c_str());
      // Whether the hash fits the key size is passed apart from whether the provider lists both
      // algorithms.
      family.Case(label1.c_str(), CapiAlgShortName(hash), TestCspHashFitsKey(lists.hashes, hash, kind.bits),
                  TestCspHasAlgorithm(lists.keys, kind.algorithm, kind.bits) &&
                      TestCspHasAlgorithm(lists.hashes, hash, 0),
                  [&] { return GenerateKey(provider, container, pin, kind, hash); });
    }
  }
  return true;
}

bool TestCspImportKeys(u32 id, const char* provider, const char* reader, const char* pin,
                       TestReportCallback report) {
  CTestCspFamily family(id, "CSP Import Key", provider, report);
  const TestCspLists& lists = family.Lists();
  // The cipher varies here, so one hash serves the whole family: the first in the table that the
  // provider lists. If none is found, SHA-512 stays and is itself checked against the list in each
  // case.
  u32 hash = kCalgSha512;
  for (u32 candidate : kTestCspHashes) {
    if (TestCspHasAlgorithm(lists.hashes, candidate, 0)) {
      hash = candidate;
      break;
    }
  }
  for (u32 k = 0; k < sizeof kKeyKinds / sizeof kKeyKinds[0]; ++k) {
    const KeyKind& kind = kKeyKinds[k];
    const std::string label1 = TestCspKeyLabel(kind.algorithm, kind.bits);
    // Ten key kinds with seven ciphers give 70 cases.
    for (u32 c = 0; c < 7; ++c) {
      const u32 cipher = kTestCspCiphers[c];
      const std::string container = TestCspContainer(reader, "IMP_", TestCspDigits(k, c).c_str());
      family.Case(label1.c_str(), CapiAlgShortName(cipher), TestCspHashFitsKey(lists.hashes, hash, kind.bits),
                  TestCspHasAlgorithm(lists.ciphers, cipher, 0) &&
                      TestCspHasAlgorithm(lists.keys, kind.algorithm, kind.bits) &&
                      TestCspHasAlgorithm(lists.hashes, hash, 0),
                  [&] { return ImportKey(provider, container, pin, kind, cipher, hash); });
    }
  }
  return true;
}

namespace {
// Initialising this constant registers both families before the tool looks them up; its value is
// not used.
[[maybe_unused]] const bool g_registered =
    (TestToolRegisterCspFamily(kTestCspGenerate, TestCspGenerateKeys),
     TestToolRegisterCspFamily(kTestCspImport, TestCspImportKeys), true);
}  // namespace
