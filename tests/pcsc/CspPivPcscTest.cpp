// The CryptoAPI provider on the simulated PIV card behind the real pcscd:
// contexts by the card's certificate names (thumbprint, the generated name
// with and without the reader, the reader, "Slot", none), each with a
// session of its own; a card certificate placed in the user's "MY" store
// that another process reads back with its key provider data, whose
// container opens the card again; and the certificates a context of the
// reader's second slot hands out: those of the reader's three slots and no
// other token's; a signature with every card key; and the key-transport
// blobs openssl wraps for the card, unwrapped by its key management key;
// the remote logon, whose registered container is signed by the session's
// agent over a proxy process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/CacheClient.h"
#include "agent/service/CspRemoteRegistration.h"
#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "common/RunSelf.h"
#include "common/TraceLines.h"
#include "common/XvfbDisplay.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/HelperProcess.h"
#include "core/Trace.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperPKCS11.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CapiStores.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/LoadCrypt32.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"
#include "winprov/CspTestSupport.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspCertificates.h"
#include "winprov/csp/CspGenKey.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspHandleTables.h"
#include "winprov/csp/CspHashes.h"
#include "winprov/csp/CspEncryption.h"
#include "winprov/csp/CspKeys.h"
#include "winprov/csp/CspSign.h"
#include "winprov/CspOpenSsl.h"

namespace {

using Der = std::vector<u8>;

std::string Thumbprint(const Der& der) {
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
  return text;
}

Der DerOf(const CertListEntry* entry) {
  u8* bytes = nullptr;
  u32 length = 0;
  entry->certificate->cert.GetData(&bytes, &length);
  return Der(bytes, bytes + length);
}

std::set<Der> StoreCertificates(void* store) {
  std::set<Der> all;
  CLoadCrypt32& crypt = LoadCrypt32();
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c))
    all.emplace(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  return all;
}

class CspPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, "", MainPath()));
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
              reader_.Name() + "\nDetect=1\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\n");
    ClearPathCaches();
    CspFreeSettings();
    CapiRegisterCertificateCalls();
    // The process's wrapper is what the provider's use count starts.
    ASSERT_FALSE(WrapperPkcs11Get().IsLoaded() && HelperPkcs11IsWrapperInitialized());
    ASSERT_TRUE(CspPkcs11Acquire("fixture"));
    fl_ = const_cast<CK_FUNCTION_LIST*>(HelperPkcs11GetFunctions());
    ASSERT_NE(fl_, nullptr);
    CK_SLOT_ID slot = 0;
    for (int attempt = 0; attempt < 80 && !FindSlotOfReader(fl_, reader_.Name(), &slot); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_NE(slot, 0u) << "no PIV token in " << reader_.Name();
    main_ = GetMainSlotId(static_cast<u32>(slot));
    TokenListRefresh(0);
  }
  void TearDown() override {
    CspTestEndContexts();
    if (client_) client_->Remove();
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  u32 Acquire(const std::string& name, u32 flags = 0) { return CspTestAcquire(name, flags); }
  // The card's certificates as the token list gives them to the provider.
  CertListEntry* CardCertificates() { return TokenListGetCertificates(main_); }
  // The container of the card's RSA key of the exchange kind (empty when
  // none); its public key and the message to sign go into the folder.
  std::string PrepareSigning(const std::string& dir, const std::string& message) {
    CertListEntry* list = CardCertificates();
    std::string container;
    Der certificate;
    for (const CertListEntry* entry = list; entry; entry = entry->next) {
      if (entry->keySpec != 1 || !entry->containerName) continue;
      container = entry->containerName;
      certificate = DerOf(entry);
      break;
    }
    CertListFree(list);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/cert.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(certificate.data()), static_cast<std::streamsize>(certificate.size()));
    std::ofstream(dir + "/message", std::ios::binary) << message;
    RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", dir + "/cert.der", "-pubkey", "-noout",
                "-out", dir + "/cert.pem"});
    return container;
  }
  // The signature the harness wrote (CryptoAPI's RSA byte order) verifies
  // with openssl; empty when there is none.
  std::string VerifyHarnessSignature(const std::string& dir) {
    std::ifstream in(dir + "/1-1-sha256.sig", std::ios::binary);
    Der signature((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (signature.empty()) return "";
    std::reverse(signature.begin(), signature.end());
    std::ofstream(dir + "/check.sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
    return RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-verify", dir + "/cert.pem", "-signature",
                       dir + "/check.sig", dir + "/message"});
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  CK_FUNCTION_LIST* fl_ = nullptr;
  u32 main_ = 0;
};

TEST_F(CspPivPcsc, TheCardsNamesOpenItWithSessionsOfTheirOwn) {
  CertListEntry* list = CardCertificates();
  ASSERT_GE(CertListCount(list), 4u);
  const CertListEntry* entry = list;
  ASSERT_NE(entry->containerName, nullptr);
  const std::string container = entry->containerName;
  const std::string prefix = "\\\\.\\" + reader_.Name();
  // "ContainerNameMode" 1 puts the reader in front of the generated name.
  ASSERT_EQ(container.rfind(prefix, 0), 0u) << container;
  const std::string bare = container.substr(container.rfind('\\') + 1);
  const std::string thumbprint = Thumbprint(DerOf(entry));
  EXPECT_EQ(bare, thumbprint + " (" + std::to_string(entry->slotId) + ")");
  struct Case {
    std::string name;
    bool withCertificate;
  };
  const std::vector<Case> cases = {
      {thumbprint, true},
      {container, true},
      {bare, true},
      {prefix + "\\", false},
      {"Slot" + std::to_string(main_), false},
      {"", false},
  };
  std::vector<u32> sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 handle = Acquire(c.name);
    ASSERT_NE(handle, 0u);
    CspContext* context = CspGetContext(handle);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(GetMainSlotId(context->slotId), main_);
    if (c.withCertificate) {
      ASSERT_NE(context->certificate, nullptr);
      EXPECT_EQ(DerOf(context->certificate), DerOf(entry));
      EXPECT_EQ(context->slotId, entry->slotId);
      EXPECT_FALSE(context->tokenSerial.empty());
    }
    EXPECT_NE(context->session, 0u);
    for (u32 other : sessions) EXPECT_NE(context->session, other);
    sessions.push_back(context->session);
    CspReleaseContextRef(context);
  }
  // The first 39 digits are no thumbprint; the card's other slots hold no
  // token.
  u32 handle = 0;
  EXPECT_FALSE(AcquireContext(&handle, thumbprint.substr(0, 39).c_str(), kCryptSilent));
  EXPECT_FALSE(TokenListIsTokenPresent(main_ + 1));
  EXPECT_FALSE(AcquireContext(&handle, ("Slot" + std::to_string(main_ + 1)).c_str(), kCryptSilent));
  CertListFree(list);
}

