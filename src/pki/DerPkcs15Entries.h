// The entries of the PKCS#15 object directory files (PrKDF, PuKDF, SKDF,
// CDF, DODF, AODF): keys, certificates, data objects and authentication
// objects with their common, class, subclass and type attributes; and the
// conversion between the PKCS#15 flag bit strings and the ObjectFlags word
// that card drivers and profiles hand on with every object.
//
// Readers take one whole entry element, zero-fill the record and read it by
// position as the file readers do; every DerValue points into the input.
// On failure the record keeps the failure kind and the fields read before
// (authentication objects are zero-filled again). Writers put out the
// fields in order, each optional one only when present.
#pragma once

#include "core/Types.h"
#include "pki/Der.h"
#include "pki/DerPkcs15Files.h"

// ObjectFlags bits that the PKCS#15 bit strings carry.
constexpr u32 kPkcs15FlagPrivate = 0x10000;
constexpr u32 kPkcs15FlagModifiable = 0x20000;
constexpr u32 kPkcs15FlagNotExtractable = 0x40000;
constexpr u32 kPkcs15FlagSensitive = 0x100000;
constexpr u32 kPkcs15FlagExtractable = 0x200000;
constexpr u32 kPkcs15FlagAlwaysSensitive = 0x400000;
constexpr u32 kPkcs15FlagNeverExtractable = 0x800000;
constexpr u32 kPkcs15FlagLocal = 0x1000000;
constexpr u32 kPkcs15FlagEncrypt = 0x4000000;
constexpr u32 kPkcs15FlagSign = 0x8000000;
constexpr u32 kPkcs15FlagRecover = 0x10000000;
constexpr u32 kPkcs15FlagWrap = 0x20000000;
constexpr u32 kPkcs15FlagDerive = 0x40000000;
constexpr u32 kPkcs15FlagNonRepudiation = 0x80000000;

struct Pkcs15CommonObject {
  DerValue label;
  DerValue flags;  // CommonObjectFlags bits
  DerValue authId;
  DerUInt32 userConsent;
  DerValue accessControlRules;  // the SEQUENCE OF's value, for DerPkcs15DecodeAccessRules
};

struct Pkcs15CommonKey {
  DerValue iD;
  DerValue usage;  // KeyUsageFlags bits
  u32 native;      // 1 when the element is missing (its default)
  u32 nativePresent;
  DerValue accessFlags;  // KeyAccessFlags bits
  DerUInt32 keyReference;
  DerValue startDate;  // the GeneralizedTime's bytes
  DerValue endDate;
  DerValue algReference;  // the [1] element's value
};

constexpr u32 kPkcs15KeyInfoNone = 0;
constexpr u32 kPkcs15KeyInfoReference = 1;
constexpr u32 kPkcs15KeyInfoParameters = 2;

struct Pkcs15KeyInfo {
  u32 kind;
  DerValue bytes;  // kind 1: the reference's bytes; kind 2: the element's whole value
  // The tag of the keyInfo element read, so that it is written back as it
  // came; 0 (a record not made by a reader) writes a SEQUENCE.
  u8 tag;
};

constexpr u32 kPkcs15KeyRsa = 1;
constexpr u32 kPkcs15KeyEc = 2;
constexpr u32 kPkcs15KeyFailed = 3;  // also: skipped by the writers

struct Pkcs15KeyEntry {
  u32 directory;  // the ODF entry the object belongs to; the caller's
  u32 kind;
  Pkcs15CommonObject common;
  Pkcs15CommonKey key;
  DerValue subjectName;
  DerValue keyIdentifiers;
  Pkcs15ObjectValue value;
  DerUInt32 modulusLength;  // RSA
  Pkcs15KeyInfo keyInfo;
};

struct Pkcs15PublicKeyEntry {
  u32 directory;
  u32 kind;
  Pkcs15CommonObject common;
  Pkcs15CommonKey key;
  DerValue subjectName;
  Pkcs15ObjectValue value;
  DerUInt32 modulusLength;
  Pkcs15KeyInfo keyInfo;
};

