// The mechanism list of the token base, the helpers with which the token
// kinds build their own lists, and the base engine factory.
#include "tokens/TokenMechanisms.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/Engine.h"
#include "crypto/EngineAssymetric.h"
#include "pkcs11/MechanismPolicy.h"
#include "pkcs11/NameTables.h"
#include "tokens/Token.h"

namespace {

// Flag sets of the software mechanisms.
constexpr u32 kDigest = CKF_DIGEST;
// Rows with this set cover HMACs, CMAC, digest-and-sign RSA, PSS and ECDSA. A caller gets a yes or
// no from their verification, so the recover flags stay out.
constexpr u32 kSign = CKF_SIGN | CKF_VERIFY;
constexpr u32 kSignRecover = CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER;
// Used for the raw and PKCS#1 RSA rows, where one mechanism signs, recovers, encrypts and wraps.
// The RSA rows that name a digest take kSign instead.
constexpr u32 kRsaGeneral = kSignRecover | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr u32 kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr u32 kKeyGen = CKF_GENERATE;
constexpr u32 kKeyPairGen = CKF_GENERATE_KEY_PAIR;
// A mechanism lists only the functions it has: OAEP does not sign, PSS and
// ECDSA recover nothing, ECDSA derives nothing, RC4 wraps no key.
constexpr u32 kRsaEncrypt = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr u32 kStream = CKF_ENCRYPT | CKF_DECRYPT;
constexpr u32 kDerive = CKF_DERIVE;
constexpr u32 kKeyWrap = CKF_WRAP | CKF_UNWRAP;

// Marks the key sizes that come from the curve table.
constexpr u32 kEcSizes = 0xFFFFFFFF;

// One row of the table below. The sizes are in the unit PKCS#11 gives each mechanism, so RSA's 512
// to 4096 are bits while AES's 16 to 32 are bytes. 0, 0 means that the row states no key size.
struct SoftwareMechanism {
  CK_MECHANISM_TYPE type;
  u32 minKeySize;
  u32 maxKeySize;
  u32 flags;
};

// Rows are registered from top to bottom, and each type has one row. Keep it so, because
// GetMechanismInfo answers with the last record it finds for a type.
constexpr SoftwareMechanism kSoftwareMechanisms[] = {
    {CKM_MD5, 0, 0, kDigest},
    {CKM_SHA_1, 0, 0, kDigest},
    {CKM_SHA_1_HMAC, 0, 0, kSign},
    {CKM_SHA224, 0, 0, kDigest},
    {CKM_SHA224_HMAC, 0, 0, kSign},
    {CKM_SHA256, 0, 0, kDigest},
    {CKM_SHA256_HMAC, 0, 0, kSign},
    {CKM_SHA384, 0, 0, kDigest},
    {CKM_SHA384_HMAC, 0, 0, kSign},
    {CKM_SHA512, 0, 0, kDigest},
    {CKM_SHA512_HMAC, 0, 0, kSign},
    {CKM_PKCS5_PBKD2, 0, 0, kDigest | kKeyGen},
    {CKM_PBE_SHA1_DES3_EDE_CBC, 192, 192, kKeyGen},
    {CKM_AES_CMAC, 0, 0, kSign},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 4096, kKeyPairGen},
    {CKM_RSA_X_509, 512, 4096, kRsaGeneral},
    {CKM_RSA_PKCS, 512, 4096, kRsaGeneral},
    {CKM_MD5_RSA_PKCS, 512, 4096, kSign},
    {CKM_SHA1_RSA_PKCS, 512, 4096, kSign},
    {CKM_SHA224_RSA_PKCS, 512, 4096, kSign},
    {CKM_SHA256_RSA_PKCS, 512, 4096, kSign},
    {CKM_SHA384_RSA_PKCS, 512, 4096, kSign},
    {CKM_SHA512_RSA_PKCS, 512, 4096, kSign},
    {CKM_RSA_PKCS_OAEP, 512, 4096, kRsaEncrypt},
    {CKM_RSA_PKCS_PSS, 512, 4096, kSign},
    {CKM_SHA1_RSA_PKCS_PSS, 512, 4096, kSign},
    {CKM_SHA224_RSA_PKCS_PSS, 512, 4096, kSign},
    {CKM_SHA256_RSA_PKCS_PSS, 512, 4096, kSign},
    {CKM_SHA384_RSA_PKCS_PSS, 512, 4096, kSign},
    {CKM_SHA512_RSA_PKCS_PSS, 512, 4096, kSign},
    {CKM_DES_CBC, 64, 64, kCipher},
    {CKM_DES_CBC_PAD, 64, 64, kCipher},
    {CKM_DES_ECB, 64, 64, kCipher},
    {CKM_DES_KEY_GEN, 64, 64, kKeyGen},
    {CKM_DES3_CBC, 192, 192, kCipher},
    {CKM_DES3_CBC_PAD, 192, 192, kCipher},
    {CKM_DES3_ECB, 192, 192, kCipher},
    {CKM_DES3_KEY_GEN, 192, 192, kKeyGen},
    {CKM_RC2_CBC, 40, 1024, kCipher},
    {CKM_RC2_CBC_PAD, 40, 1024, kCipher},
    {CKM_RC2_ECB, 40, 1024, kCipher},
    {CKM_RC2_KEY_GEN, 40, 1024, kKeyGen},
    {CKM_RC4, 40, 2048, kStream},
    {CKM_RC4_KEY_GEN, 40, 2048, kKeyGen},
    {CKM_AES_CBC, 16, 32, kCipher},
    {CKM_AES_CBC_PAD, 16, 32, kCipher},
    {CKM_AES_ECB, 16, 32, kCipher},
    {CKM_AES_KEY_GEN, 16, 32, kKeyGen},
    {CKM_AES_KEY_WRAP, 16, 32, kKeyWrap},
    {CKM_DES3_CMS_WRAP, 192, 192, kKeyWrap},
    {CKM_ECDSA, kEcSizes, kEcSizes, kSign},
    {CKM_ECDSA_SHA1, kEcSizes, kEcSizes, kSign},
    {CKM_ECDSA_SHA224, kEcSizes, kEcSizes, kSign},
    {CKM_ECDSA_SHA256, kEcSizes, kEcSizes, kSign},
    {CKM_ECDSA_SHA384, kEcSizes, kEcSizes, kSign},
    {CKM_ECDSA_SHA512, kEcSizes, kEcSizes, kSign},
    {CKM_ECDH1_DERIVE, kEcSizes, kEcSizes, kDerive},
    {CKM_EC_KEY_PAIR_GEN, kEcSizes, kEcSizes, kKeyPairGen},
};

