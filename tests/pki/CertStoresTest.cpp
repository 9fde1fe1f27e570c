// The Windows certificate stores as the providers place token certificates
// in them: the key provider data and custom properties, the modes (user and
// machine store, add always, document signing, legacy key specs, CA
// stores), the rule that a token's root becomes a trust anchor only when a
// setting lists it, removal by provider, copies with their keys, finders,
// and the system account reaching the session user's store.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/HelperProcess.h"
#include "core/Trace.h"
#include "logon/CredentialWrapList.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "system/LoadCrypt32.h"
#include "system/OsSession.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"

namespace {

using Bytes = std::vector<u8>;

class CertStoresTest : public ConfigTestRoot {
 protected:
  CertStoresTest() : ConfigTestRoot(OsTestRoot::Reach::OtherAccounts) {}
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Write(MainPath(), "[CSP]\n");
    CspFreeSettings();
    savedStatus_ = ctx_->sessionStatus;
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    ctx_->sessionStatus = savedStatus_;
    ClearWrapRecords(true);
    ctx_->wrapMode = 0;
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  static CertificateRecord* Record(const Bytes& der) {
    return CertificateCreate(der.data(), static_cast<u32>(der.size()));
  }
  // Placed as a token certificate of slot 2 under the provider.
  bool Place(const Bytes& der, u32 mode, const char* container = "box", u32 keySpec = 0) {
    CertificateRecord* record = Record(der);
    const bool placed = CertStoreAddEntry(record, "Vemox CSP", 1, container, keySpec, 2, "Reader A",
                                          "SERIAL01", 0x40D, 1, mode);
    CertificateFree(record);
    return placed;
  }
  // The copy of the certificate in a store of the user (or the machine).
  const WinCertContext* Find(const char* storeName, const Bytes& der, bool machine = false) {
    void* store = machine ? CertStoreOpenMachine(storeName) : CertStoreOpenUser(storeName);
    if (!store) return nullptr;
    const WinCertContext* found = nullptr;
    CLoadCrypt32& crypt = LoadCrypt32();
    for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
         c = crypt.CertEnumCertificatesInStore(store, c)) {
      if (Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der) {
        found =
            crypt.CertFindCertificateInStore(store, kWinX509AsnEncoding, 0, kWinCertFindExisting, c, nullptr);
        crypt.CertFreeCertificateContext(c);
        break;
      }
    }
    CertStoreClose(store);
    return found;
  }
  static Bytes Usage(const WinCertContext* context) {
    u32 size = 0;
    if (!LoadCrypt32().CertGetCertificateContextProperty(context, kWinCertEnhKeyUsagePropId, nullptr, &size))
      return {0xFF};
    Bytes value(size);
    LoadCrypt32().CertGetCertificateContextProperty(context, kWinCertEnhKeyUsagePropId, value.data(), &size);
    return value;
  }

  static Bytes Certificate(const char* subject, int keyUsage, std::vector<std::string> eku = {},
                           u8 serial = 1) {
    testcert::Spec spec;
    spec.subject = subject;
    spec.keyUsage = keyUsage;
    spec.extendedKeyUsage = std::move(eku);
    spec.serial = serial;
    return testcert::Build(spec);
  }
  static Bytes Authority(const char* subject, const char* issuer, u8 serial) {
    testcert::Spec spec;
    spec.subject = subject;
    spec.issuer = issuer;
    spec.ca = true;
    spec.keyUsage = 0x06;
    spec.serial = serial;
    return testcert::Build(spec);
  }

  u32 savedStatus_ = 0;
};

