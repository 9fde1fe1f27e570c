// The certificate functions that reach other subsystems through registered
// calls: the PKCS#11 wrapper (variables, slot information), the certificate
// lists, and the viewer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/Match.h"
#include "core/PathMacro.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"

namespace {

// Self-signed EC "CN=Lookup Test", serial 0x1001, subjectKeyIdentifier 01..14.
const char kPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBcjCCARegAwIBAgICEAEwCgYIKoZIzj0EAwIwFjEUMBIGA1UEAwwLTG9va3Vw\n"
    "IFRlc3QwIBcNMjYxMjE2MTIzNjAwWhgPMjA1MTA4MDcxMjM2MDBaMBYxFDASBgNV\n"
    "BAMMC0xvb2t1cCBUZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEu6rdQdc5\n"
    "A1v2wjMC8n1IGaLKM7ncBBxKV/gbq1Zbg3Mz8T3oOxn+cO5VO0dKFv5XDFyF6xva\n"
    "reZplN6RgwZMsqNTMFEwHwYDVR0jBBgwFoAUy5X7iFGj+mKl4wrHPjdnPteVYDQw\n"
    "DwYDVR0TAQH/BAUwAwEB/zAdBgNVHQ4EFgQUAQIDBAUGBwgJCgsMDQ4PEBESExQw\n"
    "CgYIKoZIzj0EAwIDSQAwRgIhAI37b43j9WZQZeU2mbmOE+5x6YOVKvvIGPZfN4E0\n"
    "bn7hAiEAnt2rhtUy+8JfzXLF6BZXRCeVUxqEyJOabL/igoOrBgA=\n"
    "-----END CERTIFICATE-----\n";

std::vector<u8> Der() {
  u8* bytes = nullptr;
  const int n = Base64Decode(&bytes, kPem, static_cast<u32>(std::strlen(kPem)));
  std::vector<u8> out(bytes, bytes + (n > 0 ? n : 0));
  std::free(bytes);
  return out;
}

// A stand-in for the process's PKCS#11 wrapper.
std::map<std::string, std::string> g_variables;
CK_RV FakeGetVariable(const char* name, char* buffer, u32 size) {
  auto it = g_variables.find(name);
  if (it == g_variables.end()) return CKR_FUNCTION_FAILED;
  if (it->second.size() >= size) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return CKR_OK;
}
CK_RV FakeSetVariable(const char* name, const char* value) {
  if (value == nullptr) {
    g_variables.erase(name);
  } else {
    g_variables[name] = value;
  }
  return CKR_OK;
}
CK_RV FakeSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  if (slot != 4) return CKR_SLOT_ID_INVALID;
  std::memset(info, ' ', sizeof(*info));
  std::memcpy(info->slotDescription, "Reader 7", 8);
  return CKR_OK;
}
CK_FUNCTION_LIST FakeList() {
  CK_FUNCTION_LIST list{};
  list.C_GetVariable = FakeGetVariable;
  list.C_SetVariable = FakeSetVariable;
  list.C_GetSlotInfo = FakeSlotInfo;
  return list;
}
const CK_FUNCTION_LIST kFakeList = FakeList();
const Pkcs11WrapperCalls kWrapper{&kFakeList};

// A stand-in for the certificate lists: one token list built from records,
// and a store that knows one certificate.
std::vector<CertificateRecord*> g_tokenRecords;
CertificateRecord* g_storeRecord = nullptr;
int g_freedLists = 0;
std::vector<std::string> g_storesRead;

CertListEntry* ReadTokens(u32) {
  CertListEntry* head = nullptr;
  for (auto it = g_tokenRecords.rbegin(); it != g_tokenRecords.rend(); ++it) {
    auto* entry = static_cast<CertListEntry*>(std::calloc(1, sizeof(CertListEntry)));
    entry->certificate = CertificateDuplicate(*it);
    entry->next = head;
    head = entry;
  }
  return head;
}
void FreeList(CertListEntry* list) {
  ++g_freedLists;
  while (list) {
    CertListEntry* next = list->next;
    CertificateFree(list->certificate);
    std::free(list);
    list = next;
  }
}
CertListEntry* ReadStore(const char* name) {
  g_storesRead.push_back(name);
  return nullptr;
}
CertListEntry* Merge(CertListEntry* list, const CertListEntry*) { return list; }
CertListEntry* Filter(CertListEntry* list, u32, const char*, const char*, u32) { return list; }
CertificateRecord* StoreFind(const char*, const u8*, u32, const u8*, u32) {
  return g_storeRecord ? CertificateDuplicate(g_storeRecord) : nullptr;
}
const CertificateListCalls kLists{ReadTokens, ReadStore, Merge, Filter, FreeList, StoreFind};

class CertificateLookupTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    der = Der();
    ASSERT_FALSE(der.empty());
    record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    ASSERT_NE(record, nullptr);
    record->tag = 5;
    g_variables.clear();
    g_tokenRecords.clear();
    g_storesRead.clear();
    g_storeRecord = nullptr;
    g_freedLists = 0;
  }
  void TearDown() override {
    HelperPkcs11RegisterWrapper(nullptr);
    CertificateRegisterListCalls(nullptr);
    ExpandClearServices();
    CertificateFree(record);
    ConfigTestRoot::TearDown();
  }
  u32 Length() const { return static_cast<u32>(der.size()); }
  std::string Thumbprint() {
    char text[41] = {};
    CertificateGetThumbprintText(der.data(), Length(), text, sizeof(text));
    return text;
  }

  std::vector<u8> der;
  CertificateRecord* record = nullptr;
};

TEST_F(CertificateLookupTest, LastThumbprintWaitsForTheWrapper) {
  CertificateSetLastThumbprint(der.data(), Length());
  EXPECT_TRUE(g_variables.empty());
  EXPECT_EQ(CertificateGetLastThumbprint(), nullptr);

  HelperPkcs11RegisterWrapper(&kWrapper);
  const std::string name = "vemox-last-certificate";
  CertificateSetLastThumbprint(der.data(), Length());
  EXPECT_EQ(g_variables[name], Thumbprint());
  char* last = CertificateGetLastThumbprint();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::string(last), Thumbprint());
  std::free(last);

  CertificateSetLastThumbprintText("NONE");
  EXPECT_EQ(g_variables.count(name), 0u);
  EXPECT_EQ(CertificateGetLastThumbprint(), nullptr);
  CertificateSetLastThumbprintText("ABCD");
  EXPECT_EQ(g_variables[name], "ABCD");
}

TEST_F(CertificateLookupTest, ReaderNamePrefixUsesTheSlotDescription) {
  HelperPkcs11RegisterWrapper(&kWrapper);
  struct Case {
    const char* mode;
    u32 slot;
    std::string expected;
  } cases[] = {
      {"1", 4, "\\\\.\\Reader 7\\" + Thumbprint() + " (4)"},
      {"3", 4, "\\\\.\\Reader 7\\" + Thumbprint()},
      {"2", 4, Thumbprint()},
      {"1", 100, Thumbprint() + " (100)"},  // not a smart-card slot
      {"1", 5, Thumbprint() + " (5)"},      // the wrapper does not know the slot
  };
  for (const Case& c : cases) {
    Write(MainPath(), std::string("[CSP]\nContainerNameMode=") + c.mode + "\n");
    char buffer[256] = {};
    ASSERT_TRUE(CertificateDefaultContainerName(der.data(), Length(), c.slot, buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), c.expected) << c.mode << " " << c.slot;
  }
  // A prefix that does not fit leaves the name as it was.
  Write(MainPath(), "[CSP]\nContainerNameMode=1\n");
  char small[50] = {};
  ASSERT_TRUE(CertificateDefaultContainerName(der.data(), Length(), 4, small, sizeof(small)));
  EXPECT_EQ(std::string(small), Thumbprint() + " (4)");
}

TEST_F(CertificateLookupTest, MatchRuleSeesTheCertificate) {
  Write(MainPath(), "[Match]\n1={lookup} {subject:2.5.4.3}=Lookup*\n2={other} {subject:2.5.4.3}=Other*\n");
  FreeMatchList();
  EXPECT_TRUE(CertificateMatchRule(record, "{lookup}"));
  EXPECT_FALSE(CertificateMatchRule(record, "{other}"));
  EXPECT_TRUE(CertificateMatchRule(record, "{lookup};{other}"));
  EXPECT_FALSE(CertificateMatchRule(record, "{lookup};{lookup}"));
  EXPECT_TRUE(CertificateMatchRule(record, "!{other}"));
  EXPECT_TRUE(CertificateMatchRuleData(der.data(), Length(), "{lookup}"));
  EXPECT_FALSE(CertificateMatchRuleData(der.data(), 10, "{lookup}"));
  EXPECT_FALSE(CertificateMatchRule(nullptr, ""));
  FreeMatchList();
}

