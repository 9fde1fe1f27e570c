// What the CryptoAPI families of the self-test tool share: the provider's
// capability lists, the support and applicability checks, the order in
// which a case's status is decided, the case containers, the minidriver
// pre-opening and the sign-and-verify check whose signature the
// independent side (admin/TestCng) verifies again. Every CryptoAPI call
// goes through the advapi32 loader, so a registered provider is reached
// through the router as a Windows application reaches it.
#pragma once

#include <string>

#include "admin/TestTool.h"
#include "core/Types.h"
#include "platform/Advapi32.h"

// The provider that is reached over the library's minidriver.
constexpr const char* kTestMdProvider = "Microsoft Base Smart Card Crypto Provider";

// Entries "CALG_NAME,min,max" joined with ';'; empty when unread.
struct TestCspLists {
  std::string keys, hashes, ciphers;
};

// From PP_ENUMALGS_EX of a verify context; false (and empty lists) when
// the provider cannot be acquired.
bool TestCspGetAlgorithms(const char* provider, TestCspLists* lists);
// Algorithm 0 is always supported; bits 0: the entry's presence suffices.
bool TestCspHasAlgorithm(const std::string& list, u32 algorithm, u32 bits);
// The hash is listed and its length is at most the key's bits.
bool TestCspHashFitsKey(const std::string& hashes, u32 hash, u32 keyBits);
// The hash is listed and at least bits long.
bool TestCspHashLongEnough(const std::string& hashes, u32 hash, u32 bits);
// The minidriver's provider needs [CSP] "StoreContainerName" on.
bool TestCspCheckConfig(const char* provider);
// PP_SIGNATURE_PIN for signature key specs, else PP_KEYEXCHANGE_PIN; a null
// or empty PIN is not set (true).
bool TestCspSetPin(WinCryptProv context, u32 keySpec, const char* pin);
// For the minidriver's provider: a context on the card's first container
// with the PIN set, kept by the caller until the case ends (0 for other
// providers). False when it is the minidriver's and cannot be opened.
bool TestCspOpenMinidriver(const char* provider, const char* pin, u32 keySpec, WinCryptProv* extra);
// Signs "TEST TEST TEST" with the key spec, verifies it in the provider and
// again independently with the exported public key.
bool TestCspSignVerify(WinCryptProv context, WinCryptKey key, u32 keySpec, u32 hash);
// "\\.\" reader "\" prefix digits.
std::string TestCspContainer(const char* reader, const char* prefix, const char* digits);
// Two decimal digits of each index: "0301".
std::string TestCspDigits(u32 outer, u32 inner);
// Acquires the container with CRYPT_DELETEKEYSET | CRYPT_SILENT.
void TestCspDeleteContainer(const char* provider, const std::string& container);
// The contexts of one case: its new container (deleted again on every
// path), its key, and the minidriver's extra context.
class CTestCspContainer {
 public:
  CTestCspContainer(const char* provider, std::string name);
  ~CTestCspContainer();
  CTestCspContainer(const CTestCspContainer&) = delete;
  CTestCspContainer& operator=(const CTestCspContainer&) = delete;

  // The md pre-opening, then the new container with the PIN set.
  bool Create(const char* pin, u32 keySpec);
  WinCryptProv Context() const { return context_; }
  WinCryptKey* Key() { return &key_; }

 private:
  const char* provider_;
  std::string name_;
  WinCryptProv context_ = 0, extra_ = 0;
  WinCryptKey key_ = 0;
  bool created_ = false;
};

// The key's short name and bits: "RSA_SIGN (1024 bits)".
std::string TestCspKeyLabel(u32 algorithm, u32 bits);

// One family's run: the listing pass only reports '?'; the run pass reads
// the lists once (when the provider is registered and nothing is
// cancelled) and decides each case in the status order: 'X' once
// cancelled (a report may ask for it), '-' without a registered type, '2'
// for a bad configuration, '_' when the case does not apply, '-' when the
// provider lacks what it needs; else the case runs: '0' or '1'.
class CTestCspFamily {
 public:
  CTestCspFamily(u32 id, const char* family, const char* provider, TestReportCallback report);
  const TestCspLists& Lists() const { return lists_; }
  bool Listing() const { return listing_; }

  template <typename Run>
  void Case(const char* label1, const char* label2, bool applies, bool supported, Run run) {
    if (listing_) {
      Report(label1, label2, kTestInitial);
      return;
    }
    Report(label1, label2, kTestStart);
    char status = Decide(applies, supported);
    if (status == 0) status = run() ? kTestSuccess : kTestFailed;
    Report(label1, label2, status);
  }

 private:
  char Decide(bool applies, bool supported) const;
  void Report(const char* label1, const char* label2, char status);

  u32 id_;
  bool listing_;
  const char* family_;
  const char* provider_;
  TestReportCallback report_;
  bool registered_ = false;
  bool cancelled_ = false;
  TestCspLists lists_;
};

// The four hashes and seven ciphers of the families, in their order.
extern const u32 kTestCspHashes[4];
extern const u32 kTestCspCiphers[7];
