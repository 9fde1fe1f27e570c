// The system's smart-card database as the token list reads it: the card
// name registered for an ATR under HKLM
// "SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<name>", whose "ATR"
// and "ATRMask" values have the ATR's length and agree with it on every
// masked bit.
#pragma once

#include "core/Types.h"

// Of several matches the smallest name (byte order). The serial buffer is
// emptied: the database holds no serial numbers. False when none matches
// or the name does not fit.
bool HelperGetCardNameByAtr(const u8* atr, u32 atrLength, char* name, u32 nameSize, char* serial,
                            u32 serialSize);
