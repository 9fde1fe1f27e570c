/*
 * Runs families of PKCS#11 cases on one slot and reports each case through a callback. A family
 * function creates a FamilyRun, loops over its mechanisms, sizes and hashes, and gives Case two
 * lambdas: one tells whether the slot supports the combination, the other does the work in the
 * current session. FamilyRun initialises the library in Start, opens a session when a case first
 * needs one, closes it at the end of a group and finalises in its destructor. When only listing,
 * the same loops report the labels and touch no slot. The list of slots that refused their PIN
 * outlives the families, until TestPkcs11ResetRun clears it.
 */
#include "admin/TestPkcs11.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Memory.h"
#include "core/StringUtil.h"
#include "crypto/Ecc.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Mechanisms.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/NameTables.h"
#include "pki/Der.h"
#include "rpc/Serialize.h"
#include "winprov/ksp/KspMechanism.h"

namespace {

// The most keys FindKeys takes up for one size; it asks for them in a single call and does not
// look for more.
constexpr u32 kMaxKeys = 64;
constexpr u32 kLabelRoom = kTestLabelMax + 1;
// Slots from here on are not cards: their ECDH need not be the device's.
constexpr CK_SLOT_ID kFirstNonCardSlot = 100;
constexpr u32 kOidRoom = 32;
const u32 kKeyBits[] = {1024, 2048, 3072};
const u32 kDigests[] = {CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512};

// The test data with its terminating zero: 16 bytes each.
u8 kData[] = "DummyDummyDymmy";
u8 kSharedData[] = "DummyDummyDummy";
// DeriveCase uses up to 16 bytes of kSharedData as shared info, and the round trip in
// TestPkcs11Encrypt compares all 16 bytes of kData.
static_assert(sizeof kData == 16 && sizeof kSharedData == 16);

CWrapperPKCS11& W() { return WrapperPkcs11Get(); }

// Slots whose PIN was refused in this run: a card's retry counter is not
// spent on the same wrong PIN once per case.
std::vector<CK_SLOT_ID> g_refused;

bool IsRefused(CK_SLOT_ID slot) {
  for (CK_SLOT_ID refused : g_refused)
    if (refused == slot) return true;
  return false;
}

// A name of the library's tables without its "CKM_", "CKD_" or "CKK_".
const char* Bare(const char* name) {
  if (!name) return "";
  const char* underscore = std::strchr(name, '_');
  // "CKM_RSA_PKCS" has its first underscore at index 3 and becomes "RSA_PKCS"; a name whose first
  // underscore is elsewhere stays whole.
  return underscore && underscore - name == 3 ? underscore + 1 : name;
}

// What a family works with: the wrapper initialised for it, the slot's
// mechanisms, the session of the current group and the cancel state.
class FamilyRun {
 public:
  // The listing flag travels inside the id. It is split off here, so the callback sees the plain
  // id in both modes. A null PIN becomes an empty one.
  FamilyRun(u32 id, CK_SLOT_ID slot, const char* pin, const char* title, TestReportCallback report)
      : id_(id & ~kTestListing),
        listing_((id & kTestListing) != 0),
        slot_(slot),
        pin_(pin ? pin : ""),
        title_(title),
        report_(report) {}
  // The session has to close before the library is finalised, and C_Finalize runs only if Start
  // succeeded in initialising.
  ~FamilyRun() {
    EndGroup();
    std::free(mechanisms_);
    std::free(infos_);
    if (initialized_) W().C_Finalize(nullptr);
  }
  FamilyRun(const FamilyRun&) = delete;
  FamilyRun& operator=(const FamilyRun&) = delete;

  // False without a callback or when the library does not initialise; the families then return
  // without reporting a case.
  bool Start() {
    if (!report_ || W().C_Initialize(nullptr) != CKR_OK) return false;
    initialized_ = true;
    cancelled_ = !listing_ && TestToolIsCancelled();
    // The mechanisms are read only when a case can get as far as asking for them. While listing or
    // after a stop the table stays empty, and no case looks at it.
    if (!listing_ && !cancelled_) count_ = HelperPkcs11GetMechanisms(slot_, &mechanisms_, &infos_);
    return true;
  }

