// The PKCS#15 (ISO/IEC 7816-15) files that describe a card's application as
// a whole: EF(DIR) records, EF(ODF), EF(TokenInfo) and EF(UnusedSpace), and
// the pieces the object directory entries share with them: paths, object
// values, access control rules and their security conditions.
//
// Readers fill plain records of DerValue views into the caller's input:
// nothing is copied or allocated and the input is never written, so a record
// is valid only while the input lives unchanged. A constructed field is kept
// as its element's value, a BIT STRING as its bytes after the unused-bits
// octet. The caller hands in a zero-filled record; readers set what they find
// and leave what they stored before a failure.
//
// Every structure is read by position: an element is matched against the
// field expected next and, while that field is optional, the later ones; an
// element that matches none ends the structure ("Ignored der value") and
// what was read stands. Writers take (record, out, in capacity / out length)
// and write each optional field only when present.
//
// Results: 0 or a DER codec code (-3 missing or wrong element, -4 unreadable
// header or over-long integer, -5 too little room, -6 unsupported form, -1 a
// writer's field failure).
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

struct Pkcs15Path {
  DerValue path;  // the OCTET STRING's bytes as the card stores them
  DerUInt32 index;
  DerUInt32 length;
};

// Only an indirect value given by a path is read and written.
struct Pkcs15ObjectValue {
  u32 valueForm;      // 0 indirect
  u32 referenceForm;  // 0 path
  Pkcs15Path path;
};

constexpr u32 kPkcs15LastUpdateTime = 0;
constexpr u32 kPkcs15LastUpdateReferenced = 1;

struct Pkcs15LastUpdate {
  u32 kind;
  DerValue time;      // kind 0: the whole GeneralizedTime element
  u32 referenceForm;  // kind 1: 0 path
  Pkcs15Path path;    // kind 1: the file that holds the time
};

// Node kinds of a security condition.
constexpr u32 kPkcs15ConditionAuthId = 0;
constexpr u32 kPkcs15ConditionAlways = 1;
constexpr u32 kPkcs15ConditionNot = 2;
constexpr u32 kPkcs15ConditionAnd = 3;
constexpr u32 kPkcs15ConditionOr = 4;
// Room of each and/or list; a longer list is refused rather than cut, since
// a shortened "and" would loosen who may use the object.
constexpr u32 kPkcs15ConditionNodes = 8;

// The third level of the tree: only an authId.
struct Pkcs15ConditionLeaf {
  u32 kind;
  DerValue authId;
};

struct Pkcs15ConditionInner {
  u32 kind;
  DerValue authId;
  Pkcs15ConditionLeaf negated;  // kind 2
  u32 count;                    // kinds 3 and 4
  Pkcs15ConditionLeaf nodes[kPkcs15ConditionNodes];
};

// The tree has three levels, which also bounds the readers' recursion.
struct Pkcs15SecurityCondition {
  u32 kind;
  DerValue authId;
  Pkcs15ConditionInner negated;
  u32 count;
  Pkcs15ConditionInner nodes[kPkcs15ConditionNodes];
};

struct Pkcs15AccessRule {
  DerValue accessMode;  // the AccessMode bit string's bytes
  Pkcs15SecurityCondition condition;
};

constexpr u32 kPkcs15AccessRules = 8;

struct Pkcs15AccessRules {
  u32 count;
  Pkcs15AccessRule rules[kPkcs15AccessRules];
};

// Object kinds of the ODF entries: the low four bits of the entry's tag
// (A0 privateKeys ... A8 authObjects).
constexpr u32 kPkcs15PrivateKeys = 0;
constexpr u32 kPkcs15PublicKeys = 1;
constexpr u32 kPkcs15TrustedPublicKeys = 2;
constexpr u32 kPkcs15SecretKeys = 3;
constexpr u32 kPkcs15Certificates = 4;
constexpr u32 kPkcs15TrustedCertificates = 5;
constexpr u32 kPkcs15UsefulCertificates = 6;
constexpr u32 kPkcs15DataObjects = 7;
constexpr u32 kPkcs15AuthObjects = 8;

constexpr u32 kPkcs15OdfFormPath = 0;
constexpr u32 kPkcs15OdfFormObjects = 1;

struct Pkcs15OdfEntry {
  u32 kind;
  u32 form;
  Pkcs15Path path;   // form 0: the directory file
  DerValue objects;  // form 1: the whole [0] element holding the objects
};

constexpr u32 kPkcs15OdfEntries = 64;

struct Pkcs15Odf {
  u32 count;
  Pkcs15OdfEntry entries[kPkcs15OdfEntries];
};

struct Pkcs15TokenInfo {
  DerUInt32 version;
  DerValue serialNumber;
  DerValue manufacturerID;
  DerValue label;
  DerValue tokenFlags;
  DerValue seInfo;
  DerValue recordInfo;
  DerValue supportedAlgorithms;
  DerValue issuerId;
  DerValue holderId;
  Pkcs15LastUpdate lastUpdate;
  DerValue description;
  DerValue preferredLanguage;
};

struct Pkcs15Ddo {
  DerOid oid;  // der views the element as it stands, also when tagged 4F
  Pkcs15Path odfPath;
  Pkcs15Path tokenInfoPath;
  Pkcs15Path unusedPath;
};

struct Pkcs15DirRecord {
  DerValue aid;
  DerValue label;
  DerValue path;
  Pkcs15Ddo ddo;
};

struct Pkcs15UnusedSpace {
  Pkcs15Path path;
  DerValue authId;
  Pkcs15AccessRules accessControlRules;
  DerValue ignored;  // one whole element the reader met, kept for the writer
};

int DerPkcs15DecodeDirRecord(Pkcs15DirRecord* record, const u8* data, u32 length);
int DerPkcs15DecodeOdf(Pkcs15Odf* odf, const u8* data, u32 length);
int DerPkcs15DecodeTokenInfo(Pkcs15TokenInfo* info, const u8* data, u32 length);
// lastUpdate and the description are written when the record holds them:
// other middleware on the same card watches lastUpdate for changes. The
// description goes out as a UTF8String.
int DerPkcs15EncodeTokenInfo(const Pkcs15TokenInfo& info, u8* out, u32* outLength);
int DerPkcs15DecodeUnusedSpace(Pkcs15UnusedSpace* space, const u8* data, u32 length);
int DerPkcs15EncodeUnusedSpace(const Pkcs15UnusedSpace& space, u8* out, u32* outLength);
// The value of an accessControlRules SEQUENCE OF; at most 8 rules are read.
int DerPkcs15DecodeAccessRules(Pkcs15AccessRules* rules, const u8* data, u32 length);
// The whole SEQUENCE OF; only authId and always conditions can be written.
int DerPkcs15EncodeAccessRules(const Pkcs15AccessRules& rules, u8* out, u32* outLength);
// One whole Path element (its tag is not checked).
int DerPkcs15DecodePath(Pkcs15Path* path, const u8* data, u32 length);
int DerPkcs15EncodePath(const Pkcs15Path& path, u8* out, u32* outLength);
// One whole ObjectValue element; any form but a path is logged and left empty.
int DerPkcs15DecodeObjectValue(Pkcs15ObjectValue* value, const u8* data, u32 length);
int DerPkcs15EncodeObjectValue(const Pkcs15ObjectValue& value, u8* out, u32* outLength);
