// The information files of an IDPrime MD or SIS card's minidriver applet,
// as the IDPrime MD profile reads and writes them: the file list that maps
// directory and file names to file identifiers, the container records, the
// key map of IDPrime SIS cards, the stored token label, the labels file, the
// data-object records, and the key identifiers kept in container names.
// Every parser takes outside bytes and answers false, or skips, on a
// malformed record; none reads past the length it is given.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

constexpr u16 kPrimeFileFreeSpace = 0x0001;
constexpr u16 kPrimeFileContainers = 0x0002;
constexpr u16 kPrimeFileCredentials = 0x0003;
constexpr u16 kPrimeFilePolicies = 0x0004;
constexpr u16 kPrimeFileKeyMap = 0x0005;
constexpr u16 kPrimeFilePinExpiry = 0x0012;
constexpr u16 kPrimeFileList = 0x0101;
constexpr u16 kPrimeFileSecondList = 0x0102;
constexpr u16 kPrimeFileCache = 0x0202;
constexpr u16 kPrimeFileContainerMap = 0x0204;

constexpr u32 kPrimeFreeSpaceSize = 25;
constexpr u32 kPrimeContainerRecordSize = 11;
constexpr u32 kPrimeCredentials = 7;
constexpr u32 kPrimeCredentialSize = 13;
constexpr u32 kPrimePolicySize = 14;
constexpr u32 kPrimeKeyMapRecordSize = 8;
constexpr u32 kPrimePinExpirySize = 50;
constexpr u32 kPrimeFileEntrySize = 21;
constexpr u32 kPrimeSecondEntrySize = 9;
constexpr u32 kPrimeTokenInfoSize = 34;
constexpr u32 kPrimeNameMax = 8;

// File-list entry kinds.
constexpr u8 kPrimeFilePublic = 0x01;
constexpr u8 kPrimeFilePrivate = 0x11;

struct PrimeFileEntry {
  u16 fileId = 0;  // 0: a free entry
  u16 size = 0;
  std::string name;       // up to 8 characters
  std::string directory;  // up to 8 characters, empty for the root
  u8 kind = 0;
};

// File 0x0101: byte 0 the entries in use, then 21-byte entries. At least 2
// bytes; the first min(entries, byte 0) entries are taken.
bool PrimeParseFileList(const u8* data, u32 length, std::vector<PrimeFileEntry>* entries);
// Byte 0 the number of entries before the first free one, then every entry.
// False when a name or directory is over 8 characters.
bool PrimeEncodeFileList(const std::vector<PrimeFileEntry>& entries, std::vector<u8>* out);

// One 11-byte record of file 0x0002.
struct PrimeContainerRecord {
  u8 bytes[kPrimeContainerRecordSize] = {};

  bool InUse() const { return bytes[0] != 0; }
  u8 PinMask() const { return bytes[1]; }
  // Bit 7 of either key-flag byte: the keys are read-only; 0x80-0xBF: the
  // certificates too.
  bool KeysReadOnly() const { return (bytes[2] & 0x80) || (bytes[3] & 0x80); }
  bool CertificatesReadOnly() const {
    return (bytes[2] >= 0x80 && bytes[2] <= 0xBF) || (bytes[3] >= 0x80 && bytes[3] <= 0xBF);
  }
};
std::vector<PrimeContainerRecord> PrimeParseContainerRecords(const u8* data, u32 length);

// Key types of the container records and the key map.
constexpr u8 kPrimeKeyRsaExchange = 1;
constexpr u8 kPrimeKeyRsaSignature = 2;
// ECDSA 3/4/5 and ECDH 6/7/8 on P-256/P-384/P-521.
u8 PrimeKeyType(bool elliptic, bool exchange, u32 bits);

// One 8-byte record of file 0x0005 and its parsed form.
struct PrimeKeyMapEntry {
  u8 keyId = 0;
  u8 pinRole = 0;    // 1 or 2, 0 none
  u8 algorithm = 0;  // 3 elliptic curve, 0 RSA
  u32 bits = 0;
  bool exchange = false;
  u8 container = 0xFF;  // 0xFF: not bound
};
PrimeKeyMapEntry PrimeParseKeyMapRecord(const u8 record[kPrimeKeyMapRecordSize]);
// "0x10 rsa-2048 pin1 (keyexchange / container 0)".
std::string PrimeDescribeKey(const PrimeKeyMapEntry& entry);

// File p11/tinfo: 34 bytes starting 01 20, the label blank-padded. False
// for any other form; an all-blank label gives an empty text.
bool PrimeParseTokenInfo(const u8* data, u32 length, std::string* label);

// The labels of one container in the labels file.
struct PrimeLabelNode {
  u8 container = 0;
  std::string privateKey;
  std::string publicKey;
  std::string certificate;
  bool Empty() const { return privateKey.empty() && publicKey.empty() && certificate.empty(); }
};
// SEQUENCEs of OCTET STRING (the container index) and optional [0] [1] [2]
// labels. False on a malformed element.
bool PrimeParseLabels(const u8* data, u32 length, std::vector<PrimeLabelNode>* nodes);
// Nodes without any label are left out.
std::vector<u8> PrimeEncodeLabels(const std::vector<PrimeLabelNode>& nodes);

// A data object file: SEQUENCE of 80 data type, 81 flags, 82 application,
// 83 object identifier, 84 label, 85 value.
struct PrimeDataRecord {
  u32 dataType = 0;
  u32 flags = 0;  // bit 0: modifiable
  std::string application;
  std::string objectId;
  std::string label;
  std::string value;
};
// Elements in any order, unknown tags skipped, at most six taken; false on
// a malformed element or a number over 32 bits.
bool PrimeParseDataRecord(const u8* data, u32 length, PrimeDataRecord* record);
std::vector<u8> PrimeEncodeDataRecord(const PrimeDataRecord& record);

// CKA_ID from a container name (its bytes): "Vemox-0-" and the identifier,
// "Vemox-1-" and its Base64, or the name as it stands. False when the
// Base64 form does not decode.
bool PrimeKeyIdFromName(const std::string& name, std::string* id);
// The container name for an identifier; false when none fits 40
// characters.
bool PrimeNameFromKeyId(const u8* id, u32 length, std::string* name);
