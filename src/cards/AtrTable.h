// ATR patterns and the families' ATR tables: an ATR is compared as
// upper-case hexadecimal text, and a pattern character that is not a
// hexadecimal digit matches anything at its place.
#pragma once

#include "cards/CardRecords.h"

// The largest ATR a reader hands over.
constexpr u32 kAtrMaxBytes = 64;

// The ATR as upper-case hexadecimal text; false when the text does not fit.
bool AtrToHex(const u8* atr, u32 length, char* text, u32 capacity);
// n characters of pattern and text; a zero length never matches.
bool AtrPatternCompare(const char* pattern, const char* text, u32 n);
// ";"-separated entries: one longer than 4 characters, as long as the text
// and matching it.
bool MatchAtrPattern(const char* list, const char* atrText);
// Every row's pattern and ";" (with names: model "," pattern ";"). Without
// an output *length becomes the size needed, terminator included; a smaller
// given length is 0x150.
CK_RV AtrRecordListText(const AtrRecord* table, char* text, u32* length, bool withNames);
inline CK_RV AtrRecordList(const AtrRecord* table, char* text, u32* length, bool withNames) {
  return AtrRecordListText(table, text, length, withNames);
}
// The first row whose pattern matches the ATR; the default index never
// selects a row.
bool FindAtrRecord(const AtrRecord* table, const u8* atr, u32 length, u32* index, u32 defaultIndex);
