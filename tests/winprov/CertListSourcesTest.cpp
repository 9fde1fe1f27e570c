// The sources of certificate lists: a key storage provider and a CryptoAPI
// provider answering as scripted (every read mode, every handle given back),
// the current user's "MY" stand-in with and without a provider filter, the
// choice of the provider for a token certificate, and the soft token read
// with its token's serial and flags.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../../fuzz/KspCertSourceFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ConfigTestRoot.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pki/CertListEntry.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "platform/PlatformText.h"
#include "system/LoadCrypt32.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"
#include "winprov/certs/CertListSources.h"
#include "winprov/csp/CspKeys.h"
#include "winprov/csp/CspProvParams.h"
#include "winprov/ksp/KspSettings.h"

namespace {

using Bytes = std::vector<u8>;

// Tests tell entries apart by DER, so certificates within one test differ in subject and serial.
Bytes Cert(const char* subject, u8 serial, int keyUsage = 0x80) {
  testcert::Spec spec;
  spec.subject = subject;
  spec.serial = serial;
  spec.keyUsage = keyUsage;
  return testcert::Build(spec);
}

// Returns a copy, which stays valid after the list is freed. A null entry, an entry without a
// certificate and a failing GetData (anything but 0) give an empty vector, so a comparison fails
// instead of crashing.
Bytes DerOf(const CertListEntry* entry) {
  u8* bytes = nullptr;
  u32 length = 0;
  if (!entry || !entry->certificate || entry->certificate->cert.GetData(&bytes, &length) != 0) return {};
  return Bytes(bytes, bytes + length);
}

std::string Text(const char* text) { return text ? text : "<none>"; }

// ---- A scripted key storage provider ----

struct FakeKey {
  std::u16string name;
  Bytes certificate;  // empty: no "SmartCardKeyCertificate"
  Bytes keyInfo;      // empty: no "Custom Key Info"
};

struct FakeKsp {
  std::vector<FakeKey> keys;
  int handles = 0;  // open handles and enumeration records
  // Enumeration states and key name records both come back through KspFreeBuffer as void*. This
  // set is how it tells them apart.
  std::set<void*> states;
};
// The scripted calls are plain functions without a context argument, so they reach their script
// through this pointer. A test sets it before reading and clears it before its local FakeKsp goes
// away.
FakeKsp* g_ksp = nullptr;

// The reader receives this record as void* and reads it as the system's NCryptKeyName, so the
// order and types of the fields have to stay as they are.
struct KeyNameRecord {
  char16_t* name;
  char16_t* algorithm;
  u32 legacyKeySpec;
  u32 flags;
};

CngStatus KspOpen(NCryptHandle* provider, const char16_t* name, u32) {
  // Any other name fails before the handle count goes up, so a refused open leaves nothing to give
  // back.
  if (PlatformToUtf8(name) != "Test KSP") return kCngFail;
  *provider = 1;
  ++g_ksp->handles;
  return 0;
}
CngStatus KspEnum(NCryptHandle, const char16_t*, void** keyName, void** state, u32) {
  // A null state marks the first call. It allocates the position, which counts as one handle of
  // its own, and later calls go on from there.
  auto* position = static_cast<size_t*>(*state);
  if (!position) {
    position = new size_t(0);
    *state = position;
    g_ksp->states.insert(position);
    ++g_ksp->handles;
  }
  // The end is reported without a record, but the state stays allocated until the caller frees it,
  // even when there were no keys.
  if (*position >= g_ksp->keys.size()) return static_cast<CngStatus>(0x8009002A);
  // The name is borrowed from the script, not copied. Freeing a record therefore frees only the
  // struct, and the keys must not change while a record is in use.
  auto* record = new KeyNameRecord{const_cast<char16_t*>(g_ksp->keys[*position].name.c_str()), nullptr, 0, 0};
  ++*position;
  *keyName = record;
  ++g_ksp->handles;
  return 0;
}
// A key's handle is 100 plus its index, which KspProperty reverses: "carol-key" at index 2 is
// opened as 102. The provider handle 1 lies below that range, so asking it for a property makes
// at() throw.
CngStatus KspOpenKey(NCryptHandle, NCryptHandle* key, const char16_t* name, u32, u32) {
  for (size_t i = 0; i < g_ksp->keys.size(); ++i) {
    if (g_ksp->keys[i].name == name) {
      *key = 100 + i;
      ++g_ksp->handles;
      return 0;
    }
  }
  return kCngFail;
}
CngStatus KspProperty(NCryptHandle object, const char16_t* property, u8* output, u32 size, u32* result, u32) {
  const FakeKey& key = g_ksp->keys.at(object - 100);
  const std::u16string name = property;
  // Any property name other than the certificate's is answered with the token data.
  const Bytes& value = name == u"SmartCardKeyCertificate" ? key.certificate : key.keyInfo;
  if (value.empty()) return static_cast<CngStatus>(0x80090029);  // NTE_NOT_SUPPORTED
  *result = static_cast<u32>(value.size());
  // The needed size is stored before this check, so a caller whose buffer is too small still
  // learns how much to allocate.
  if (value.size() > size) return static_cast<CngStatus>(0x80090028);  // NTE_BUFFER_TOO_SMALL
  std::memcpy(output, value.data(), value.size());
  return 0;
}
CngStatus KspFreeBuffer(void* buffer) {
  --g_ksp->handles;
  // erase returns 1 for a known state and 0 for anything else, which selects the type to delete.
  // Deleting through the wrong type would be undefined.
  if (g_ksp->states.erase(buffer))
    delete static_cast<size_t*>(buffer);
  else
    delete static_cast<KeyNameRecord*>(buffer);
  return 0;
}
// Provider and key handles both end here and own no memory, so only the count changes.
CngStatus KspFreeObject(NCryptHandle) {
  --g_ksp->handles;
  return 0;
}

// The table is filled by position, so the order has to follow the fields of CertListKspCalls.
const CertListKspCalls kFakeKsp = {KspOpen, KspEnum, KspOpenKey, KspProperty, KspFreeBuffer, KspFreeObject};

// Token data is handed out with its terminating zero: "Reader One,SER-1,1037" has 21 characters
// and becomes 22 bytes.
Bytes Info(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

TEST(CertListSources, KeyStorageKeysWithTheirCertificatesAndTokenData) {
  FakeKsp ksp;
  g_ksp = &ksp;
  const Bytes a = Cert("Alice", 1), c = Cert("Carol", 3), d = Cert("Dave", 4);
  // Five keys give three entries. "no-certificate" lacks the property, and the bytes of "broken"
  // announce three bytes of content (30 03) but carry only two.
  ksp.keys = {{u"alice-key", a, Info("Reader One,SER-1,1037")},
              {u"no-certificate", {}, Info("Reader One,SER-1,1037")},
              {u"carol-key", c, {}},
              // Unreadable token data counts as none.
              {u"dave-key", d, Info("no commas")},
              {u"broken", {0x30, 0x03, 0x02, 0x01}, {}}};
  CertListEntry* list = CertListReadKspWith(kFakeKsp, "Test KSP");
  ASSERT_EQ(CertListCount(list), 3u);
  const CertListEntry* alice = list;
  EXPECT_EQ(DerOf(alice), a);
  EXPECT_EQ(Text(alice->providerName), "Test KSP");
  EXPECT_EQ(alice->providerType, 0u);
  EXPECT_EQ(Text(alice->containerName), "alice-key");
  // The token data is split at its commas into reader, serial and decimal flags.
  EXPECT_EQ(Text(alice->readerName), "Reader One");
  EXPECT_EQ(Text(alice->tokenSerial), "SER-1");
  EXPECT_EQ(alice->tokenFlags, 1037u);
  EXPECT_NE(alice->keySpec, 0u);
  // Carol has no token data and Dave has text that cannot be split. Both must end up with the same
  // empty token fields.
  for (const CertListEntry* bare : {alice->next, alice->next->next}) {
    EXPECT_EQ(bare->slotId, 0u);
    EXPECT_EQ(bare->readerName, nullptr);
    EXPECT_EQ(bare->tokenSerial, nullptr);
    EXPECT_EQ(bare->tokenFlags, 0u);
  }
  EXPECT_EQ(DerOf(alice->next), c);
  EXPECT_EQ(Text(alice->next->containerName), "carol-key");
  EXPECT_EQ(DerOf(alice->next->next), d);
  // Checked while the list is still alive: its entries must not hold on to any handle, record or
  // state of the provider.
  EXPECT_EQ(ksp.handles, 0);
  CertListFree(list);
  g_ksp = nullptr;
}

TEST(CertListSources, HostileKeyPropertiesReplayFromTheCorpus) {
  ContextEnsure(false);
  testcorpus::Replay("kspcertsource", fuzz::KspCertSourceFuzzOne);
}

TEST(CertListSources, AnUnknownKeyStorageProviderGivesNothing) {
  FakeKsp ksp;
  g_ksp = &ksp;
  EXPECT_EQ(CertListReadKspWith(kFakeKsp, "Other KSP"), nullptr);
  EXPECT_EQ(CertListReadKspWith(kFakeKsp, nullptr), nullptr);
  EXPECT_EQ(ksp.handles, 0);
  g_ksp = nullptr;
}

// ---- A scripted CryptoAPI provider ----

struct FakeContainer {
  std::string name;
  Bytes exchange, signature;  // empty: no such key
};

// Contexts and keys share the one counter "open": CspAcquire and CspGetUserKey raise it,
// CspRelease and CspDestroyKey lower it. A reader that gives everything back leaves it at 0.
struct FakeCsp {
  std::vector<FakeContainer> containers;
  Bytes buffer;           // the own provider's certificate buffer
  void* store = nullptr;  // PP_USER_CERTSTORE
  int open = 0;
  // Position of the container enumeration. It belongs to the script and not to a context, so it
  // persists between calls until a restart is asked for.
  size_t next = 0;
  std::vector<std::string> acquired;
};
FakeCsp* g_csp = nullptr;

// Contexts 1 (verify) and 10 + container; keys 1000 + 10 * context + spec.
i32 CspAcquire(uintptr_t* prov, const char* container, const char* provider, u32, u32) {
  // An unknown provider is refused before anything is recorded or counted. The name must not be
  // null here, so the reader has to turn a null provider away before it calls.
  if (std::string(provider) != "Test CSP" && std::string(provider) != "Vemox CSP") return 0;
  // Recorded before the container is looked up, so the list shows attempts in their order,
  // including ones that fail.
  g_csp->acquired.push_back(container ? container : "<verify>");
  if (!container) {
    *prov = 1;
  } else {
    size_t i = 0;
    while (i < g_csp->containers.size() && g_csp->containers[i].name != container) ++i;
    if (i == g_csp->containers.size()) return 0;
    *prov = 10 + i;
  }
  ++g_csp->open;
  return 1;
}
i32 CspRelease(uintptr_t, u32) {
  --g_csp->open;
  return 1;
}
// Follows the CryptoAPI convention for sizes. Null data only reports the length, and a buffer that
// is too small fails and leaves the length as it was.
i32 Answer(const Bytes& value, u8* data, u32* length) {
  if (data && *length < value.size()) return 0;
  if (data) std::memcpy(data, value.data(), value.size());
  *length = static_cast<u32>(value.size());
  return 1;
}
i32 CspGetProvParam(uintptr_t prov, u32 param, u8* data, u32* length, u32 flags) {
  // Only the verify context answers provider parameters; a context opened on a container gets a
  // failure.
  if (prov != 1) return 0;
  if (param == kCspPpUserCertBuffer) return g_csp->buffer.empty() ? 0 : Answer(g_csp->buffer, data, length);
  if (param == kCspPpUserCertStore) {
    if (!g_csp->store) return 0;
    // The answer is the store handle itself, so the caller's buffer must have room for a pointer.
    std::memcpy(data, &g_csp->store, sizeof g_csp->store);
    return 1;
  }
  if (param != kCspPpEnumContainers) return 0;
  // Bit 1 of the flags starts the enumeration again from the first container.
  if (flags & 1) g_csp->next = 0;
  if (g_csp->next >= g_csp->containers.size()) return 0;
  // Each call moves the position on, even one that only asks for the length, so a name has to be
  // fetched in a single call.
  const std::string& name = g_csp->containers[g_csp->next++].name;
  // The terminating zero is part of the answer: "one" takes 4 bytes.
  return Answer(Bytes(name.c_str(), name.c_str() + name.size() + 1), data, length);
}
i32 CspGetUserKey(uintptr_t prov, u32 spec, uintptr_t* key) {
  if (prov < 10) return 0;
  const FakeContainer& c = g_csp->containers.at(prov - 10);
  // Spec 1 selects the exchange key and any other value the signature key. An empty certificate
  // means that the key does not exist, so no handle is counted.
  if ((spec == 1 ? c.exchange : c.signature).empty()) return 0;
  *key = 1000 + 10 * prov + spec;
  ++g_csp->open;
  return 1;
}
i32 CspGetKeyParam(uintptr_t key, u32 param, u8* data, u32* length, u32) {
  if (param != kCspKpCertificate) return 0;
  // Undoes the numbering of CspGetUserKey. The signature key of container 2 is 1000 + 10 * 12 + 2
  // = 1122; (1122 - 1000) / 10 - 10 gives 2 again, and the last digit 2 selects the signature
  // certificate.
  const FakeContainer& c = g_csp->containers.at((key - 1000) / 10 - 10);
  return Answer(key % 10 == 1 ? c.exchange : c.signature, data, length);
}
i32 CspDestroyKey(uintptr_t) {
  --g_csp->open;
  return 1;
}

// Filled by position, in the order of the fields of CertListCspCalls.
const CertListCspCalls kFakeCsp = {CspAcquire,    CspRelease,     CspGetProvParam,
                                   CspGetUserKey, CspGetKeyParam, CspDestroyKey};

// Gives each test a configuration that names "Vemox CSP" as the own provider, and a fresh script
// behind g_csp.
class CertListSourcesCsp : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Write(MainPath(), "[CSP]\nProviderName=Vemox CSP\n");
    // Settings loaded earlier are dropped after the file is written, so that the next load takes
    // the provider name from it.
    CspFreeSettings();
    g_csp = &csp_;
  }
  void TearDown() override {
    g_csp = nullptr;
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }
  FakeCsp csp_;
};