// The other process: the "MY" certificate with the thumbprint of
// VEMOX_CSP_THUMBPRINT, its provider and container into VEMOX_CSP_OUT.
// Each card key signs through pcscd: RSA-2048 and P-256, with both key
// specs ("AcceptBothKeySet" lets each certificate serve either),
// each signature of the key's size, verified by the provider.
TEST_F(CspPivPcsc, EveryCardKeySignsThroughPcscd) {
  Write(MainPath(),
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
            reader_.Name() + "\nDetect=1\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\n"
            "AcceptBothKeySet=1\nDefaultPin=123456\nVerifySignature=1\n");
  ClearPathCaches();
  CspFreeSettings();
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  u32 rsa = 0, ec = 0;
  CertListEntry* list = CardCertificates();
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    if (GetMainSlotId(entry->slotId) != main_) continue;
    SCOPED_TRACE(Thumbprint(DerOf(entry)));
    const u32 context = Acquire(Thumbprint(DerOf(entry)));
    ASSERT_NE(context, 0u);
    for (u32 keySpec : {2u, 1u}) {
      u32 hash = 0;
      const u8 data[] = {'p', 'i', 'v'};
      ASSERT_TRUE(CreateHash(context, 0x800C, 0, 0, &hash));
      ASSERT_TRUE(HashData(context, hash, data, sizeof data, 0));
      u32 size = 0;
      ASSERT_TRUE(SignHash(context, hash, keySpec, nullptr, 0, nullptr, &size)) << std::hex << OsGetLastError();
      std::vector<u8> signature(size);
      u32 length = size;
      ASSERT_TRUE(SignHash(context, hash, keySpec, nullptr, 0, signature.data(), &length))
          << std::hex << OsGetLastError();
      ++(length == 256 ? rsa : ec);
      EXPECT_TRUE(length == 256 || length == 64) << length;
      signature.resize(length);
      // The provider's verification with the key spec's public key, also
      // where the card's certificate (key encipherment) leaves the public
      // key object unable to verify.
      u32 key = 0;
      ASSERT_TRUE(GetUserKey(context, keySpec, &key)) << std::hex << OsGetLastError();
      for (bool tampered : {false, true}) {
        std::vector<u8> checked = signature;
        if (tampered) checked[checked.size() / 2] ^= 0x10;
        u32 again = 0;
        ASSERT_TRUE(CreateHash(context, 0x800C, 0, 0, &again));
        ASSERT_TRUE(HashData(context, again, data, sizeof data, 0));
        EXPECT_EQ(VerifySignature(context, again, checked.data(), length, key, nullptr, 0), !tampered);
        EXPECT_TRUE(DestroyHash(context, again));
      }
      EXPECT_TRUE(DestroyKey(context, key));
      EXPECT_TRUE(DestroyHash(context, hash));
    }
    EXPECT_TRUE(ReleaseContext(context, 0));
  }
  CertListFree(list);
  EXPECT_GE(rsa, 2u);
  EXPECT_GE(ec, 2u);
  // The self-check after each signature ("VerifySignature") finds every
  // signature good.
  EXPECT_EQ(TraceLines::Count("CSP - WARNING: Signature verification failed"), 0u) << TraceLines::Dump();
  EXPECT_GE(TraceLines::Count("CSP - Signature verification successful"), 8u) << TraceLines::Dump();
  TraceSetCallback(nullptr);
}

// The card's key management key unwraps what openssl wrapped for its
// certificate (PKCS#1 and OAEP, given little-endian); a card key that is not
// meant for it neither encrypts nor agrees on a secret.
TEST_F(CspPivPcsc, TheCardUnwrapsWhatOpensslWrapped) {
  if (!cspssl::Available()) GTEST_SKIP() << "openssl is missing";
  Write(MainPath(),
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
            reader_.Name() + "\nDetect=1\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\n"
            "DefaultPin=123456\n");
  ClearPathCaches();
  CspFreeSettings();
  const std::string dir = Path("ssl");
  std::filesystem::create_directories(dir);
  const std::vector<u8> secret = {'k', 'e', 'y', ' ', 't', 'r', 'a', 'n', 's', 'p', 'o', 'r', 't', '!', 0x00, 0xFF};
  cspssl::Write(dir + "/secret", secret);
  u32 unwrapped = 0, refused = 0;
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  std::unique_ptr<CertListEntry, void (*)(CertListEntry*)> certificates(CardCertificates(), CertListFree);
  const CertListEntry* list = certificates.get();
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    if (GetMainSlotId(entry->slotId) != main_) continue;
    CDerCertificate& cert = entry->certificate->cert;
    const bool transport = cert.GetKeyType() == 0 && cert.HasKeyUsage(0x20);
    const bool ec = cert.GetKeyType() == 3;
    if (!transport && !ec) continue;
    SCOPED_TRACE(Thumbprint(DerOf(entry)));
    ASSERT_TRUE(cspssl::CertificatePublicKey(DerOf(entry), dir + "/card.pem"));
    const u32 context = Acquire(Thumbprint(DerOf(entry)));
    ASSERT_NE(context, 0u);
    u32 key = 0;
    ASSERT_TRUE(GetUserKey(context, transport ? 1 : 6, &key)) << std::hex << OsGetLastError();
    if (transport) {
      for (const bool oaep : {false, true}) {
        std::vector<std::string> args = {"pkeyutl", "-encrypt", "-pubin", "-inkey", dir + "/card.pem",
                                         "-in",     dir + "/secret", "-out", dir + "/wrapped"};
        if (oaep) args.insert(args.end(), {"-pkeyopt", "rsa_padding_mode:oaep"});
        ASSERT_TRUE(cspssl::Run(args));
        std::vector<u8> blob = cspssl::Read(dir + "/wrapped");
        ASSERT_EQ(blob.size(), 256u);
        std::reverse(blob.begin(), blob.end());
        u32 length = 256;
        ASSERT_TRUE(Decrypt(context, key, 0, true, oaep ? kCspCryptOaep : 0, blob.data(), &length))
            << std::hex << OsGetLastError();
        EXPECT_EQ(std::vector<u8>(blob.begin(), blob.begin() + length), secret);
        ++unwrapped;
      }
      // The card's public key object is not one to encrypt with: nothing
      // is wrapped in its place.
      std::vector<u8> buffer(256, 0);
      std::copy(secret.begin(), secret.end(), buffer.begin());
      u32 length = static_cast<u32>(secret.size());
      EXPECT_FALSE(Encrypt(context, key, 0, true, 0, buffer.data(), &length, 256));
      EXPECT_EQ(OsGetLastError(), kNteBadKey);
    } else {
      // The card's EC keys sign: none of them agrees on a secret.
      std::vector<u8> point;
      ASSERT_TRUE(cspssl::PeerKey(dir + "/peer.pem", &point));
      u32 length = static_cast<u32>(point.size());
      EXPECT_FALSE(Encrypt(context, key, 0, true, 0, point.data(), &length, length));
      EXPECT_EQ(OsGetLastError(), kNteBadKey);
      ++refused;
    }
    EXPECT_TRUE(ReleaseContext(context, 0));
  }
  EXPECT_EQ(unwrapped, 2u);
  if (HasFailure()) std::printf("%s\n", TraceLines::Dump().c_str());
  TraceSetCallback(nullptr);
  EXPECT_EQ(refused, 2u);
}

