// The certificate-store text is the certificate list's text form: a store's
// key-provider information and custom properties become the list's fields,
// and come back as the same properties of a new memory store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "pki/CertStores.h"
#include "rpc/CertStoreText.h"
#include "system/LoadCrypt32.h"
#include "tokens/CertList.h"
#include "tokens/TokenListTestSupport.h"
#include "winprov/CspSettings.h"

namespace {

class CertStoreTextTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // The receiving side is a provider: its settings.
    Write(MainPath(), "[CSP]\n");
    CspFreeSettings();
    der_ = MakeTestCertificate("/CN=Store Entry", 30);
    other_ = MakeTestCertificate("/CN=Bare Entry", 30);
    if (der_.empty() || other_.empty()) GTEST_SKIP() << "no openssl program";
  }
  void TearDown() override {
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  // A store of a certificate with key-provider information and the custom
  // properties, and a bare one.
  void* Store() {
    CLoadCrypt32& crypt = LoadCrypt32();
    void* store =
        crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr);
    const WinCertContext* added = nullptr;
    EXPECT_TRUE(crypt.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, der_.data(),
                                                       static_cast<u32>(der_.size()), kWinCertStoreAddAlways,
                                                       &added));
    std::u16string container = u"box-\u00e9", provider = u"Vemox CSP";
    WinCryptKeyProvInfo info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = 24;
    info.dwKeySpec = 6;
    EXPECT_TRUE(crypt.CertSetCertificateContextProperty(added, kWinCertKeyProvInfoPropId, 0, &info));
    const u8 slot[4] = {5, 0, 0, 0}, tokenFlags[4] = {0x0D, 0x04, 0, 0}, flags[4] = {1, 0, 0, 0};
    char reader[] = "Reader 0", serial[] = "12345678";
    const std::pair<u32, std::vector<u8>> properties[] = {
        {0x8000, {slot, slot + 4}},
        {0x8001, {reader, reader + sizeof reader}},
        {0x8002, {serial, serial + sizeof serial}},
        {0x8003, {tokenFlags, tokenFlags + 4}},
        {0x8005, {flags, flags + 4}},
    };
    for (const auto& [id, value] : properties) {
      WinCryptBlob blob{static_cast<u32>(value.size()), const_cast<u8*>(value.data())};
      EXPECT_TRUE(crypt.CertSetCertificateContextProperty(added, id, 0, &blob));
    }
    crypt.CertFreeCertificateContext(added);
    EXPECT_TRUE(crypt.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, other_.data(),
                                                       static_cast<u32>(other_.size()),
                                                       kWinCertStoreAddAlways, nullptr));
    return store;
  }

  static std::vector<u8> Property(const WinCertContext* c, u32 id) {
    u32 size = 0;
    if (!LoadCrypt32().CertGetCertificateContextProperty(c, id, nullptr, &size)) return {};
    std::vector<u8> value(size);
    LoadCrypt32().CertGetCertificateContextProperty(c, id, value.data(), &size);
    value.resize(size);
    return value;
  }

  std::vector<u8> der_, other_;
};

TEST_F(CertStoreTextTest, AStoreTravelsAsTheCertificateListForm) {
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = Store();
  u32 length = 0;
  char* text = CertStoreToText(store, &length);
  crypt.CertCloseStore(store, 0);
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(length, std::strlen(text) + 1);
  CertListEntry* list = CertListFromText(reinterpret_cast<const u8*>(text), length);
  ASSERT_EQ(CertListCount(list), 2u);
  EXPECT_STREQ(list->providerName, "Vemox CSP");
  EXPECT_EQ(list->providerType, 24u);
  EXPECT_STREQ(list->containerName, "box-\xc3\xa9");
  EXPECT_EQ(list->keySpec, 6u);
  EXPECT_EQ(list->slotId, 5u);
  EXPECT_STREQ(list->readerName, "Reader 0");
  EXPECT_STREQ(list->tokenSerial, "12345678");
  EXPECT_EQ(list->tokenFlags, 0x40Du);
  EXPECT_EQ(list->flags, 1u);
  // A certificate without key-provider information is a bare entry.
  const CertListEntry* bare = list->next;
  EXPECT_EQ(bare->providerName, nullptr);
  EXPECT_EQ(bare->containerName, nullptr);
  EXPECT_EQ(bare->slotId, 0u);
  CertListFree(list);

  // Back into a store: the same key-provider data and properties.
  void* again = CertMemoryStoreFromText(reinterpret_cast<const u8*>(text), length);
  ASSERT_NE(again, nullptr);
  const WinCertContext* first = crypt.CertEnumCertificatesInStore(again, nullptr);
  ASSERT_NE(first, nullptr);
  CertKeyProvData data;
  ASSERT_TRUE(CertGetKeyProvInfo(first, &data));
  EXPECT_EQ(data.containerName, "box-\xc3\xa9");
  EXPECT_EQ(data.providerName, "Vemox CSP");
  // The friendly name of the provider came with it.
  EXPECT_EQ(data.description, "Store Entry (Store Entry)");
  EXPECT_EQ(Property(first, 0x8000), (std::vector<u8>{5, 0, 0, 0}));
  EXPECT_EQ(Property(first, 0x8001), (std::vector<u8>{'R', 'e', 'a', 'd', 'e', 'r', ' ', '0', 0}));
  EXPECT_EQ(Property(first, 0x8005), (std::vector<u8>{1, 0, 0, 0}));
  const WinCertContext* second = crypt.CertEnumCertificatesInStore(again, first);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(CertGetKeyProvInfo(second, &data));
  crypt.CertFreeCertificateContext(second);
  u32 secondLength = 0;
  char* second_text = CertStoreToText(again, &secondLength);
  ASSERT_NE(second_text, nullptr);
  EXPECT_EQ(std::string(second_text, secondLength), std::string(text, length));
  std::free(second_text);
  crypt.CertCloseStore(again, 0);
  std::free(text);

  // An empty store is the NUL alone.
  void* empty = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr);
  text = CertStoreToText(empty, &length);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(text[0], 0);
  std::free(text);
  crypt.CertCloseStore(empty, 0);
}

// [CSP] "AllowCustomProperty" picks the custom properties written.
TEST_F(CertStoreTextTest, TheAllowedCustomPropertiesAreWritten) {
  Write(MainPath(), "[CSP]\nAllowCustomProperty=0x02\nAllowEmptyMemoryStore=0\n");
  CspFreeSettings();
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = Store();
  u32 length = 0;
  char* text = CertStoreToText(store, &length);
  crypt.CertCloseStore(store, 0);
  ASSERT_NE(text, nullptr);
  void* again = CertMemoryStoreFromText(reinterpret_cast<const u8*>(text), length);
  std::free(text);
  ASSERT_NE(again, nullptr);
  const WinCertContext* first = crypt.CertEnumCertificatesInStore(again, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Property(first, 0x8000).empty());
  EXPECT_FALSE(Property(first, 0x8001).empty());
  EXPECT_TRUE(Property(first, 0x8002).empty());
  crypt.CertFreeCertificateContext(first);
  crypt.CertCloseStore(again, 0);
  // Without "AllowEmptyMemoryStore" a text of one byte is no store.
  const u8 nul = 0;
  EXPECT_EQ(CertMemoryStoreFromText(&nul, 1), nullptr);
  // Nor is any text without the provider's settings.
  Write(MainPath(), "");
  CspFreeSettings();
  EXPECT_EQ(CertMemoryStoreFromText(reinterpret_cast<const u8*>("\0\0"), 2), nullptr);
}

}  // namespace
