// The certificate filters and the order of certificate lists, as one table:
// each row a list of certificates written for it, one filter or sort, the
// entries that remain in their order and the skip lines traced.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pki/CertListFilters.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "tokens/CertList.h"

namespace {

using testcert::Spec;

constexpr char kAuthorityKeyId[] = "0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A;;;";

// The certificates of the table by name; the slot says the token kind (1
// smart card, 100 virtual smart card, 200 local).
struct Named {
  const char* name;
  Spec spec;
  u32 slot;
};

const std::vector<Named>& Certificates() {
  static const std::vector<Named> all = [] {
    std::vector<Named> list;
    Spec s;
    s.serial = 1;
    s.authorityKeyId = testcert::Bytes(20, 0x0A);
    s.notBefore = "200101000000Z";
    s.notAfter = "300101000000Z";
    list.push_back({"alice", s, 1});
    s.serial = 2;
    s.notBefore = "210101000000Z";
    s.notAfter = "310101000000Z";
    list.push_back({"alice-later", s, 1});
    s.serial = 3;
    s.notAfter = "300101000000Z";
    list.push_back({"alice-same", s, 2});
    s.serial = 4;
    s.keyUsage = 0x40;
    s.notAfter = "320101000000Z";
    list.push_back({"alice-nonrep", s, 100});
    Spec bob;
    bob.subject = "Bob";
    bob.issuer = "Other CA";
    bob.rsa = true;
    bob.keyUsage = 0x40;
    bob.notBefore = "190101000000Z";
    bob.serial = 5;
    list.push_back({"bob", bob, 100});
    Spec carol;
    carol.subject = "Carol";
    carol.keyUsage = 0x20;
    carol.notBefore = "220101000000Z";
    carol.serial = 6;
    list.push_back({"carol", carol, 200});
    Spec ca;
    ca.subject = "Test CA";
    ca.issuer = "Test CA";
    ca.ca = true;
    ca.keyUsage = 0x06;
    ca.serial = 7;
    list.push_back({"ca", ca, 1});
    return list;
  }();
  return all;
}

// A list of the named certificates in this order, each under the provider
// "Vemox CSP" and a container of its name.
CertListEntry* List(const std::vector<std::string>& names) {
  CertListEntry* list = nullptr;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    for (const Named& c : Certificates()) {
      if (*it != c.name) continue;
      const testcert::Bytes der = testcert::Build(c.spec);
      CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
      EXPECT_NE(record, nullptr) << c.name;
      list = CertListAdd(list, "Vemox CSP", 1, c.name, 0, c.slot, nullptr, nullptr, 0, nullptr, 0, 0, record);
    }
  }
  EXPECT_EQ(CertListCount(list), names.size());
  return list;
}

std::vector<std::string> Names(const CertListEntry* list) {
  std::vector<std::string> names;
  for (; list; list = list->next) names.push_back(list->containerName);
  return names;
}

using Filter = std::function<CertListEntry*(CertListEntry*)>;

struct Row {
  const char* what;
  std::vector<std::string> input;
  Filter filter;
  std::vector<std::string> kept;
  std::map<std::string, size_t> skipped;  // reason: lines
};

class CertListFiltersTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Write(MainPath(), "[Match]\n1={alice} {subject:2.5.4.3}=Alice\n2={bob} {subject:2.5.4.3}=Bob\n");
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    ConfigTestRoot::TearDown();
  }
};

