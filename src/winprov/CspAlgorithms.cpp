#include "winprov/CspAlgorithms.h"

#include <cstring>

#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"

namespace {

// The configured overrides; the built-in ones while the provider is off.
const char* AlgorithmOverrides() {
  const CspSettings* settings = CspGetSettings();
  return settings ? settings->algorithmInfo.c_str() : kCspDefaultAlgorithmInfo;
}

struct TableRow {
  u32 algId;
  u32 defaultLength;
  u32 minLength;
  u32 maxLength;
  u32 protocols;
  const char* shortName;
  const char* longName;
};

constexpr TableRow kTable[kCspAlgorithmRows] = {
    {0x6602, 128, 40, 128, 0, "RC2", "RSA Data Security's RC2"},
    {0x6801, 128, 40, 128, 0, "RC4", "RSA Data Security's RC4"},
    {0x6601, 56, 56, 56, 0, "DES", "Data Encryption Standard (DES)"},
    {0x6603, 168, 168, 168, 0, "3DES", "Three Key Triple DES"},
    {0x8004, 160, 160, 160, 0x20, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {0x800C, 256, 256, 256, 0x20, "SHA-256", "Secure Hash Algorithm 256 (SHA-256)"},
    {0x800D, 384, 384, 384, 0x20, "SHA-384", "Secure Hash Algorithm 384 (SHA-384)"},
    {0x800E, 512, 512, 512, 0x20, "SHA-512", "Secure Hash Algorithm 512 (SHA-512)"},
    {0x8003, 128, 128, 128, 0x20, "MD5", "Message Digest 5 (MD5)"},
    {0x8008, 288, 288, 288, 0, "SSL3 SHAMD5", "SSL3 SHAMD5"},
    {0x2400, 1024, 512, 2048, 0x30, "RSA_SIGN", "RSA Signature"},
    {0xA400, 1024, 512, 2048, 0x30, "RSA_KEYX", "RSA Key Exchange"},
    {0x660E, 128, 128, 128, 0, "AES 128", "Advanced Encryption Standard 128-bit"},
    {0x660F, 192, 192, 192, 0, "AES 192", "Advanced Encryption Standard 192-bit"},
    {0x6610, 256, 256, 256, 0, "AES 256", "Advanced Encryption Standard 256-bit"},
    {0xAA05, 256, 256, 521, 0x30, "ECDH", "Elliptic Curve (Diffie-Hellman)"},
    {0x2203, 256, 256, 521, 0x30, "ECDSA", "Elliptic Curve (Signature)"},
};

constexpr u32 kItemLength = 31;
constexpr u32 kNameLength = 11;
constexpr u32 kFieldLength = 7;

void PutLe32(u8* p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

// A length field: decimal or "0x" hexadecimal; false when it is no number.
bool ParseLength(const char* text, u32* value) {
  if (!text[0]) return false;
  const bool hex = text[0] == '0' && text[1] == 'x';
  const char* digits = hex ? text + 2 : text;
  if (!digits[0]) return false;
  for (const char* p = digits; *p; ++p) {
    const bool ok = hex ? ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))
                        : (*p >= '0' && *p <= '9');
    if (!ok) return false;
  }
  *value = ParseNumber(text);
  return true;
}

// Field `index` of an item (","-separated), cut at `limit` characters.
void ItemField(const char* item, u32 index, char* out, u32 limit) {
  u32 at = 0;
  for (u32 i = 0; i < index; ++i) {
    while (item[at] && item[at] != ',') ++at;
    if (!item[at]) {
      out[0] = 0;
      return;
    }
    ++at;
  }
  u32 n = 0;
  while (item[at] && item[at] != ',' && n < limit) out[n++] = item[at++];
  out[n] = 0;
}

// The first item of the overrides that names the row.
void ApplyOverrides(const char* overrides, CspAlgorithmInfo* row) {
  if (!overrides) return;
  const char* at = overrides;
  while (*at) {
    char item[kItemLength + 1];
    u32 n = 0;
    const char* end = at;
    while (*end && *end != ';') ++end;
    while (at + n < end && n < kItemLength) {
      item[n] = at[n];
      ++n;
    }
    item[n] = 0;
    at = *end ? end + 1 : end;
    char name[kNameLength + 1], minimum[kFieldLength + 1], maximum[kFieldLength + 1];
    ItemField(item, 0, name, kNameLength);
    if (std::strcmp(name, row->shortName) != 0) continue;
    ItemField(item, 1, minimum, kFieldLength);
    ItemField(item, 2, maximum, kFieldLength);
    if (std::strcmp(minimum, "off") == 0) {
      row->enabled = false;
      return;
    }
    u32 value = 0;
    if (ParseLength(minimum, &value)) row->minLength = value;
    if (ParseLength(maximum, &value)) row->maxLength = value;
    if (row->defaultLength < row->minLength) row->defaultLength = row->minLength;
    return;
  }
}

u32 MapKeySpec(u32 algId) {
  if (algId == 1) return 0xA400;
  if (algId == 2) return 0x2400;
  if (algId >= 3 && algId <= 5) return 0x2203;
  if (algId >= 6 && algId <= 8) return 0xAA05;
  return algId;
}

using RecordWriter = void (*)(const CspAlgorithmInfo&, u8*);

bool Enumerate(u32* position, bool first, u8* record, u32* length, u32* code, u32 size, RecordWriter write) {
  if (!position || !length || !code) return false;
  if (!record) {
    *length = size;
    *code = 0;
    return true;
  }
  if (*length < size) {
    *code = kNteBufferTooSmall;
    return false;
  }
  const char* overrides = AlgorithmOverrides();
  u32 index = first ? 0 : *position + 1;
  for (; index < kCspAlgorithmRows; ++index) {
    CspAlgorithmInfo row;
    if (!CspAlgorithmRow(index, overrides, &row)) break;
    if (!row.enabled) continue;
    write(row, record);
    *position = index;
    *length = size;
    *code = 0;
    return true;
  }
  *code = kNteNoMoreItems;
  return false;
}

}  // namespace