// Both stay 0 when no curve is enumerated.
struct EcKeySizes {
  u32 minimum = 0;
  u32 maximum = 0;
};

// The smallest and largest field size over the named curves; worked out once
// per process.
const EcKeySizes& EcSizes() {
  // The initialiser of a local static runs once even when several threads arrive together, so
  // later calls just read the result.
  static const EcKeySizes sizes = [] {
    EcKeySizes found;
    u32 position = 0;
    u32 bits = 0;
    // Without this mark the minimum would stay at its starting 0, as no size is below it. With
    // curves of 256, 384 and 521 bits the first sets both bounds to 256, and the others raise the
    // maximum to 521.
    bool first = true;
    while (EccEnumCurves(nullptr, &bits, &position)) {
      if (first || bits < found.minimum) found.minimum = bits;
      if (first || bits > found.maximum) found.maximum = bits;
      first = false;
    }
    return found;
  }();
  return sizes;
}

// Two 32-bit sizes share the record's 64-bit value: the minimum in the low half, the maximum in
// the high half. RSA's 512 to 4096 becomes 0x0000100000000200. UnpackInfo must stay the exact
// reverse.
ListRecordPair PackInfo(const CK_MECHANISM_INFO& info) {
  return {static_cast<u64>(info.ulMinKeySize) | (static_cast<u64>(info.ulMaxKeySize) << 32), info.flags};
}

CK_MECHANISM_INFO UnpackInfo(const ListRecord& record) {
  // The first cast drops the high half and so leaves the minimum; the shift brings the maximum
  // down.
  return {static_cast<u32>(record.value), static_cast<u32>(record.value >> 32), record.flags};
}