TEST_F(CertListFiltersTest, EachFilterAndSortKeepsWhatItShould) {
  const std::vector<std::string> all = {"alice", "bob", "carol", "ca", "alice-nonrep"};
  const std::vector<Row> rows = {
      {"an empty filter text changes nothing",
       all,
       [](CertListEntry* l) { return CertListFilterByText(l, "", true); },
       all,
       {}},
      {"three empty fields and digital signature: CA certificates go first",
       all,
       [](CertListEntry* l) { return CertListFilterByText(l, ";;;128", false); },
       {"alice"},
       {{"(ca)", 1}, {"(bad key usage)", 3}}},
      {"a hexadecimal key usage",
       all,
       [](CertListEntry* l) { return CertListFilterByText(l, ";;;0x40", false); },
       {"bob", "alice-nonrep"},
       {{"(ca)", 1}, {"(bad key usage)", 2}}},
      {"the authority key id",
       all,
       [](CertListEntry* l) { return CertListFilterByText(l, kAuthorityKeyId, false); },
       {"alice", "alice-nonrep"},
       {{"(ca)", 1}, {"(bad auth id)", 2}}},
      {"the issuer",
       all,
       [](CertListEntry* l) { return CertListFilterByText(l, ";CN=Other CA;;", false); },
       {"bob"},
       {{"(ca)", 1}, {"(bad issuer)", 3}}},
      {"the subject",
       all,
       [](CertListEntry* l) { return CertListFilterByText(l, ";;CN=Carol", false); },
       {"carol"},
       {{"(ca)", 1}, {"(bad subject)", 3}}},
      {"a text with a brace is a match rule",
       all,
       [](CertListEntry* l) { return CertListFilterByText(l, "{alice}", false); },
       {"alice", "alice-nonrep"},
       {{"(not matching '{alice}')", 3}}},
      {"CertListFilter keeps CA certificates unless asked",
       all,
       [](CertListEntry* l) { return CertListFilter(l, 0, nullptr, "CN=Test CA", nullptr, false, false); },
       {"alice", "carol", "ca", "alice-nonrep"},
       {{"(bad issuer)", 1}}},
      {"key type RSA",
       all,
       [](CertListEntry* l) { return CertListFilterKeyType(l, 1); },
       {"bob"},
       {{"(bad key type)", 4}}},
      {"key type EC",
       all,
       [](CertListEntry* l) { return CertListFilterKeyType(l, 2); },
       {"alice", "carol", "ca", "alice-nonrep"},
       {{"(bad key type)", 1}}},
      {"key type 0 keeps all", all, [](CertListEntry* l) { return CertListFilterKeyType(l, 0); }, all, {}},
      {"the one that expires earlier goes",
       {"alice", "alice-later", "bob"},
       [](CertListEntry* l) { return CertListRemoveDuplicates(l); },
       {"alice-later", "bob"},
       {{"(duplicate)", 1}}},
      {"the later one goes on the same second",
       {"alice", "carol", "alice-same"},
       [](CertListEntry* l) { return CertListRemoveDuplicates(l); },
       {"alice", "carol"},
       {{"(duplicate)", 1}}},
      {"another usage between hides a duplicate",
       {"alice", "alice-nonrep", "alice-later"},
       [](CertListEntry* l) { return CertListRemoveDuplicates(l); },
       {"alice", "alice-nonrep", "alice-later"},
       {}},
      {"duplicates go after the filter when asked",
       {"alice-later", "alice", "alice-same", "ca"},
       [](CertListEntry* l) { return CertListFilterByText(l, ";;;", true); },
       {"alice-later"},
       {{"(ca)", 1}, {"(duplicate)", 2}}},
      {"token kinds 0: every kind, no CA certificate and no line for it",
       all,
       [](CertListEntry* l) { return CertListFilterTokens(l, 0, 0, 0, nullptr); },
       {"alice", "bob", "carol", "alice-nonrep"},
       {}},
      {"smart cards only",
       all,
       [](CertListEntry* l) { return CertListFilterTokenKinds(l, 1, ""); },
       {"alice"},
       {{"(bad token type)", 3}}},
      {"virtual and local tokens",
       all,
       [](CertListEntry* l) { return CertListFilterTokenKinds(l, 0x12, nullptr); },
       {"bob", "carol", "alice-nonrep"},
       {{"(bad token type)", 1}}},
      {"required non-repudiation",
       all,
       [](CertListEntry* l) { return CertListFilterTokens(l, 0x40, 0, 0, nullptr); },
       {"bob", "alice-nonrep"},
       {{"(bad key usage)", 2}}},
      {"forbidden non-repudiation",
       all,
       [](CertListEntry* l) { return CertListFilterTokens(l, 0, 0x40, 0, nullptr); },
       {"alice", "carol"},
       {{"(bad key usage)", 2}}},
      {"the token rule",
       all,
       [](CertListEntry* l) { return CertListFilterTokenKinds(l, 0, "{bob}"); },
       {"bob"},
       {{"(not matching '{bob}')", 3}}},
      {"sort 0 keeps the order",
       {"carol", "alice", "bob", "alice-later"},
       [](CertListEntry* l) { return CertListSort(0, l); },
       {"carol", "alice", "bob", "alice-later"},
       {}},
      {"sort 1: the oldest first",
       {"carol", "alice", "bob", "alice-later"},
       [](CertListEntry* l) { return CertListSort(1, l); },
       {"bob", "alice", "alice-later", "carol"},
       {}},
      {"sort 3: the newest first",
       {"carol", "alice", "bob", "alice-later"},
       [](CertListEntry* l) { return CertListSort(3, l); },
       {"carol", "alice-later", "alice", "bob"},
       {}},
      {"sort 4: the list reversed",
       {"carol", "alice", "bob", "alice-later"},
       [](CertListEntry* l) { return CertListSort(4, l); },
       {"alice-later", "bob", "alice", "carol"},
       {}},
      {"sort 5: the newest first by reversing",
       {"carol", "alice", "bob", "alice-later"},
       [](CertListEntry* l) { return CertListSort(5, l); },
       {"carol", "alice-later", "alice", "bob"},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TraceLines::Clear();
    CertListEntry* list = row.filter(List(row.input));
    EXPECT_EQ(Names(list), row.kept);
    size_t lines = 0;
    for (const auto& [reason, count] : row.skipped) {
      EXPECT_EQ(TraceLines::Count("' " + reason), count) << reason << "\n" << TraceLines::Dump();
      lines += count;
    }
    EXPECT_EQ(TraceLines::Count("Helper - Skip certificate 'Vemox CSP/"), lines) << TraceLines::Dump();
    CertListFree(list);
  }
}

// A skip line names the entry by provider and container, "[null]" for an
// absent one; a dropped entry goes with its children.
TEST_F(CertListFiltersTest, SkipLinesNameTheEntry) {
  CertListEntry* list = List({"ca"});
  CertListSetText(&list->providerName, nullptr);
  list->children = List({"alice"});
  TraceLines::Clear();
  EXPECT_EQ(CertListFilterByText(list, ";;;", false), nullptr);
  EXPECT_EQ(TraceLines::Count("Helper - Skip certificate '[null]/ca' (ca)"), 1u) << TraceLines::Dump();
}

}  // namespace
