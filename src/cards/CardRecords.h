// The plain records that card operations take and fill, shared by the card
// families, the profiles and the smart-card handler. Each holds the fields
// both sides name; the caller owns them and a card never keeps a pointer to
// one beyond the call.
#pragma once

#include "core/Types.h"

// Low byte: the card family (the id of its card-type row); high byte: the
// subtype.
using CardType = u16;
constexpr CardType kCardTypeUnknown = 255;
constexpr CardType kCardTypeUnsupported = 254;
constexpr CardType kCardTypeMifare = 21;

// PIN kinds.
constexpr u8 kPinKindNone = 0x00;
constexpr u8 kPinKindUser = 0x01;
constexpr u8 kPinKindSecond = 0x02;
constexpr u8 kPinKindUnblock = 0x40;  // added to a PIN kind: its PUK; alone: a key-based credential
constexpr u8 kPinKindOfficer = 0x80;

constexpr u32 kCardPathInline = 56;
constexpr u32 kPinValueSize = 64;

// {length; bytes}: as an input the length is the byte count; as an output
// the capacity on entry and the bytes produced on return.
struct ByteString {
  u32 length;
  u8* value;
};

// A card path (file identifiers, two bytes each) or an object identifier.
// `value` normally points at the record's own inline storage; copy records
// with CardPathCopy, which keeps it pointing there.
struct CardPath {
  u32 length;
  u8* value;
  // Low byte: the key reference of key objects; families also use the word
  // as an offset, a record number or an object tag.
  u32 reference;
  // The file size, or the largest content an enumerated object takes.
  u32 maxLength;
  u8 inlineStorage[kCardPathInline];
  u8 hasInlineValue;  // the object's content travels in the record
  u8 suggested;       // the caller's path is to be used unchanged
  u32 inlineLength;
  u8* inlineValue;
};

// PinFlag bits of PinInfo::flags.
constexpr u32 kPinFlagCaseSensitive = 0x01;
constexpr u32 kPinFlagLocal = 0x02;
constexpr u32 kPinFlagChangeDisabled = 0x04;
constexpr u32 kPinFlagUnblockDisabled = 0x08;
constexpr u32 kPinFlagInitialized = 0x10;
constexpr u32 kPinFlagNeedsPadding = 0x20;
constexpr u32 kPinFlagUnblockingPin = 0x40;
constexpr u32 kPinFlagSoPin = 0x80;
constexpr u32 kPinFlagDigitsOnly = 0x100;
constexpr u32 kPinFlagBcd = 0x200;
constexpr u32 kPinFlagHalfNibbleBcd = 0x400;
constexpr u32 kPinFlagExpired = 0x800;
constexpr u32 kPinFlagTwoTriesLeft = 0x1000;
constexpr u32 kPinFlagOneTryLeft = 0x2000;
constexpr u32 kPinFlagNoTryLeft = 0x4000;
constexpr u32 kPinFlagSha1 = 0x8000;
constexpr u32 kPinFlagDesShortened = 0x10000;
constexpr u32 kPinFlagUnblockByKey = 0x20000;
constexpr u32 kPinFlagIso9564Format2 = 0x40000;

constexpr u32 kPinFamilyData = 16;
constexpr u32 kPinLabelSize = 64;

// The attributes of one PIN as a profile reports them; zero-filled by every
// caller before it is filled.
struct PinInfo {
  u8 minLength;
  u8 maxLength;     // characters the user may type
  u8 storedLength;  // bytes the card stores
  u8 padChar;
  u8 appendNul;  // a NUL ends a value shorter than storedLength
  u32 flags;     // kPinFlag bits
  ByteString path;  // the PIN's directory; empty: none
  u8 familyData[kPinFamilyData];  // the family's own, copied into PinRef
  char label[kPinLabelSize];
};

struct PinRef {
  u8 kind;
  // Card side: select `path` before presenting. Profile side: `local`.
  u8 select;
  u8 local;
  u8 reference;
  CardPath path;  // the PIN's directory
  u32 length;
  u8 value[kPinValueSize];
  // Optional verification: the value has been verified already; present it
  // only when a value is held (and not at all with a usable pin pad).
  u8 verified;
  u8 empty;     // no value given: the pin pad collects it
  u8 prepared;  // the profile formatted the value already
  u8 noNewPin;  // unblock without setting a new value
  const u8* lengthPolicy;  // {minimum, maximum} for a pin pad, or null
  const PinInfo* info;     // the PIN's attributes during an operation
  u8 familyData[kPinFamilyData];  // copied from the PinInfo
};

