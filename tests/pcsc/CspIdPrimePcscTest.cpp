// The CryptoAPI provider on the simulated IDPrime MD card behind the real
// pcscd: a key pair generated in a new container signs at once, the
// exchange key on the first PIN's slot and the signature key on the second
// PIN's, where the card keeps it; deleting the container takes its key
// off whichever slot of the card holds it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "core/ConfigTestRoot.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pki/CapiNames.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Certificate.h"
#include "sim/IdPrimeSim.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "winprov/CspSettings.h"
#include "winprov/CspTestSupport.h"
#include "winprov/csp/CspGenKey.h"
#include "winprov/csp/CspHashes.h"
#include "winprov/csp/CspKeys.h"
#include "winprov/csp/CspSign.h"

namespace {

using testbytes::ToHexUpper;

// Passed below without a length, so the provider relies on the terminating NUL of this array.
constexpr char kPin[] = "123456";

// Fixture that brings up the whole chain in a fixed order: reader, simulated card, configuration,
// inserted card, provider. The tests can then compare two views of the same keys, the simulator's
// own (CardKeys) and the PKCS#11 module's (ModuleKeys).
class CspIdPrimePcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    card_ = std::make_unique<IdPrimeSim>(IdPrimeSim::MdAtr());
    card_->SetPin(0x11, kPin, "87654321");
    card_->SetPin(0x83, kPin, "87654321");
    std::vector<u8> master;
    // Gives the 16 bytes 0x40 to 0x4F. The same vector is written in hex under [SmartCard Keys]
    // below, so card and configuration agree on the key.
    for (u8 i = 0; i < 16; ++i) master.push_back(static_cast<u8>(0x40 + i));
    card_->SetMasterKey(master);
    card_->SetChaining(true);
    card_->InstallMinidriver();
    // In place only for the wait on the empty reader; the full configuration follows once the card
    // is inserted.
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    ASSERT_NO_FATAL_FAILURE(WaitForEmptyReader(reader_.Name()));
    client_ = std::make_unique<VpcdClient>(card_.get(), reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
    // The card's secure messaging takes the simulator's test master key.
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
                      "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
                          reader_.Name() + "\nDetect=1\n[CSP]\nRequireTokenPresentMode=none\n[SmartCard Keys]\n1=clear," +
                          ToHexUpper(master) + " " + ToHexUpper(IdPrimeSim::MdAtr()) + "\n");
    // Must come after the write and before the provider is acquired, so that the provider starts
    // from the new configuration.
    ClearPathCaches();
    CspFreeSettings();
    ASSERT_TRUE(CspPkcs11Acquire("fixture"));
    auto* functions = const_cast<CK_FUNCTION_LIST*>(HelperPkcs11GetFunctions());
    ASSERT_NE(functions, nullptr);
    slot_ = WaitForSlotOfReader(functions, reader_.Name());
    ASSERT_NE(slot_, 0u) << "no IDPrime token in " << reader_.Name();
  }
  void TearDown() override {
    // Contexts end while the card is still inserted. GoogleTest also runs TearDown after a fatal
    // failure in SetUp, hence the check for a missing client.
    CspTestEndContexts();
    if (client_) client_->Remove();
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  // Asks the simulator directly, past provider and module. The counter is wider than a byte
  // because a u8 could never reach the limit of 256.
  u32 CardKeys() const {
    u32 count = 0;
    for (u32 reference = 0; reference < 256; ++reference) count += card_->HasKey(static_cast<u8>(reference));
    return count;
  }

  // The key objects the module lists (without a login) on every slot of
  // the card whose identifier begins with the text.
  u32 ModuleKeys(const std::string& prefix) const {
    const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
    CK_SLOT_ID slots[64];
    CK_ULONG count = 64;
    // A failed listing, which includes more than 64 slots, also gives 0, so a caller expecting 0
    // should first have seen a count above it.
    if (!functions || functions->C_GetSlotList(1, slots, &count) != CKR_OK) return 0;
    u32 keys = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
      // The card's PINs have slots of their own; comparing main slots keeps all of them and drops
      // other readers' slots.
      if (GetMainSlotId(static_cast<u32>(slots[i])) != GetMainSlotId(static_cast<u32>(slot_))) continue;
      CK_SESSION_HANDLE session = 0;
      if (functions->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
      // Public and private objects count separately, so one pair can add 2.
      for (CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
        for (CK_OBJECT_HANDLE object : HelperPkcs11FindObjects(session, search, 1)) {
          u8 id[256];
          CK_ATTRIBUTE read{CKA_ID, id, sizeof id};
          // The identifier has no terminator, so the returned length bounds it. One shorter than
          // the prefix does not match, and one over 256 bytes fails the read and is not counted.
          if (functions->C_GetAttributeValue(session, object, &read, 1) == CKR_OK &&
              std::string(reinterpret_cast<const char*>(id), read.ulValueLen).compare(0, prefix.size(), prefix) == 0)
            ++keys;
        }
      }
      functions->C_CloseSession(session);
    }
    return keys;
  }

  CK_SLOT_ID slot_ = 0;
  SimReader reader_;
  // Declared before the client, which holds a raw pointer to it: members are destroyed in reverse
  // order, so the client goes first.
  std::unique_ptr<IdPrimeSim> card_;
  std::unique_ptr<VpcdClient> client_;
};