TEST_F(CertStoresTest, ATokenCertificateCarriesItsKeyProviderData) {
  Write(MainPath(),
        "[CSP]\nFriendlyName={subject:2.5.4.3} on the token\n[CredentialProvider]\nModeWrapping=1\n");
  CspFreeSettings();
  const Bytes der = Certificate("Placed", 0x80);
  ASSERT_TRUE(Place(der, kCertModeUserStore));
  const WinCertContext* placed = Find("MY", der);
  ASSERT_NE(placed, nullptr);
  CertKeyProvData data;
  ASSERT_TRUE(CertGetKeyProvInfo(placed, &data));
  EXPECT_EQ(data.providerName, "Vemox CSP");
  EXPECT_EQ(data.providerType, 1u);
  EXPECT_EQ(data.containerName, "box");
  EXPECT_EQ(data.description, "Placed on the token");
  EXPECT_EQ(data.slotId, 2u);
  EXPECT_EQ(data.readerName, "Reader A");
  EXPECT_EQ(data.tokenSerial, "SERIAL01");
  EXPECT_EQ(data.tokenFlags, 0x40Du);
  EXPECT_EQ(data.flags, 1u);
  LoadCrypt32().CertFreeCertificateContext(placed);
  // The user store's copy has its wrap record.
  char* record = GetWrapRecord(false, WrapRecordKey("Vemox CSP", "box"));
  ASSERT_NE(record, nullptr);
  std::free(record);

  // Without add-always a copy in the store keeps its data; with it the data
  // is written again.
  CertificateRecord* again = Record(der);
  EXPECT_TRUE(CertStoreAddEntry(again, "Vemox CSP", 1, "other box", 0, 2, nullptr, nullptr, 0, 0,
                                kCertModeUserStore));
  placed = Find("MY", der);
  ASSERT_TRUE(CertGetKeyProvInfo(placed, &data));
  EXPECT_EQ(data.containerName, "box");
  LoadCrypt32().CertFreeCertificateContext(placed);
  EXPECT_TRUE(CertStoreAddEntry(again, "Vemox CSP", 1, "other box", 0, 2, nullptr, nullptr, 0, 0,
                                kCertModeUserStore | kCertModeAddAlways));
  placed = Find("MY", der);
  ASSERT_TRUE(CertGetKeyProvInfo(placed, &data));
  EXPECT_EQ(data.containerName, "other box");
  // The custom properties allowed are only those with a value.
  EXPECT_EQ(data.readerName, "");
  EXPECT_EQ(data.flags, 0u);
  LoadCrypt32().CertFreeCertificateContext(placed);
  CertificateFree(again);

  // "AllowCustomProperty" picks the custom properties: bit 0 the slot only.
  Write(MainPath(), "[CSP]\nAllowCustomProperty=1\n");
  CspFreeSettings();
  ASSERT_TRUE(Place(der, kCertModeUserStore | kCertModeAddAlways));
  placed = Find("MY", der);
  ASSERT_TRUE(CertGetKeyProvInfo(placed, &data));
  EXPECT_EQ(data.slotId, 2u);
  EXPECT_EQ(data.readerName, "");
  EXPECT_EQ(data.tokenSerial, "");
  LoadCrypt32().CertFreeCertificateContext(placed);
}

TEST_F(CertStoresTest, AReaderOfTheStoreNeverSeesAPlacementHalfDone) {
  // Placing anew and again and again (add always rewrites the copy) while
  // another thread reads "MY": every certificate it sees already has its
  // key provider data and the token's serial.
  std::vector<Bytes> ders;
  for (u8 i = 1; i <= 3; ++i) ders.push_back(Certificate(("Polled " + std::to_string(i)).c_str(), 0x80, {}, i));
  std::atomic<bool> done{false};
  std::atomic<u32> seen{0};
  std::string partial;
  std::thread reader([&] {
    CLoadCrypt32& crypt = LoadCrypt32();
    while (!done && partial.empty()) {
      void* store = CertStoreOpenUser("MY");
      for (const WinCertContext* c = store ? crypt.CertEnumCertificatesInStore(store, nullptr) : nullptr; c;
           c = crypt.CertEnumCertificatesInStore(store, c)) {
        CertKeyProvData data;
        ++seen;
        if (!CertGetKeyProvInfo(c, &data))
          partial = "no key provider data";
        else if (data.tokenSerial != "SERIAL01" || data.readerName != "Reader A")
          partial = "serial '" + data.tokenSerial + "' reader '" + data.readerName + "'";
      }
      CertStoreClose(store);
    }
  });
  for (int round = 0; round < 80 && partial.empty(); ++round) {
    for (const Bytes& der : ders) EXPECT_TRUE(Place(der, kCertModeUserStore | kCertModeAddAlways));
  }
  done = true;
  reader.join();
  EXPECT_EQ(partial, "");
  EXPECT_GT(seen.load(), 0u);
}