TEST_F(CertListSourcesCsp, EveryContainersExchangeAndSignatureCertificate) {
  const Bytes a = Cert("Alice", 1), b = Cert("Bob", 2), c = Cert("Carol", 3);
  // The containers give 2 + 0 + 1 entries, in container order and with the exchange certificate
  // before the signature one.
  csp_.containers = {{"one", a, b}, {"none", {}, {}}, {"two", {}, c}};
  CertListEntry* list = CertListReadCspWith(kFakeCsp, 2, "Test CSP", 1);
  ASSERT_EQ(CertListCount(list), 3u);
  EXPECT_EQ(DerOf(list), a);
  EXPECT_EQ(DerOf(list->next), b);
  EXPECT_EQ(DerOf(list->next->next), c);
  for (const CertListEntry* e = list; e; e = e->next) {
    EXPECT_EQ(Text(e->providerName), "Test CSP");
    EXPECT_EQ(e->providerType, 1u);
    EXPECT_EQ(e->slotId, 0u);
  }
  EXPECT_EQ(csp_.open, 0);
  // One verify context serves the enumeration, then each container is opened once, even the one
  // that turns out to have no keys.
  EXPECT_EQ(csp_.acquired, (std::vector<std::string>{"<verify>", "one", "none", "two"}));
  CertListFree(list);
}

