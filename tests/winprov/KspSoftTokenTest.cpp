// The key storage provider on a soft token through the process's PKCS#11
// wrapper, driven through its function table as the CNG router drives it:
// the key list of the token's certificates (kinds, usage, names and
// properties), the calls certificate propagation and smart-card logon make,
// signatures and decryptions that OpenSSL checks, the PIN property, the
// silent rule and the edge cases of the operations and properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "faces/WrapperPKCS11.h"
#include "logon/CredentialWrapList.h"
#include "pki/Certificate.h"
#include "platform/CertStore.h"
#include "system/LoadCrypt32.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/TokenList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ProviderAgent.h"
#include "winprov/certs/KeyBlob.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "winprov/ksp/KspCustomKeyInfo.h"
#include "winprov/ksp/KspHandleStore.h"
#include "winprov/ksp/KspSettings.h"
#include "winprov/KspSoftFixture.h"
#include "winprov/KspTestSupport.h"

namespace {

using namespace ksptest;

// These are CNG's flag values. One padding flag is combined with the silent flag by OR, so kPss |
// kSilent passes 0x48. The table functions also refuse wrong combinations: OAEP for a signature
// and PSS for a cipher give kNteBadFlags in OperationEdgeCases.
constexpr u32 kSilent = 0x40;
constexpr u32 kPkcs1 = 0x2;
constexpr u32 kOaep = 0x4;
constexpr u32 kPss = 0x8;
constexpr u32 kNoPadding = 0x1;

// The sign and verify calls of the table take a finished hash, so the tests compute it here
// without the provider. The length goes in as the room of the 32-byte buffer.
Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  u32 length = 32;
  DigestCompute(CKM_SHA256, data.data(), Size(data), digest.data(), &length);
  return digest;
}

// Widens char by char, one UTF-16 unit for each byte, which is right for ASCII text only. It
// serves thumbprints, slot numbers and reader names here. Non-ASCII text would need a real UTF-8
// conversion.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The buffer holds 40 characters and the terminator. Other tests rely on that width when they cut
// a key name with substr(0, 40) to get the thumbprint alone.
std::string Thumbprint(const Bytes& der) {
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), Size(der), text, sizeof text);
  return text;
}