TEST_F(CertStoresTest, TheModeChoosesStoresKeySpecsAndUsage) {
  Write(MainPath(), "[CSP]\n[CredentialProvider]\nModeWrapping=1\n");
  CspFreeSettings();
  // Machine store alone: no user copy and no wrap record.
  const Bytes machine = Certificate("Machine", 0x80, {}, 2);
  ASSERT_TRUE(Place(machine, kCertModeMachineStore, "machine box"));
  const WinCertContext* inMachine = Find("MY", machine, true);
  ASSERT_NE(inMachine, nullptr);
  LoadCrypt32().CertFreeCertificateContext(inMachine);
  EXPECT_EQ(Find("MY", machine), nullptr);
  EXPECT_EQ(GetWrapRecord(false, WrapRecordKey("Vemox CSP", "machine box")), nullptr);
  // Neither store bit: nothing.
  EXPECT_FALSE(Place(Certificate("Nowhere", 0x80, {}, 3), kCertModeNeverRemove));

  // Legacy key specs: an ECDSA key spec becomes AT_SIGNATURE.
  const Bytes legacy = Certificate("Legacy", 0x40, {}, 4);
  ASSERT_TRUE(Place(legacy, kCertModeUserStore | kCertModeLegacyKeySpec, "legacy", 3));
  const WinCertContext* placed = Find("MY", legacy);
  CertKeyProvData data;
  ASSERT_TRUE(CertGetKeyProvInfo(placed, &data));
  EXPECT_EQ(data.keySpec, 2u);
  LoadCrypt32().CertFreeCertificateContext(placed);

  // Document signing (0x10) for non-repudiation certificates: the usage
  // list holds what the certificate's own extension allows of it.
  struct Case {
    const char* subject;
    int keyUsage;
    std::vector<std::string> eku;
    Bytes usage;  // the property's value; FF: none set
  };
  const Bytes documentSigning = testcert::Tlv(0x30, testcert::Oid(kOidDocumentSigning));
  const std::vector<Case> cases = {
      {"Nonrep without extension", 0x40, {}, documentSigning},
      {"Nonrep with document signing", 0x40, {"1.3.6.1.5.5.7.3.4", kOidDocumentSigning}, documentSigning},
      {"Nonrep with mail only", 0x40, {"1.3.6.1.5.5.7.3.4"}, {0x30, 0x00}},
      {"Signature only", 0x80, {}, {0xFF}},
  };
  u8 serial = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    const Bytes der = Certificate(c.subject, c.keyUsage, c.eku, serial++);
    ASSERT_TRUE(Place(der, kCertModeUserStore | kCertModeDocumentSigning));
    placed = Find("MY", der);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(Usage(placed), c.usage);
    LoadCrypt32().CertFreeCertificateContext(placed);
  }
}

