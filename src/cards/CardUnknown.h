// The card of an ATR that no family recognised: only the base operations.
#pragma once

#include "cards/Card.h"

class CCardUnknown : public CCard {
 public:
  explicit CCardUnknown(CReader* reader) : CCard(reader) { cardType_ = kCardTypeUnknown; }
};