TEST_F(CertificateLookupTest, LookupsFindNothingWithoutLists) {
  CertificateRecord* found = reinterpret_cast<CertificateRecord*>(1);
  EXPECT_FALSE(CertificateFindCached(nullptr, nullptr, 0, &found, nullptr));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(CertificateCollectList(0, nullptr, nullptr, false, false, 0), nullptr);
}

TEST_F(CertificateLookupTest, FindCachedByPatternAndKeyId) {
  CertificateRegisterListCalls(&kLists);
  g_tokenRecords = {record};
  CertificateRecord* found = nullptr;
  u32 tag = 0;
  ASSERT_TRUE(CertificateFindCached(Thumbprint().c_str(), nullptr, 0, &found, &tag));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(tag, 5u);
  EXPECT_NE(found, record);
  CertificateFree(found);

  const u8 keyId[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  EXPECT_TRUE(CertificateFindCached(nullptr, keyId, sizeof(keyId), nullptr, nullptr));
  const u8 otherId[20] = {9};
  EXPECT_FALSE(CertificateFindCached(nullptr, otherId, sizeof(otherId), nullptr, nullptr));
  EXPECT_FALSE(CertificateFindCached("0000", nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(g_freedLists, 4);
}

TEST_F(CertificateLookupTest, FindByIssuerSerialTriesTokensThenTheStore) {
  CertificateRegisterListCalls(&kLists);
  g_tokenRecords = {record};
  const DerValue& issuer = record->cert.issuer;
  const DerValue& serial = record->cert.serialNumber;
  ASSERT_NE(issuer.data, nullptr);
  // The token list counts only once the wrapper runs.
  EXPECT_FALSE(CertificateFindByIssuerSerial(issuer.data, issuer.length, serial.data, serial.length, nullptr));
  HelperPkcs11RegisterWrapper(&kWrapper);
  CertificateRecord* found = nullptr;
  ASSERT_TRUE(CertificateFindByIssuerSerial(issuer.data, issuer.length, serial.data, serial.length, &found));
  EXPECT_EQ(found->tag, 5u);
  CertificateFree(found);

  g_tokenRecords.clear();
  g_storeRecord = record;
  EXPECT_TRUE(CertificateFindByIssuerSerial(issuer.data, issuer.length, serial.data, serial.length, nullptr));
  EXPECT_FALSE(CertificateFindByIssuerSerial(nullptr, 0, serial.data, serial.length, nullptr));
}

TEST_F(CertificateLookupTest, CollectListReadsTheConfiguredStores) {
  CertificateRegisterListCalls(&kLists);
  g_tokenRecords = {record};
  CertListEntry* list = CertificateCollectList(0, nullptr, nullptr, false, true, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(g_storesRead.empty());
  FreeList(list);

  list = CertificateCollectList(0, nullptr, nullptr, true, true, 0);
  FreeList(list);
  EXPECT_EQ(g_storesRead, (std::vector<std::string>{"MY", "TrustedPeople", "addressbook"}));

  g_storesRead.clear();
  Write(MainPath(), "[CSP]\nOtherStoreList=Root\n");
  FreeList(CertificateCollectList(0, nullptr, nullptr, true, true, 0));
  EXPECT_EQ(g_storesRead, (std::vector<std::string>{"MY", "Root"}));
}

TEST_F(CertificateLookupTest, ShowWritesTheFileTheViewerAccepts) {
  Write(MainPath(), "[View]\nFileExtension=.cer\n[View Open]\n1=.cer /bin/true {path}\n");
  const u32 before = ctx_->viewerCounter;
  ASSERT_EQ(CertificateShow(record), CKR_OK);
  char folder[300] = {};
  ASSERT_TRUE(HelperGetUserTempPath(true, folder, sizeof(folder)));
  const std::string shown = std::string(folder) + ctx_->tempPrefix + std::to_string(before) + ".cer";
  EXPECT_EQ(Read(shown), std::string(der.begin(), der.end()));
  EXPECT_EQ(ctx_->viewerCounter, (before + 1) % 100);

  Write(MainPath(), "[View]\nFileExtension=.txt\n[View Open]\n1=.txt /bin/true {path}\n");
  ASSERT_EQ(CertificateShowData(der.data(), Length()), CKR_OK);
  const std::string text = Read(std::string(folder) + ctx_->tempPrefix + std::to_string(before + 1) + ".txt");
  EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

  Write(MainPath(), "[View]\nFileExtension=.htm\n");
  EXPECT_EQ(CertificateShowData(der.data(), Length()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(CertificateShowData(nullptr, 0), CKR_FUNCTION_FAILED);
}

}  // namespace