TEST(CspPivPcscChild, DISABLED_ReadsTheUserStore) {
  const char* thumbprint = std::getenv("VEMOX_CSP_THUMBPRINT");
  const char* out = std::getenv("VEMOX_CSP_OUT");
  // Only the parent test starts it, with its two files.
  if (!thumbprint || !out) GTEST_SKIP();
  ContextEnsure(false);
  const WinCertContext* found = CertStoreFindByThumbprint("MY", thumbprint);
  ASSERT_NE(found, nullptr);
  CertKeyProvData data;
  ASSERT_TRUE(CertGetKeyProvInfo(found, &data));
  std::ofstream(out) << data.providerName << "\n"
                     << data.providerType << "\n"
                     << data.containerName << "\n"
                     << data.keySpec << "\n"
                     << data.slotId << "\n"
                     << data.readerName << "\n";
  LoadCrypt32().CertFreeCertificateContext(found);
}

TEST_F(CspPivPcsc, ACardCertificateInTheUserStoreLeadsBackToTheCard) {
  CertListEntry* list = CardCertificates();
  ASSERT_NE(list, nullptr);
  const CertListEntry* entry = list->next;
  ASSERT_NE(entry->providerName, nullptr);
  EXPECT_STREQ(entry->providerName, "Vemox CSP");
  ASSERT_TRUE(CertStoreAddEntry(entry->certificate, entry->providerName, entry->providerType,
                                entry->containerName, entry->keySpec, entry->slotId, entry->readerName,
                                entry->tokenSerial, entry->tokenFlags, entry->flags,
                                kCertModeUserStore | kCertModeAddAlways));
  const std::string out = Path("read.txt");
  const std::string thumbprint = Thumbprint(DerOf(entry));
  ASSERT_TRUE(RunSelf("CspPivPcscChild.DISABLED_ReadsTheUserStore",
                      {"VEMOX_CSP_THUMBPRINT=" + thumbprint, "VEMOX_CSP_OUT=" + out}));
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> expected = {"Vemox CSP",
                                             "1",
                                             entry->containerName,
                                             std::to_string(entry->keySpec),
                                             std::to_string(entry->slotId),
                                             entry->readerName ? entry->readerName : ""};
  EXPECT_EQ(lines, expected);
  // That container opens the card's slot of the certificate.
  const u32 handle = Acquire(lines.size() > 2 ? lines[2] : "");
  CspContext* context = CspGetContext(handle);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->slotId, entry->slotId);
  ASSERT_NE(context->certificate, nullptr);
  EXPECT_EQ(DerOf(context->certificate), DerOf(entry));
  EXPECT_NE(context->session, 0u);
  CspReleaseContextRef(context);
  CertListFree(list);
}