// Kinds 1 genericSecretKey (30), 2 to 6 the tags A0 to A4, 7 failed.
constexpr u32 kPkcs15SecretKeyFailed = 7;

struct Pkcs15SecretKeyEntry {
  u32 directory;
  u32 kind;
  Pkcs15CommonObject common;
  Pkcs15CommonKey key;
  DerUInt32 keyLen;
  Pkcs15ObjectValue value;
};

constexpr u32 kPkcs15CertificateX509 = 1;
constexpr u32 kPkcs15CertificateFailed = 3;

struct Pkcs15CertificateEntry {
  u32 directory;
  u32 kind;
  Pkcs15CommonObject common;
  DerValue iD;
  u32 authority;
  u32 authorityPresent;
  DerValue identifier;
  Pkcs15ObjectValue value;
  DerValue subject;  // the values of the Name, [0] Name and INTEGER elements
  DerValue issuer;
  DerValue serialNumber;
};

constexpr u32 kPkcs15DataNone = 0;
constexpr u32 kPkcs15DataOpaque = 1;
constexpr u32 kPkcs15DataExternal = 2;
constexpr u32 kPkcs15DataOid = 3;
constexpr u32 kPkcs15DataSkip = 4;

struct Pkcs15DataObjectEntry {
  u32 directory;
  u32 kind;
  Pkcs15CommonObject common;
  DerValue applicationName;
  DerOid applicationOID;
  DerOid id;  // kind 3
  Pkcs15ObjectValue value;
};

struct Pkcs15PinAttributes {
  DerValue pinFlags;
  DerUInt32 pinType;
  DerUInt32 minLength;
  DerUInt32 storedLength;
  DerUInt32 maxLength;
  DerUInt32 pinReference;  // absent means 0
  DerValue padChar;
  DerValue lastPinChange;
  Pkcs15Path path;
};

constexpr u32 kPkcs15AuthPin = 1;

struct Pkcs15AuthObjectEntry {
  u32 directory;
  u32 kind;
  Pkcs15CommonObject common;
  DerValue authId;
  Pkcs15PinAttributes pin;
};

int DerPkcs15DecodePrivateKey(Pkcs15KeyEntry* entry, const u8* data, u32 length);
int DerPkcs15EncodePrivateKey(const Pkcs15KeyEntry& entry, u8* out, u32* outLength);
// Also for the trusted public keys.
int DerPkcs15DecodePublicKey(Pkcs15PublicKeyEntry* entry, const u8* data, u32 length);
int DerPkcs15EncodePublicKey(const Pkcs15PublicKeyEntry& entry, u8* out, u32* outLength);
int DerPkcs15DecodeSecretKey(Pkcs15SecretKeyEntry* entry, const u8* data, u32 length);
// Also for the trusted and useful certificates.
int DerPkcs15DecodeCertificate(Pkcs15CertificateEntry* entry, const u8* data, u32 length);
int DerPkcs15EncodeCertificate(const Pkcs15CertificateEntry& entry, u8* out, u32* outLength);
int DerPkcs15DecodeDataObject(Pkcs15DataObjectEntry* entry, const u8* data, u32 length);
// An entry without applicationName and applicationOID gets its label as
// applicationName, in the record too.
int DerPkcs15EncodeDataObject(Pkcs15DataObjectEntry* entry, u8* out, u32* outLength);
int DerPkcs15DecodeAuthObject(Pkcs15AuthObjectEntry* entry, const u8* data, u32 length);

// Set the ObjectFlags bits of a bit string in *flags; bits already set stay.
void DerPkcs15GetObjectFlags(const DerValue& bits, u32* flags);
void DerPkcs15GetAccessFlags(const DerValue& bits, u32* flags);
void DerPkcs15GetKeyUsage(const DerValue& bits, u32* flags);
// Write the bit string of the flags into bits->data, whose room is
// bits->length on entry; the length becomes the bytes written.
void DerPkcs15SetObjectFlags(u32 flags, DerValue* bits);
void DerPkcs15SetAccessFlags(u32 flags, DerValue* bits);
void DerPkcs15SetKeyUsage(u32 flags, DerValue* bits);