TEST_F(CertListSourcesCsp, TheOwnProvidersBufferAndAForeignProvidersStore) {
  const Bytes a = Cert("Alice", 1), b = Cert("Bob", 2);
  // The buffer is made by the product's own text conversion, so this part tests writing and
  // reading an entry as a pair. The flags 0x40D are 1037 in decimal.
  CertListEntry* sent = CertListAdd(nullptr, "Vemox CSP", 1, "box", 2, 5, "Reader A", "SER", 0x40D, nullptr,
                                    0, 0, CertificateCreate(a.data(), static_cast<u32>(a.size())));
  u32 length = 0;
  char* text = CertListEntryToString(sent, &length);
  ASSERT_NE(text, nullptr);
  // The bytes are copied by the reported length, so the text can be freed right away.
  csp_.buffer.assign(text, text + length);
  std::free(text);
  CertListFree(sent);

  CertListEntry* list = CertListReadCspWith(kFakeCsp, 1, "Vemox CSP", 1);
  ASSERT_EQ(CertListCount(list), 1u);
  EXPECT_EQ(DerOf(list), a);
  EXPECT_EQ(Text(list->tokenSerial), "SER");
  EXPECT_EQ(list->slotId, 5u);
  CertListFree(list);

  // A foreign provider in mode 1 (and every provider in mode 0) hands out a
  // store: its certificates with their key provider data.
  void* store = CertStoreOpenUser("MY");
  ASSERT_NE(store, nullptr);
  CertificateRecord* record = CertificateCreate(b.data(), static_cast<u32>(b.size()));
  ASSERT_TRUE(
      CertStoreAddEntry(record, "Test CSP", 1, "bob-box", 2, 0, nullptr, nullptr, 0, 0, kCertModeUserStore));
  CertificateFree(record);
  // Each read gets a store handle of its own and takes it over: the test does not close a handle
  // that was read, but opens a new one for the next round.
  csp_.store = CertStoreOpenUser("MY");
  for (u32 mode : {1u, 0u}) {
    list = CertListReadCspWith(kFakeCsp, mode, "Test CSP", 1);
    ASSERT_EQ(CertListCount(list), 1u) << mode;
    EXPECT_EQ(DerOf(list), b);
    EXPECT_EQ(Text(list->containerName), "bob-box");
    CertListFree(list);
    csp_.store = CertStoreOpenUser("MY");
  }
  // This handle was opened after the last read and never handed out, so the test has to close it
  // itself.
  CertStoreClose(csp_.store);
  CertStoreClose(store);
  EXPECT_EQ(csp_.open, 0);
  // No provider, or one that gives no context: nothing.
  EXPECT_EQ(CertListReadCspWith(kFakeCsp, 0, "Unknown CSP", 1), nullptr);
  EXPECT_EQ(CertListReadCspWith(kFakeCsp, 0, nullptr, 1), nullptr);
}

