/*
 * Specializes the PKCS#15 profile for ISO 7816-15 cards and produces the DER access rules for key
 * entries. BuildAccessRules picks a fixed table by object class, fills a rule structure from it
 * and lets the shared encoder write the result.
 */
#include "profiles/ProfileISO7816.h"

#include <cstring>

#include "cards/Card.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

// The PKCS#11 value of CKO_PRIVATE_KEY; any other class gets the public rules.
constexpr u32 kClassPrivateKey = 3;

struct RuleRow {
  u32 mode;
  bool always;  // else the key's PIN
};

// update, delete, pso-decrypt, int-auth by the PIN.
const RuleRow kPrivateRules[] = {
    {0x40000000, false}, {0x10000000, false}, {0x01000000, false}, {0x00400000, false}};
// update and delete by the PIN; pso-encrypt, ext-auth and read by anyone.
const RuleRow kPublicRules[] = {{0x40000000, false}, {0x10000000, false}, {0x00800000, true},
                                {0x00200000, true},  {0x80000000, true}};

}  // namespace

CProfileISO7816::CProfileISO7816(CCard* card, CCardCache* cache, const u8* dirRecord, u32 dirRecordLength)
    : CProfilePKCS15(card, cache, dirRecord, dirRecordLength) {
  profileId_ = kProfileIdIso7816_15;
}

// On entry *length is the room in out, on success the bytes written. The room must also fit the
// outer header, which is removed only after encoding.
CK_RV CProfileISO7816::BuildAccessRules(u32 objectClass, const DerValue& authId, u8* out, u32* length) {
  if (!out || !length) return CKR_ARGUMENTS_BAD;
  if (!card_ || !card_->IsType(kCardFamilyIasEcc)) {
    *length = 0;
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  const bool privateKey = objectClass == kClassPrivateKey;
  const RuleRow* rows = privateKey ? kPrivateRules : kPublicRules;
  const u32 count = privateKey ? sizeof kPrivateRules / sizeof kPrivateRules[0]
                               : sizeof kPublicRules / sizeof kPublicRules[0];
  Pkcs15AccessRules rules{};
  // The rules only point at these bytes, so the array has to live until the encoder returns.
  u8 modes[kPkcs15AccessRules][4];
  rules.count = count;
  for (u32 r = 0; r < count; ++r) {
    // Most significant byte first: 0x00400000 becomes 00 40 00 00.
    for (u32 b = 0; b < 4; ++b) modes[r][b] = static_cast<u8>(rows[r].mode >> (24 - 8 * b));
    rules.rules[r].accessMode = DerValue{modes[r], 4};
    rules.rules[r].condition.kind = rows[r].always ? kPkcs15ConditionAlways : kPkcs15ConditionAuthId;
    if (!rows[r].always) rules.rules[r].condition.authId = authId;
  }
  u32 written = *length;
  if (DerPkcs15EncodeAccessRules(rules, out, &written) != kDerOk) return CKR_FUNCTION_FAILED;
  // The entry keeps the SEQUENCE OF's content.
  const u8* content = nullptr;
  u32 contentLength = 0;
  if (DerGetValue(out, written, &content, &contentLength, nullptr) != kDerOk) return CKR_FUNCTION_FAILED;
  // Source and target overlap, since the content moves down over its own header, so memcpy would
  // not do.
  std::memmove(out, content, contentLength);
  *length = contentLength;
  return CKR_OK;
}
