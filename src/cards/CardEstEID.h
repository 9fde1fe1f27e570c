// The Estonian identity card EstEID (generations 1.0, 1.1 and 3.x): the
// application selected by AID, files by file ids below the MF (transparent
// and record-structured), PIN counters from the record file 0016, and the
// authentication and signature keys used after restoring one of the card's
// stored security environments.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeEstEid = 11;

// The card-type row's functions.
CK_RV EstEidGetAtrList(char* text, u32* length, bool withNames);
CCard* EstEidCreateForAtr(CReader* reader, const u8* atr, u32 length);
// A card for a configured name that begins "EstEID", else none.
CCard* EstEidCreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

class CCardEstEID : public CCard {
 public:
  CCardEstEID(CReader* reader, const u8* atr, u32 length);

  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  CK_RV SelectPath(CardPath* path) override;
  u32 GetPinTries(const PinRef* pin, bool queryCard) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 count) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV MapStatusWord(u16 sw) override;

  // ---- the family's own ----
  // The application AID and the version, by the ATR row and the card's
  // version data.
  virtual void DetectVersion(const u8* atr, u32 length);
  // The selected transparent file from the offset; with an element count,
  // only as far as that many DER elements reach.
  virtual CK_RV ReadBinary(u32 offset, ByteString* out, u32 elementCount);
  // Records index + 1, index + 2, ... of the selected record file; a count
  // of 0 reads all of them, each record then tagged 81, 82, ... when short.
  virtual CK_RV ReadRecords(u32 index, ByteString* out, u32 count);

  // The profiles' form: record number (1 for the first), buffer with its
  // capacity in *length and the bytes read on return, record count.
  CK_RV ReadRecord(u32 record, u8* buffer, u32* length, u32 count);

  // The Buypass status-word map, which this card shares.
  static CK_RV MapStatusWordTable(u16 sw);

  u32 SelectedFileSize() const { return fileSize_; }
  bool SelectedIsRecordFile() const { return recordFile_ != 0; }
  u8 SelectedRecordCount() const { return recordCount_; }

 private:
  CK_RV Command(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength, u16* sw,
                u32 timeoutMs = kCardTimeoutCommand);
  // Adds a 61xx continuation behind what *got already holds.
  CK_RV FetchRest(u16 sw, u8* buffer, u32 capacity, u32* got, u32 timeoutMs = kCardTimeoutCommand);
  CK_RV SelectMasterFile();
  CK_RV SelectKeyDirectory(const CardPath* key);
  // The signature or plain text of a security operation into the output.
  CK_RV SecurityOperation(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, ByteString* output,
                          const char* fetchFailure);

  u32 readChunk_ = 256;
  u8 recordFile_ = 0;
  u8 recordCount_ = 0;
  u32 fileSize_ = 0;
};
