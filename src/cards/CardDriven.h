// A card family whose card object does the file-system work itself: the
// card-driven profile keeps no objects, hands the serial number over to the
// card, brackets every PIN operation with two of the card's hooks and passes
// key creation on. No family of the library is one; a family added later
// derives from this class and reports card family 23. The hooks' defaults
// do nothing and answer "not supported".
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeDriven = 23;

class CCardDriven : public CCard {
 public:
  explicit CCardDriven(CReader* reader);

  // The size of the family's information record.
  virtual u32 GetInformationSize();
  // Fills the record (zeroed, GetInformationSize bytes) with what the card
  // tells of itself.
  virtual CK_RV LoadInformation(u8* record, u32 size);
  // Before and after a PIN is verified or changed.
  virtual CK_RV BeginPinOperation(PinRef* pin);
  virtual CK_RV EndPinOperation(PinRef* pin);
  // keySpec 1: an exchange key (decrypt, unwrap), 2: a signature key.
  virtual CK_RV CreateKey(u32 keyType, u32 keySpec, u32 modulusBits, CardKeyRecord* key);
};