// ---- Stores, provider choice, sources ----

TEST_F(CertListSourcesCsp, AStoreReadWithAndWithoutAProviderFilter) {
  const Bytes a = Cert("Alice", 1), b = Cert("Bob", 2), c = Cert("Carol", 3);
  const char* other = "Microsoft Base Smart Card Crypto Provider";
  CertificateRecord* ra = CertificateCreate(a.data(), static_cast<u32>(a.size()));
  CertificateRecord* rb = CertificateCreate(b.data(), static_cast<u32>(b.size()));
  ASSERT_TRUE(
      CertStoreAddEntry(ra, "Vemox CSP", 1, "box", 2, 3, "Reader A", "SER", 0x40D, 0, kCertModeUserStore));
  ASSERT_TRUE(CertStoreAddEntry(rb, other, 1, "theirs", 2, 0, nullptr, nullptr, 0, 0, kCertModeUserStore));
  CertificateFree(ra);
  CertificateFree(rb);
  void* store = CertStoreOpenUser("MY");
  ASSERT_NE(store, nullptr);
  // Added through Crypt32 directly because CertStoreAddEntry would attach key provider data. This
  // certificate has to appear with a null provider name.
  ASSERT_TRUE(LoadCrypt32().CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, c.data(),
                                                             static_cast<u32>(c.size()),
                                                             kWinCertStoreAddReplaceExisting, nullptr));
  CertStoreClose(store);

  // A null store name reads "MY", and without a provider name nothing is filtered, not even the
  // certificate without provider data.
  CertListEntry* all = CertListReadUserStore(nullptr, nullptr, nullptr);
  ASSERT_EQ(CertListCount(all), 3u);
  EXPECT_EQ(DerOf(all), a);
  EXPECT_EQ(Text(all->providerName), "Vemox CSP");
  EXPECT_EQ(Text(all->readerName), "Reader A");
  EXPECT_EQ(Text(all->tokenSerial), "SER");
  EXPECT_EQ(all->slotId, 3u);
  EXPECT_EQ(all->tokenFlags, 0x40Du);
  EXPECT_EQ(DerOf(all->next->next), c);
  EXPECT_EQ(all->next->next->providerName, nullptr);
  CertListFree(all);

  // The filter drops the own provider's entry and also the certificate that names no provider at
  // all.
  CertListEntry* theirs = CertListReadUserStore("MY", other, nullptr);
  ASSERT_EQ(CertListCount(theirs), 1u);
  EXPECT_EQ(DerOf(theirs), b);
  EXPECT_EQ(Text(theirs->containerName), "theirs");
  CertListFree(theirs);
  EXPECT_EQ(CertListReadUserStore("MY", "vemox csp", nullptr), nullptr);  // case counts
  // An unopenable store leaves the list as it was.
  EXPECT_EQ(CertListReadUserStore("", nullptr, nullptr), nullptr);
}

