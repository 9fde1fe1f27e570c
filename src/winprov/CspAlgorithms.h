// The CryptoAPI provider's algorithm table (17 rows) with the overrides of
// [CSP] "AlgorithmInfo", and its enumeration as the PROV_ENUMALGS (32
// bytes) and PROV_ENUMALGS_EX (88 bytes) records of PP_ENUMALGS and
// PP_ENUMALGS_EX.
#pragma once

#include "core/Types.h"

constexpr u32 kCspEnumAlgsSize = 32;
constexpr u32 kCspEnumAlgsExSize = 88;
constexpr u32 kCspAlgorithmRows = 17;

// One row after the overrides; the name lengths count the terminator.
struct CspAlgorithmInfo {
  u32 algId;
  u32 defaultLength;
  u32 minLength;
  u32 maxLength;
  u32 protocols;
  char shortName[20];
  char longName[40];
  bool enabled;
};

// Row `index` of the table with the overrides of the text (the
// "AlgorithmInfo" form: items "name,min,max" separated by ";", a minimum
// of "off" switches the row off); false past the last row.
bool CspAlgorithmRow(u32 index, const char* overrides, CspAlgorithmInfo* row);
// The 88-byte PROV_ENUMALGS_EX and the 32-byte PROV_ENUMALGS forms.
void CspAlgorithmToRecordEx(const CspAlgorithmInfo& row, u8 record[kCspEnumAlgsExSize]);
void CspAlgorithmToRecord(const CspAlgorithmInfo& row, u8 record[kCspEnumAlgsSize]);

// The enabled row of an ALG_ID or a key kind (1 and 2 the RSA
// exchange and signature keys, 3..5 ECDSA, 6..8 ECDH) as its 88-byte
// record, with the provider's settings; false when it is not there or off.
bool CspGetAlgorithmInfo(u32 algId, u8 record[kCspEnumAlgsExSize]);
bool CspFindAlgorithm(u32 algId, CspAlgorithmInfo* row);

// The next enabled row after *position (row 0 with `first`). A null
// record only reports the size and succeeds; a length below the size is
// NTE_BUFFER_TOO_SMALL, past the last row NTE_NO_MORE_ITEMS (in *code);
// the position and the length change only on success.
bool CspEnumAlgorithm(u32* position, bool first, u8* record, u32* length, u32* code);
bool CspEnumAlgorithmEx(u32* position, bool first, u8* record, u32* length, u32* code);
