// Finding the certificate a credential from outside names by provider and
// container: exact names, a reader's "\\.\reader\" form preferring its
// last-used certificate, a container GUID with dashes and a thumbprint
// against thumbprint-form container names; and the filter's log lines.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/FileBytes.h"
#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateMatch.h"
#include "logon/LogonCertificateSources.h"
#include "pki/CertListEntry.h"
#include "pki/CapiNames.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "platform/Ntdsapi.h"
#include "platform/PlatformText.h"
#include "system/LoadOle32.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"
#include "winprov/ksp/KspSettings.h"

namespace {

// Thumbprint-form container names: 40 hex digits, a space and a number in parentheses. The GUID
// case below is the first 32 digits of this one, in the same order with dashes put in, so a change
// to either needs a change to the other.
constexpr char kThumbA[] = "4718A897B3303435530F198B41BC65F0496337A6 (1)";
constexpr char kThumbB[] = "85F055F552019CCFF02CAB8EBE10D7DE44FDE583 (2)";

// The casts only satisfy the entry's non-const fields. The strings stay literals, so such an entry
// must not reach code that writes to its strings or frees them.
CertListEntry Entry(const char* provider, const char* container, const char* reader, u32 keySpec, u32 flags) {
  CertListEntry e{};
  e.providerName = const_cast<char*>(provider);
  e.containerName = const_cast<char*>(container);
  e.readerName = const_cast<char*>(reader);
  e.keySpec = keySpec;
  e.flags = flags;
  return e;
}

TEST(LogonCertificateMatch, FindsTheEntryByContainer) {
  // Each keySpec is the entry's position counted from 1, so the value returned by a search tells
  // which entry was hit and `entries[c.keySpec - 1]` gives the expected strings. Entries added
  // here must keep that numbering.
  CertListEntry entries[] = {
      Entry("Own CSP", kThumbA, "Reader 0", 1, 0),
      Entry("Own CSP", kThumbB, "Reader 0", 2, 1),
      Entry("Other CSP", "plain", "Reader 1", 3, 0),
      Entry("Own KSP", "plain", "Reader 1", 4, 0),
  };
  // The array becomes a linked list in place. The loop stops at the third entry, so the last one
  // keeps the null `next` from its value initialization and ends the list.
  for (u32 i = 0; i + 1 < 4; ++i) entries[i].next = &entries[i + 1];
  const struct {
    const char16_t* provider;
    const char16_t* container;
    u32 keySpec;  // 0: none found
  } cases[] = {
      {u"Other CSP", u"plain", 3},
      {u"Own KSP", u"plain", 4},
      {u"Third CSP", u"plain", 0},
      {u"Other CSP", u"plai", 0},
      // A reader with an empty container: its last-used certificate first.
      {u"Own CSP", u"\\\\.\\Reader 0\\", 2},
      {u"Other CSP", u"\\\\.\\Reader 1\\", 3},
      {u"Own CSP", u"\\\\.\\Reader 9\\", 0},
      {u"Own KSP", u"\\\\.\\Reader 1\\plain", 4},
      // Thumbprint-form names match a GUID with dashes, a thumbprint, or a
      // thumbprint with another number, whatever the provider.
      {u"Any", u"4718A897-B330-3435-530F-198B41BC65F0", 1},
      {u"Any", u"85F055F552019CCFF02CAB8EBE10D7DE44FDE583", 2},
      {u"Any", u"85F055F552019CCFF02CAB8EBE10D7DE44FDE583 (7)", 2},
      {u"Any", u"85F055F5", 0},
      {u"Any", u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PlatformToUtf8(c.provider) + " / " + PlatformToUtf8(c.container));
    char16_t *provider = nullptr, *container = nullptr, *reader = nullptr;
    // Starts at a value no entry has, so a miss passes only if the search itself sets the key spec
    // to 0.
    u32 keySpec = 99;
    EXPECT_EQ(FindCertificateByContainer(entries, c.provider, c.container, &provider, &container, &reader, &keySpec),
              c.keySpec != 0);
    EXPECT_EQ(keySpec, c.keySpec);
    if (c.keySpec) {
      const CertListEntry& e = entries[c.keySpec - 1];
      EXPECT_EQ(PlatformToUtf8(provider), e.providerName);
      EXPECT_EQ(PlatformToUtf8(container), e.containerName);
      EXPECT_EQ(PlatformToUtf8(reader), e.readerName);
    } else {
      EXPECT_EQ(provider, nullptr);
    }
    // Frees the strings and sets the pointers to null, which the next line checks. It runs after a
    // miss too, when the pointers are still null.
    FreeCredentialStrings(&provider, &container, &reader);
    EXPECT_EQ(provider, nullptr);
  }
  // An empty list is a plain miss, even when the caller wants none of the four outputs.
  EXPECT_FALSE(FindCertificateByContainer(nullptr, u"Own CSP", u"plain", nullptr, nullptr, nullptr, nullptr));
}

// The trace reaches its callback once a process context is set up.
class LogonFilterLog : public ConfigTestRoot {};

TEST_F(LogonFilterLog, NamesMissingPartsAndHidesThePin) {
  // The collected lines outlive a single test, so they are emptied before the counts below are
  // taken.
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  LogFilterCredential(u"CORP", nullptr, u"Card", u"Own CSP", nullptr, u"Reader 0", u"secret");
  // The callback is removed before the checks, so the counts cover what was traced up to the end
  // of this one call.
  TraceSetCallback(nullptr);
  EXPECT_EQ(TraceLines::Count("CredentialProviderFilter - Domain:    'CORP'"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("CredentialProviderFilter - User:      '[null]'"), 1u);
  EXPECT_EQ(TraceLines::Count("CredentialProviderFilter - Container: '[null]'"), 1u);
  // The PIN "secret" is logged by its length alone, one byte for each of its six characters,
  // although it is passed as 16-bit text.
  EXPECT_EQ(TraceLines::Count("CredentialProviderFilter - PIN:       6 bytes"), 1u);
  EXPECT_EQ(TraceLines::Count("secret"), 0u);
}

// Certificates of users known by their principal name, their e-mail
// address or the security identifier extension, read as the configured
// source's certificate list.
class LogonCredentialResolve : public ConfigTestRoot {
 protected:
  // Prepares three things the tests rely on together: a directory of users, a list of four
  // certificates that can be matched to users in different ways, and a source reader that hands
  // out that list.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A fatal failure in the base class only leaves the base's own function, so it has to be
    // checked here before its paths are used.
    if (HasFatalFailure()) return;
    // The account running the test joins the directory under its real name, so that its
    // certificate can be resolved to a SID built from the effective user id.
    const passwd* self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    me_ = self->pw_name;
    Write(MainPath(), "[Service Mover]\nModeReadCertificate=Test CSP,csp,1\n");
    // Settings and sources kept from an earlier test are dropped after the file is written, so
    // that the next use reads the new source line.
    CredentialConfigRelease();
    CredentialResetSources();
    PlatformDirectorySetUsers({{"CORP\\alice", "alice@corp.example"},
                               {"CORP\\bob", "bob@mail.example"},
                               {"CORP\\" + me_, me_ + "@corp.example"}});
    // The security identifier extension: SEQUENCE { [0] { OID, [0] OCTET STRING } }.
    const std::string sid = "S-1-5-21-7-8-9-1001";
    std::string hex;
    for (unsigned char c : sid) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", c);
      hex += two;
    }
    // Gives a DER length as one byte in two hex digits. That is the short form, valid up to 127,
    // so a much longer SID would need another encoding.
    auto lengthOf = [](size_t n) {
      char text[3];
      std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(n));
      return std::string(text);
    };
    // Built from the inside out, since each length counts what it wraps. The SID has 19
    // characters, so the octet string takes 21 bytes, its wrapper 23, the entry with the 12-byte
    // OID 35, the context 37 and the whole extension 39. Sizes of hex text are halved because two
    // digits make one byte; the SID's own size is not.
    const std::string octets = "04" + lengthOf(sid.size()) + hex;
    const std::string wrapped = "A0" + lengthOf(octets.size() / 2) + octets;
    const std::string entry = "060A2B060104018237190201" + wrapped;
    const std::string context = "A0" + lengthOf(entry.size() / 2) + entry;
    const std::string extension = "30" + lengthOf(context.size() / 2) + context;
    const struct {
      const char* name;
      std::string extensions;
    } certificates[] = {
        {"alice", "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@corp.example"},
        {"bob", "subjectAltName=email:bob@mail.example"},
        {"carol", "1.3.6.1.4.1.311.25.2=DER:" + extension},
        {"me", "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:" + me_ + "@corp.example"},
    };
    const char* containers[] = {"alice-key", "bob-key", "carol-key", "me-key"};
    const char* readers[] = {"Reader 0", "Reader 1", "Reader 1", "Reader 2"};
    // Runs backwards because each new entry becomes the head of the list. Alice, added last, is
    // therefore `At(0)`, followed by bob, carol and the current user. Key specs are `1 + i`, so
    // carol's is 3.
    for (int i = 3; i >= 0; --i) {
      const std::string der = Path(std::string(certificates[i].name) + ".der");
      // Each certificate gets a new key, and `key.pem` is overwritten every round: the tests need
      // the certificates, not their private keys.
      ASSERT_NE(RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", Path("key.pem"), "-subj",
                            std::string("/CN=") + certificates[i].name, "-addext", certificates[i].extensions,
                            "-days", "2", "-outform", "DER", "-out", der}),
                "x");
      const std::vector<unsigned char> bytes = ReadBytes(der);
      CertificateRecord* record = CertificateCreate(bytes.data(), static_cast<u32>(bytes.size()));
      ASSERT_NE(record, nullptr);
      // Bob's is the certificate his reader used last.
      list_ = CertListAdd(list_, i == 2 ? "Test KSP" : "Test CSP", 1, containers[i], 1 + i, 0, readers[i],
                          nullptr, 0, nullptr, 0, i == 1 ? 1 : 0, record);
    }
    ASSERT_EQ(CertListCount(list_), 4u);
    // The reader below is a lambda without captures and cannot reach the fixture object, so the
    // list is passed through this static pointer.
    g_list = list_;
    // Each read gets a copy, so the receiver can free its list while `list_` and the records
    // reached through `At()` stay valid.
    CertListRegisterSourceReader([](u32, const char*, u32, u32) { return CertListCopy(g_list); });
  }
  // The reader is unregistered and the static pointer cleared before the list is freed, so that no
  // later read can copy freed entries. This also runs when SetUp stopped early; `list_` is then
  // null or partly filled.
  void TearDown() override {
    CertListRegisterSourceReader(nullptr);
    g_list = nullptr;
    CertListFree(list_);
    PlatformDirectorySetUsers({});
    CredentialConfigRelease();
    CredentialResetSources();
    ConfigTestRoot::TearDown();
  }
  // Returns null when the index lies past the end. The tests use the result unchecked, relying on
  // the count of four asserted in SetUp.
  const CertListEntry* At(u32 index) const {
    const CertListEntry* e = list_;
    for (u32 i = 0; e && i < index; ++i) e = e->next;
    return e;
  }

  static inline CertListEntry* g_list = nullptr;
  CertListEntry* list_ = nullptr;
  std::string me_;
};