  CK_SLOT_ID Slot() const { return slot_; }
  // The families pass 0 bits for a digest, which has no key size.
  bool Has(CK_MECHANISM_TYPE mechanism, u32 bits) const {
    return HelperPkcs11FindMechanism(count_, mechanisms_, infos_, mechanism, bits);
  }
  bool IsHardware(CK_MECHANISM_TYPE mechanism) const {
    return HelperPkcs11IsHardwareMechanism(count_, mechanisms_, infos_, mechanism);
  }

  // Logged in already, or now with the PIN.
  bool Login(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    // The login belongs to the token, not to the session, so a session opened later may already
    // have it. Asking first avoids a second C_Login.
    if (W().C_GetSessionInfo(session, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS) return true;
    if (IsRefused(slot_)) return false;
    const CK_RV rv =
        W().C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin_)), StrLength(pin_));
    // Only a wrong or locked PIN is remembered. After any other error the next case tries again.
    // Without this list a wrong PIN would be sent once for each of the 105 derive cases.
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) g_refused.push_back(slot_);
    return rv == CKR_OK;
  }

  // One case: listed, or started, decided and reported; a stop asked for
  // by the report turns the rest of the run into 'X'.
  template <typename Supported, typename Work>
  void Case(const char* label1, const char* label2, Supported supported, Work work) {
    // Neither lambda runs while listing, so a case gets one report with the initial status instead
    // of a start and a result.
    if (listing_) {
      Report(label1, label2, kTestInitial);
      return;
    }
    Report(label1, label2, kTestStart);
    char status = kTestFailed;
    // Tested after the start report, because that report can itself ask for the stop. A stop from
    // the start report cancels this case, one from the result report cancels the next. Cancelled
    // cases still report both times, so the caller gets a result for every label.
    if (cancelled_) {
      status = kTestCancel;
    } else if (session_ == 0 && !OpenSession()) {
      status = kTestFailed;
    } else if (!supported()) {
      status = kTestUnsupported;
    } else {
      status = work(session_);
    }
    Report(label1, label2, status);
  }

  // Every group starts with a fresh session.
  void EndGroup() {
    // Closing the session also destroys the session objects left in it, as PKCS#11 prescribes. The
    // handle returns to 0 so that the next case opens a new session and a repeated call does
    // nothing.
    if (session_ != 0) W().C_CloseSession(session_);
    session_ = 0;
  }

 private:
  void Report(const char* label1, const char* label2, char status) {
    // Once set, cancelled_ is not cleared again during the family.
    if (report_(id_, title_, label1, label2, status)) cancelled_ = true;
  }
  bool OpenSession() {
    // Slot 0 stands for no slot here, so its cases fail without a call to the library.
    if (slot_ == 0) return false;
    CK_SESSION_HANDLE session = 0;
    if (W().C_OpenSession(slot_, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
      return false;
    // With an empty PIN the session opens without a login; ForEachKey still calls Login for the
    // families that need private keys.
    if (pin_[0] && !Login(session)) {
      W().C_CloseSession(session);
      return false;
    }
    session_ = session;
    return true;
  }

  const u32 id_;
  const bool listing_;
  const CK_SLOT_ID slot_;
  // Borrowed, like title_: the caller's text must stay valid as long as the FamilyRun.
  const char* pin_;
  const char* title_;
  TestReportCallback report_;
  bool initialized_ = false;
  bool cancelled_ = false;
  u32 count_ = 0;
  CK_MECHANISM_TYPE* mechanisms_ = nullptr;
  CK_MECHANISM_INFO* infos_ = nullptr;
  // 0 while no session is open.
  CK_SESSION_HANDLE session_ = 0;
};

// A value read in two calls; empty when it cannot be read.
std::vector<u8> ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  // With a null pValue the call only fills in the length. A value the token will not reveal
  // reports CK_UNAVAILABLE_INFORMATION, which must not be used as a size for the vector.
  if (W().C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK || attribute.ulValueLen == 0 ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return {};
  std::vector<u8> value(attribute.ulValueLen);
  attribute.pValue = value.data();
  if (W().C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return {};
  // The second call sets the length again, and the vector follows what was really written.
  value.resize(attribute.ulValueLen);
  return value;
}

// The private RSA keys of the size whose public key has the usage.
std::vector<CK_OBJECT_HANDLE> FindKeys(u32 bits, CK_SESSION_HANDLE session, CK_ATTRIBUTE_TYPE usage) {
  // The search goes over public keys because CKA_MODULUS_BITS is an attribute of the public key; a
  // private key carries only the modulus itself.
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_BBOOL yes = 1;
  CK_ULONG modulusBits = bits;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_KEY_TYPE, &keyType, sizeof keyType},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
                           {usage, &yes, sizeof yes}};
  CK_OBJECT_HANDLE found[kMaxKeys] = {};
  CK_ULONG count = 0;
  if (W().C_FindObjectsInit(session, search, 5) != CKR_OK) return {};
  if (W().C_FindObjects(session, found, kMaxKeys, &count) != CKR_OK) count = 0;
  // A session allows one active search at a time, so this one ends before the loop below looks for
  // the matching private keys.
  W().C_FindObjectsFinal(session);
  std::vector<CK_OBJECT_HANDLE> keys;
  for (CK_ULONG i = 0; i < count && i < kMaxKeys; ++i) {
    CK_OBJECT_HANDLE privateKey = 0;
    // A public key without its private half on the token is left out and does not count as a
    // failure.
    if (HelperPkcs11FindKeyForObject(session, found[i], true, &privateKey)) keys.push_back(privateKey);
  }
  return keys;
}