constexpr u32 kKeyValueLarge = 512;
constexpr u32 kKeyValueSmall = 256;
constexpr u32 kEcCurveSize = 32;
constexpr u32 kEcCoordinateSize = 66;

struct CardKeyValue512 {
  u32 length;
  u8 value[kKeyValueLarge];
};
struct CardKeyValue256 {
  u32 length;
  u8 value[kKeyValueSmall];
};

constexpr u8 kCardKeyRsa = 1;
constexpr u8 kCardKeyEc = 2;

// The key pair of key generation, key import and public-key reading.
struct CardKeyPair {
  u8 keyType;   // 1 RSA, 2 EC
  u8 form;      // 0 none given, 1 plain private exponent, 2 CRT
  u8 generate;  // the card generates the pair
  u8 keyId;
  u8 valid;
  u32 objectFlags;
  u32 modulusBits;
  CardKeyValue512 modulus;
  CardKeyValue512 publicExponent;
  CardKeyValue512 privateExponent;
  CardKeyValue256 prime1;
  CardKeyValue256 prime2;
  CardKeyValue256 exponent1;
  CardKeyValue256 exponent2;
  CardKeyValue256 coefficient;
  CardKeyValue256 sixth;
  // EC: the DER curve identifier, the coordinates and the private value.
  u32 curveLength;
  u8 curve[kEcCurveSize];
  u32 coordinateLength;
  u8 x[kEcCoordinateSize];
  u8 y[kEcCoordinateSize];
  u32 privateLength;
  u8 privateValue[kEcCoordinateSize];
  // Where a key generated on the card was put.
  u32 generatedPathLength;
  u8 generatedPath[kCardPathInline];
  u32 generatedParentLength;
  u8 generatedPathSet;
};
using CardKeyRecord = CardKeyPair;

// PKCS#11's mechanism information with 32-bit fields.
struct MechanismInfo {
  u32 minKeySize;
  u32 maxKeySize;
  u32 flags;
};

// One row of a family's ATR table; a table ends with an all-null row.
struct AtrRecord {
  const char* pattern;  // upper-case hex; any other character matches anything
  const char* vendor;   // null keeps the card's
  const char* model;
  u8 versionMajor;  // both 0 keep the card's version
  u8 versionMinor;
  u32 flags;
};

// ObjectFlags: the flag word of a card object, kept as CKA_ACCESS. Bits 0-7
// name the PIN kinds whose slots show it (0xFF all), bits 8-15 the PIN that
// guards it.
constexpr u32 kObjectSlotMask = 0xFF;
constexpr u32 kObjectGuardShift = 8;
constexpr u32 kObjectPrivate = 0x10000;
constexpr u32 kObjectModifiable = 0x20000;
constexpr u32 kObjectCardKey = 0x40000;  // keys: public key read from the card; private: not extractable
constexpr u32 kObjectTrusted = 0x80000;
constexpr u32 kObjectSensitive = 0x100000;    // data objects: read from the card each time
constexpr u32 kObjectExtractable = 0x200000;  // data objects: read through the profile each time
constexpr u32 kObjectAlwaysSensitive = 0x400000;  // data objects: a text that is translated
constexpr u32 kObjectNeverExtractable = 0x800000;
constexpr u32 kObjectLocal = 0x1000000;
constexpr u32 kObjectAlwaysAuthenticate = 0x2000000;
constexpr u32 kObjectEncrypt = 0x4000000;
constexpr u32 kObjectSign = 0x8000000;
constexpr u32 kObjectRecover = 0x10000000;
constexpr u32 kObjectWrap = 0x20000000;
constexpr u32 kObjectDerive = 0x40000000;
constexpr u32 kObjectNonRepudiation = 0x80000000;
constexpr u32 kObjectUsageMask = 0xFC000000;

// The data type of a plain data object (CKA_DATA_TYPE).
constexpr u32 kDataTypePlain = 0x80000001;

// Points the path at its inline storage and copies the bytes there (at most
// the inline room; false when they do not fit).
bool CardPathSet(CardPath* path, const u8* bytes, u32 length);
// Copies the record; a value that pointed at the source's inline storage
// points at the destination's.
void CardPathCopy(CardPath* destination, const CardPath& source);
// Wipes the PIN value and the rest of the record.
void PinRefWipe(PinRef* pin);
