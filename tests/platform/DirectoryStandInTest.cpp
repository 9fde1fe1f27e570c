// The directory and credential-marshalling stand-ins through their loaders:
// name conversion from the directory a test sets (and none without one),
// and the "@@" form of certificate and user-name credentials, its bit
// order, its round trip and its refusal of malformed texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/CredMarshal.h"
#include "platform/Ntdsapi.h"
#include "platform/PlatformText.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadNtdsapi.h"

namespace {

struct Cracked {
  u32 call;  // the call's code
  u32 status;
  std::string domain, name;
};

Cracked Crack(u32 offered, u32 desired, const char16_t* name) {
  Cracked out{};
  void* binding = nullptr;
  out.call = LoadNtdsapi().DsBindW(nullptr, nullptr, &binding);
  if (out.call) return out;
  WinDsNameResult* result = nullptr;
  const char16_t* names[] = {name};
  out.call = LoadNtdsapi().DsCrackNamesW(binding, 0, offered, desired, 1, names, &result);
  if (out.call == 0) {
    EXPECT_EQ(result->count, 1u);
    out.status = result->items[0].status;
    if (result->items[0].domain) out.domain = PlatformToUtf8(result->items[0].domain);
    if (result->items[0].name) out.name = PlatformToUtf8(result->items[0].name);
    LoadNtdsapi().DsFreeNameResultW(result);
  }
  EXPECT_EQ(LoadNtdsapi().DsUnBindW(&binding), 0u);
  EXPECT_EQ(binding, nullptr);
  return out;
}

TEST(DirectoryStandIn, ConvertsTheNamesOfItsDirectory) {
  PlatformDirectorySetUsers({});
  EXPECT_EQ(Crack(kDsUserPrincipalName, kDsNt4AccountName, u"ann@corp.example").call, kWinErrorNoSuchDomain);

  PlatformDirectorySetUsers({{"CORP\\ann", "ann@corp.example"}, {"LAB\\bo", "bo@lab.example"}});
  const struct {
    u32 offered, desired;
    const char16_t* name;
    u32 status;
    const char* domain;
    const char* result;
  } cases[] = {
      {kDsUserPrincipalName, kDsNt4AccountName, u"ann@corp.example", kDsNameNoError, "CORP", "CORP\\ann"},
      {kDsUserPrincipalName, kDsNt4AccountName, u"Ann@Corp.Example", kDsNameNoError, "CORP", "CORP\\ann"},
      {kDsNt4AccountName, kDsUserPrincipalName, u"LAB\\bo", kDsNameNoError, "LAB", "bo@lab.example"},
      {kDsUnknownName, kDsNt4AccountName, u"bo@lab.example", kDsNameNoError, "LAB", "LAB\\bo"},
      // The offered format is kept to: a principal name is no NT4 name.
      {kDsNt4AccountName, kDsNt4AccountName, u"ann@corp.example", kDsNameErrorNotFound, "", ""},
      {kDsUserPrincipalName, kDsNt4AccountName, u"eve@corp.example", kDsNameErrorNotFound, "", ""},
      {kDsUserPrincipalName, 7, u"ann@corp.example", kDsNameErrorNoMapping, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PlatformToUtf8(c.name));
    const Cracked got = Crack(c.offered, c.desired, c.name);
    ASSERT_EQ(got.call, 0u);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.domain, c.domain);
    EXPECT_EQ(got.name, c.result);
  }
  void* binding = nullptr;
  ASSERT_EQ(LoadNtdsapi().DsBindW(nullptr, nullptr, &binding), 0u);
  WinDsNameResult* result = nullptr;
  const char16_t* none[] = {nullptr};
  EXPECT_NE(LoadNtdsapi().DsCrackNamesW(binding, 0, 8, 2, 1, none, &result), 0u);
  EXPECT_EQ(result, nullptr);
  EXPECT_NE(LoadNtdsapi().DsCrackNamesW(binding, 0, 8, 2, 0, none, &result), 0u);
  EXPECT_EQ(LoadNtdsapi().DsUnBindW(&binding), 0u);
  EXPECT_NE(LoadNtdsapi().DsUnBindW(&binding), 0u);
  PlatformDirectorySetUsers({});
}