// Operations whose output is asked for by its length first.
template <typename Call>
bool TwoCalls(Call call, std::vector<u8>* out) {
  // In PKCS#11 a call with a null buffer returns the length and leaves the operation active, so
  // the second call can finish it. The caller runs the matching Init once, before both calls.
  CK_ULONG length = 0;
  if (call(nullptr, &length) != CKR_OK || length == 0) return false;
  out->assign(length, 0);
  if (call(out->data(), &length) != CKR_OK) return false;
  // The length asked for first may be larger than the output, so the excess is cut off.
  out->resize(length);
  return true;
}

// Takes the private key and finds its public half itself, then verifies with the same mechanism
// and the same parameters. The lookup comes before C_SignInit so that a missing public key leaves
// no signature operation open in the session, which the following cases of the group share.
bool SignAndVerify(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE privateKey,
                   std::vector<u8>& data) {
  CK_OBJECT_HANDLE publicKey = 0;
  if (!HelperPkcs11FindKeyForObject(session, privateKey, false, &publicKey)) return false;
  if (W().C_SignInit(session, mechanism, privateKey) != CKR_OK) return false;
  std::vector<u8> signature;
  const CK_ULONG length = static_cast<CK_ULONG>(data.size());
  if (!TwoCalls([&](u8* out, CK_ULONG* size) { return W().C_Sign(session, data.data(), length, out, size); },
                &signature))
    return false;
  if (W().C_VerifyInit(session, mechanism, publicKey) != CKR_OK) return false;
  return W().C_Verify(session, data.data(), length, signature.data(),
                      static_cast<CK_ULONG>(signature.size())) == CKR_OK;
}

// Logged in, the keys of the size, then each key in turn: '_' without one,
// '1' at the first that fails.
template <typename PerKey>
char ForEachKey(FamilyRun& family, CK_SESSION_HANDLE session, u32 bits, CK_ATTRIBUTE_TYPE usage,
                PerKey perKey) {
  // A session opened with a PIN is logged in already and passes at once; one opened without a PIN
  // has its first login attempt here.
  if (!family.Login(session)) return kTestFailed;
  const std::vector<CK_OBJECT_HANDLE> keys = FindKeys(bits, session, usage);
  if (keys.empty()) return kTestSkipped;
  for (CK_OBJECT_HANDLE key : keys)
    if (!perKey(key)) return kTestFailed;
  return kTestSuccess;
}