// Makes a heap copy because the resolver takes the strings by address and may replace them, and
// they are freed afterwards, which a literal would not survive. Null stays null while empty text
// becomes an allocated terminator, so cases can tell a missing PIN from an empty one. The extra
// element zeroed by `calloc` ends the string.
char16_t* Dup(const char16_t* text) {
  if (!text) return nullptr;
  const std::u16string copy = text;
  auto* out = static_cast<char16_t*>(std::calloc(copy.size() + 1, sizeof(char16_t)));
  std::copy(copy.begin(), copy.end(), out);
  return out;
}

// Shows null as a visible word, so that a missing string differs from an empty one in a comparison
// and can be printed when a check fails.
std::string Text(const char16_t* text) { return text ? PlatformToUtf8(text) : "<null>"; }

TEST_F(LogonCredentialResolve, CompletesTheCredentialFromTheCertificates) {
  char16_t marshalled[65] = {};
  ASSERT_TRUE(CertificateMarshalledUser(At(2), marshalled, 65));
  EXPECT_EQ(WStrLength(marshalled), 30u);
  // The first 12 of the 30 characters are enough for the resolver to find carol in the "marshalled
  // user" case below.
  const std::u16string carol = std::u16string(marshalled).substr(0, 12);
  // The capacity counts the terminator: 30 characters need room for 31, so 30 is one too few.
  EXPECT_FALSE(CertificateMarshalledUser(At(2), marshalled, 30));

  // `container_` and `user_` hold what the in-out strings must contain afterwards. A user matched
  // to a certificate is cleared, while one that was not found stays as given. A container that is
  // given but unknown still succeeds unchanged, as "none" shows, but then brings no reader.
  const struct {
    const char* what;
    u32 flags;
    const char16_t *domain, *user, *csp, *container, *pin;
    bool result;
    const char* container_;  // expected; "<null>" for none
    const char* user_;
  } cases[] = {
      {"by container", 0, u"CORP", u"x", u"Test CSP", u"bob-key", u"1234", true, "bob-key", "<null>"},
      {"a reader's last-used", 0, nullptr, nullptr, u"Test CSP", u"\\\\.\\Reader 1\\", u"1234", true, "bob-key",
       "<null>"},
      {"unknown container", 0, nullptr, nullptr, u"Test CSP", u"none", u"1234", true, "none", "<null>"},
      {"user without a search flag", 0, u"CORP", u"alice", nullptr, nullptr, u"1234", false, "<null>", "alice"},
      {"user by principal name", kResolveUseAny, u"CORP", u"alice", nullptr, nullptr, u"1234", true, "alice-key",
       "<null>"},
      {"user by e-mail address", kResolveUseSingle, nullptr, u"bob", nullptr, nullptr, u"1234", true, "bob-key",
       "<null>"},
      {"user of another domain", kResolveUseSingle, u"LAB", u"alice", nullptr, nullptr, u"1234", false, "<null>",
       "alice"},
      {"a domain's start is no domain", kResolveUseSingle, u"COR", u"alice", nullptr, nullptr, u"1234", false,
       "<null>", "alice"},
      {"user in any domain", kResolveUseLast | kResolveTranslateUser, u"LAB", u"alice", nullptr, nullptr, u"1234",
       true, "alice-key", "<null>"},
      {"user names are exact", kResolveUseSingle, nullptr, u"Alice", nullptr, nullptr, u"1234", false, "<null>",
       "Alice"},
      {"marshalled user", kResolveUseSingle, nullptr, carol.c_str(), nullptr, nullptr, u"1234", true, "carol-key",
       "<null>"},
      {"last used with the client's PIN", kResolveUseLast | kResolveRegisterAll, nullptr, nullptr, nullptr,
       nullptr, u"1234", true, "bob-key", "<null>"},
      {"last used without a PIN", kResolveUseLast | kResolveRegisterAll, nullptr, nullptr, nullptr, nullptr, u"",
       false, "<null>", "<null>"},
      {"one of several is no single one", kResolveUseSingle, nullptr, nullptr, nullptr, nullptr, u"1234", false,
       "<null>", "<null>"},
      {"any certificate", kResolveUseAny, nullptr, nullptr, nullptr, nullptr, u"1234", true, "alice-key", "<null>"},
      {"any certificate needs the client's PIN", kResolveUseAny, nullptr, nullptr, nullptr, nullptr, nullptr,
       false, "<null>", "<null>"},
      {"in a thread of its own", kResolveInThread | kResolveUseAny, u"CORP", u"alice", nullptr, nullptr, u"1234",
       true, "alice-key", "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Card and reader start as null in every case, so a reader seen after the call was supplied by
    // the resolver.
    char16_t *domain = Dup(c.domain), *user = Dup(c.user), *card = nullptr, *csp = Dup(c.csp),
             *container = Dup(c.container), *reader = nullptr, *pin = Dup(c.pin);
    EXPECT_EQ(ResolveRemoteCredential(c.flags, &domain, &user, &card, &csp, &container, &reader, &pin), c.result);
    EXPECT_EQ(Text(container), c.container_);
    EXPECT_EQ(Text(user), c.user_);
    // On success the client's PIN must come back unchanged. After a failure the PIN is left
    // unchecked.
    if (c.result) EXPECT_EQ(Text(pin), Text(c.pin));
    // The reader comes with a certificate found.
    EXPECT_EQ(reader != nullptr, Text(container).find("-key") != std::string::npos);
    FreeCredentialStrings(&domain, &user, &card, &csp, &container, &reader, &pin);
  }
  // No certificates: nothing to complete.
  g_list = nullptr;
  // The sources were already read in the loop above, so they are reset to make the next call ask
  // the reader again and see the empty list.
  CredentialResetSources();
  char16_t *domain = nullptr, *user = Dup(u"alice"), *card = nullptr, *csp = nullptr, *container = nullptr,
           *reader = nullptr, *pin = Dup(u"1234");
  EXPECT_FALSE(ResolveRemoteCredential(kResolveUseAny, &domain, &user, &card, &csp, &container, &reader, &pin));
  EXPECT_EQ(container, nullptr);
  FreeCredentialStrings(&user, &pin);
}

TEST_F(LogonCredentialResolve, UsersOfCertificatesAndTheirSids) {
  // SIDs of the form S-1-22-1-n stand for Unix users, n being the user id.
  const std::string mine = "S-1-22-1-" + std::to_string(geteuid());
  // Copies the SID to a string before freeing it. A null result takes the same path, since
  // `CoTaskMemFree` accepts null.
  auto sidOf = [](CertificateRecord* record, u32 mode) {
    char16_t* sid = GetCertificateUserSid(record, mode);
    const std::string text = Text(sid);
    LoadOle32().CoTaskMemFree(sid);
    return text;
  };
  CertificateRecord* carol = At(2)->certificate;
  CertificateRecord* me = At(3)->certificate;
  EXPECT_EQ(sidOf(carol, kModeCertificateSid), "S-1-5-21-7-8-9-1001");
  // Without the certificate SID mode the extension is not used, and carol has no principal name to
  // fall back on.
  EXPECT_EQ(sidOf(carol, 0), "<null>");
  EXPECT_EQ(sidOf(me, kModeCertificateSid), mine);  // no extension: its principal name
  EXPECT_EQ(sidOf(me, 0), mine);
  EXPECT_EQ(sidOf(me, kModeConvertUpnToSam), mine);
  // With the directory emptied, the principal name that resolved a line earlier no longer leads to
  // an account.
  PlatformDirectorySetUsers({});
  EXPECT_EQ(sidOf(me, kModeConvertUpnToSam), "<null>");
  EXPECT_EQ(sidOf(nullptr, 0), "<null>");

  // Each user has a plain name, a name with its domain and a SID. The lookups show that either
  // name matches, that case matters ("BO" does not find "bo"), and that the first user's SID
  // stands in for an unknown name only when the mode asks for it.
  const LogonUserIdentity users[] = {{u"ann", u"CORP\\ann", u"S-1-5-21-1"}, {u"bo", u"LAB\\bo", u"S-1-5-21-2"}};
  const struct {
    const char16_t* name;
    u32 mode;
    const char* sid;
  } lookups[] = {
      {u"bo", 0, "S-1-5-21-2"},
      {u"CORP\\ann", 0, "S-1-5-21-1"},
      {u"BO", 0, "<null>"},
      {u"eve", 0, "<null>"},
      {u"eve", kModeUnknownUseFirstSid, "S-1-5-21-1"},
  };
  for (const auto& c : lookups) {
    char16_t* sid = LookupUserSid(users, 2, c.name, c.mode);
    EXPECT_EQ(Text(sid), c.sid) << Text(c.name);
    LoadOle32().CoTaskMemFree(sid);
  }
  // The fallback to the first SID needs a first user; with no users the result is null.
  EXPECT_EQ(LookupUserSid(nullptr, 0, u"eve", kModeUnknownUseFirstSid), nullptr);
}

// Copies the certificate's bytes, so the result does not depend on how long the record lives.
std::vector<u8> Der(CertificateRecord* record) {
  u8* der = nullptr;
  u32 length = 0;
  EXPECT_EQ(record->cert.GetData(&der, &length), 0);
  return std::vector<u8>(der, der + length);
}

// Takes over a `malloc` string, frees it and returns its text, so an output can be checked and
// released in one expression. Null becomes "<null>".
std::string Free(char* text) {
  const std::string out = text ? text : "<null>";
  std::free(text);
  return out;
}

TEST_F(LogonCredentialResolve, BuffersThatNameTheCertificate) {
  CertificateRecord* alice = At(0)->certificate;
  const std::vector<u8> der = Der(alice);
  // The own provider's key: the CryptoAPI provider while it is on, else the
  // key storage provider (whose key spec is that of every such key).
  const struct {
    const char* config;
    const char* provider;
    u32 keySpec;
  } own[] = {
      {"[CSP]\nProviderName=Own Test CSP\n", "Own Test CSP", CapiKeySpecForCertificate(alice)},
      {"[CSP]\nProviderName=Own Test CSP\nComponentEnable=0\n", "Vemox KSP", kKspKeySpec},
      {"", "Vemox KSP", kKspKeySpec},
  };
  for (const auto& c : own) {
    SCOPED_TRACE(c.config);
    // Writing replaces the whole file, so the source line from SetUp has to be repeated in front
    // of each case's own section.
    Write(MainPath(), std::string("[Service Mover]\nModeReadCertificate=Test CSP,csp,1\n") + c.config);
    // The general, CSP and KSP settings are held separately. All three are dropped, or the case
    // would run with the provider choice of the one before.
    ReleaseCachedConfig();
    CspFreeSettings();
    KspFreeSettings();
    char name[256] = {};
    // The expected container name is derived from the provider, the certificate and its tag, by
    // the provider expected in this case, so a logon built for the other provider shows up in the
    // comparison below.
    ASSERT_TRUE(CertificateContainerName(c.provider, der.data(), static_cast<u32>(der.size()), nullptr, 0,
                                         alice->tag, name, sizeof name));
    u8* raw = nullptr;
    u32 size = 0;
    ASSERT_TRUE(BuildContainerLogon(alice, u"ignored", u"ignored", u"2468", &raw, &size));
    char16_t *pin = nullptr, *csp = nullptr, *container = nullptr;
    u32 keySpec = 99;
    // Parses the buffer just built, so building and parsing are checked against each other.
    // Outputs that are not of interest are passed as null.
    EXPECT_TRUE(ParseCertificateLogon(raw, size, nullptr, nullptr, &pin, nullptr, &csp, &container, nullptr, &keySpec));
    // The buffer goes before the parsed strings are compared, which works because they are
    // allocations of their own, freed separately below.
    LoadOle32().CoTaskMemFree(raw);
    EXPECT_EQ(Text(csp), c.provider);
    EXPECT_EQ(Text(container), name);
    EXPECT_EQ(Text(pin), "2468");
    EXPECT_EQ(keySpec, c.keySpec);
    FreeCredentialStrings(&pin, &csp, &container);
  }
  CspFreeSettings();
  KspFreeSettings();

  // A marshalled certificate logon names the certificate of the list.
  auto marshalled = [](const std::u16string& user, u32 claimed) {
    // A fixed part of 44 bytes, the user name in 16-bit characters and a two-byte terminator.
    // Carol's 30 characters give 44 + 60 + 2 = 106 bytes.
    std::vector<u8> b(44 + 2 * user.size() + 2);
    b[0] = 0x00;
    b[1] = 0x02;
    // The name's length in characters, low byte first, at offset 12. It comes from the caller so
    // that it can disagree with the text that follows: a claim of 40 is stored as 28 00 00 00.
    for (u32 i = 0; i < 4; ++i) b[12 + i] = static_cast<u8>(claimed >> (8 * i));
    for (size_t i = 0; i < user.size(); ++i) {
      b[44 + 2 * i] = static_cast<u8>(user[i]);
      b[45 + 2 * i] = static_cast<u8>(user[i] >> 8);
    }
    return b;
  };
  char16_t carol[65] = {};
  ASSERT_TRUE(CertificateMarshalledUser(At(2), carol, 65));
  // Here the full marshalled name is needed: 20 characters of it fail, though the resolver above
  // accepts 12. The third name has the right length of 30 but matches no certificate. The last
  // claims 40 characters, which would need 80 bytes after the fixed part where only 62 are
  // present.
  const struct {
    std::u16string user;
    int claimed;  // -1: the user's length
    bool found;
  } types[] = {{carol, -1, true},
               {std::u16string(carol).substr(0, 20), -1, false},
               {u"@@B" + std::u16string(27, u'A'), -1, false},
               {carol, 40, false}};
  for (const auto& c : types) {
    const std::vector<u8> b = marshalled(c.user, c.claimed < 0 ? static_cast<u32>(c.user.size()) : c.claimed);
    char *csp = nullptr, *container = nullptr, *card = nullptr, *reader = nullptr, *pin = nullptr;
    u32 keySpec = 0;
    EXPECT_EQ(ParseLogonBuffer(b.data(), static_cast<u32>(b.size()), &csp, &container, &card, &reader, &keySpec,
                               &pin, nullptr, 0),
              c.found);
    EXPECT_EQ(Free(csp), c.found ? "Test KSP" : "<null>");
    EXPECT_EQ(Free(container), c.found ? "carol-key" : "<null>");
    // Carol's entry was added with key spec 1 + 2 = 3. After a miss the value is 0.
    EXPECT_EQ(keySpec, c.found ? 3u : 0u);
    EXPECT_EQ(Free(card), "<null>");
    EXPECT_EQ(Free(pin), "<null>");
    // The reader's value is not checked, but it is still the caller's to free.
    std::free(reader);
  }

  // A serialized certificate finds its key through the user's "MY" store.
  void* store = CertStoreOpenUser("MY");
  ASSERT_NE(store, nullptr);
  // Only alice's certificate enters the store, with a provider, container and key spec that differ
  // from her list entry. The results below can therefore be told apart from ones taken from the
  // list, which would be "alice-key" and 1.
  EXPECT_TRUE(CertStoreAddCertificate(store, der.data(), static_cast<u32>(der.size()), "Vemox CSP", 1, "box", 2,
                                      nullptr, true, false, 0, nullptr, nullptr, 0, 0, false));
  CertStoreClose(store);
  for (const CertListEntry* entry : {At(0), At(1)}) {
    const std::vector<u8> bytes = Der(entry->certificate);
    // Nine fixed bytes, then the certificate's length in four bytes, low byte first, then the
    // certificate itself. A length of 300 would be written 2C 01 00 00.
    std::vector<u8> block = {7, 32, 0, 0, 0, 1, 0, 0, 0};
    for (u32 i = 0; i < 4; ++i) block.push_back(static_cast<u8>(bytes.size() >> (8 * i)));
    block.insert(block.end(), bytes.begin(), bytes.end());
    CertificateRecord* record = nullptr;
    char *csp = nullptr, *container = nullptr;
    u32 keySpec = 0;
    // Succeeds for bob as well, whose certificate is not in the store: the certificate is read
    // from the block, and just the names of its key stay empty.
    ASSERT_TRUE(FindSerializedCertificate(block.data(), static_cast<u32>(block.size()), &record, &csp, &container,
                                          &keySpec));
    EXPECT_EQ(Der(record), bytes);
    // This record was created by the call and belongs to the test, unlike those of the list, which
    // the fixture releases with `list_`.
    CertificateFree(record);
    const bool mine = entry == At(0);
    EXPECT_EQ(Free(csp), mine ? "Vemox CSP" : "<null>");
    EXPECT_EQ(Free(container), mine ? "box" : "<null>");
    EXPECT_EQ(keySpec, mine ? 2u : 0u);
  }
}

}  // namespace
