// CProfileISO7816: a PKCS#15 application found by the ISO/IEC 7816-15 AID.
// It is the PKCS#15 profile with its own identifier (the AID, the texts of
// the synthetic data objects and directory files written to their full
// size follow from it) and, on IAS-ECC cards, the access rules those cards
// want on a new key.
#pragma once

#include "profiles/ProfilePKCS15.h"

// IAS-ECC cards: the card family whose new keys carry access rules.
constexpr CardType kCardFamilyIasEcc = 5;

class CProfileISO7816 : public CProfilePKCS15 {
 public:
  CProfileISO7816(CCard* card, CCardCache* cache, const u8* dirRecord = nullptr, u32 dirRecordLength = 0);

  // The rules of a new private key (object class 3) or public key (any
  // other class), as the content of a SEQUENCE OF AccessControlRule.
  CK_RV BuildAccessRules(u32 objectClass, const DerValue& authId, u8* out, u32* length) override;
};