void SignLabel(char* label, const char* prefix, CK_MECHANISM_TYPE mechanism, u32 bits) {
  // label must have kLabelRoom bytes; longer text is cut, not overrun. With the prefix "A" and
  // 2048 bits, "CKM_RSA_PKCS" gives "A - RSA_PKCS (2048 bits)".
  std::snprintf(label, kLabelRoom, "%s - %s (%u bits)", prefix, Bare(Pkcs11MechanismName(mechanism)), bits);
}

// ---- derive ----

struct Curve {
  // Dotted text, because it is used both in the label and as input for the DER encoding.
  const char* oid;
};
const Curve kCurves[] = {{"1.2.840.10045.3.1.7"}, {"1.3.132.0.34"}, {"1.3.132.0.35"}};
const u32 kKdfs[] = {CKD_SHA1_KDF, CKD_SHA224_KDF, CKD_SHA256_KDF, CKD_SHA384_KDF, CKD_SHA512_KDF};
struct DerivedKind {
  CK_KEY_TYPE keyType;
  u32 bits;  // 0: the key type's own length
};
// Seven kinds, with five KDFs and three curves, make 7 * 5 * 3 = 105 cases in each derive family.
const DerivedKind kDerivedKinds[] = {{CKK_DES, 0},   {CKK_DES3, 0},  {CKK_RC2, 128}, {CKK_RC4, 128},
                                     {CKK_AES, 128}, {CKK_AES, 192}, {CKK_AES, 256}};

struct KeyPair {
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
};

bool EncodeCurve(const char* oid, u8* der, u32* length) {
  *length = kOidRoom;
  // length goes in as the room of the buffer and comes out as the encoded size, so der must have
  // kOidRoom bytes.
  return DerTextToOid(oid, der, length) == 0 && *length <= kOidRoom;
}

// token decides where the pair lives: on the token with a private object for the private key, or
// in the session with neither attribute set. On failure the pair must not be used.
bool GenerateEcKeyPair(CK_SESSION_HANDLE session, bool token, bool derive, const char* oid, KeyPair* pair) {
  u8 der[kOidRoom] = {};
  u32 length = 0;
  if (!EncodeCurve(oid, der, &length)) return false;
  CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = 1;
  CK_BBOOL onToken = token ? 1 : 0;
  CK_BBOOL canDerive = derive ? 1 : 0;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, der, length},
                                   {CKA_TOKEN, &onToken, 1},
                                   {CKA_VERIFY, &yes, 1},
                                   {CKA_DERIVE, &canDerive, 1}};
  // The curve is named once, for the public key: PKCS#11 does not let a
  // generation's private template carry it, and tokens refuse it there.
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_TOKEN, &onToken, 1}, {CKA_PRIVATE, &onToken, 1}, {CKA_SIGN, &yes, 1}, {CKA_DERIVE, &canDerive, 1}};
  if (W().C_GenerateKeyPair(session, &mechanism, publicTemplate, 4, privateTemplate, 4, &pair->publicKey,
                            &pair->privateKey) != CKR_OK)
    return false;
  // Comes after generation because it works on the two finished handles; its outcome does not
  // change the result.
  HelperPkcs11SetKeyPairId(session, CKK_EC, pair->publicKey, pair->privateKey, nullptr, 0);
  return true;
}