bool CspAlgorithmRow(u32 index, const char* overrides, CspAlgorithmInfo* row) {
  if (index >= kCspAlgorithmRows || !row) return false;
  const TableRow& t = kTable[index];
  std::memset(row, 0, sizeof *row);
  row->algId = t.algId;
  row->defaultLength = t.defaultLength;
  row->minLength = t.minLength;
  row->maxLength = t.maxLength;
  row->protocols = t.protocols;
  StrCopyN(row->shortName, t.shortName, sizeof row->shortName - 1);
  StrCopyN(row->longName, t.longName, sizeof row->longName - 1);
  row->enabled = true;
  ApplyOverrides(overrides, row);
  return true;
}

void CspAlgorithmToRecordEx(const CspAlgorithmInfo& row, u8 record[kCspEnumAlgsExSize]) {
  std::memset(record, 0, kCspEnumAlgsExSize);
  PutLe32(record, row.algId);
  PutLe32(record + 4, row.defaultLength);
  PutLe32(record + 8, row.minLength);
  PutLe32(record + 12, row.maxLength);
  PutLe32(record + 16, row.protocols);
  PutLe32(record + 20, StrLength(row.shortName) + 1);
  std::memcpy(record + 24, row.shortName, StrLength(row.shortName));
  PutLe32(record + 44, StrLength(row.longName) + 1);
  std::memcpy(record + 48, row.longName, StrLength(row.longName));
}

void CspAlgorithmToRecord(const CspAlgorithmInfo& row, u8 record[kCspEnumAlgsSize]) {
  std::memset(record, 0, kCspEnumAlgsSize);
  PutLe32(record, row.algId);
  PutLe32(record + 4, row.defaultLength);
  PutLe32(record + 8, StrLength(row.shortName) + 1);
  std::memcpy(record + 12, row.shortName, StrLength(row.shortName));
}

bool CspFindAlgorithm(u32 algId, CspAlgorithmInfo* row) {
  if (!row) return false;
  algId = MapKeySpec(algId);
  const char* overrides = AlgorithmOverrides();
  for (u32 i = 0; i < kCspAlgorithmRows; ++i) {
    if (kTable[i].algId != algId) continue;
    return CspAlgorithmRow(i, overrides, row) && row->enabled;
  }
  return false;
}

bool CspGetAlgorithmInfo(u32 algId, u8 record[kCspEnumAlgsExSize]) {
  CspAlgorithmInfo row;
  if (!record || !CspFindAlgorithm(algId, &row)) return false;
  CspAlgorithmToRecordEx(row, record);
  return true;
}

bool CspEnumAlgorithm(u32* position, bool first, u8* record, u32* length, u32* code) {
  return Enumerate(position, first, record, length, code, kCspEnumAlgsSize, CspAlgorithmToRecord);
}

bool CspEnumAlgorithmEx(u32* position, bool first, u8* record, u32* length, u32* code) {
  return Enumerate(position, first, record, length, code, kCspEnumAlgsExSize, CspAlgorithmToRecordEx);
}