// Walks the enumerated keys, opens each by its listed name and compares its properties with a
// table keyed by the leaf certificate's name. The order of the enumeration is not assumed.
TEST_F(KspSoftToken, CertificatePropagationSeesOneKeyPerEndEntityCertificate) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const KspHandle provider = ksp_.Open();
  ASSERT_NE(provider, 0u);
  u32 end = 0;
  // The end status is checked as well as the list, because an enumeration that broke off with an
  // error could otherwise pass for a short but complete one.
  const std::vector<Caller::Listed> listed = ksp_.Enum(provider, &end);
  EXPECT_EQ(end, kNteNoMoreItems);
  // Neither the CA nor the certificate without a key usage makes a key.
  ASSERT_EQ(listed.size(), 5u);
  // The kind is compared with the legacy key spec that the enumeration reports, the group with
  // "Algorithm Group". The usage holds CNG's bits: 1 decrypts, 2 signs, 4 agrees on keys, so 0x3
  // both signs and decrypts.
  struct Expected {
    u32 kind;
    const char16_t* algorithm;
    const char16_t* group;
    u32 usage;
    u32 bits;
  };
  // "rsa-nodecrypt" has usage 0x3 like "rsa-both", although its private key may not decrypt. The
  // property does not show that restriction; it appears only when Decrypt is called, as
  // OperationEdgeCases checks.
  const std::map<std::string, Expected> expected = {
      {"rsa-sign", {2, u"RSA", u"RSA", 0x2, 2048}},
      {"rsa-both", {1, u"RSA", u"RSA", 0x3, 2048}},
      {"rsa-nodecrypt", {1, u"RSA", u"RSA", 0x3, 2048}},
      {"ec-sign", {3, u"ECDSA_P256", u"ECDSA", 0x2, 256}},
      {"ecdh", {6, u"ECDH_P256", u"ECDH", 0x4, 256}},
  };
  std::set<std::string> seen;
  for (const Caller::Listed& key : listed) {
    KspHandle handle = 0;
    ASSERT_EQ(ksp_.t->OpenKey(provider, &handle, key.name.c_str(), 0, 0), 0u);
    const Bytes certificate = ksp_.KeyProperty(provider, handle, u"SmartCardKeyCertificate");
    std::string leaf;
    // The certificate's bytes tell which leaf the key belongs to, since the key name carries a
    // thumbprint and not the leaf's name. A key whose certificate matches no entry leaves the name
    // empty and stops the test.
    for (const auto& [name, e] : expected) {
      if (Pki::Get()[name].certificate == certificate) leaf = name;
    }
    ASSERT_FALSE(leaf.empty());
    SCOPED_TRACE(leaf);
    seen.insert(leaf);
    const Expected& e = expected.at(leaf);
    EXPECT_EQ(key.legacySpec, e.kind);
    EXPECT_EQ(key.algorithm, e.algorithm);
    // The default name is the thumbprint, a space and the slot number in brackets, so slot 3 ends
    // in " (3)". "Name" and "Unique Name" must both give this same text.
    const std::u16string name = Wide(Thumbprint(certificate) + " (" + std::to_string(slot_) + ")");
    EXPECT_EQ(key.name, name);
    EXPECT_EQ(Text(ksp_.KeyProperty(provider, handle, u"Name")), name);
    EXPECT_EQ(Text(ksp_.KeyProperty(provider, handle, u"Unique Name")), name);
    EXPECT_EQ(Text(ksp_.KeyProperty(provider, handle, u"Algorithm Group")), e.group);
    EXPECT_EQ(Number(ksp_.KeyProperty(provider, handle, u"Key Usage")), e.usage);
    EXPECT_EQ(Number(ksp_.KeyProperty(provider, handle, u"Length")), e.bits);
    // Rounds bits up to whole bytes: 2048 bits give (2048 + 7) / 8 = 256 and 256 bits give 32.
    EXPECT_EQ(Number(ksp_.KeyProperty(provider, handle, u"Block Length")), (e.bits + 7) / 8);
    // Four 32-bit values: CNG's minimum, maximum, increment and default length. A token key has
    // one fixed size, so the four are equal. The slices below run to the end of the data, so
    // Number has to read just the first four bytes of what it gets.
    const Bytes lengths = ksp_.KeyProperty(provider, handle, u"Lengths");
    ASSERT_EQ(lengths.size(), 16u);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(Number(Bytes(lengths.begin() + 4 * i, lengths.end())), e.bits);
    // No window has been set on this key, so the handle reads as eight zero bytes, the width of a
    // 64-bit window handle. ProviderAndKeyProperties covers a window that was set.
    EXPECT_EQ(ksp_.KeyProperty(provider, handle, u"HWND Handle"), Bytes(8, 0));
    EXPECT_EQ(Number(ksp_.KeyProperty(provider, handle, u"SmartCardPinId")), 1u);
    // Version 6, the empty PIN type of "UseInternalPin", the primary PIN.
    const Bytes pinInfo = ksp_.KeyProperty(provider, handle, u"SmartCardPinInfo");
    // Nine little-endian 32-bit values, 36 bytes in all: 6, 3, 5, 2, 4, 6, 0, 0, 0. The comparison
    // is byte for byte, so a change of field order or width fails here.
    const Bytes wantedPinInfo = {6, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0,
                                 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(pinInfo, wantedPinInfo);
    // CNG's UI policy record in its 64-bit layout: version 1, flags 1 and three null text
    // pointers, so 4 + 4 + 3 * 8 = 32 bytes.
    EXPECT_EQ(ksp_.KeyProperty(provider, handle, u"UI Policy"),
              Bytes({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (const char16_t* zero : {u"Export Policy", u"Key Type", u"CLR IsEphemeral", u"Enabled Use Count", u"NoNeedPIN"})
      EXPECT_EQ(ksp_.KeyProperty(provider, handle, zero), Bytes(4, 0));
    EXPECT_EQ(Narrow(Text(ksp_.KeyProperty(provider, handle, u"SmartCardReader"))), reader_);
    // The token data, read back to the key's slot.
    Bytes info = ksp_.KeyProperty(provider, handle, u"Custom Key Info");
    ASSERT_GT(info.size(), 4u);
    // The reported size includes the terminating zero, so the text parsed next ends inside the
    // buffer.
    EXPECT_EQ(info.back(), 0);
    u32 slot = 0, flags = 0;
    const char* reader = nullptr;
    const char* serial = nullptr;
    // The parser takes a writable pointer, which is why info is not const. Keep info alive and
    // unchanged for as long as reader and serial are in use.
    ASSERT_TRUE(KspParseCustomKeyInfo(reinterpret_cast<char*>(info.data()), Size(info), &slot, &reader, &serial, &flags));
    EXPECT_EQ(reader, reader_);
    EXPECT_EQ(slot, slot_);
    EXPECT_GT(std::strlen(serial), 0u);
    EXPECT_EQ(ksp_.t->FreeKey(provider, handle), 0u);
    // A key of the list stays after FreeKey.
    EXPECT_EQ(Number(ksp_.KeyProperty(provider, handle, u"Key Usage")), e.usage);
  }
  // With five listed keys and five different leaves seen, no certificate has produced two keys and
  // none of the expected ones is absent.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
  // The other arguments are null too, which alone would give kNteInvalidParameter on a live
  // provider. The handle is therefore checked before them.
  EXPECT_EQ(ksp_.t->EnumKeys(provider, nullptr, nullptr, nullptr, 0), kNteInvalidHandle);
}

// The provider is opened silent, so no PIN dialog can help: the login has to come from the PIN
// property before the first private key operation.
TEST_F(KspSoftToken, SmartCardLogonSignsWithPssAndDecryptsOaep) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const KspHandle provider = ksp_.Open(u"Vemox KSP", kSilent);
  const std::map<std::string, KspHandle> keys = KeysByLeaf(provider);
  ASSERT_EQ(keys.count("rsa-both"), 1u);
  const KspHandle key = keys.at("rsa-both");
  ASSERT_EQ(ksp_.SetPin(provider, key, u"1357"), 0u);
  const Bytes hash = Sha256({'l', 'o', 'g', 'o', 'n'});
  // The salt is 32 bytes, as long as the SHA-256 digest. OpenSSL is told the same salt length
  // below, so a signature made with another salt length would not verify.
  KspPssPaddingInfo pss{u"SHA256", 32};
  u32 status = 0;
  const Bytes signature = ksp_.Sign(provider, key, &pss, hash, kPss | kSilent, &status);
  ASSERT_EQ(status, 0u);
  ASSERT_EQ(signature.size(), 256u);
  EXPECT_TRUE(OpensslVerifies(Folder(), Pki::Get()["rsa-both"], hash, signature,
                              {"rsa_padding_mode:pss", "rsa_pss_saltlen:32", "digest:sha256"}));
  // The provider also verifies its own signature. The OpenSSL check comes first because signing
  // and verifying with the same mistake would still agree with each other.
  EXPECT_EQ(ksp_.t->VerifySignature(provider, key, &pss, hash.data(), 32, signature.data(), 256, kPss), 0u);

  const Bytes plain = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
  // The label is given to OpenSSL in hex: 6c 61 62 65 6c is "label", the same five bytes as the
  // array passed to Decrypt below. The two must be changed together.
  const Bytes cipher = OpensslOaepEncrypt(Folder(), Pki::Get()["rsa-both"], plain, "6c6162656c");
  ASSERT_EQ(cipher.size(), 256u);
  u8 label[] = {'l', 'a', 'b', 'e', 'l'};
  KspOaepPaddingInfo oaep{u"SHA256", label, 5};
  Bytes out(256);
  u32 length = 0;
  // The output has room for a whole 256-byte block although the plain text is 11 bytes. Decrypt
  // asks for the full modulus size, and length then tells how much of it is plain text.
  ASSERT_EQ(ksp_.t->Decrypt(provider, key, cipher.data(), 256, &oaep, out.data(), 256, &length, kOaep | kSilent), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plain);
  // Another label is another message.
  u8 other[] = {'x'};
  KspOaepPaddingInfo wrong{u"SHA256", other, 1};
  // OAEP puts a hash of the label into the padded block, so the wrong label shows up as damaged
  // data after the RSA step and not as a bad parameter.
  EXPECT_EQ(ksp_.t->Decrypt(provider, key, cipher.data(), 256, &wrong, out.data(), 256, &length, kOaep), kNteBadData);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

TEST_F(KspSoftToken, SignaturesVerifyWithOpenssl) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const KspHandle provider = ksp_.Open();
  const std::map<std::string, KspHandle> keys = KeysByLeaf(provider);
  ASSERT_EQ(ksp_.SetPin(provider, keys.at("rsa-sign"), u"1357"), 0u);
  const Bytes hash = Sha256({'d', 'a', 't', 'a'});
  u32 status = 0;
  KspPkcs1PaddingInfo pkcs1{u"SHA256"};
  const Bytes rsa = ksp_.Sign(provider, keys.at("rsa-sign"), &pkcs1, hash, kPkcs1, &status);
  ASSERT_EQ(status, 0u);
  EXPECT_TRUE(OpensslVerifies(Folder(), Pki::Get()["rsa-sign"], hash, rsa, {"digest:sha256"}));
  // A login of the token serves every key on it.
  const Bytes ec = ksp_.Sign(provider, keys.at("ec-sign"), nullptr, hash, 0, &status);
  ASSERT_EQ(status, 0u);
  // CNG's ECDSA form is r followed by s, 32 bytes each for P-256. OpenSSL expects the DER form, so
  // EcdsaDer converts the signature before it is checked.
  ASSERT_EQ(ec.size(), 64u);
  EXPECT_TRUE(OpensslVerifies(Folder(), Pki::Get()["ec-sign"], hash, EcdsaDer(ec), {}));
  EXPECT_EQ(ksp_.t->VerifySignature(provider, keys.at("ec-sign"), nullptr, hash.data(), 32, ec.data(), 64, 0), 0u);
  Bytes tampered = ec;
  // Byte 5 lies in r. A single changed bit keeps the length valid, so the refusal must come from
  // the verification itself and not from a size check.
  tampered[5] ^= 1;
  EXPECT_EQ(ksp_.t->VerifySignature(provider, keys.at("ec-sign"), nullptr, hash.data(), 32, tampered.data(), 64, 0),
            kNteBadSignature);
  EXPECT_EQ(ksp_.t->VerifySignature(provider, keys.at("rsa-sign"), &pkcs1, hash.data(), 32, rsa.data(), 256, kPkcs1),
            0u);
  // PKCS#1 without a record signs the bytes as given: here the DigestInfo.
  Bytes digestInfo = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // The prefix is 19 bytes and the hash 32, together 51; the second byte, 0x31 = 49, counts what
  // follows it. PKCS#1 v1.5 signatures have no random part, so the result must equal the earlier
  // signature byte for byte.
  digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
  EXPECT_EQ(ksp_.Sign(provider, keys.at("rsa-sign"), nullptr, digestInfo, kPkcs1, &status), rsa);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

// The state of the login is read from outside through two signs: a silent signature succeeds when
// the token is logged in and gives kNteSilentContext when it is not. The order of the steps
// matters, as each starts from the login state the last one left.
TEST_F(KspSoftToken, ThePinPropertyLogsTheTokenInAndOut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const KspHandle provider = ksp_.Open();
  const KspHandle key = KeysByLeaf(provider).at("rsa-sign");
  const Bytes hash = Sha256({'p'});
  KspPkcs1PaddingInfo pkcs1{u"SHA256"};
  u32 status = 0;
  // Not logged in: a silent call gets no dialog.
  ksp_.Sign(provider, key, &pkcs1, hash, kPkcs1 | kSilent, &status);
  EXPECT_EQ(status, kNteSilentContext);
  // A dialog that does not log in (none is registered) fails the call.
  ksp_.Sign(provider, key, &pkcs1, hash, kPkcs1, &status);
  EXPECT_EQ(status, kNtePerm);

  // One wrong PIN raises the token's low-count flag, and the correct PIN below clears it again.
  // The refused lengths in between must not reach the token as further attempts, since tokens lock
  // after a number of them.
  EXPECT_EQ(ksp_.SetPin(provider, key, u"9999"), kScardWWrongChv);
  EXPECT_NE(TokenFlags() & CKF_USER_PIN_COUNT_LOW, 0u);
  // The size is in bytes, and the PIN is UTF-16 text. Three bytes are one and a half characters
  // and the single byte below is half of one, so both are refused.
  EXPECT_EQ(ksp_.t->SetKeyProperty(provider, key, u"SmartCardPin", reinterpret_cast<const u8*>(u"13"), 3, 0),
            kNteInvalidParameter);
  EXPECT_EQ(ksp_.t->SetKeyProperty(provider, key, u"SmartCardPin", reinterpret_cast<const u8*>(u"1"), 1, 0),
            kNteInvalidParameter);
  // An empty text asks for no PIN, which this key needs.
  EXPECT_EQ(ksp_.t->SetKeyProperty(provider, key, u"SmartCardPin", reinterpret_cast<const u8*>(u"\0"), 2, 0),
            kNteInvalidParameter);
  ASSERT_EQ(ksp_.SetPin(provider, key, u"1357"), 0u);
  EXPECT_EQ(TokenFlags() & CKF_USER_PIN_COUNT_LOW, 0u);
  ksp_.Sign(provider, key, &pkcs1, hash, kPkcs1 | kSilent, &status);
  EXPECT_EQ(status, 0u);
  // Logged in already counts as success.
  EXPECT_EQ(ksp_.SetPin(provider, key, u"1357"), 0u);
  // An empty PIN logs the token out.
  EXPECT_EQ(ksp_.t->SetKeyProperty(provider, key, u"SmartCardPin", nullptr, 0, 0), 0u);
  // The logout call returns success either way, so another silent signature is what proves that
  // the token is logged out.
  ksp_.Sign(provider, key, &pkcs1, hash, kPkcs1 | kSilent, &status);
  EXPECT_EQ(status, kNteSilentContext);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

// Same steps as the logout above, but with the setting the empty PIN returns success and leaves
// the token logged in. The silent signature at the end would otherwise give kNteSilentContext.
TEST_F(KspSoftToken, IgnoreLogoutKeepsTheLogin) {
  ASSERT_NO_FATAL_FAILURE(Start("IgnoreLogout=1\n"));
  const KspHandle provider = ksp_.Open();
  const KspHandle key = KeysByLeaf(provider).at("rsa-sign");
  ASSERT_EQ(ksp_.SetPin(provider, key, u"1357"), 0u);
  EXPECT_EQ(ksp_.t->SetKeyProperty(provider, key, u"SmartCardPin", nullptr, 0, 0), 0u);
  u32 status = 0;
  KspPkcs1PaddingInfo pkcs1{u"SHA256"};
  ksp_.Sign(provider, key, &pkcs1, Sha256({'x'}), kPkcs1 | kSilent, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

// The providers' PIN dialog as the agent gives it: here it logs the slot in
// with the test's PIN and counts its calls.
int g_dialogs = 0;
// Logs the slot in itself, so the provider gets no PIN back, only the outcome. The counter is
// global because the agent's table holds a plain function, which cannot capture the test. Each
// case must set it to zero first.
u32 TestEnterPin(void*, bool, WinprovPinRequest* request) {
  ++g_dialogs;
  return HelperPkcs11LoginSlot(request->slotId, CKU_USER, "1357", nullptr) == CKR_OK ? kWinprovPinLoggedIn
                                                                                     : kWinprovPinLoginFailed;
}
// The agent is registered by address, so the table has static storage and outlives the tests. The
// three other entries are null: a test using this agent must not reach a path that calls them.
const WinprovAgentCalls kTestAgent = {TestEnterPin, nullptr, nullptr, nullptr};

// The silent rule has three sources: the provider's open flags, the key's open flags and the flags
// of the call. One of them is enough to suppress the dialog.
TEST_F(KspSoftToken, TheDialogLogsInUnlessTheCallIsSilent) {
  struct Case {
    const char* section;
    u32 openFlags;
    u32 callFlags;
    bool openSilent;  // the key opened with the silent flag
    u32 status;
    int dialogs;
  };
  // Expected outcome by source of silence. A login by dialog counts one call and gives status 0; a
  // silent refusal must not count a call. In the last case "DisableSilent" overrides the call's
  // flag, so the dialog runs after all.
  const Case cases[] = {
      {"", 0, 0, false, 0, 1},
      {"", 0, kSilent, false, kNteSilentContext, 0},
      {"", kSilent, 0, false, kNteSilentContext, 0},
      {"", 0, 0, true, kNteSilentContext, 0},
      {"DisableSilent=1\n", 0, kSilent, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + std::to_string(c.openFlags) + " " + std::to_string(c.callFlags));
    // Every case brings up and takes down its own token. The section differs from case to case,
    // and a login left by an earlier case would let the next one sign without a dialog.
    ASSERT_NO_FATAL_FAILURE(Start(c.section));
    WinprovRegisterAgent(&kTestAgent);
    g_dialogs = 0;
    const KspHandle provider = ksp_.Open(u"Vemox KSP", c.openFlags);
    std::u16string name;
    for (const Caller::Listed& listed : ksp_.Enum(provider)) {
      // Kind 3 is the "ec-sign" key of the table in the first test. An ECDSA key signs with no
      // padding record and no padding flag, so callFlags can carry the silent flag alone.
      if (listed.legacySpec == 3) name = listed.name;
    }
    KspHandle key = 0;
    ASSERT_EQ(ksp_.t->OpenKey(provider, &key, name.c_str(), 0, c.openSilent ? kSilent : 0), 0u);
    // Starts at a value that is neither success nor the expected error, so a call that left the
    // status untouched could not pass.
    u32 status = 1;
    ksp_.Sign(provider, key, nullptr, Sha256({'d'}), c.callFlags, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(g_dialogs, c.dialogs);
    EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
    Stop();
  }
}

TEST_F(KspSoftToken, OperationEdgeCases) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const KspHandle provider = ksp_.Open();
  const std::map<std::string, KspHandle> keys = KeysByLeaf(provider);
  const KspHandle sign = keys.at("rsa-sign"), both = keys.at("rsa-both"), ec = keys.at("ec-sign");
  // The login comes first so that kNtePerm below can only mean the key's usage. Without it a sign
  // could return the same status for a failed dialog, as ThePinPropertyLogsTheTokenInAndOut shows.
  ASSERT_EQ(ksp_.SetPin(provider, sign, u"1357"), 0u);
  const Bytes hash = Sha256({'e'});
  u8 buffer[512];
  u32 length = 0;
  const KspFunctionTable* t = ksp_.t;
  KspPkcs1PaddingInfo md5{u"MD5"};
  struct Case {
    const char* what;
    u32 status;
    u32 got;
  };
  // The calls run while this array is being initialised, in the order written, and share buffer
  // and length; the loop afterwards only compares. For "300 bytes", PKCS#1 needs 11 bytes of the
  // 256-byte block, which leaves 245 for data.
  const Case cases[] = {
      {"no padding on RSA", kNteInvalidParameter,
       t->SignHash(provider, sign, nullptr, hash.data(), 32, buffer, 256, &length, 0)},
      {"MD5", kNteInvalidParameter, t->SignHash(provider, sign, &md5, hash.data(), 32, buffer, 256, &length, kPkcs1)},
      {"a bad flag", kNteBadFlags, t->SignHash(provider, sign, nullptr, hash.data(), 32, buffer, 256, &length, 0x100)},
      {"OAEP for a signature", kNteBadFlags,
       t->SignHash(provider, sign, nullptr, hash.data(), 32, buffer, 256, &length, kOaep)},
      {"EC in 63 bytes", kNteBufferTooSmall, t->SignHash(provider, ec, nullptr, hash.data(), 32, buffer, 63, &length, 0)},
      {"decrypt with a signing key", kNtePerm,
       t->Decrypt(provider, sign, buffer, 256, nullptr, buffer, 256, &length, kPkcs1)},
      {"encrypt with a signing key", kNtePerm,
       t->Encrypt(provider, sign, buffer, 16, nullptr, buffer, 256, &length, kPkcs1)},
      {"sign with an agreement key", kNtePerm,
       t->SignHash(provider, keys.at("ecdh"), nullptr, hash.data(), 32, buffer, 64, &length, 0)},
      {"one byte short", kNteBadData, t->Decrypt(provider, both, buffer, 255, nullptr, buffer, 256, &length, kPkcs1)},
      {"300 bytes", kNteBadData, t->Encrypt(provider, both, buffer, 300, nullptr, buffer, 512, &length, kPkcs1)},
      {"no cipher padding", kNteInvalidParameter,
       t->Encrypt(provider, both, buffer, 16, nullptr, buffer, 256, &length, 0)},
      {"PSS for a cipher", kNteBadFlags, t->Encrypt(provider, both, buffer, 16, nullptr, buffer, 256, &length, kPss)},
      {"an unknown key", kNteInvalidHandle,
       t->SignHash(provider, 0x80000100, nullptr, hash.data(), 32, buffer, 64, &length, 0)},
      {"a provider as the key", kNteInvalidHandle,
       t->SignHash(provider, provider, nullptr, hash.data(), 32, buffer, 64, &length, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.status) << c.what;
  // A null output asks for the size: 64 bytes for P-256. A buffer one byte short fails but must
  // report the same size, so a caller can allocate and try again.
  EXPECT_EQ(t->SignHash(provider, ec, nullptr, hash.data(), 32, nullptr, 0, &length, 0), 0u);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(t->SignHash(provider, ec, nullptr, hash.data(), 32, buffer, 63, &length, 0), kNteBufferTooSmall);
  EXPECT_EQ(length, 64u);
  // The size query answers with the modulus size, an upper limit, because the real plain text
  // length is unknown before decryption. The 255-byte buffer is refused for the same reason, even
  // if the plain text would fit.
  EXPECT_EQ(t->Decrypt(provider, both, buffer, 256, nullptr, nullptr, 0, &length, kPkcs1), 0u);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(t->Decrypt(provider, both, buffer, 256, nullptr, buffer, 255, &length, kPkcs1), kNteBufferTooSmall);
  EXPECT_EQ(length, 256u);

  // Encrypt and decrypt back with PKCS#1 and without padding.
  const Bytes plain = {1, 2, 3, 4, 5};
  Bytes cipher(256);
  ASSERT_EQ(t->Encrypt(provider, both, plain.data(), 5, nullptr, cipher.data(), 256, &length, kPkcs1), 0u);
  ASSERT_EQ(length, 256u);
  Bytes out(256);
  ASSERT_EQ(t->Decrypt(provider, both, cipher.data(), 256, nullptr, out.data(), 256, &length, kPkcs1), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plain);
  // Without padding the raw block comes back: 0, 2, random bytes, a zero, then the data. For 5
  // bytes of data that is 256 - 3 - 5 = 248 random bytes, and the data ends the block.
  ASSERT_EQ(t->Decrypt(provider, both, cipher.data(), 256, nullptr, out.data(), 256, &length, kNoPadding), 0u);
  ASSERT_EQ(length, 256u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(Bytes(out.end() - 5, out.end()), plain);
  // A private key that may not decrypt decrypts nothing, whatever its
  // certificate allows.
  ASSERT_EQ(t->Encrypt(provider, keys.at("rsa-nodecrypt"), plain.data(), 5, nullptr, cipher.data(), 256, &length,
                       kPkcs1),
            0u);
  // Encryption with the same handle has just succeeded, so the certificate's usage lets the key
  // through. The refusal therefore comes from the private key on the token.
  EXPECT_EQ(t->Decrypt(provider, keys.at("rsa-nodecrypt"), cipher.data(), 256, nullptr, out.data(), 256, &length,
                       kPkcs1),
            kNtePerm);
  EXPECT_EQ(t->FreeProvider(provider), 0u);
}

TEST_F(KspSoftToken, ProviderAndKeyProperties) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The name given at opening is the caller's choice. The provider accepts it and returns it as
  // its own "Name" below.
  const KspHandle provider = ksp_.Open(u"Some Caller's Name");
  const KspFunctionTable* t = ksp_.t;
  u8 out[64] = {};
  u32 result = 0;
  EXPECT_EQ(t->GetProviderProperty(provider, u"Version", out, 4, &result, 0), 0u);
  EXPECT_EQ(Number(Bytes(out, out + 4)), 0x104u);
  // The failed call still reports the four bytes needed. The next query relies on the same rule
  // with a length of zero, which "UseAutoCorrect" changes.
  EXPECT_EQ(t->GetProviderProperty(provider, u"Version", out, 2, &result, 0), kNteBufferTooSmall);
  EXPECT_EQ(result, 4u);
  // Without "UseAutoCorrect" a zero length stays too small.
  result = 4;
  EXPECT_EQ(t->GetProviderProperty(provider, u"Max Name Length", out, 0, &result, 0), kNteBufferTooSmall);
  EXPECT_EQ(Number(ksp_.ProviderProperty(provider, u"Impl Type")), 11u);
  EXPECT_EQ(Number(ksp_.ProviderProperty(provider, u"NgcKeyImplType")), 11u);
  EXPECT_EQ(Text(ksp_.ProviderProperty(provider, u"Name")), u"Some Caller's Name");
  u32 status = 0;
  // The property has no default: before it is set, reading it is an error and not an empty text.
  ksp_.ProviderProperty(provider, u"Use Context", &status);
  EXPECT_EQ(status, kNteInvalidParameter);
  const std::u16string context = u"logon";
  // Ten bytes are the five characters of "logon" without a terminator. Reading it back gives the
  // same text, so the provider must not depend on a zero at the end.
  EXPECT_EQ(t->SetProviderProperty(provider, u"Use Context", reinterpret_cast<const u8*>(context.data()), 10, 0), 0u);
  EXPECT_EQ(Text(ksp_.ProviderProperty(provider, u"Use Context")), context);
  ksp_.ProviderProperty(provider, u"UI Policy", &status);
  EXPECT_EQ(status, kNteNotSupported);
  EXPECT_EQ(t->GetProviderProperty(provider, u"Version", nullptr, 0, &result, 0x1), kNteBadFlags);
  EXPECT_EQ(t->GetProviderProperty(provider, nullptr, nullptr, 0, &result, 0), kNteInvalidParameter);
  // Any other name is the first key's.
  const Bytes algorithm = ksp_.ProviderProperty(provider, u"Algorithm Name", &status);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(Text(algorithm) == u"RSA" || Text(algorithm) == u"ECDSA_P256" || Text(algorithm) == u"ECDH_P256");

  const u64 window = 0x1234;
  EXPECT_EQ(t->SetProviderProperty(provider, u"HWND Handle", reinterpret_cast<const u8*>(&window), 8, 0), 0u);
  // The window 0x1234 is stored as a 64-bit little-endian value, so its bytes read back as 0x34,
  // 0x12 and six zeros.
  EXPECT_EQ(ksp_.ProviderProperty(provider, u"HWND Handle"), Bytes({0x34, 0x12, 0, 0, 0, 0, 0, 0}));
  // Four bytes clear it and fail.
  EXPECT_EQ(t->SetProviderProperty(provider, u"HWND Handle", reinterpret_cast<const u8*>(&window), 4, 0),
            kNteInvalidParameter);
  EXPECT_EQ(ksp_.ProviderProperty(provider, u"HWND Handle"), Bytes(8, 0));
  // Without "UseLimitReader" the reader changes nothing.
  const std::u16string none = u"No Such Reader";
  // 28 bytes are the 14 characters of the name, again without a terminator. The five keys remain
  // listed below, which shows that the stored reader has no effect on them here.
  EXPECT_EQ(t->SetProviderProperty(provider, u"SmartCardReader", reinterpret_cast<const u8*>(none.data()), 28, 0), 0u);
  EXPECT_EQ(ksp_.Enum(provider).size(), 5u);
  EXPECT_EQ(t->SetProviderProperty(provider, u"Anything", reinterpret_cast<const u8*>(none.data()), 28, 0),
            kNteInvalidParameter);
  EXPECT_EQ(t->SetProviderProperty(provider, u"Use Context", nullptr, 0, 0), kNteInvalidParameter);

  const KspHandle key = KeysByLeaf(provider).at("rsa-sign");
  // A 4-byte value in one byte.
  EXPECT_EQ(t->GetKeyProperty(provider, key, u"NoNeedPIN", out, 1, &result, 0), 0u);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(out[0], 0);
  // The length is 2048 = 0x800, whose lowest byte is 0, yet the answer is 1. A one-byte read thus
  // tells whether the value is non-zero; it does not cut the value short.
  EXPECT_EQ(t->GetKeyProperty(provider, key, u"Length", out, 1, &result, 0), 0u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(t->GetKeyProperty(provider, key, u"Name", out, 4, &result, 0), kNteBufferTooSmall);
  // The size counts the terminator: 40 thumbprint characters, a space and two brackets, the slot's
  // digits and the zero, two bytes each. For a one-digit slot that is 45 * 2 = 90, which the sum
  // here also gives: 82 + 2 + 6.
  EXPECT_EQ(result, 41u * 2 + std::to_string(slot_).size() * 2 + 6);
  EXPECT_EQ(Number(ksp_.KeyProperty(provider, key, u"KeyLength")), 2048u);
  ksp_.KeyProperty(provider, key, u"Use Count", &status);
  EXPECT_EQ(status, kNteNotSupported);
  // The silent flag 0x40 and 0x40000000 are accepted together in a property read, while 0x1 is
  // refused.
  EXPECT_EQ(t->GetKeyProperty(provider, key, u"Length", out, 4, &result, 0x40000040), 0u);
  EXPECT_EQ(t->GetKeyProperty(provider, key, u"Length", out, 4, &result, 0x1), kNteBadFlags);
  // A missing result pointer is reported as kNteInvalidHandle here, not as kNteInvalidParameter.
  // The status is part of what callers see, so keep it when the argument checks are changed.
  EXPECT_EQ(t->GetKeyProperty(provider, key, u"Length", out, 4, nullptr, 0), kNteInvalidHandle);
  EXPECT_EQ(t->SetKeyProperty(provider, key, u"HWND Handle", reinterpret_cast<const u8*>(&window), 8, 0), 0u);
  EXPECT_EQ(ksp_.KeyProperty(provider, key, u"HWND Handle"), Bytes({0x34, 0x12, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t->SetKeyProperty(provider, key, u"HWND Handle", reinterpret_cast<const u8*>(&window), 4, 0),
            kNteInvalidParameter);
  EXPECT_EQ(t->SetKeyProperty(provider, key, u"Length", out, 4, 0), kNteInvalidParameter);
  EXPECT_EQ(t->FreeProvider(provider), 0u);
}

TEST_F(KspSoftToken, AutoCorrectRepairsAZeroLength) {
  ASSERT_NO_FATAL_FAILURE(Start("UseAutoCorrect=1\n"));
  const KspHandle provider = ksp_.Open();
  u8 out[4] = {};
  u32 result = 4;
  // With a length of zero the setting takes the value of result on entry as the buffer's size.
  // Four is enough for the 32-bit value; the 3 below is not. The caller's buffer must really have
  // the size that result claims.
  EXPECT_EQ(ksp_.t->GetProviderProperty(provider, u"Max Name Length", out, 0, &result, 0), 0u);
  EXPECT_EQ(Number(Bytes(out, out + 4)), 256u);
  result = 3;
  EXPECT_EQ(ksp_.t->GetProviderProperty(provider, u"Max Name Length", out, 0, &result, 0), kNteBufferTooSmall);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

TEST_F(KspSoftToken, OpenKeyTakesTheWholeNameOnly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const KspHandle provider = ksp_.Open();
  const std::vector<Caller::Listed> listed = ksp_.Enum(provider);
  ASSERT_FALSE(listed.empty());
  const std::u16string name = listed[0].name;
  const KspFunctionTable* t = ksp_.t;
  KspHandle key = 0, again = 0;
  ASSERT_EQ(t->OpenKey(provider, &key, name.c_str(), 0, 0), 0u);
  EXPECT_NE(key, 0u);
  // The reader prefix waits for the reader's token and names the key.
  const std::u16string prefixed = u"\\\\.\\" + Wide(reader_) + u"\\" + name;
  EXPECT_EQ(t->OpenKey(provider, &again, prefixed.c_str(), 0, 0), 0u);
  EXPECT_EQ(again, key);
  struct Case {
    std::u16string name;
    u32 status;
  };
  // The names cover both directions: too short, including the bare thumbprint of 40 characters,
  // and one character too long. The last has the reader prefix with no key name after it.
  const Case refused[] = {
      {u"", kNteInvalidParameter},
      {name.substr(0, 10), kNteInvalidParameter},
      {name.substr(0, 40), kNteInvalidParameter},
      {name + u"x", kNteInvalidParameter},
      {u"\\\\.\\" + Wide(reader_) + u"\\", kNteInvalidParameter},
  };
  for (const Case& c : refused) {
    // A value other than zero goes in so that the check below can see the handle being cleared on
    // failure. A caller that ignores the status then holds no stale handle.
    again = 7;
    EXPECT_EQ(t->OpenKey(provider, &again, c.name.c_str(), 0, 0), c.status) << Narrow(c.name);
    EXPECT_EQ(again, 0u);
  }
  // With a legacy key spec the name may be a CryptoAPI container's: the
  // certificate's thumbprint names its key.
  EXPECT_EQ(t->OpenKey(provider, &again, name.substr(0, 40).c_str(), 2, 0), 0u);
  EXPECT_EQ(again, key);
  EXPECT_EQ(t->OpenKey(provider, &again, u"no such container", 2, 0), kNteInvalidParameter);
  EXPECT_EQ(t->OpenKey(provider, &again, name.substr(0, 40).c_str(), 0, 0), kNteInvalidParameter);
  // The same certificate's long form with another slot.
  const std::u16string moved = name.substr(0, 40) + u" (77)";
  // The slot number in the name need not match the key's present slot, so a name stored before the
  // token moved to another slot still opens the key.
  EXPECT_EQ(t->OpenKey(provider, &again, moved.c_str(), 0, 0), 0u);
  EXPECT_EQ(again, key);
  EXPECT_EQ(t->OpenKey(provider, &again, nullptr, 0, 0), kNteInternalError);
  EXPECT_EQ(t->OpenKey(provider, nullptr, name.c_str(), 0, 0), kNteInvalidParameter);
  EXPECT_EQ(t->OpenKey(0x80000100, &again, name.c_str(), 0, 0), kNteInvalidHandle);

  // Enumeration flags.
  KspKeyName* keyName = nullptr;
  void* state = nullptr;
  // 0x20 is CNG's machine key flag: a known flag that is not supported, which has its own status.
  // 0x1 is merely a bad flag. These four calls fail, so there is no name or state to free.
  EXPECT_EQ(t->EnumKeys(provider, nullptr, &keyName, &state, 0x20), kNteNotSupported);
  EXPECT_EQ(t->EnumKeys(provider, nullptr, &keyName, &state, 0x1), kNteBadFlags);
  EXPECT_EQ(t->EnumKeys(provider, nullptr, &keyName, nullptr, 0), kNteInvalidParameter);
  EXPECT_EQ(t->EnumKeys(provider, nullptr, nullptr, &state, 0), kNteInvalidParameter);
  EXPECT_EQ(t->FreeProvider(provider), 0u);
}

TEST_F(KspSoftToken, NamesWithoutSlotOrByKeyId) {
  ASSERT_NO_FATAL_FAILURE(Start("NoSlotIdInName=1\n"));
  KspHandle provider = ksp_.Open();
  std::vector<Caller::Listed> listed = ksp_.Enum(provider);
  ASSERT_EQ(listed.size(), 5u);
  // With the setting the name is the bare 40-character thumbprint. OpenKey then takes it with a
  // key spec of 0, which it refuses in the default naming.
  for (const Caller::Listed& key : listed) EXPECT_EQ(key.name.size(), 40u) << Narrow(key.name);
  // The long form still finds the key.
  KspHandle key = 0, byLong = 0;
  ASSERT_EQ(ksp_.t->OpenKey(provider, &key, listed[0].name.c_str(), 0, 0), 0u);
  const std::u16string longForm = listed[0].name + u" (" + Wide(std::to_string(slot_)) + u")";
  EXPECT_EQ(ksp_.t->OpenKey(provider, &byLong, longForm.c_str(), 0, 0), 0u);
  EXPECT_EQ(byLong, key);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
  // The token is taken down and started again because the second half runs under another
  // configuration section. The provider handle and key names from the first half must not be used
  // after this.
  Stop();

  ASSERT_NO_FATAL_FAILURE(Start("UseKeyIdAsName=1\n"));
  provider = ksp_.Open();
  std::set<std::u16string> names;
  for (const Caller::Listed& key : ksp_.Enum(provider)) names.insert(key.name);
  // A set is compared, so the order of the enumeration does not matter, while a missing, extra or
  // wrong name does.
  EXPECT_EQ(names, std::set<std::u16string>({u"key-rsa-sign", u"key-rsa-both", u"key-rsa-nodecrypt",
                                              u"key-ec-sign", u"key-ecdh"}));
  EXPECT_EQ(ksp_.t->OpenKey(provider, &key, u"key-ec-sign", 0, 0), 0u);
  EXPECT_EQ(Text(ksp_.KeyProperty(provider, key, u"Algorithm Name")), u"ECDSA_P256");
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

// Setting a reader rebuilds the key list. Keys that stay in it keep their handles and sessions;
// keys that drop out lose both, and come back later under new handles.
TEST_F(KspSoftToken, ALimitReaderRebuildsTheListKeepingTheHandlesItKeeps) {
  ASSERT_NO_FATAL_FAILURE(Start("UseLimitReader=1\n"));
  const KspHandle provider = ksp_.Open();
  const std::map<std::string, KspHandle> before = KeysByLeaf(provider);
  ASSERT_EQ(before.size(), 5u);
  ASSERT_EQ(ksp_.SetPin(provider, before.at("rsa-sign"), u"1357"), 0u);
  // The count is taken after the login, so it includes the session that SetPin opened. A rebuild
  // that closed and dropped the kept key would show as a lower count.
  const CK_ULONG sessions = SessionCount();
  EXPECT_GE(sessions, 1u);
  const KspFunctionTable* t = ksp_.t;
  // Passes the name as UTF-16 with its size in bytes and without a terminator.
  auto limit = [&](const std::string& reader) {
    const std::u16string text = Wide(reader);
    return t->SetProviderProperty(provider, u"SmartCardReader", reinterpret_cast<const u8*>(text.data()),
                                  static_cast<u32>(text.size() * 2), 0);
  };
  ASSERT_EQ(limit(reader_), 0u);
  EXPECT_EQ(KeysByLeaf(provider), before);
  EXPECT_EQ(SessionCount(), sessions);
  // Another reader: every key goes with its session.
  ASSERT_EQ(limit("Some Other Reader"), 0u);
  EXPECT_TRUE(ksp_.Enum(provider).empty());
  EXPECT_EQ(SessionCount(), 0u);
  u32 status = 0;
  ksp_.KeyProperty(provider, before.at("rsa-sign"), u"Name", &status);
  EXPECT_EQ(status, kNteInvalidHandle);
  // A provider without keys has no first key to answer for.
  ksp_.ProviderProperty(provider, u"Algorithm Name", &status);
  EXPECT_EQ(status, kNteInvalidParameter);
  ASSERT_EQ(limit(reader_), 0u);
  const std::map<std::string, KspHandle> after = KeysByLeaf(provider);
  EXPECT_EQ(after.size(), 5u);
  // The key comes back under a different handle. If the old value were given out again, a caller
  // still holding it would silently reach a key it had not opened.
  EXPECT_NE(after.at("rsa-sign"), before.at("rsa-sign"));
  EXPECT_EQ(t->FreeProvider(provider), 0u);
  EXPECT_EQ(SessionCount(), 0u);
}

// The session count is compared with the value taken before the providers open, so sessions that
// already exist do not disturb the sums.
TEST_F(KspSoftToken, FreeProviderClosesTheSessionsOfItsKeys) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const CK_ULONG base = SessionCount();
  const KspHandle first = ksp_.Open();
  const KspHandle second = ksp_.Open();
  // An empty PIN on a token not logged in opens the key's session only.
  for (KspHandle provider : {first, second}) {
    // Each of the two providers has a list of five keys with their own sessions, so this makes 2 *
    // 5 = 10 sessions. Freeing the first provider takes away its five and must leave the other's
    // alone.
    for (const auto& [leaf, key] : KeysByLeaf(provider))
      EXPECT_EQ(ksp_.t->SetKeyProperty(provider, key, u"SmartCardPin", nullptr, 0, 0), 0u) << leaf;
  }
  EXPECT_EQ(SessionCount(), base + 10);
  EXPECT_EQ(ksp_.t->FreeProvider(first), 0u);
  EXPECT_EQ(SessionCount(), base + 5);
  // The table's release frees the other one.
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  // The second provider is still open on purpose. One release line is expected, as the first was
  // already freed, and the count returns to the starting value.
  KspReleaseHandles();
  EXPECT_EQ(TraceLines::Count("KSP - Auto release of provider context"), 1u);
  EXPECT_EQ(SessionCount(), base);
}

}  // namespace

namespace {

TEST_F(KspSoftToken, ManagementBlocksAndKeepConnectedHoldsTheWrapper) {
  ASSERT_NO_FATAL_FAILURE(Start("BlockDuringManagement=1\nKeepConnected=1\n"));
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  // While token management runs, the setting makes opening a provider fail with kNteFail and a
  // zero handle. The matching end call below, with the same argument, lifts the block, and the
  // next opening succeeds.
  ASSERT_EQ(HelperPkcs11BeginTokenManagement(false), CKR_OK);
  u32 status = 0;
  EXPECT_EQ(ksp_.Open(u"Vemox KSP", 0, &status), 0u);
  EXPECT_EQ(status, kNteFail);
  HelperPkcs11EndTokenManagement(false);
  const KspHandle provider = ksp_.Open(u"Vemox KSP", 0, &status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(TraceLines::Count("KSP - Keep connected active (will not release PKCS11)"), 1u);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
  // The second use stays: the test's own finalisation leaves one behind.
  EXPECT_EQ(WrapperPkcs11Get().C_Finalize(nullptr), CKR_OK);
  // C_Finalize takes back one use of the wrapper. The functions are still available afterwards
  // because "KeepConnected" holds a use of its own that FreeProvider did not give back.
  EXPECT_EQ(HelperPkcs11GetFunctions() != nullptr, true);
}

}  // namespace

namespace {

// CertEnumCertificatesInStore frees the context passed in as the previous one, so the bytes are
// copied before moving on. Running until it returns null leaves no context to free; leaving the
// loop early would.
std::vector<Bytes> StoreCertificates(void* store) {
  std::vector<Bytes> all;
  CLoadCrypt32& crypt = LoadCrypt32();
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c))
    all.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  return all;
}

TEST_F(KspSoftToken, TheCertificateStoresAndTheWrapRecordsOfTheKeys) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Wrapping is switched on before the provider opens and lists its keys, because the records
  // checked at the end are left by the keys of that list. It is switched off and the records are
  // cleared before the test ends.
  SetModeWrapping(true);
  const KspHandle provider = ksp_.Open();
  u32 size = 0;
  // A size query makes no store.
  ASSERT_EQ(ksp_.t->GetProviderProperty(provider, u"SmartCardUserCertStore", nullptr, 0, &size, 0), 0u);
  // The value of the property is the store's handle, a pointer, so its size is 8 bytes. The next
  // call writes the handle straight into the variable, and the test then has to close the store.
  EXPECT_EQ(size, 8u);
  void* store = nullptr;
  ASSERT_EQ(ksp_.t->GetProviderProperty(provider, u"SmartCardUserCertStore", reinterpret_cast<u8*>(&store), 8,
                                        &size, 0),
            0u);
  ASSERT_NE(store, nullptr);
  std::set<Bytes> wanted;
  for (const char* name : kLeaves) wanted.insert(Pki::Get()[name].certificate);
  const std::vector<Bytes> endEntity = StoreCertificates(store);
  EXPECT_EQ(std::set<Bytes>(endEntity.begin(), endEntity.end()), wanted);
  // The sets above ignore repetition, so the counts are compared too: a certificate added twice
  // would fail here.
  EXPECT_EQ(endEntity.size(), wanted.size());
  LoadCrypt32().CertCloseStore(store, 0);
  // The token kinds' filter leaves no CA certificate.
  void* roots = nullptr;
  ASSERT_EQ(ksp_.t->GetProviderProperty(provider, u"SmartcardRootCertStore", reinterpret_cast<u8*>(&roots), 8,
                                        &size, 0),
            0u);
  ASSERT_NE(roots, nullptr);
  EXPECT_TRUE(StoreCertificates(roots).empty());
  LoadCrypt32().CertCloseStore(roots, 0);

  // Each key of the list left its record for the credential provider.
  for (const Caller::Listed& key : ksp_.Enum(provider)) {
    // A record is found by the provider's name together with the key's name. The caller owns the
    // returned text and releases it with std::free.
    char* record = GetWrapRecord(true, WrapRecordKey("Vemox KSP", Narrow(key.name).c_str()));
    ASSERT_NE(record, nullptr) << Narrow(key.name);
    EXPECT_NE(std::string(record).find(Narrow(key.name).substr(0, 40)), std::string::npos) << record;
    std::free(record);
  }
  SetModeWrapping(false);
  ClearWrapRecords(true);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

}  // namespace

namespace {

// Holds its own copy of the name, because the rows from EnumAlgorithms live in a buffer that is
// freed before the list is returned.
struct Listed {
  std::u16string name;
  u32 interfaceClass;
  u32 operations;
};

// Gives the rows for a mask of operations, with 0 asking for the whole list. The status is tested
// before the rows are read, so a failed call gives an empty list.
std::vector<Listed> Algorithms(const Caller& ksp, KspHandle provider, u32 operations, u32* status) {
  u32 count = 0;
  KspAlgorithmName* list = nullptr;
  *status = ksp.t->EnumAlgorithms(provider, operations, &count, &list, 0);
  std::vector<Listed> listed;
  for (u32 i = 0; *status == 0 && i < count; ++i) {
    EXPECT_EQ(list[i].dwFlags, 0u);
    listed.push_back({list[i].pszName, list[i].dwClass, list[i].dwAlgOperations});
  }
  // The provider allocates the list, so it goes back through the provider's FreeBuffer. The names
  // were copied in the loop above, before this point.
  if (list) {
    EXPECT_EQ(ksp.t->FreeBuffer(list), 0u);
  }
  return listed;
}

TEST_F(KspSoftToken, AlgorithmQueriesAndTheEntriesThatAreNotServed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const KspHandle provider = ksp_.Open();
  u32 status = 0;
  const std::vector<Listed> signing = Algorithms(ksp_, provider, 0x10, &status);
  ASSERT_EQ(status, 0u);
  ASSERT_EQ(signing.size(), 4u);
  const char16_t* expected[] = {u"RSA", u"ECDSA_P256", u"ECDSA_P384", u"ECDSA_P521"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(signing[i].name, expected[i]);
  EXPECT_EQ(signing[0].interfaceClass, 3u);
  // The value is a mask: 0x10 for signatures and 0x4 for asymmetric encryption make 0x14. RSA is
  // listed in a query for signatures although it can do more than sign.
  EXPECT_EQ(signing[0].operations, 0x14u);
  EXPECT_EQ(signing[1].interfaceClass, 5u);
  const std::vector<Listed> all = Algorithms(ksp_, provider, 0, &status);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0].name, u"SHA1");
  EXPECT_EQ(all[10].name, u"ECDH_P521");
  EXPECT_EQ(all[10].interfaceClass, 4u);
  // 0x8 asks for secret agreement, which leaves the three ECDH curves. 0x1 asks for symmetric
  // ciphers, of which there are none, and gives an error instead of an empty success.
  EXPECT_EQ(Algorithms(ksp_, provider, 0x8, &status).size(), 3u);
  EXPECT_TRUE(Algorithms(ksp_, provider, 0x1, &status).empty());
  EXPECT_EQ(status, kNteNotSupported);
  // Every listed name is supported, nothing else.
  for (const Listed& row : all) EXPECT_EQ(ksp_.t->IsAlgSupported(provider, row.name.c_str(), 0), 0u);
  EXPECT_EQ(ksp_.t->IsAlgSupported(provider, u"MD5", 0), kNteNotSupported);
  // Algorithm names are compared with their case, so "rsa" is not RSA.
  EXPECT_EQ(ksp_.t->IsAlgSupported(provider, u"rsa", 0), kNteNotSupported);
  EXPECT_EQ(ksp_.t->IsAlgSupported(provider, nullptr, 0), kNteInvalidParameter);
  EXPECT_EQ(ksp_.t->IsAlgSupported(provider, u"RSA", 1), kNteBadFlags);
  EXPECT_EQ(ksp_.t->IsAlgSupported(provider + 7, u"RSA", 0), kNteInvalidHandle);
  u32 count = 0;
  EXPECT_EQ(ksp_.t->EnumAlgorithms(provider, 0, &count, nullptr, 0), kNteInvalidParameter);
  KspHandle key = 99;
  // The key variable holds 99 beforehand to show that the refused call clears it. The calls below
  // use 5, which is no key's handle, and still get kNteNotSupported: these entries refuse before
  // looking at the key.
  EXPECT_EQ(ksp_.t->CreatePersistedKey(provider, &key, u"RSA", u"new", 0, 0), kNteNotSupported);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(ksp_.t->FinalizeKey(provider, 5, 0), kNteNotSupported);
  EXPECT_EQ(ksp_.t->DeleteKey(provider, 5, 0), kNteNotSupported);
  EXPECT_EQ(ksp_.t->PromptUser(provider, 5, u"op", 0), kNteNotSupported);
  EXPECT_EQ(ksp_.t->NotifyChangeKey(provider, nullptr, 0), kNteNotSupported);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

// Asks for the size first and then exports into a buffer of that size. The buffer is filled with
// 0xCC, so a part that the provider claims but does not write stands out from zeros. On failure
// the blob is empty.
Bytes Export(const Caller& ksp, KspHandle provider, KspHandle key, const char16_t* type, u32* status) {
  u32 size = 0;
  *status = ksp.t->ExportKey(provider, key, 0, type, nullptr, nullptr, 0, &size, 0);
  if (*status != 0) return {};
  Bytes blob(size, 0xCC);
  *status = ksp.t->ExportKey(provider, key, 0, type, nullptr, blob.data(), size, &size, 0);
  blob.resize(*status == 0 ? size : 0);
  return blob;
}

// Reads one 32-bit field of a blob header. There is no bounds check, so the caller must first make
// sure that at + 4 bytes exist.
u32 U32At(const Bytes& blob, size_t at) { return Number(Bytes(blob.begin() + at, blob.begin() + at + 4)); }

// A value of the token's key, as the PKCS#8 key holds it, without leading
// zeros and right-aligned in a field of the width.
Bytes Field(const DerKeyComponent& part, size_t width) {
  // DER puts a zero before a number whose top bit is set, so a 2048-bit modulus takes 257 bytes.
  // Without it 256 remain and no padding is added. The stripped value must not be longer than
  // width, or the subtraction below wraps around.
  Bytes value(part.value.data, part.value.data + part.value.length);
  while (!value.empty() && value[0] == 0) value.erase(value.begin());
  Bytes out(width - value.size(), 0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST_F(KspSoftToken, RsaBlobsCarryTheTokensValuesAndOnlyExportableKeysLeave) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const KspHandle provider = ksp_.Open();
  const std::map<std::string, KspHandle> keys = KeysByLeaf(provider);
  ASSERT_EQ(ksp_.SetPin(provider, keys.at("rsa-sign"), u"1357"), 0u);
  u32 status = 0;
  CDerKeyPair pair;
  ASSERT_EQ(pair.Load(Pki::Get()["rsa-sign"].key.data(), Size(Pki::Get()["rsa-sign"].key)), 0);
  for (const char16_t* type : {u"RSAPUBLICBLOB", u"PUBLICBLOB"}) {
    const Bytes blob = Export(ksp_, provider, keys.at("rsa-sign"), type, &status);
    ASSERT_EQ(status, 0u);
    // The header has six 32-bit fields, 24 bytes: magic, bits and the sizes of exponent, modulus
    // and the two primes. With 3 bytes of exponent and 256 of modulus that makes 283.
    ASSERT_EQ(blob.size(), 283u);
    // The magic is the text "RSA1" read as a little-endian number; the private and full blobs
    // below carry "RSA2" and "RSA3". Numbers after the header are big-endian, so the exponent
    // 65537 is 1, 0, 1.
    EXPECT_EQ(U32At(blob, 0), 0x31415352u);
    EXPECT_EQ(U32At(blob, 4), 2048u);
    EXPECT_EQ(U32At(blob, 8), 3u);
    EXPECT_EQ(U32At(blob, 12), 256u);
    EXPECT_EQ(U32At(blob, 16), 0u);
    EXPECT_EQ(Bytes(blob.begin() + 24, blob.begin() + 27), (Bytes{1, 0, 1}));
    EXPECT_EQ(Bytes(blob.begin() + 27, blob.end()), Field(pair.modulus, 256));
  }
  // A sensitive key keeps its private half.
  for (const char16_t* type : {u"RSAPRIVATEBLOB", u"PRIVATEBLOB", u"RSAFULLPRIVATEBLOB"}) {
    Export(ksp_, provider, keys.at("rsa-sign"), type, &status);
    EXPECT_EQ(status, kNteBadKeyState);
  }
  // One that the token lets go leaves whole.
  CDerKeyPair open;
  ASSERT_EQ(open.Load(Pki::Get()["rsa-nodecrypt"].key.data(), Size(Pki::Get()["rsa-nodecrypt"].key)), 0);
  const Bytes priv = Export(ksp_, provider, keys.at("rsa-nodecrypt"), u"RSAPRIVATEBLOB", &status);
  ASSERT_EQ(status, 0u);
  // The sizes of the primes are taken from the header and not assumed. With two primes of 128
  // bytes the private blob has 283 + 256 = 539 bytes.
  const u32 p1 = U32At(priv, 16), p2 = U32At(priv, 20);
  ASSERT_EQ(priv.size(), 24u + 3 + 256 + p1 + p2);
  EXPECT_EQ(U32At(priv, 0), 0x32415352u);
  EXPECT_EQ(Bytes(priv.begin() + 283, priv.begin() + 283 + p1), Field(open.prime1, p1));
  const Bytes full = Export(ksp_, provider, keys.at("rsa-nodecrypt"), u"RSAFULLPRIVATEBLOB", &status);
  ASSERT_EQ(status, 0u);
  // After the primes the full blob holds two exponents, the coefficient and the private exponent,
  // which is as wide as the modulus. With 128-byte primes that is 283 + 512 + 128 + 256 = 1179.
  ASSERT_EQ(full.size(), 24u + 3 + 256 + 2 * p1 + 2 * p2 + p1 + 256);
  EXPECT_EQ(U32At(full, 0), 0x33415352u);
  // Starts behind the two primes and moves on field by field: with 128-byte primes, exponent1 is
  // at 539, the coefficient at 795 and the private exponent at 923.
  size_t at = 24 + 3 + 256 + p1 + p2;
  EXPECT_EQ(Bytes(full.begin() + at, full.begin() + at + p1), Field(open.exponent1, p1));
  at += p1 + p2;
  EXPECT_EQ(Bytes(full.begin() + at, full.begin() + at + p1), Field(open.coefficient, p1));
  at += p1;
  // The token may keep another (equivalent) private exponent than the
  // PKCS#8 key had: only its place is checked.
  EXPECT_NE(Bytes(full.begin() + at, full.end()), Bytes(256, 0));
  // What is refused, and how.
  u32 size = 0;
  // The status tells the refusals apart: an unsupported blob type or option gives
  // kNteNotSupported, an unknown type or missing size pointer kNteInvalidParameter, and a bad flag
  // kNteBadFlags.
  EXPECT_EQ(ksp_.t->ExportKey(provider, keys.at("rsa-sign"), 0, u"PKCS8_PRIVATEKEY", nullptr, nullptr, 0, &size, 0),
            kNteNotSupported);
  EXPECT_EQ(ksp_.t->ExportKey(provider, keys.at("rsa-sign"), 0, u"CAPIPUBLICBLOB", nullptr, nullptr, 0, &size, 0),
            kNteInvalidParameter);
  EXPECT_EQ(ksp_.t->ExportKey(provider, keys.at("rsa-sign"), 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &size, 0x800),
            kNteNotSupported);
  EXPECT_EQ(ksp_.t->ExportKey(provider, keys.at("rsa-sign"), 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &size, 0x1),
            kNteBadFlags);
  EXPECT_EQ(ksp_.t->ExportKey(provider, keys.at("rsa-sign"), 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, nullptr, 0),
            kNteInvalidParameter);
  u8 small[100];
  EXPECT_EQ(ksp_.t->ExportKey(provider, keys.at("rsa-sign"), 0, u"RSAPUBLICBLOB", nullptr, small, sizeof small,
                              &size, 0),
            kNteBufferTooSmall);
  EXPECT_EQ(size, 283u);
  EXPECT_EQ(ksp_.t->ExportKey(provider, 0x7777, 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &size, 0),
            kNteInvalidHandle);
  // An EC key has no RSA blob.
  EXPECT_EQ(ksp_.t->ExportKey(provider, keys.at("ec-sign"), 0, u"RSAPUBLICBLOB", nullptr, nullptr, 0, &size, 0),
            kNteInternalError);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

// Points at the caller's data without copying it, so that must outlive the call. The length is in
// bytes. The const_cast is needed because the buffer record has one pointer type for input and
// output.
KspBuffer Param(u32 type, const void* data, size_t length) {
  return KspBuffer{static_cast<u32>(length), type, const_cast<void*>(data)};
}

TEST_F(KspSoftToken, EcdhWithAnImportedPeerKeyDerivesWhatOpensslDerives) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes blob, z;
  // OpenSSL makes the peer's key and gives its public half as a blob, together with the shared
  // value Z. The expected results are then hashed from Z, independently of the provider.
  ASSERT_TRUE(OpensslEcdhPeer(Folder(), Pki::Get()["ecdh"], &blob, &z));
  const KspHandle provider = ksp_.Open();
  const std::map<std::string, KspHandle> keys = KeysByLeaf(provider);
  const KspHandle mine = keys.at("ecdh");
  ASSERT_EQ(ksp_.SetPin(provider, mine, u"1357"), 0u);
  // What ImportKey refuses before it allocates anything.
  KspHandle peer = 0;
  // The list is empty but its pointer is not null, and that alone is refused. The trace line tells
  // this refusal from the others, which share the same status.
  KspBufferDesc none{0, 0, nullptr};
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  EXPECT_EQ(ksp_.t->ImportKey(provider, 0, u"ECCPUBLICBLOB", &none, &peer, blob.data(), Size(blob), 0),
            kNteNotSupported);
  EXPECT_EQ(TraceLines::Count("KSP - Parameters not supported"), 1u);
  EXPECT_EQ(ksp_.t->ImportKey(provider, mine, u"ECCPUBLICBLOB", nullptr, &peer, blob.data(), Size(blob), 0),
            kNteNotSupported);
  EXPECT_EQ(ksp_.t->ImportKey(provider, 0, u"RSAPUBLICBLOB", nullptr, &peer, blob.data(), Size(blob), 0),
            kNteNotSupported);
  // Changes the first byte of the magic, so the blob no longer names a known curve. The call after
  // it passes the intact blob cut to 20 bytes, too short for the header and both coordinates.
  Bytes bad = blob;
  bad[0] = 'X';
  EXPECT_EQ(ksp_.t->ImportKey(provider, 0, u"ECCPUBLICBLOB", nullptr, &peer, bad.data(), Size(bad), 0),
            kNteNotSupported);
  EXPECT_EQ(ksp_.t->ImportKey(provider, 0, u"ECCPUBLICBLOB", nullptr, &peer, blob.data(), 20, 0), kNteNotSupported);
  ASSERT_EQ(ksp_.t->ImportKey(provider, 0, u"ECCPUBLICBLOB", nullptr, &peer, blob.data(), Size(blob), 0), 0u);
  KspHandle secret = 0;
  EXPECT_EQ(ksp_.t->SecretAgreement(provider, mine, peer, &secret, 1), kNteBadFlags);
  EXPECT_EQ(ksp_.t->SecretAgreement(provider, mine, 0x5555, &secret, 0), kNteInvalidHandle);
  ASSERT_EQ(ksp_.t->SecretAgreement(provider, mine, peer, &secret, 0), 0u);
  // The peer key may go before the derivation.
  EXPECT_EQ(ksp_.t->FreeKey(provider, peer), 0u);
  const Bytes prepend = {'p', 'r', 'e'}, append = {'a', 'p', 'p', 'e', 'n', 'd'};
  // Type 0 names the hash, 1 is data before the secret and 2 data after it. The name's 14 bytes
  // are six characters and a terminator. Type 9 is unknown and must be traced and passed over, not
  // refused.
  KspBuffer buffers[] = {Param(0, u"SHA256", 14), Param(1, prepend.data(), prepend.size()),
                         Param(2, append.data(), append.size()), Param(9, "x", 1)};
  KspBufferDesc list{0, 4, buffers};
  u8 derived[64];
  u32 length = 0;
  ASSERT_EQ(ksp_.t->DeriveKey(provider, secret, u"HASH", &list, nullptr, 0, &length, 0), 0u);
  EXPECT_EQ(length, 32u);
  // The size query just made used the same list. Clearing here makes the count below stand for the
  // second call alone.
  TraceLines::Clear();
  ASSERT_EQ(ksp_.t->DeriveKey(provider, secret, u"HASH", &list, derived, sizeof derived, &length, 0), 0u);
  EXPECT_EQ(TraceLines::Count("KSP - Unknown secret agreement parameter 9 (1 bytes)"), 1u);
  // Builds what the provider should hash: prepended data, Z, appended data, in this order. With a
  // 32-byte Z that is 3 + 32 + 6 = 41 bytes.
  Bytes input = prepend;
  input.insert(input.end(), z.begin(), z.end());
  input.insert(input.end(), append.begin(), append.end());
  ASSERT_EQ(length, 32u);
  EXPECT_EQ(Bytes(derived, derived + 32), Sha256(input));
  // Without parameters SHA-1 of Z alone.
  ASSERT_EQ(ksp_.t->DeriveKey(provider, secret, u"HASH", nullptr, derived, sizeof derived, &length, 0), 0u);
  Bytes sha1(20);
  u32 sha1Length = 20;
  DigestCompute(CKM_SHA_1, z.data(), Size(z), sha1.data(), &sha1Length);
  EXPECT_EQ(Bytes(derived, derived + length), sha1);
  KspBuffer md5[] = {Param(0, u"MD5", 8)};
  KspBufferDesc md5List{0, 1, md5};
  EXPECT_EQ(ksp_.t->DeriveKey(provider, secret, u"HASH", &md5List, derived, sizeof derived, &length, 0), kNteBadAlgid);
  EXPECT_EQ(ksp_.t->DeriveKey(provider, secret, u"TRUNCATE", nullptr, derived, sizeof derived, &length, 0),
            kNteNotSupported);
  // Claims two parameters but has no array. This must be refused before the first entry is read.
  KspBufferDesc hollow{0, 2, nullptr};
  EXPECT_EQ(ksp_.t->DeriveKey(provider, secret, u"HASH", &hollow, derived, sizeof derived, &length, 0),
            kNteInvalidParameter);
  // Keys and secrets have separate kinds of handles. A key is refused where a secret is wanted,
  // just as FreeKey and FreeSecret refuse each other's handles below.
  EXPECT_EQ(ksp_.t->DeriveKey(provider, mine, u"HASH", nullptr, derived, sizeof derived, &length, 0),
            kNteInvalidHandle);
  // A secret is freed as a secret only; its private key goes on working.
  EXPECT_EQ(ksp_.t->FreeKey(provider, secret), kNteInvalidHandle);
  EXPECT_EQ(ksp_.t->FreeSecret(provider, mine), kNteInvalidHandle);
  EXPECT_EQ(ksp_.t->FreeSecret(provider, secret), 0u);
  EXPECT_EQ(ksp_.t->FreeSecret(provider, secret), kNteInvalidHandle);
  // A new peer and a new secret are made after the first ones are gone. The same SHA-1 result
  // shows that freeing them did no harm to the token's private key or its login.
  ASSERT_EQ(ksp_.t->ImportKey(provider, 0, u"ECCPUBLICBLOB", nullptr, &peer, blob.data(), Size(blob), 0), 0u);
  ASSERT_EQ(ksp_.t->SecretAgreement(provider, mine, peer, &secret, 0), 0u);
  ASSERT_EQ(ksp_.t->DeriveKey(provider, secret, u"HASH", nullptr, derived, sizeof derived, &length, 0), 0u);
  EXPECT_EQ(Bytes(derived, derived + length), sha1);
  EXPECT_EQ(ksp_.t->FreeSecret(provider, secret), 0u);
  EXPECT_EQ(ksp_.t->FreeKey(provider, peer), 0u);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

}  // namespace