// The one EC pair on the token for agreement on the curve.
bool FindEcKeyPair(CK_SESSION_HANDLE session, const char* oid, KeyPair* pair) {
  u8 der[kOidRoom] = {};
  u32 length = 0;
  if (!EncodeCurve(oid, der, &length)) return false;
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE keyType = CKK_EC;
  CK_BBOOL yes = 1;
  // These are the attributes that GenerateEcKeyPair gives a public key made with token and derive
  // set, so a pair left by such a call matches. The curve is compared by its encoded identifier.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_VERIFY, &yes, 1},
                           {CKA_DERIVE, &yes, 1},
                           {CKA_KEY_TYPE, &keyType, sizeof keyType},
                           {CKA_EC_PARAMS, der, length}};
  return HelperPkcs11FindSingleObject(session, search, 6, &pair->publicKey) &&
         HelperPkcs11FindKeyForObject(session, pair->publicKey, true, &pair->privateKey);
}

// Derives a session key of the given kind from one private key and the other side's public point.
// On success the caller owns *key and has to destroy it.
bool DeriveSecret(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey, u32 kdf, u32 sharedLength,
                  std::vector<u8>& point, const DerivedKind& kind, CK_OBJECT_HANDLE* key) {
  // The mechanism below only points to these parameters, and they in turn point to the peer's
  // point and the shared info, so all of them must live until C_DeriveKey returns. A shared length
  // of 0 goes with a null pointer.
  SerializeEcdhParams parameters{kdf, sharedLength, sharedLength ? kSharedData : nullptr,
                                 static_cast<CK_ULONG>(point.size()), point.data()};
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &parameters, sizeof parameters};
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_BBOOL no = 0;
  CK_BBOOL yes = 1;
  CK_KEY_TYPE keyType = kind.keyType;
  // In bytes: AES with 192 bits asks for 24.
  CK_ULONG valueLength = kind.bits / 8;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                          {CKA_TOKEN, &no, 1},
                          {CKA_EXTRACTABLE, &yes, 1},
                          // The two sides' values are compared: tokens that
                          // make derived keys sensitive by default would
                          // not show them.
                          {CKA_SENSITIVE, &no, 1},
                          {CKA_KEY_TYPE, &keyType, sizeof keyType},
                          {CKA_VALUE_LEN, &valueLength, sizeof valueLength}};
  // CKA_VALUE_LEN has to stay last in the template: for DES and DES3, whose length is fixed by the
  // type, the count 5 leaves it off.
  return W().C_DeriveKey(session, &mechanism, privateKey, templ, kind.bits ? 6 : 5, key) == CKR_OK;
}

bool CompareSecrets(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b) {
  std::vector<u8> first = ReadAttribute(session, a, CKA_VALUE);
  std::vector<u8> second = ReadAttribute(session, b, CKA_VALUE);
  // Two values that cannot be read are both empty and would compare equal; the first test keeps
  // that from passing as agreement.
  const bool equal = !first.empty() && first == second;
  SecureWipe(first.data(), static_cast<u32>(first.size()));
  SecureWipe(second.data(), static_cast<u32>(second.size()));
  return equal;
}

// Checks that both sides of an ECDH agreement reach the same key. The first pair is on the token,
// newly made or found there; the second is always made in the session. Each private key is
// combined with the other pair's public point, and the two derived values must match for every
// length of shared info.
bool DeriveCase(CK_SESSION_HANDLE session, bool create, const char* oid, u32 kdf, const DerivedKind& kind) {
  KeyPair first;
  KeyPair second;
  bool ok =
      create ? GenerateEcKeyPair(session, true, true, oid, &first) : FindEcKeyPair(session, oid, &first);
  // ok goes on to carry the result of later steps, so what was obtained is noted separately for
  // the clean-up.
  const bool haveFirst = ok;
  ok = ok && GenerateEcKeyPair(session, false, true, oid, &second);
  const bool haveSecond = ok;
  std::vector<u8> firstPoint;
  std::vector<u8> secondPoint;
  if (ok) {
    firstPoint = ReadAttribute(session, first.publicKey, CKA_EC_POINT);
    secondPoint = ReadAttribute(session, second.publicKey, CKA_EC_POINT);
    // Both points lie on the same curve and come from the same token, so different lengths already
    // mean a failure.
    ok = !firstPoint.empty() && firstPoint.size() == secondPoint.size();
  }
  // No shared info, a part of it, and all 16 bytes.
  for (u32 sharedLength : {0u, 7u, 16u}) {
    if (!ok) break;
    CK_OBJECT_HANDLE a = 0;
    CK_OBJECT_HANDLE b = 0;
    ok = DeriveSecret(session, first.privateKey, kdf, sharedLength, secondPoint, kind, &a);
    ok = ok && DeriveSecret(session, second.privateKey, kdf, sharedLength, firstPoint, kind, &b);
    ok = ok && CompareSecrets(session, a, b);
    // Destroyed in each pass, also when the second derivation or the comparison failed, so at most
    // two derived keys exist at a time.
    if (a != 0) W().C_DestroyObject(session, a);
    if (b != 0) W().C_DestroyObject(session, b);
  }
  // No generated key stays behind, whatever failed.
  if (haveSecond) {
    W().C_DestroyObject(session, second.privateKey);
    W().C_DestroyObject(session, second.publicKey);
  }
  // A pair that was only found stays on the token; without the create test the search family would
  // delete the key it depends on.
  if (haveFirst && create) {
    W().C_DestroyObject(session, first.privateKey);
    W().C_DestroyObject(session, first.publicKey);
  }
  return ok;
}

}  // namespace