TEST_F(CertListSourcesCsp, TheProviderOfATokenCertificate) {
  CertListSourcesRegister();
  const Bytes a = Cert("Alice", 1);
  // Starts at a value that is neither expected answer (1 or 0), so a type that was never written
  // shows up.
  u32 type = 9;
  char* name = CertificateProviderFor(a.data(), static_cast<u32>(a.size()), &type);
  EXPECT_EQ(Text(name), "Vemox CSP");
  EXPECT_EQ(type, 1u);
  std::free(name);
  // A CryptoAPI rule that refuses it leaves the key storage provider.
  Write(MainPath(),
        "[CSP]\nProviderName=Vemox CSP\nAllowCertificate=Subject=Nobody\n[KSP]\nProviderName=Vemox KSP\n");
  CspFreeSettings();
  KspFreeSettings();
  // The key storage settings have to be loaded before the question is asked again, now that its
  // provider is the one expected to answer.
  ASSERT_NE(KspLoadSettings(false), nullptr);
  name = CertificateProviderFor(a.data(), static_cast<u32>(a.size()), &type);
  EXPECT_EQ(Text(name), "Vemox KSP");
  EXPECT_EQ(type, 0u);
  std::free(name);
  // Own providers are recognised by name alone: "Vemox CSP" still counts although its rule has
  // just refused the certificate.
  EXPECT_TRUE(CapiIsOwnProvider(u"Vemox KSP"));
  EXPECT_TRUE(CapiIsOwnProvider(u"Vemox CSP"));
  EXPECT_FALSE(CapiIsOwnProvider(u"Other"));
  KspFreeSettings();
  // The hooks set by CertListSourcesRegister apply to the whole process, so they are removed
  // before another test runs.
  CertListRegisterSourceReader(nullptr);
  CertificateRegisterProviderFallback(nullptr);
}

