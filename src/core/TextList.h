// Text lists (a std::malloc'd array of std::malloc'd texts ended by a null
// pointer; an empty list is a null array), separated fields, 'left,right'
// pair lists joined by ";", dotted version comparison and the one wildcard
// match of the library.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

u32 TextListCount(char* const* list);
// The entry after the given one (by pointer identity); the first entry for a
// null one; null after the last entry or for a pointer that is no entry.
char* TextListNext(char* const* list, const char* entry);
char* TextListGet(char* const* list, u32 index);
// Releases every entry and the array and nulls the owner's pointer.
void TextListFree(char*** list);
// Appends a copy of the text; returns the new entry, or null (list
// unchanged) for a null text or when memory is short.
char* TextListAppend(char*** list, const char* text);
// New list of the fields of the text, each cut to 255 bytes, ending at the
// first empty field; null for a null text or no fields.
char** TextListSplit(const char* text, char separator);

// Copies field index (cut to size - 1 units) and terminates; returns its
// length, 0 for a null text, a missing field or an empty field.
u32 StrGetField(const char* text, char separator, u32 index, char* buffer, u32 size);
u32 WStrGetField(const char16_t* text, char16_t separator, u32 index, char16_t* buffer, u32 size);

// The text that the pair list gives for the name, copied when it fits below
// size; returns its length, 0 when nothing matches or it does not fit.
u32 PairListLookup(const char* list, const char* name, char* buffer, u32 size);
// New pair list: "newName,value" (when a name is given) followed by the old
// fields whose right side is not a prefix of the value, at most maximum
// entries in all (0 means 65535). Null for a null value or short memory.
char* PairListUpdate(const char* oldList, const char* value, const char* newName, u32 maximum);

// Dotted versions compared part by part as unsigned numbers: a < b, or a > b
// with the reverse flag. False when either does not begin with a digit.
bool VersionIsLess(const char* a, const char* b, bool reverse);

// "any" matches everything, "none" nothing; a leading and/or trailing "*"
// make a suffix, prefix or contains test; otherwise one inner "*" matches any
// run of characters. There is no single-character wildcard.
bool StrMatchWildcard(const char* text, const char* pattern);
bool StrMatchWildcardNoCase(const char* text, const char* pattern);
// Leading and trailing star: text contains part; leading only: ends with it;
// trailing only: begins with it; neither: equals it.
bool StrMatchAffix(const char* text, const char* part, bool leadingStar, bool trailingStar);

// The non-empty items of a separated text, each cut to at most itemMax
// characters (0: uncut).
std::vector<std::string> TextListItems(const std::string& text, char separator, u32 itemMax = 0);