// Has to run before a new run, or a slot that refused an earlier PIN would not be tried with a
// corrected one.
void TestPkcs11ResetRun() { g_refused.clear(); }

// create chooses between making the token pair anew for each case and using one that is already
// there; in the second form a token without such a pair fails its cases.
bool TestPkcs11Derive(u32 id, bool create, CK_SLOT_ID slot, const char* pin, TestReportCallback report) {
  FamilyRun family(id, slot, pin, create ? "PKCS11 Derive Create" : "PKCS11 Derive Search", report);
  if (!family.Start()) return true;
  for (const Curve& curve : kCurves) {
    u32 curveBits = 0;
    EccGetCurveBits(curve.oid, &curveBits);
    char label1[kLabelRoom];
    std::snprintf(label1, sizeof label1, "%s (%s - %u bits)", Bare(Pkcs11MechanismName(CKM_ECDH1_DERIVE)),
                  curve.oid, curveBits);
    for (u32 kdf : kKdfs) {
      for (const DerivedKind& kind : kDerivedKinds) {
        char label2[kLabelRoom];
        const char* kdfName = Bare(Pkcs11KdfName(kdf));
        const char* typeName = Bare(Pkcs11KeyTypeName(kind.keyType));
        if (kind.bits)
          std::snprintf(label2, sizeof label2, "%s %s (%u bits)", kdfName, typeName, kind.bits);
        else
          std::snprintf(label2, sizeof label2, "%s %s", kdfName, typeName);
        // A slot below 100 must offer ECDH in hardware to count as supported, while from 100 on
        // the mechanism alone is enough. The lambdas refer to loop variables, which is sound
        // because Case runs them before it returns.
        family.Case(
            label1, label2,
            [&] {
              return family.Has(CKM_ECDH1_DERIVE, curveBits) &&
                     (family.Slot() >= kFirstNonCardSlot || family.IsHardware(CKM_ECDH1_DERIVE));
            },
            [&](CK_SESSION_HANDLE session) {
              return DeriveCase(session, create, curve.oid, kdf, kind) ? kTestSuccess : kTestFailed;
            });
      }
    }
    // One session serves the 35 cases of a curve.
    family.EndGroup();
  }
  return true;
}

// The token hashes and signs in one mechanism, so the plain 16 bytes of kData go in. Three
// mechanisms and three key sizes make nine cases, each covering every key found for its size.
bool TestPkcs11SignWithDigest(u32 id, CK_SLOT_ID slot, const char* pin, const char* prefix,
                              TestReportCallback report) {
  FamilyRun family(id, slot, pin, "PKCS11 Sign with Digest", report);
  if (!family.Start()) return true;
  for (CK_MECHANISM_TYPE type : {CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS, CKM_SHA256_RSA_PKCS}) {
    for (u32 bits : kKeyBits) {
      char label1[kLabelRoom];
      SignLabel(label1, prefix, type, bits);
      family.Case(
          label1, "MULTI", [&] { return family.Has(type, bits); },
          [&](CK_SESSION_HANDLE session) {
            return ForEachKey(family, session, bits, CKA_VERIFY, [&](CK_OBJECT_HANDLE key) {
              CK_MECHANISM mechanism{type, nullptr, 0};
              std::vector<u8> data(kData, kData + sizeof kData);
              return SignAndVerify(session, &mechanism, key, data);
            });
          });
    }
    family.EndGroup();
  }
  return true;
}