// The list hands out its records as 64-bit integers holding their addresses. The pointer is
// borrowed and holds until the record is removed, so use it under the token lock.
const ListRecord* AsRecord(u64 item) {
  return reinterpret_cast<const ListRecord*>(static_cast<uintptr_t>(item));
}

// Only names from the name table count; it answers a number text otherwise.
const char* KnownMechanismName(CK_MECHANISM_TYPE mechanism) {
  const char* name = Pkcs11MechanismName(mechanism);
  // The prefix test keeps number texts out of the name search in RemoveMechanisms; otherwise a
  // part such as "12" could match the digits of an unnamed mechanism.
  return name && std::strncmp(name, "CKM_", 4) == 0 ? name : nullptr;
}

// The token lock for one scope.
class ScopedLock {
 public:
  explicit ScopedLock(CMutex& lock) : lock_(lock) { lock_.Lock(); }
  ~ScopedLock() { lock_.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CMutex& lock_;
};

}  // namespace

void TokenAddSoftwareMechanisms(CToken& token) {
  for (const SoftwareMechanism& row : kSoftwareMechanisms) {
    CK_MECHANISM_INFO info{row.minKeySize, row.maxKeySize, row.flags};
    // The marker is replaced before registration, so callers see real curve sizes and not
    // 0xFFFFFFFF.
    if (row.minKeySize == kEcSizes) info = {EcSizes().minimum, EcSizes().maximum, row.flags};
    token.AddMechanism(row.type, info);
  }
}

// Follows the PKCS#11 two-call pattern: a null list asks for the number, a second call fetches the
// types. *count is the room on entry and the full number on return.
CK_RV CToken::GetMechanismList(CK_MECHANISM_TYPE* list, u32* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  // The walk moves a cursor kept inside the list itself, so two walks at once would disturb each
  // other. The lock covers the rewind and the whole loop.
  ScopedLock guard(lock_);
  const u32 capacity = *count;
  u32 n = 0;
  mechanisms_.Rewind();
  while (u64 item = mechanisms_.Next()) {
    // Counting goes on after the array is full. With room for 10 and 60 records, 10 types are
    // written, *count becomes 60 and the result is CKR_BUFFER_TOO_SMALL.
    if (list && n < capacity) list[n] = static_cast<CK_MECHANISM_TYPE>(AsRecord(item)->id);
    ++n;
  }
  *count = n;
  if (list && capacity < n) {
    TraceMessage("Token - Mechanism buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  return CKR_OK;
}

// Leaves *info untouched when the mechanism is not listed.
CK_RV CToken::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  ScopedLock guard(lock_);
  bool found = false;
  mechanisms_.Rewind();
  while (u64 item = mechanisms_.Next()) {
    const ListRecord* record = AsRecord(item);
    if (static_cast<CK_MECHANISM_TYPE>(record->id) != mechanism) continue;
    *info = UnpackInfo(*record);  // the last record of the type wins
    found = true;
  }
  if (!found) {
    TraceMessage("Token - Mechanism %s not supported", Pkcs11MechanismName(mechanism));
    return CKR_MECHANISM_INVALID;
  }
  return CKR_OK;
}

CEngine* CToken::CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) {
  // The factory serves the token kinds that do not keep a list of their own,
  // so the policy is applied here as well as when the list is built.
  CEngine* engine = nullptr;
  if (IsMechanismAllowed(mechanism)) {
    try {
      engine = EngineCreateSoftware(mechanism, session);
    } catch (const std::bad_alloc&) {
      // Running out of memory is not an unsupported mechanism, so this path leaves without the
      // trace below.
      return nullptr;
    }
  }
  if (!engine) TraceMessage("Token - Mechanism %s not supported", Pkcs11MechanismName(mechanism));
  return engine;
}

// The single gate to the policy for this file: list building, array filtering and the base engine
// factory all ask here.
bool CToken::IsMechanismAllowed(CK_MECHANISM_TYPE mechanism) { return MechanismPolicyIsAllowed(mechanism); }

