// The card files of the smart-card minidriver file system, as both
// minidriver-style profiles (IDPrime MD/SIS by file identifier, .NET cards
// by path name) read and write them: the cache file `cardcf` with its three
// freshness counters, the container map `cmapfile` of CONTAINER_MAP_RECORD
// entries, and the certificate file names. Where a profile keeps the files
// and when it writes them is the profile's business.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

constexpr u32 kMdCacheFileSize = 6;
constexpr u32 kMdContainerRecordSize = 86;
constexpr u32 kMdContainerNameChars = 40;
constexpr u32 kMdContainerNameBytes = 80;

// bFlags of a container record.
constexpr u8 kMdContainerValid = 0x01;
constexpr u8 kMdContainerDefault = 0x02;

// Key specs.
constexpr u32 kMdKeySpecExchange = 1;   // AT_KEYEXCHANGE
constexpr u32 kMdKeySpecSignature = 2;  // AT_SIGNATURE

// Certificate files exist for container indexes below this.
constexpr u32 kMdCertificateIndexLimit = 100;

// CARD_CACHE_FILE_FORMAT.
struct MdCacheFile {
  u8 version = 0;
  u8 pinsFreshness = 0;
  u16 containersFreshness = 0;
  u16 filesFreshness = 0;

  // Exactly six bytes, else false and nothing changes.
  bool Parse(const u8* data, u32 length);
  void Serialize(u8 out[kMdCacheFileSize]) const;
  std::vector<u8> Bytes() const;
  // Each counter wraps within its width.
  void Bump(bool pins, bool containers, bool files);
  // The .NET card's 32-bit update counter: pins << 24, then the low 12 bits
  // of the containers and files counters.
  u32 CombinedCounter() const;
  // The IDPrime MD profile's update counter.
  u32 FilesCounter() const { return filesFreshness; }
  bool operator==(const MdCacheFile& other) const;
  bool operator!=(const MdCacheFile& other) const { return !(*this == other); }
};

// CONTAINER_MAP_RECORD.
struct MdContainerRecord {
  u8 guid[kMdContainerNameBytes] = {};  // UTF-16LE, zero-filled
  u8 flags = 0;
  u8 reserved = 0;
  u16 signatureKeyBits = 0;
  u16 exchangeKeyBits = 0;

  // At least 86 bytes; the first 86 are taken.
  bool Parse(const u8* data, u32 length);
  void Serialize(u8 out[kMdContainerRecordSize]) const;
  bool IsEmpty() const { return signatureKeyBits == 0 && exchangeKeyBits == 0; }
  bool IsValid() const { return (flags & kMdContainerValid) != 0; }
  // The size field of the key spec; 0 for another spec.
  u16 KeyBits(u32 keySpec) const;
  // The name as bytes: the low byte of each UTF-16 character, up to 40,
  // stopping at the first zero character.
  std::string NameBytes() const;
  // The name as UTF-16LE from single bytes (each a character below 256);
  // false, and the name left as it was, above 40 characters.
  bool SetName(const u8* name, u32 length);
  void Clear() { *this = MdContainerRecord(); }
};

// 256, 384 and 521 bits are elliptic-curve keys; every other size is RSA.
bool MdIsEllipticSize(u32 bits);

// Whole records of a container map file, at most `maxRecords`; a read of
// fewer than 86 bytes gives none.
std::vector<MdContainerRecord> MdParseContainerMap(const u8* data, u32 length, u32 maxRecords);
// The file content of the first `count` records.
std::vector<u8> MdEncodeContainerMap(const std::vector<MdContainerRecord>& records, u32 count);
// The number of records up to and including the last non-empty one, at
// least one (the form the .NET card keeps).
u32 MdContainerMapUsedCount(const std::vector<MdContainerRecord>& records);

// "kxc" (key exchange) or "ksc" (signature) and the index in two lower-case
// hexadecimal digits, or two decimal digits when `decimal` is set. Empty for
// an index of 100 or more or another key spec.
std::string MdCertificateFileName(u32 containerIndex, u32 keySpec, bool decimal);

// A certificate file not beginning with a DER SEQUENCE holds the
// minidriver compressed form.
bool MdIsCompressedCertificate(const u8* data, u32 length);