// The hash is a separate step on the token, and what gets signed then depends on the mechanism:
// PSS takes the hash itself, the other two take it wrapped in a DigestInfo. Three mechanisms,
// three sizes and five digests make 45 cases.
bool TestPkcs11DigestAndSign(u32 id, CK_SLOT_ID slot, const char* pin, const char* prefix,
                             TestReportCallback report) {
  FamilyRun family(id, slot, pin, "PKCS11 Digest and Sign", report);
  if (!family.Start()) return true;
  for (CK_MECHANISM_TYPE type : {CKM_RSA_X_509, CKM_RSA_PKCS, CKM_RSA_PKCS_PSS}) {
    for (u32 bits : kKeyBits) {
      char label1[kLabelRoom];
      SignLabel(label1, prefix, type, bits);
      for (u32 digest : kDigests) {
        family.Case(
            label1, Bare(Pkcs11MechanismName(digest)),
            [&] { return family.Has(type, bits) && family.Has(digest, 0); },
            [&](CK_SESSION_HANDLE session) {
              return ForEachKey(family, session, bits, CKA_VERIFY, [&](CK_OBJECT_HANDLE key) {
                CK_MECHANISM digestMechanism{digest, nullptr, 0};
                std::vector<u8> hash;
                // Hashed anew for each key, so one case repeats digest, signature and check as a
                // whole sequence.
                if (W().C_DigestInit(session, &digestMechanism) != CKR_OK) return false;
                if (!TwoCalls(
                        [&](u8* out, CK_ULONG* size) {
                          return W().C_Digest(session, kData, sizeof kData, out, size);
                        },
                        &hash))
                  return false;
                if (type == CKM_RSA_PKCS_PSS) {
                  // PSS signs the bare digest, with the parameters of its
                  // hash and a salt of the digest's length.
                  u32 pss[3] = {digest, KspMgfOfHash(digest),
                                static_cast<u32>(hash.size()) | kPssStandardForm};
                  // The mechanism only points to pss, and SignAndVerify uses it twice, so both
                  // must stay in scope until it returns. For SHA-256 the salt length is 32,
                  // combined with the flag kPssStandardForm.
                  CK_MECHANISM mechanism{type, pss, kPssParameterSize};
                  return SignAndVerify(session, &mechanism, key, hash);
                }
                u32 length = 0;
                // Called without a buffer first, for the length. A SHA-256 DigestInfo has 51
                // bytes: 19 of DER header and the 32 of the hash.
                if (!HelperPkcs11BuildDigestInfo(digest, hash.data(), static_cast<u32>(hash.size()), nullptr,
                                                 &length))
                  return false;
                std::vector<u8> info(length);
                if (!HelperPkcs11BuildDigestInfo(digest, hash.data(), static_cast<u32>(hash.size()),
                                                 info.data(), &length))
                  return false;
                info.resize(length);
                // Neither mechanism takes parameters. CKM_RSA_PKCS adds its padding around the
                // DigestInfo, while CKM_RSA_X_509 performs the bare RSA operation on it.
                CK_MECHANISM mechanism{type, nullptr, 0};
                return SignAndVerify(session, &mechanism, key, info);
              });
            });
      }
    }
    family.EndGroup();
  }
  return true;
}

