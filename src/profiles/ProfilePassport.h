// An ICAO travel document chip as a token of four private data objects:
// the common data, the document security object and the first two data
// groups (the machine readable zone and the facial image), read as the chip
// stores them. No keys, no certificates. Every passport shows the same
// serial number, so each inserted one caches its data under an identity of
// its own; the data groups never reach a trace dump.
#pragma once

#include "profiles/Profile.h"

class CProfilePassport : public CProfile {
 public:
  static constexpr u8 kProfileId = 12;
  static constexpr u32 kReadSize = 65536;

  CProfilePassport(CCard* card, CCardCache* cache, const u8* dirRecord = nullptr, u32 dirRecordLength = 0);

  // The profile-kind row's function.
  static CProfile* CreateForKind(CCard* card, CCardCache* cache, const u8* record, u32 recordLength, u32 variant);

  CK_RV Initialize() override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetSerialNumberText(char* field, u32 length) override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  // ReadData is the base's: what is read is not dumped at any trace
  // level.
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
};
