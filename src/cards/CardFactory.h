// The card factory: recognises the card in a reader by its ATR against the
// administrator's allow and deny lists, the configured assignments of
// section "ATR" and the families' ATR tables, in the order of the card-type
// table, and records the last unknown and the last recognised ATR.
#pragma once

#include "cards/CardRecords.h"

class CCard;
class CConfig;
class CReader;

struct CardTypeEntry {
  u32 id;  // the card family of CardType; 0xFF ends the table
  // The family's ATR patterns under the two-call rule of AtrRecordListText.
  CK_RV (*atrList)(char* text, u32* length, bool withNames);
  CCard* (*createForAtr)(CReader* reader, const u8* atr, u32 length);
  // Null when the name is not the family's.
  CCard* (*createByName)(const char* name, CReader* reader, const u8* atr, u32 length);
  // Cards of the row are recognised by ATR; the walk over the ATR lists
  // ends at the first row that is not.
  bool byAtr;
};

constexpr u32 kCardTypeEnd = 0xFF;

// The card-type table, ended by the row of id 0xFF.
const CardTypeEntry* CardTypeTable();

CCard* CreateCard(CReader* reader);
bool IsAtrAllowed(const char* atrText, CConfig* config, const char* section);
CCard* CreateCardFromConfig(CReader* reader, const char* atrText, const u8* atr, u32 length);
// New text (std::free) of model "," pattern ";" entries that the allow and
// deny lists let through; null when there is none.
char* GetSupportedAtrList();
// The configured name begins with the family name (any case), followed by
// one blank and the second word when one is given.
bool CardMatchName(const char* name, const char* family, const char* second);
// Appends the prefix and the version (high byte major, low byte minor) to
// the text, which begins with the model: major "." tens "." units; "CardOS"
// and "GemXpresso" models get no second point, "VSC" and "Virtual" ones only
// the units digit. Nothing is appended when prefix and six characters do
// not fit.
bool FormatVersionText(char* text, u32 capacity, const char* prefix, u16 version);

namespace card_factory_internal {
// Replaces the card-type table (null: the built-in one); for tests only.
void SetTable(const CardTypeEntry* table);
}  // namespace card_factory_internal