TEST_F(CertStoresTest, ATokensCaCertificatesBecomeNoTrustAnchorsByThemselves) {
  const Bytes root = Authority("Token Root", "Token Root", 20);
  const Bytes intermediate = Authority("Token Issuer", "Token Root", 21);
  // Without the CA mode bit neither is placed.
  EXPECT_FALSE(Place(root, kCertModeUserStore));
  EXPECT_FALSE(Place(intermediate, kCertModeUserStore));
  EXPECT_EQ(Find("CA", intermediate), nullptr);
  // With it the intermediate goes to "CA", the root nowhere...
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  EXPECT_TRUE(Place(intermediate, kCertModeUserStore | kCertModeCaStores));
  const WinCertContext* placed = Find("CA", intermediate);
  EXPECT_NE(placed, nullptr);
  LoadCrypt32().CertFreeCertificateContext(placed);
  EXPECT_FALSE(Place(root, kCertModeUserStore | kCertModeCaStores));
  EXPECT_EQ(Find("ROOT", root), nullptr);
  EXPECT_EQ(Find("CA", root), nullptr);
  EXPECT_EQ(TraceLines::Count("Helper - Root CA not listed in 'AllowRootThumbprint', will not be stored"),
            1u);
  // ...unless its thumbprint is listed.
  char thumbprint[41] = {};
  ASSERT_TRUE(CertificateGetThumbprintText(root.data(), static_cast<u32>(root.size()), thumbprint,
                                           sizeof thumbprint));
  Write(MainPath(), std::string("[CSP]\n[Service Mover]\nAllowRootThumbprint=0000;") + thumbprint + "\n");
  EXPECT_TRUE(Place(root, kCertModeUserStore | kCertModeCaStores));
  placed = Find("ROOT", root);
  ASSERT_NE(placed, nullptr);
  LoadCrypt32().CertFreeCertificateContext(placed);
  // Once "ROOT" holds a certificate it is neither placed there again nor
  // copied into "CA".
  EXPECT_FALSE(Place(root, kCertModeUserStore | kCertModeCaStores | kCertModeAddAlways));
  void* store = CertStoreOpenUser("ROOT");
  const WinCertContext* added = nullptr;
  ASSERT_TRUE(LoadCrypt32().CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, intermediate.data(),
                                                             static_cast<u32>(intermediate.size()),
                                                             kWinCertStoreAddNew, &added));
  LoadCrypt32().CertFreeCertificateContext(added);
  CertStoreClose(store);
  const Bytes otherIntermediate = Authority("Token Issuer", "Token Root", 22);
  EXPECT_FALSE(Place(intermediate, kCertModeUserStore | kCertModeCaStores | kCertModeAddAlways));
  // A locked workstation takes no CA certificate.
  ctx_->sessionStatus = kSessionLock;
  TraceLines::Clear();
  EXPECT_FALSE(Place(otherIntermediate, kCertModeUserStore | kCertModeCaStores));
  EXPECT_EQ(TraceLines::Count("Helper - Workstation locked, CA will not be stored"), 1u);
  EXPECT_EQ(Find("CA", otherIntermediate), nullptr);
}