TEST_F(CspIdPrimePcsc, AGeneratedPairSignsOnTheSlotOfItsPin) {
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  struct Case {
    u32 keySpec;
    u32 pinParameter;
    const char* container;
  } cases[] = {{kCapiAtKeyExchange, kCspPpKeyExchangePin, "GEN_X"}, {kCapiAtSignature, kCspPpSignaturePin, "GEN_S"}};
  for (const Case& c : cases) {
    // Yields \\.\reader\GEN_X, which serves both as container name and as the identifier prefix
    // for ModuleKeys.
    const std::string name = "\\\\.\\" + reader_.Name() + "\\" + c.container;
    const u32 before = CardKeys();
    const u32 context = CspTestAcquire(name, kCryptNewKeyset);
    ASSERT_NE(context, 0u) << c.container;
    ASSERT_TRUE(SetProvParam(context, c.pinParameter, reinterpret_cast<const u8*>(kPin), 0)) << c.container;
    u32 key = 0;
    // CryptoAPI takes the key length in the upper 16 bits of the flags: 1024 bits, hence the
    // 128-byte signature below.
    ASSERT_TRUE(GenKey(context, c.keySpec, 1024u << 16, &key)) << c.container;
    EXPECT_EQ(CardKeys(), before + 1) << c.container;
    u32 hash = 0;
    const u8 message[] = {'s', 'i', 'g', 'n'};
    ASSERT_TRUE(CreateHash(context, kCalgSha256, 0, 0, &hash));
    ASSERT_TRUE(HashData(context, hash, message, sizeof message, 0));
    std::vector<u8> signature(128);
    u32 length = static_cast<u32>(signature.size());
    EXPECT_TRUE(SignHash(context, hash, c.keySpec, nullptr, 0, signature.data(), &length)) << c.container;
    EXPECT_EQ(length, 128u) << c.container;
    EXPECT_TRUE(VerifySignature(context, hash, signature.data(), length, key, nullptr, 0)) << c.container;
    DestroyHash(context, hash);
    DestroyKey(context, key);
    EXPECT_TRUE(ReleaseContext(context, 0));
    // Proves that the lookup finds the key, so the 0 after deletion means it is gone.
    ASSERT_GT(ModuleKeys(name), 0u) << c.container;
    // A context of its own, which no PIN has been given to.
    u32 error = 0;
    // Deleting yields no usable context, so the error code is checked instead of the return value.
    CspTestAcquire(name, kCryptDeleteKeyset, &error);
    EXPECT_EQ(error, 0u) << c.container;
    EXPECT_EQ(ModuleKeys(name), 0u) << c.container;
    // The card itself must have lost the key, not just the module's listing; the next case then
    // starts from the same count.
    EXPECT_EQ(CardKeys(), before) << c.container;
  }
  if (HasFailure()) std::printf("%s\n", TraceLines::Dump().c_str());
  TraceSetCallback(nullptr);
}

}  // namespace
