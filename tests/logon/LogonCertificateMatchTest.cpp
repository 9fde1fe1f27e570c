// Finding the certificate a credential from outside names by provider and
// container: exact names, a reader's "\\.\reader\" form preferring its
// last-used certificate, a container GUID with dashes and a thumbprint
// against thumbprint-form container names; and the filter's log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "logon/LogonCertificateMatch.h"
#include "pki/CertListEntry.h"
#include "platform/PlatformText.h"

namespace {

constexpr char kThumbA[] = "4718A897B3303435530F198B41BC65F0496337A6 (1)";
constexpr char kThumbB[] = "85F055F552019CCFF02CAB8EBE10D7DE44FDE583 (2)";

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
  CertListEntry entries[] = {
      Entry("Own CSP", kThumbA, "Reader 0", 1, 0),
      Entry("Own CSP", kThumbB, "Reader 0", 2, 1),
      Entry("Other CSP", "plain", "Reader 1", 3, 0),
      Entry("Own KSP", "plain", "Reader 1", 4, 0),
  };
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
    FreeCredentialStrings(&provider, &container, &reader);
    EXPECT_EQ(provider, nullptr);
  }
  EXPECT_FALSE(FindCertificateByContainer(nullptr, u"Own CSP", u"plain", nullptr, nullptr, nullptr, nullptr));
}

// The trace reaches its callback once a process context is set up.
class LogonFilterLog : public ConfigTestRoot {};

TEST_F(LogonFilterLog, NamesMissingPartsAndHidesThePin) {
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  LogFilterCredential(u"CORP", nullptr, u"Card", u"Own CSP", nullptr, u"Reader 0", u"secret");
  TraceSetCallback(nullptr);
  EXPECT_EQ(TraceLines::Count("CredentialProviderFilter - Domain:    'CORP'"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("CredentialProviderFilter - User:      '[null]'"), 1u);
  EXPECT_EQ(TraceLines::Count("CredentialProviderFilter - Container: '[null]'"), 1u);
  EXPECT_EQ(TraceLines::Count("CredentialProviderFilter - PIN:       6 bytes"), 1u);
  EXPECT_EQ(TraceLines::Count("secret"), 0u);
}

}  // namespace