TEST_F(CertStoresTest, RemovalFindersAndCopies) {
  const Bytes ours = Certificate("Ours", 0x80, {}, 30);
  const Bytes theirs = Certificate("Theirs", 0x80, {}, 31);
  ASSERT_TRUE(Place(ours, kCertModeUserStore));
  CertificateRecord* record = Record(theirs);
  ASSERT_TRUE(CertStoreAddEntry(record, "Other Provider", 1, "their box", 0, 0, nullptr, nullptr, 0, 0,
                                kCertModeUserStore));
  // Finders.
  char thumbprint[41] = {};
  CertificateGetThumbprintText(ours.data(), static_cast<u32>(ours.size()), thumbprint, sizeof thumbprint);
  const WinCertContext* found = CertFindByThumbprint(thumbprint);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), ours);
  LoadCrypt32().CertFreeCertificateContext(found);
  EXPECT_EQ(CertStoreFindByThumbprint("MY", "00112233445566778899AABBCCDDEEFF00112233"), nullptr);
  CertificateRecord* byDer = CertStoreGetCertificate("MY", theirs.data(), static_cast<u32>(theirs.size()));
  EXPECT_TRUE(CertificateIsEqual(byDer, record));
  CertificateFree(byDer);
  CertificateRecord* byIssuer =
      CertStoreFindIssuerSerial(nullptr, record->cert.issuer.data, record->cert.issuer.length,
                                record->cert.serialNumber.data, record->cert.serialNumber.length);
  EXPECT_TRUE(CertificateIsEqual(byIssuer, record));
  CertificateFree(byIssuer);
  CertificateRecord* byPattern = CertStoreFindMatching("MY", thumbprint, nullptr, 0);
  ASSERT_NE(byPattern, nullptr);
  CertificateFree(byPattern);
  // A copy with its keys.
  void* copy = CertStoreExportWithKeys(nullptr, record);
  ASSERT_NE(copy, nullptr);
  const WinCertContext* first = LoadCrypt32().CertEnumCertificatesInStore(copy, nullptr);
  ASSERT_NE(first, nullptr);
  CertKeyProvData data;
  ASSERT_TRUE(CertGetKeyProvInfo(first, &data));
  EXPECT_EQ(data.containerName, "their box");
  LoadCrypt32().CertFreeCertificateContext(first);
  CertStoreClose(copy);
  CertificateRecord* absent = Record(Certificate("Absent", 0x80, {}, 32));
  EXPECT_EQ(CertStoreExportWithKeys(nullptr, absent), nullptr);
  CertificateFree(absent);

  // Removal names its providers: the default, a pattern, a list.
  TraceSetCallback(TraceLines::Collect);
  CertificateRecord* own = Record(ours);
  EXPECT_EQ(CertificateRemoveFromMy(record, nullptr), 0u);
  EXPECT_EQ(CertificateRemoveFromMy(own, "Nobody;Vemox"), 0u);
  EXPECT_EQ(CertificateRemoveFromMy(own, "Nobody;Vemox*"), 1u);
  EXPECT_EQ(TraceLines::Count("Helper - Removed 'Ours (Test CA)' 'Vemox CSP/box'"), 1u) << TraceLines::Dump();
  EXPECT_EQ(CertStoreFindCertificate("MY", own), nullptr);
  ASSERT_TRUE(Place(ours, kCertModeUserStore));
  // All of a provider but what is kept.
  CertListEntry* keep = CertListAddCertificate(nullptr, CertificateDuplicate(own));
  EXPECT_EQ(CertStoreRemoveAllProvider("Vemox CSP;Other Provider", keep), 1u);
  EXPECT_NE(CertStoreFindCertificate("MY", own), nullptr);
  EXPECT_EQ(CertStoreFindCertificate("MY", record), nullptr);
  EXPECT_EQ(CertStoreRemoveAllProvider(nullptr, nullptr), 1u);
  CertListFree(keep);
  // A CA certificate is never removed.
  CertificateRecord* authority = Record(Authority("Kept CA", "Kept CA", 33));
  EXPECT_EQ(CertificateRemoveFromMy(authority, "*"), 0u);
  CertificateFree(authority);
  CertificateFree(own);
  CertificateFree(record);
}

TEST_F(CertStoresTest, TextListsAndTheTrace) {
  std::vector<std::string> fields;
  EXPECT_FALSE(SplitTextList("", &fields));
  EXPECT_FALSE(SplitTextList(nullptr, &fields));
  ASSERT_TRUE(SplitTextList(("a;;" + std::string(40, 'x')).c_str(), &fields));
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "", std::string(31, 'x')}));
}

// In the system account the user's store is the session user's, reached
// through the users' store path; the user sees the certificate as its own.
TEST_F(CertStoresTest, TheSystemAccountReachesTheSessionUsersStore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the system account";
  passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account 'nobody'";
  ASSERT_TRUE(IsRunningAsSystem());
  WriteProfile("WinStation=Console\n");
  ScopedVariable user("VEMOX_SESSION_USER", "nobody");
  const Bytes der = Certificate("For Nobody", 0x80, {}, 40);
  ASSERT_TRUE(Place(der, kCertModeUserStore));
  struct stat st {};
  char hash[41] = {};
  CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), hash, sizeof hash);
  for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(stat(root_.Path(std::string("users/nobody/certstores/MY/") + hash + ".der").c_str(), &st), 0)
      << root_.Path("users/nobody/certstores/MY");
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  // Not in root's own store.
  {
    ScopedVariable none("VEMOX_SESSION_USER", nullptr);
    EXPECT_EQ(Find("MY", der), nullptr);
  }
  // The user's own process finds it with its key provider data.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
    HelperResetProcessCaches();
    const WinCertContext* found = Find("MY", der);
    CertKeyProvData data;
    _exit(found && CertGetKeyProvInfo(found, &data) && data.containerName == "box" ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