TEST_F(CertListSourcesCsp, KindsWithoutASourceReadNothing) {
  EXPECT_EQ(CertListReadSourceWith(0x10, nullptr, 0, 0), nullptr);
  EXPECT_EQ(CertListReadSourceWith(0x50, "Vemox CSP", 1, 0), nullptr);
  // No context of that provider through the router.
  EXPECT_EQ(CertListReadSourceWith(0x30, "Unregistered CSP", 1, 0), nullptr);
}

// ---- The soft token ----

class CertListSourcesToken : public HelperPkcs11SoftFixture {
 protected:
  CertListSourcesToken() : HelperPkcs11SoftFixture("sources") {}
  void Certificate(const Bytes& der, const std::string& id) { X509Certificate(der, id); }
};

TEST_F(CertListSourcesToken, TheTokensCertificatesWithTheirTokensSerialAndFlags) {
  const Bytes a = Cert("Alice", 1), b = Cert("Bob", 2);
  Certificate(a, "alice");
  Certificate(b, "bob");
  // The expected flags are asked from the token itself, so the test does not depend on fixed flag
  // values.
  CK_TOKEN_INFO info{};
  ASSERT_EQ(fl_->C_GetTokenInfo(slot_, &info), CKR_OK);
  CertListEntry* list = CertListReadPkcs11("Named CSP", 1, 0);
  ASSERT_EQ(CertListCount(list), 2u);
  for (const CertListEntry* e = list; e; e = e->next) {
    EXPECT_EQ(e->slotId, slot_);
    EXPECT_EQ(Text(e->providerName), "Named CSP");
    ASSERT_NE(e->tokenSerial, nullptr);
    EXPECT_NE(std::string(e->tokenSerial), "");
    EXPECT_EQ(e->tokenFlags, static_cast<u32>(info.flags));
    EXPECT_NE(e->containerName, nullptr);
  }
  // Both certificates lie on one token, so their entries must carry the same serial.
  EXPECT_EQ(std::string(list->tokenSerial), list->next->tokenSerial);
  CertListFree(list);
  // A filter keeps the slots of its reader only.
  EXPECT_EQ(CertListReadPkcs11(nullptr, 0, static_cast<u32>(slot_) + 0x100), nullptr);
  // The token's own slot with the same null provider name brings both entries back, which shows
  // that the slot number emptied the list above.
  list = CertListReadPkcs11(nullptr, 0, static_cast<u32>(slot_));
  EXPECT_EQ(CertListCount(list), 2u);
  CertListFree(list);
}

}  // namespace