// Encrypts kData with the public key, decrypts with the private one and compares. Six
// configurations and three sizes make 18 cases, one of which is reported as unsupported whatever
// the slot offers.
bool TestPkcs11Encrypt(u32 id, CK_SLOT_ID slot, const char* pin, TestReportCallback report) {
  FamilyRun family(id, slot, pin, "PKCS11 Encrypt", report);
  if (!family.Start()) return true;
  struct Configuration {
    CK_MECHANISM_TYPE mechanism;
    CK_MECHANISM_TYPE hash;
  };
  // A hash of 0 marks the configuration without OAEP, which also has no mechanism parameter and
  // shows "NONE" as its second label.
  const Configuration configurations[] = {{CKM_RSA_PKCS, 0},
                                          {CKM_RSA_PKCS_OAEP, CKM_SHA_1},
                                          {CKM_RSA_PKCS_OAEP, CKM_SHA224},
                                          {CKM_RSA_PKCS_OAEP, CKM_SHA256},
                                          {CKM_RSA_PKCS_OAEP, CKM_SHA384},
                                          {CKM_RSA_PKCS_OAEP, CKM_SHA512}};
  for (const Configuration& configuration : configurations) {
    for (u32 bits : kKeyBits) {
      char label1[kLabelRoom];
      std::snprintf(label1, sizeof label1, "%s (%u bits)", Bare(Pkcs11MechanismName(configuration.mechanism)),
                    bits);
      const char* label2 = configuration.hash ? Bare(Pkcs11MechanismName(configuration.hash)) : "NONE";
      // OAEP leaves the modulus length less twice the hash length less 2. At 1024 bits, SHA-512
      // gives 128 - 128 - 2 = -2, so nothing fits; SHA-384 gives 128 - 96 - 2 = 30, enough for the
      // 16 bytes of kData.
      family.Case(
          label1, label2,
          [&] {
            // OAEP with SHA-512 does not fit a 1024-bit modulus.
            return family.Has(configuration.mechanism, bits) &&
                   (configuration.hash == 0 || family.Has(configuration.hash, 0)) &&
                   !(bits == 1024 && configuration.hash == CKM_SHA512);
          },
          [&](CK_SESSION_HANDLE session) {
            return ForEachKey(family, session, bits, CKA_ENCRYPT, [&](CK_OBJECT_HANDLE key) {
              // Filled in for every configuration but handed over only when there is a hash.
              // Encryption and decryption share it, since both sides must agree on hash and mask
              // function.
              SerializeOaepParams oaep{configuration.hash, KspMgfOfHash(configuration.hash),
                                       CKZ_DATA_SPECIFIED, nullptr, 0};
              CK_MECHANISM mechanism{configuration.mechanism, configuration.hash ? &oaep : nullptr,
                                     configuration.hash ? static_cast<CK_ULONG>(sizeof oaep) : 0};
              CK_OBJECT_HANDLE publicKey = 0;
              // ForEachKey supplies private keys, so the public half for encrypting is looked up
              // here.
              if (!HelperPkcs11FindKeyForObject(session, key, false, &publicKey)) return false;
              if (W().C_EncryptInit(session, &mechanism, publicKey) != CKR_OK) return false;
              std::vector<u8> encrypted;
              if (!TwoCalls(
                      [&](u8* out, CK_ULONG* size) {
                        return W().C_Encrypt(session, kData, sizeof kData, out, size);
                      },
                      &encrypted))
                return false;
              if (W().C_DecryptInit(session, &mechanism, key) != CKR_OK) return false;
              CK_ULONG length = static_cast<CK_ULONG>(encrypted.size());
              // Decrypts in place: the buffer is input and output, and length goes in as the room
              // and comes out as the size of the plain text, which is shorter than the cipher
              // text.
              if (W().C_Decrypt(session, encrypted.data(), length, encrypted.data(), &length) != CKR_OK)
                return false;
              // The length must be exactly 16, so the terminating zero of kData has to come back
              // as well.
              return length == sizeof kData && std::memcmp(encrypted.data(), kData, sizeof kData) == 0;
            });
          });
    }
    family.EndGroup();
  }
  return true;
}
