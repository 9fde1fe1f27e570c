// What describes a token beyond its token information: the identity texts,
// the version text, the data objects "TokenLabel", "TokenSerialNumber",
// "ATR" and "UpdateCount", and the token settings object.
#pragma once

#include <string>
#include <vector>

#include "pkcs11/Pkcs11Definitions.h"

// The PIN rules of a token: lengths from the token information, type and
// policy from the configuration section of the token's kind.
struct Pkcs11PinRecord {
  u32 minLength;
  u32 maxLength;
  u32 pinType;         // all ones when not configured
  char pinPolicy[68];  // empty when not configured
};

// Fills every output that is asked for (non-null with room) and still empty;
// the flags and the PIN record from the token information. False when the
// token information is needed and cannot be read.
bool HelperPkcs11GetTokenIdentity(CK_SLOT_ID slot, char* label, u32 labelSize, char* serial, u32 serialSize,
                                  char* manufacturer, u32 manufacturerSize, char* model, u32 modelSize,
                                  CK_FLAGS* flags, Pkcs11PinRecord* pin);
// The label, cut at the first " (" unless raw is asked.
bool HelperPkcs11GetTokenLabel(CK_SLOT_ID slot, char* buffer, u32 size, bool raw);
bool HelperPkcs11GetTokenSerial(CK_SLOT_ID slot, char* buffer, u32 size);
// The value and the application of the one "TokenSerialNumber" object; 6
// unless exactly one exists, 0x150 when a given buffer is too short. Either
// buffer may be null.
CK_RV HelperPkcs11ReadSerialObject(CK_SLOT_ID slot, char* serial, u32 serialSize, char* application,
                                   u32 applicationSize);

// The separator and the version text of the model's family; false (nothing
// written) when the separator and 6 characters do not fit.
bool HelperPkcs11FormatVersion(const char* model, CK_VERSION version, const char* separator, char* buffer,
                               u32 size);
// Appends the separator and the version text; the text is the model name.
bool HelperPkcs11AppendVersionText(char* text, u32 size, const char* separator, CK_VERSION version);

// The "ATR" object's value; in: room, out: length. 6 when there is none.
CK_RV HelperPkcs11GetAtr(CK_SLOT_ID slot, u8* buffer, u32* length);
// The ATR as a new upper-case hexadecimal text (std::free); null when none.
char* HelperPkcs11GetAtrHex(CK_SLOT_ID slot);
// True when the ATR cannot be read or equals the bytes.
bool HelperPkcs11AtrEquals(CK_SLOT_ID slot, const u8* bytes, u32 length);

// The hexadecimal text of every "UpdateCount" value; 6 when there is none.
CK_RV HelperPkcs11ReadUpdateCounters(CK_SLOT_ID slot, std::vector<std::string>* counters);
// The first counter's value; in: room, out: length. 6 when there is none.
CK_RV HelperPkcs11GetUpdateCounter(CK_SLOT_ID slot, u8* buffer, u32* length);
// Writes the first counter; 6 when there is none or the length differs.
CK_RV HelperPkcs11SetUpdateCounter(CK_SLOT_ID slot, const u8* value, u32 length);
// The two numbers of a counter value; 6 for a value of no known form.
CK_RV HelperPkcs11ParseUpdateCounter(const u8* value, u32 length, u32* first, u32* second);
CK_RV HelperPkcs11GetUpdateCounterValues(CK_SLOT_ID slot, u32* first, u32* second);

// The stored form of a settings list: a zero byte, then per pair a zero
// byte, the name, a zero byte, the value and a zero byte, zero-padded to
// 64-byte blocks. Decoding drops trailing blanks and is false (an empty
// list) for a value that is truncated or holds more than the padding.
bool HelperPkcs11DecodeTokenSettings(const u8* bytes, u32 length, std::vector<std::string>* list);
std::string HelperPkcs11EncodeTokenSettings(const std::vector<std::string>& list);

// The settings of the public or the private settings object: names at even
// positions, values at odd ones. Reading an absent object gives false and an
// empty list.
bool HelperPkcs11ReadTokenSettings(CK_SLOT_ID slot, bool isPrivate, std::vector<std::string>* list);
// Writes the list, creating the object when it does not exist.
bool HelperPkcs11WriteTokenSettings(CK_SLOT_ID slot, bool isPrivate, const std::vector<std::string>& list);
// The value of the first pair of the name, when it fits.
bool HelperPkcs11GetTokenSetting(CK_SLOT_ID slot, bool isPrivate, const char* name, char* buffer, u32 size);
// Replaces the name's pair; an empty or null value removes it.
bool HelperPkcs11SetTokenSetting(CK_SLOT_ID slot, bool isPrivate, const char* name, const char* value);