// Appends one type for a token kind that builds its list in a plain array. False means missing
// arguments, a full array, a refused type or one already present; the array and count are then
// unchanged.
bool CToken::AddToMechanismArray(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE* array, u32* count,
                                 u32 capacity) {
  if (!array || !count || *count >= capacity) return false;
  if (!IsMechanismAllowed(mechanism) || ArrayContains(mechanism, array, *count)) return false;
  array[(*count)++] = mechanism;
  return true;
}

// The id is stored signed, so a vendor type from 0x80000000 up turns negative. Readers cast it
// back to CK_MECHANISM_TYPE, which restores the value.
bool CToken::AddMechanism(CK_MECHANISM_TYPE mechanism, const CK_MECHANISM_INFO& info) {
  if (!IsMechanismAllowed(mechanism)) return false;
  return mechanisms_.AddRecord(static_cast<i32>(mechanism), PackInfo(info)) == CKR_OK;
}

bool CToken::ArrayContains(CK_MECHANISM_TYPE mechanism, const CK_MECHANISM_TYPE* array, u32 count) {
  if (!array) return false;
  for (u32 i = 0; i < count; ++i) {
    if (array[i] == mechanism) return true;
  }
  return false;
}

// Removes each mechanism whose known name contains the part. An empty part is turned away first,
// since it is contained in every name.
void CToken::RemoveMechanisms(const char* namePart) {
  if (!namePart || !namePart[0]) return;
  ScopedLock guard(lock_);
  // Matches are collected first and removed afterwards, so the list does not change under its own
  // cursor.
  std::vector<u64> doomed;
  try {
    mechanisms_.Rewind();
    while (u64 item = mechanisms_.Next()) {
      const char* name = KnownMechanismName(static_cast<CK_MECHANISM_TYPE>(AsRecord(item)->id));
      if (name && StrFind(name, namePart)) doomed.push_back(item);
    }
  } catch (const std::bad_alloc&) {
    return;  // nothing removed rather than half a family
  }
  for (u64 item : doomed) {
    // A record is freed only once the list has let go of it; after a failed Remove the list still
    // points at it.
    if (mechanisms_.Remove(item) == CKR_OK) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(item)));
  }
}

// Compacts in place and keeps the order. The write position never passes the read position, so no
// unread entry is overwritten. If the second of four is refused, the first, third and fourth
// remain and *count is 3.
void CToken::FilterMechanismArray(CK_MECHANISM_TYPE* array, u32* count) {
  if (!array || !count) return;
  u32 kept = 0;
  for (u32 i = 0; i < *count; ++i) {
    if (IsMechanismAllowed(array[i])) array[kept++] = array[i];
  }
  *count = kept;
}

// The returned mechanism is the one to build the engine with, and it differs from the argument
// only for OAEP. Callers must therefore use the shape's value for RSA engines.
TokenEngineShape TokenEngineShapeOf(u32 mechanism) {
  using K = TokenEngineKind;
  switch (mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
      return {K::kRsaKeyGen, kPaddingRaw, mechanism};
    case CKM_RSA_X_509:
      return {K::kRsa, kPaddingRaw, mechanism};
    case CKM_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
      return {K::kRsa, kPaddingPkcs1, mechanism};
    // OAEP works on raw blocks below its padding.
    case CKM_RSA_PKCS_OAEP:
      return {K::kRsa, kPaddingOaep, CKM_RSA_X_509};
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
      // The padding is what sets these apart from the PKCS#1 group, as both have kind kRsa; IsPss
      // in the RTK token relies on that.
      return {K::kRsa, kPaddingPss, mechanism};
    case CKM_DES3_CBC_PAD:
      return {K::kDes3CbcPad, kPaddingRaw, mechanism};
    case CKM_EC_KEY_PAIR_GEN:
      return {K::kEcKeyGen, kPaddingRaw, mechanism};
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
      return {K::kEcdsa, kPaddingRaw, mechanism};
    case CKM_ECDH1_DERIVE:
      return {K::kEcdh, kPaddingRaw, mechanism};
    // Digests, HMACs and the other ciphers end here; the RTK token hands this kind to the base
    // engine factory.
    default:
      return {K::kNone, kPaddingRaw, mechanism};
  }
}
