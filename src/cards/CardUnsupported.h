// The card of an ATR the administrator marked "Unsupported": left alone,
// with only the base operations.
#pragma once

#include "cards/Card.h"

class CCardUnsupported : public CCard {
 public:
  explicit CCardUnsupported(CReader* reader) : CCard(reader) { cardType_ = kCardTypeUnsupported; }
};
