// The crypt32 and advapi32 CryptoAPI loaders over the built-in stand-ins,
// with the library present, refused and incomplete, and the object
// security attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/StringUtil.h"
#include "platform/Advapi32.h"
#include "platform/PlatformDirectory.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCrypt32.h"
#include "system/LoadKernel32.h"
#include "system/LoadTestSupport.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"

namespace {

using load_test::LoadFixture;

// Each test builds its own loader object, so one test's load state does not reach the next. A test
// that needs another library writes its load line before the first call, because that call is what
// loads.
class LoadCrypt32Test : public LoadFixture {};

TEST_F(LoadCrypt32Test, NullArgumentsAnswerWithoutLoading) {
  CLoadCrypt32 crypt;
  u32 size = 0;
  EXPECT_FALSE(crypt.CertCloseStore(nullptr, 0));
  EXPECT_FALSE(crypt.CertFreeCertificateContext(nullptr));
  EXPECT_EQ(crypt.CertEnumCertificatesInStore(nullptr, nullptr), nullptr);
  EXPECT_EQ(crypt.CertFindCertificateInStore(nullptr, 1, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_FALSE(crypt.CertDeleteCertificateFromStore(nullptr));
  EXPECT_FALSE(crypt.CertSetCertificateContextProperty(nullptr, 11, 0, nullptr));
  EXPECT_FALSE(crypt.CertGetCertificateContextProperty(nullptr, 11, nullptr, &size));
  EXPECT_FALSE(crypt.CertSetEnhancedKeyUsage(nullptr, nullptr));
  // The state is what matters here: a wrapper that loaded first and checked its arguments
  // afterwards would give the same false and null answers.
  EXPECT_TRUE(crypt.IsNotTried());
}

TEST_F(LoadCrypt32Test, PresentStandIn) {
  CLoadCrypt32 crypt;
  void* store = crypt.CertOpenSystemStoreW(0, "MY");
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(crypt.IsLoaded());
  EXPECT_STREQ(crypt.GetName(), "builtin:crypt32");
  // Null as the previous certificate starts the enumeration, so null in return means that the
  // store is empty.
  EXPECT_EQ(crypt.CertEnumCertificatesInStore(store, nullptr), nullptr);
  EXPECT_TRUE(crypt.CertCloseStore(store, 0));
  // Only the five system stores exist.
  EXPECT_EQ(crypt.CertOpenSystemStoreW(0, "Unknown"), nullptr);
  // The message functions refuse a call without its parameters.
  EXPECT_FALSE(crypt.CryptSignMessage(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(OsGetLastError(), 87u);
}

TEST_F(LoadCrypt32Test, RefusedLibraryFailsEveryCall) {
  WriteLoad("1=crypt32,none\n");
  CLoadCrypt32 crypt;
  EXPECT_EQ(crypt.CertOpenSystemStoreW(0, "MY"), nullptr);
  // The provider is a number carried in a text pointer parameter, hence the cast; it must not be
  // read as a string.
  EXPECT_EQ(crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr),
            nullptr);
  // The call must fail because the library is refused, so these bytes need not form a certificate.
  u8 der[] = {0x30, 0x00};
  EXPECT_EQ(crypt.CertCreateCertificateContext(kWinX509AsnEncoding, der, sizeof der), nullptr);
  WinCryptBlob in{2, der}, out{};
  EXPECT_FALSE(crypt.CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_TRUE(crypt.IsUnavailable());
}

TEST_F(LoadCrypt32Test, OptionThreeTracesEveryCall) {
  // After the loader's name come the library to load, an empty field and the option, which
  // GetOption returns below as 3.
  WriteLoad("1=crypt32,crypt32,,3\n");
  CLoadCrypt32 crypt;
  void* store = crypt.CertOpenSystemStoreW(0, "Root");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(crypt.GetOption(), 3);
  EXPECT_TRUE(crypt.CertCloseStore(store, 0));
  // The log drops the Cert prefix and the W suffix, so CertOpenSystemStoreW appears as
  // OpenSystemStore.
  EXPECT_TRUE(LoggedPart("CRYPT32 - OpenSystemStore ... begin"));
  EXPECT_TRUE(LoggedPart("CRYPT32 - OpenSystemStore ... end"));
  EXPECT_TRUE(LoggedPart("CRYPT32 - CloseStore ... end"));
}

// Adds cleanup for the object security attributes: the record is cached behind free functions, not
// held by the loader objects, so it would otherwise outlive the test that built it.
class LoadCryptAdvapi32Test : public LoadFixture {
 protected:
  void TearDown() override {
    ReleaseObjectSecurityAttributes();
    LoadFixture::TearDown();
  }
  // Replaces the configured descriptor text with a heap copy owned by the context; null clears it,
  // which selects the built-in text. A record that is already cached is not rebuilt, so free it
  // before relying on a new text.
  static void SetAllowAll(const char* text) {
    ProcessContext* ctx = ContextGet();
    std::free(ctx->settings.securityStringAllowAll);
    ctx->settings.securityStringAllowAll = text ? StrDuplicate(text) : nullptr;
  }
};

TEST_F(LoadCryptAdvapi32Test, VerificationContextHashesAndRandom) {
  CLoadAdvapi32 advapi;
  WinCryptProv prov = 0;
  // A named container has no keyset and fails; the same call succeeds below without a name and
  // with the verification flag.
  EXPECT_FALSE(advapi.CryptAcquireContextW(&prov, "keys", nullptr, 1, 0));
  EXPECT_EQ(OsGetLastError(), kWinNteBadKeyset);
  ASSERT_TRUE(advapi.CryptAcquireContextW(&prov, nullptr, nullptr, 24, kWinCryptVerifyContext));
  WinCryptHash hash = 0;
  ASSERT_TRUE(advapi.CryptCreateHash(prov, kWinCalgSha256, 0, 0, &hash));
  const u8 abc[] = {'a', 'b', 'c'};
  ASSERT_TRUE(advapi.CryptHashData(hash, abc, 3, 0));
  u32 size = 0;
  // The null buffer asks for the size alone; the second call then takes that size as the capacity
  // of the buffer.
  ASSERT_TRUE(advapi.CryptGetHashParam(hash, kWinHpHashVal, nullptr, &size, 0));
  // This must stop the test on a mismatch, since the next call writes as many bytes into a fixed
  // array of 32.
  ASSERT_EQ(size, 32u);
  u8 digest[32];
  ASSERT_TRUE(advapi.CryptGetHashParam(hash, kWinHpHashVal, digest, &size, 0));
  // The SHA-256 digest of the three letters as a fixed value, so that the result is not checked
  // against the code that computed it.
  const u8 expected[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                         0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                         0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(std::memcmp(digest, expected, 32), 0);
  EXPECT_TRUE(advapi.CryptDestroyHash(hash));
  u8 random[16] = {};
  EXPECT_TRUE(advapi.CryptGenRandom(prov, sizeof random, random));
  // Session keys live in the verification context; a named container's
  // key does not.
  WinCryptKey key = 0;
  EXPECT_TRUE(advapi.CryptGenKey(prov, 0x6610, 0, &key));
  EXPECT_NE(key, 0u);
  // Starts at 1 so that the zero below proves that the failing call cleared it.
  WinCryptKey user = 1;
  EXPECT_FALSE(advapi.CryptGetUserKey(prov, 1, &user));
  EXPECT_EQ(user, 0u);
  EXPECT_TRUE(advapi.CryptReleaseContext(prov, 0));
  // The key went with its context.
  EXPECT_FALSE(advapi.CryptDestroyKey(key));
  // The handle died with the first release, so a second one answers false.
  EXPECT_FALSE(advapi.CryptReleaseContext(prov, 0));
}

TEST_F(LoadCryptAdvapi32Test, AccountNamesAndSids) {
  CLoadAdvapi32 advapi;
  u8 sid[64];
  // Both lengths go in as capacities and come back as lengths, so they must be set again before a
  // call that depends on the full buffer.
  u32 sidSize = sizeof sid, domainLength = 64, use = 0;
  char domain[64] = "x";
  ASSERT_TRUE(advapi.LookupAccountNameW(nullptr, "root", sid, &sidSize, domain, &domainLength, &use));
  EXPECT_STREQ(domain, "Unix User");
  // On success the length leaves out the terminator: "Unix User" is 9 characters.
  EXPECT_EQ(domainLength, 9u);
  EXPECT_EQ(use, kWinSidTypeUser);
  char16_t* text = nullptr;
  ASSERT_TRUE(advapi.ConvertSidToStringSidW(sid, &text));
  // The last part is the Unix user id, 0 for root.
  EXPECT_EQ(std::u16string(text), u"S-1-22-1-0");
  // The conversion allocates the text and the caller must release it with LocalFree.
  LoadKernel32().LocalFree(text);
  // Too small a domain buffer: the lengths needed, the buffer empty.
  domainLength = 4;
  // Filled beforehand so that the empty text below shows that the failed call cleared the buffer.
  std::strcpy(domain, "abc");
  EXPECT_FALSE(advapi.LookupAccountNameW(nullptr, "root", sid, &sidSize, domain, &domainLength, &use));
  EXPECT_EQ(domain[0], 0);
  // On failure the length counts the terminator too: 9 characters and 1 make 10, the capacity a
  // repeated call needs.
  EXPECT_EQ(domainLength, 10u);
  // The failed call changed the length; with the real capacity back, the unknown name is the only
  // reason left to fail.
  domainLength = 64;
  EXPECT_FALSE(
      advapi.LookupAccountNameW(nullptr, "no-such-account-x", sid, &sidSize, domain, &domainLength, &use));
  EXPECT_EQ(OsGetLastError(), kWinErrorNoneMapped);

  // A principal name is the directory's account of it, in any letter case;
  // one the directory does not know maps to none, even when its user part
  // names a local account. The system's account lookup agrees.
  PlatformDirectorySetUsers({{"EXAMPLE\\root", "admin@example.test"}});
  const struct {
    const char* name;
    bool found;
  } names[] = {{"admin@example.test", true}, {"ADMIN@Example.Test", true}, {"root@example.test", false},
               {"admin@other.test", false}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    sidSize = sizeof sid;
    domainLength = 64;
    EXPECT_EQ(advapi.LookupAccountNameW(nullptr, n.name, sid, &sidSize, domain, &domainLength, &use) != 0, n.found);
    if (n.found) {
      ASSERT_TRUE(advapi.ConvertSidToStringSidW(sid, &text));
      EXPECT_EQ(std::u16string(text), u"S-1-22-1-0");
      LoadKernel32().LocalFree(text);
    } else {
      EXPECT_EQ(OsGetLastError(), kWinErrorNoneMapped);
    }
    char system[80] = "", plain[80] = "";
    u32 size = sizeof system, plainSize = sizeof plain;
    if (n.found) {
      ASSERT_TRUE(OsGetAccountSid(n.name, reinterpret_cast<u8*>(system), &size, true));
      // The principal name stands for the local root account, so both lookups must produce the
      // same SID.
      ASSERT_TRUE(OsGetAccountSid("root", reinterpret_cast<u8*>(plain), &plainSize, true));
      EXPECT_STREQ(system, plain);
    }
  }
  // The user table is set through a free function and no fixture object holds it, so it is emptied
  // here for the tests that follow.
  PlatformDirectorySetUsers({});
}

TEST_F(LoadCryptAdvapi32Test, ObjectSecurityAttributes) {
  SetAllowAll(nullptr);
  WinSecurityAttributes* first = GetObjectSecurityAttributes();
  ASSERT_NE(first, nullptr);
  // The record is cached: a repeated call hands out the same pointer until it is freed.
  EXPECT_EQ(GetObjectSecurityAttributes(), first);
  // The 64-bit layout: a 4-byte length, 4 bytes of padding, an 8-byte pointer, a 4-byte flag and 4
  // bytes of padding make 24.
  EXPECT_EQ(first->nLength, 24u);
  EXPECT_EQ(first->bInheritHandle, 1);
  u32 mode = 0;
  ASSERT_TRUE(PlatformSecurityDescriptorMode(first->lpSecurityDescriptor, &mode));
  EXPECT_EQ(mode, 0600u) << "the owner and root only";
  // Freeing also drops the cached record, so the next call builds one from the text then
  // configured. The loop below depends on this.
  FreeObjectSecurityAttributes(first);

  // Descriptor texts and the file mode each becomes. Full access counts as read and write, 6,
  // without execute. Everyone (WD) gives 0666. Read for authenticated users (AU) with full access
  // for the owner (OW) gives 0644. Denying write to everyone takes 2 from each 6 and leaves 0444.
  // A grant to the system account (SY) alone sets no bits. An unknown entry type, a missing
  // closing parenthesis and a text without any descriptor syntax build nothing.
  struct Case {
    const char* sddl;
    bool built;
    u32 mode;
  } cases[] = {
      {"D:(A;;GA;;;WD)", true, 0666},
      {"O:BAG:SYD:(A;;GR;;;AU)(A;;GA;;;OW)", true, 0644},
      {"D:(A;;GA;;;WD)(D;;GW;;;WD)", true, 0444},
      {"D:(A;;GA;;;SY)", true, 0},
      {"D:(X;;GA;;;WD)", false, 0},
      {"D:(A;;GA;;;WD", false, 0},
      {"nonsense", false, 0},
  };
  for (const Case& c : cases) {
    SetAllowAll(c.sddl);
    WinSecurityAttributes* record = GetObjectSecurityAttributes();
    EXPECT_EQ(record != nullptr, c.built) << c.sddl;
    if (!record) {
      // No fallback to the built-in text; the next call tries again.
      EXPECT_EQ(GetObjectSecurityAttributes(), nullptr);
      continue;
    }
    ASSERT_TRUE(PlatformSecurityDescriptorMode(record->lpSecurityDescriptor, &mode));
    EXPECT_EQ(mode, c.mode) << c.sddl;
    FreeObjectSecurityAttributes(record);
  }
  SetAllowAll(nullptr);
  // A record that is not one is left alone.
  WinSecurityAttributes stranger{12, nullptr, 0};
  // The record is on the stack and its length is 12, not 24; releasing it as a heap block would be
  // undefined behaviour.
  FreeObjectSecurityAttributes(&stranger);
  FreeObjectSecurityAttributes(nullptr);
}

TEST_F(LoadCryptAdvapi32Test, RefusedOrIncompleteLibrary) {
  // One entry refuses the library, the other names one that lacks the needed functions; both must
  // end in the same answers and state. The loader is built inside the loop, so each entry gets a
  // fresh load attempt.
  for (std::string entry : {std::string("advapi32,none"), std::string("advapi32,") + VEMOX_FAKE_LOAD}) {
    WriteLoad("1=" + entry + "\n");
    CLoadAdvapi32 advapi;
    WinCryptProv prov = 0;
    EXPECT_FALSE(advapi.CryptAcquireContextW(&prov, nullptr, nullptr, 24, kWinCryptVerifyContext)) << entry;
    u32 sidSize = 0, domainLength = 0;
    EXPECT_FALSE(
        advapi.LookupAccountNameW(nullptr, "root", nullptr, &sidSize, nullptr, &domainLength, nullptr));
    // The text itself is valid and gives mode 0666 in the test above, so the null comes from the
    // library alone.
    EXPECT_EQ(advapi.CreateSecurityAttributes("D:(A;;GA;;;WD)"), nullptr);
    EXPECT_TRUE(advapi.IsUnavailable()) << entry;
  }
}

}  // namespace