std::u16string MarshalCertificate(const u8 (&hash)[kCertHashLength]) {
  WinCertCredentialInfo info{};
  info.cbSize = sizeof info;
  std::memcpy(info.rgbHashOfCert, hash, sizeof hash);
  char16_t* text = nullptr;
  EXPECT_TRUE(LoadAdvapi32().CredMarshalCredentialW(kCertCredential, &info, &text));
  std::u16string out = text ? text : u"";
  LoadAdvapi32().CredFree(text);
  return out;
}

TEST(CredentialMarshalling, CertificateAndUserNameForms) {
  // Six bits at a time, the least significant first.
  u8 hash[kCertHashLength] = {};
  EXPECT_EQ(MarshalCertificate(hash), u"@@B" + std::u16string(27, u'A'));
  hash[0] = 1;
  hash[19] = 0x80;
  EXPECT_EQ(MarshalCertificate(hash), u"@@BBAAA" + std::u16string(20, u'A') + u"AAI");
  std::memset(hash, 0xFF, sizeof hash);
  EXPECT_EQ(MarshalCertificate(hash), u"@@B" + std::u16string(26, u'-') + u"P");
  for (u32 i = 0; i < kCertHashLength; ++i) hash[i] = static_cast<u8>(i * 37 + 5);
  const std::u16string text = MarshalCertificate(hash);
  u32 type = 0;
  void* credential = nullptr;
  ASSERT_TRUE(LoadAdvapi32().CredUnmarshalCredentialW(text.c_str(), &type, &credential));
  EXPECT_EQ(type, kCertCredential);
  const auto* info = static_cast<const WinCertCredentialInfo*>(credential);
  EXPECT_EQ(info->cbSize, 24u);
  EXPECT_EQ(std::memcmp(info->rgbHashOfCert, hash, sizeof hash), 0);
  LoadAdvapi32().CredFree(credential);

  WinUsernameTargetCredentialInfo user{const_cast<char16_t*>(u"CORP\\ann")};
  char16_t* marshalled = nullptr;
  ASSERT_TRUE(LoadAdvapi32().CredMarshalCredentialW(kUsernameTargetCredential, &user, &marshalled));
  // Its length (16 bytes) first, then the name's UTF-16 bytes.
  EXPECT_EQ(std::u16string(marshalled).substr(0, 9), u"@@CQAAAAA");
  ASSERT_TRUE(LoadAdvapi32().CredUnmarshalCredentialW(marshalled, &type, &credential));
  EXPECT_EQ(type, kUsernameTargetCredential);
  EXPECT_EQ(std::u16string(static_cast<WinUsernameTargetCredentialInfo*>(credential)->userName), u"CORP\\ann");
  LoadAdvapi32().CredFree(credential);
  const std::u16string userText = marshalled;
  LoadAdvapi32().CredFree(marshalled);

  const std::u16string malformed[] = {
      u"",
      u"@@",
      u"@B" + text.substr(2),
      text.substr(0, 29),                // a character short
      text + u"A",                       // one too many
      text.substr(0, 29) + u"*",         // outside the alphabet
      text.substr(0, 29) + u"Q",         // bits beyond the last byte
      u"@@D" + text.substr(3),           // an unknown type
      userText.substr(0, userText.size() - 3),  // shorter than its length
      u"@@CAAAAAA",                      // an empty name
      u"@@C-----D",                      // a length beyond any name
      u"@@CEAAAAACEAAAA",                // a zero unit inside the name
  };
  for (const std::u16string& bad : malformed) {
    SCOPED_TRACE(PlatformToUtf8(bad.c_str()));
    credential = reinterpret_cast<void*>(1);
    EXPECT_FALSE(LoadAdvapi32().CredUnmarshalCredentialW(bad.c_str(), &type, &credential));
    EXPECT_EQ(credential, nullptr);
  }
  WinCertCredentialInfo small{};
  small.cbSize = 4;
  EXPECT_FALSE(LoadAdvapi32().CredMarshalCredentialW(kCertCredential, &small, &marshalled));
  EXPECT_FALSE(LoadAdvapi32().CredMarshalCredentialW(3, &small, &marshalled));
  EXPECT_EQ(marshalled, nullptr);
}

}  // namespace