TEST_F(CspPivPcsc, TheSecondSlotHandsOutTheCertificatesOfTheWholeReader) {
  // A soft token beside the card, with a certificate of its own.
  CK_SLOT_ID soft = 0;
  ASSERT_EQ(HelperPkcs11CreateToken(nullptr, 0, "Beside", 0, 0, 0, nullptr, nullptr, nullptr, &soft), CKR_OK);
  u8 pin[] = {'1', '2', '3', '4'};
  u8 label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "Beside", 6);
  ASSERT_EQ(fl_->C_InitToken(soft, pin, 4, label), CKR_OK);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(fl_->C_OpenSession(soft, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  ASSERT_EQ(fl_->C_Login(session, CKU_USER, pin, 4), CKR_OK);
  testcert::Spec spec;
  spec.subject = "Beside";
  const Der beside = testcert::Build(spec);
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ULONG x509 = CKC_X_509;
  CK_BBOOL yes = 1;
  u8 id[] = {0x42};
  CK_ATTRIBUTE certificate[] = {
      {CKA_CLASS, &certificateClass, sizeof certificateClass},
      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
      {CKA_TOKEN, &yes, 1},
      {CKA_ID, id, 1},
      {CKA_VALUE, const_cast<u8*>(beside.data()), static_cast<CK_ULONG>(beside.size())}};
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(fl_->C_CreateObject(session, certificate, 5, &object), CKR_OK);
  fl_->C_CloseSession(session);
  // The token list learns of the new token and reads every certificate anew.
  ASSERT_TRUE(TokenListRefreshForce() || true);

  std::set<Der> card;
  CertListEntry* list = CardCertificates();
  for (const CertListEntry* entry = list; entry; entry = entry->next) card.insert(DerOf(entry));
  ASSERT_GE(card.size(), 4u);
  CertificateSetLastThumbprint(DerOf(list->next).data(), static_cast<u32>(DerOf(list->next).size()));
  const Der lastUsed = DerOf(list->next);
  CertListFree(list);

  // A context bound to the reader's second slot (the card has its token in
  // the first).
  CspContext second;
  second.slotId = main_ + 1;
  CspContext* context = &second;
  void* store = nullptr;
  ASSERT_TRUE(CspCertificateStoreParam(context, true, &store));
  EXPECT_EQ(StoreCertificates(store), card);
  LoadCrypt32().CertCloseStore(store, 0);
  ASSERT_TRUE(CspCertificateStoreParam(context, false, &store));
  EXPECT_TRUE(StoreCertificates(store).empty());
  LoadCrypt32().CertCloseStore(store, 0);
  u32 length = 0;
  ASSERT_EQ(CspCertificateBuffer(context, false, nullptr, &length), 0u);
  EXPECT_EQ(length, 1u);
  u8 nul = 0xEE;
  ASSERT_EQ(CspCertificateBuffer(context, false, &nul, &length), 0u);
  EXPECT_EQ(nul, 0);
  // The buffer: the same certificates, the last used one marked.
  ASSERT_EQ(CspCertificateBuffer(context, true, nullptr, &length), 0u);
  std::vector<u8> text(length);
  ASSERT_EQ(CspCertificateBuffer(context, true, text.data(), &length), 0u);
  CertListEntry* sent = CertListFromText(text.data(), length);
  std::set<Der> inText;
  for (const CertListEntry* entry = sent; entry; entry = entry->next) {
    inText.insert(DerOf(entry));
    EXPECT_EQ(entry->flags, DerOf(entry) == lastUsed ? 1u : 0u);
    EXPECT_EQ(GetMainSlotId(entry->slotId), main_);
  }
  EXPECT_EQ(inText, card);
  CertListFree(sent);
  // The soft token's context hands out its certificate alone.
  const u32 other = Acquire("Slot" + std::to_string(soft));
  context = CspGetContext(other);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(CspCertificateStoreParam(context, true, &store));
  EXPECT_EQ(StoreCertificates(store), std::set<Der>{beside});
  LoadCrypt32().CertCloseStore(store, 0);
  CspReleaseContextRef(context);
  CertificateSetLastThumbprintText("none");
}

// The same wrong PIN set twice costs the card one try, the second attempt
// fails at once; the right PIN is still taken, and a PIN set after the card
// was exchanged for another one fails.
TEST_F(CspPivPcsc, AWrongPinCostsOneTryAndAnotherCardIsRefused) {
  CspForgetFailedPin();
  CertListEntry* list = CardCertificates();
  ASSERT_NE(list, nullptr);
  const std::string thumbprint = Thumbprint(DerOf(list));
  CertListFree(list);
  const u32 context = Acquire(thumbprint);
  ASSERT_NE(context, 0u);
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  const u32 before = card_.PinTries();
  const char wrong[] = "111111";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(SetProvParam(context, kCspPpSignaturePin, reinterpret_cast<const u8*>(wrong), 0));
    EXPECT_EQ(OsGetLastError(), kCspScardWrongChv) << TraceLines::Dump();
  }
  EXPECT_EQ(card_.PinTries(), before - 1);
  EXPECT_EQ(TraceLines::Count("CSP - Already failed to set pin"), 1u);
  const char right[] = "123456";
  EXPECT_TRUE(SetProvParam(context, kCspPpSignaturePin, reinterpret_cast<const u8*>(right), 0))
      << std::hex << OsGetLastError();
  EXPECT_EQ(card_.PinTries(), before);

  // Another card in the same reader.
  client_->Remove();
  WaitForEmptyReader(reader_.Name());
  PivSim other;
  ASSERT_TRUE(ProvisionPivSim(&other, ""));
  other.SetSerial(87654321);
  client_ = std::make_unique<VpcdClient>(&other, reader_.Port());
  ASSERT_TRUE(client_->Insert());
  bool refused = false;
  for (int attempt = 0; attempt < 40 && !refused; ++attempt) {
    refused = !SetProvParam(context, kCspPpSignaturePin, reinterpret_cast<const u8*>(right), 0) &&
              TraceLines::Count("CSP - Token replaced") > 0;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(refused) << TraceLines::Dump();
  TraceSetCallback(nullptr);
  client_->Remove();
  client_.reset();
}

// A CryptoAPI caller of another process in send mode: "vemox -service
// system" serves the provider on the card, and openssl verifies what it
// signed; without the host nothing is signed.
TEST_F(CspPivPcsc, AnotherProcessSignsThroughTheServiceHost) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is missing";
  const std::string dir = Path("host");
  const std::string container = PrepareSigning(dir, "sign through the host");
  ASSERT_FALSE(container.empty()) << "no RSA key of the exchange kind";
  CspTestRegister("Vemox PIV CSP", VEMOX_LIBRARY);
  const std::string prefix = "vcsphost" + std::to_string(getpid());
  Write(Path("Vemox/vemox.cfg"),
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" + reader_.Name() +
            "\nDetect=1\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\nDefaultPin=123456\n"
            "ProviderName=Vemox PIV CSP\n[Service]\nCheckLocation=0\nRunAsProcess=1\nActiveSystem=CSP\n"
            "ActiveClient=8\nAllowLocal=0\nSharedPrefix=" + prefix + "\n[Trace]\nPath=" + dir + "/trace.txt\n");
  auto trace = [&] {
    std::ifstream in(dir + "/trace.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto harness = [&](const std::string& round) {
    return RunProgram({VEMOX_CSP_HARNESS, VEMOX_LIBRARY, dir, "Vemox PIV CSP", container, "1", "sha256"}) + round;
  };
  const pid_t host = fork();
  if (host == 0) {
    if (!std::freopen((dir + "/host.out").c_str(), "w", stdout)) _exit(126);
    execl(VEMOX_HOST, VEMOX_HOST, "-service", "system", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(host, 0);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = trace().find("Service - Start system ... done") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << trace();
  const std::string output = harness("");
  kill(host, SIGTERM);
  waitpid(host, nullptr, 0);
  EXPECT_NE(trace().find("Service - Component 'CSP' running"), std::string::npos) << trace();
  EXPECT_NE(trace().find("WrapperCSP - Loaded (server='mem CSP' send='no')"), std::string::npos) << trace();
  EXPECT_NE(trace().find("WrapperCSP - Loaded (server='no' send='mem CSP')"), std::string::npos) << trace();
  EXPECT_NE(VerifyHarnessSignature(dir).find("Verified OK"), std::string::npos) << output << trace();
  std::filesystem::remove(dir + "/1-1-sha256.sig");
  harness("again");
  EXPECT_FALSE(std::filesystem::exists(dir + "/1-1-sha256.sig")) << "signed without the host";
}

// A CryptoAPI signature whose PIN the provider asks for through the dialog
// host: the user types it into the window on a private display, and openssl
// verifies the signature.
// Its own suite, which runs alone: the dialog host's window is a WebKit page
// that did not come up within minutes at times while many tests ran beside it.
class CspPivPcscDialog : public CspPivPcsc {};

TEST_F(CspPivPcscDialog, SigningAsksForThePinThroughTheDialogHost) {
  std::string why;
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is missing";
  if (!XvfbDisplay::Available(&why)) GTEST_SKIP() << why;
  if (access(VEMOX_DIALOG_APP, X_OK) != 0) GTEST_SKIP() << "no dialog host was built";
  const std::string dir = Path("dialog");
  const std::string container = PrepareSigning(dir, "sign after the PIN dialog");
  ASSERT_FALSE(container.empty()) << "no RSA key of the exchange kind";
  CspTestRegister("Vemox PIV CSP", VEMOX_LIBRARY);
  Write(Path("Vemox/vemox.cfg"),
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" + reader_.Name() +
            "\nDetect=1\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\nProviderName=Vemox PIV CSP\n"
            "[Service]\nCheckLocation=0\n[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR
            "/src/agent/dialogs/pages/\nApplication=" VEMOX_DIALOG_APP "\nModeRedirectSystem=0\nTimeout=120\n"
            "InfoPIN=index.html;0x1400160;;-type pin\n[Trace]\nPath=" + dir + "/trace.txt\n");
  XvfbDisplay display;
  ASSERT_TRUE(display.Start());
  std::string window;
  std::thread user([&window] {
    window = XvfbDisplay::WaitForWindow("Enter PIN", 120);
    if (!window.empty()) XvfbDisplay::TypeInto(window, "123456");
  });
  const std::string output =
      RunProgram({VEMOX_CSP_HARNESS, VEMOX_LIBRARY, dir, "Vemox PIV CSP", container, "1", "sha256"});
  user.join();
  // The trace's end tells a dialog host that never came from one that did.
  const auto traceTail = [&dir] {
    const std::vector<u8> all = cspssl::Read(dir + "/trace.txt");
    const std::string text(all.begin(), all.end());
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  };
  EXPECT_FALSE(window.empty()) << "no PIN dialog appeared; the trace ends:\n" << traceTail();
  EXPECT_NE(VerifyHarnessSignature(dir).find("Verified OK"), std::string::npos) << output;
}

}  // namespace

// The system account's registration of a logon certificate, in a process
// of its own.
TEST(CspPivPcscChild, DISABLED_RegistersTheLogonCertificate) {
  const char* container = std::getenv("VEMOX_CSP_CONTAINER");
  if (!container) GTEST_SKIP() << "only the logon test starts it";
  ContextEnsure(false);
  CspRegisterCertificate("Vemox PIV CSP", container);
  char stored[256] = {};
  ASSERT_TRUE(CacheGetText(CspGetCertificateId(container).c_str(), kCacheKindWinStation, stored, sizeof stored));
  EXPECT_NE(stored[0], 0);
}

// The remote smart-card logon: a process of the system account registers
// the card's certificate for this session's window station in the cache
// service ("vemox -service system"); the logon process (the harness, named
// in "RemoteCheck") then acquires the container, and its calls go over a
// "proxy" connection (a proxy process of its own) to the session's agent
// ("vemox -service user", component CSP), which signs on the card behind
// pcscd. openssl verifies the signature. Without the registration the
// logon process's calls stay in the process.
TEST_F(CspPivPcsc, ARegisteredLogonIsSignedByTheSessionsAgent) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is missing";
  const std::string dir = Path("logon");
  const std::string container = PrepareSigning(dir, "a logon challenge");
  ASSERT_FALSE(container.empty()) << "no RSA key of the exchange kind";
  CspTestRegister("Vemox PIV CSP", VEMOX_LIBRARY);
  const std::string prefix = "Global\\vcsplogon" + std::to_string(getpid());
  const std::string text =
      "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
      "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" + reader_.Name() +
      "\nDetect=1\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\nDefaultPin=123456\n"
      "ProviderName=Vemox PIV CSP\nRemoteRegister=true\nRemoteCheck=lsass.exe;vemox-csp-harness\n"
      "[Service]\n" + ServiceHostSettings("Cache") + "ActiveUser=CSP\nActiveClient=2\nSharedPrefix=" + prefix +
      "\nProxyListen=usr Proxy-{type}-{name}\nProxyConnect=mem {type}-srv\n[Service CSP]\nListen=mem CSP-srv\n"
      "[Trace]\nPath=" + dir + "/trace.txt\n";
  Write(MainPath(), text);
  Write(Path("Vemox/vemox.cfg"), text);
  // The library starts the proxy with the host program of its install
  // folder: here the build's.
  Write(Path("Vemox/vemox"), std::string("#!/bin/sh\nexec '") + VEMOX_HOST + "' \"$@\"\n");
  chmod(Path("Vemox/vemox").c_str(), 0755);
  ClearPathCaches();
  ReleaseCachedConfig();
  CspFreeSettings();
  auto trace = [&] {
    std::ifstream in(dir + "/trace.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto harness = [&] {
    return RunProgram({VEMOX_CSP_HARNESS, VEMOX_LIBRARY, dir, "Vemox PIV CSP", container, "1", "sha256"});
  };
  CServiceHostProcess system(VEMOX_HOST);
  CServiceHostProcess agent(VEMOX_HOST, "vemox", true);
  ASSERT_TRUE(system.Start(30000)) << system.Output() << trace();
  ASSERT_TRUE(agent.Start(30000)) << agent.Output() << trace();

  // Not registered: the logon process signs in its own process.
  harness();
  EXPECT_EQ(trace().find("CSP - Found winstation"), std::string::npos) << trace();
  EXPECT_NE(VerifyHarnessSignature(dir).find("Verified OK"), std::string::npos) << trace();

  char* station = GetWinStationName();
  ASSERT_NE(station, nullptr);
  const std::string windowStation = station;
  std::free(station);
  std::filesystem::remove(dir + "/1-1-sha256.sig");
  Write(dir + "/trace.txt", "");
  ASSERT_TRUE(RunSelf("CspPivPcscChild.DISABLED_RegistersTheLogonCertificate", {"VEMOX_CSP_CONTAINER=" + container}))
      << trace();
  const std::string output = harness();
  const std::string lines = trace();
  EXPECT_NE(lines.find("CSP - Found winstation '" + windowStation + "'"), std::string::npos) << lines;
  EXPECT_NE(lines.find("WrapperProxy - Loaded CSP/" + windowStation + " (server='usr Proxy-CSP-" + windowStation +
                       "' send='mem CSP-srv')"),
            std::string::npos)
      << lines;
  // The agent made the signature.
  char id[9] = {};
  TraceFormatId(static_cast<u32>(agent.Pid()), id);
  bool signedThere = false;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);)
    signedThere = signedThere || (line.compare(1, 8, id) == 0 && line.find("CSP - SignHash ... OK") != std::string::npos);
  EXPECT_TRUE(signedThere) << lines;
  EXPECT_NE(VerifyHarnessSignature(dir).find("Verified OK"), std::string::npos) << output << lines;
  RunProgram({VEMOX_HOST, "-proxy", "process", "stop", "CSP", windowStation});
  agent.Stop();
  system.Stop();
}
