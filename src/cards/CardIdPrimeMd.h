// IDPrime MD cards and the other IDPrime and eToken models of the Gemplus
// family: the selected-application cache, the serial number and model name
// from the card's files, the PIN references, the security environments and
// the compact access rules they make, the administrator key by
// challenge-response, file and directory creation, key headers and the
// card's erase commands.
#pragma once

#include <string>

#include "cards/CardGemplus.h"

// An access descriptor's five access-kind bytes.
constexpr u32 kAccessDescriptorSize = 5;
constexpr u32 kSecurityEnvironments = 7;

class CCardIdPrimeMd : public CCardGemplus {
 public:
  // The vendor and model of the ATR row that chose the class; without one
  // the card is an "IDPrime MD".
  CCardIdPrimeMd(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row);
  ~CCardIdPrimeMd() override;

  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  CK_RV SelectDefaultApplication(CBuffer* out) override;
  u32 GetPinTries(const PinRef* pin, bool force) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV GetChallenge(u32 kind, ByteString* out) override;
  void ReadCardVersion() override;
  CK_RV ExternalAuthenticateRecord(const ByteString* cryptogram) override;
  CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                        CardPath* path) override;
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path,
                        const char* unblockPin) override;
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV DeleteFile(const CardPath* path, PinRef* pin) override;
  CK_RV DeleteKey(u8 reference, u32 bits, PinRef* pin) override;
  CK_RV GenerateKeyOnCard(CardKeyPair* key) override;
  u8 GetPinReference(u8 kind) override;

  virtual CK_RV EraseKeyByOverwrite(u8 reference, u32 bits, PinRef* pin);
  virtual CK_RV CreateFileObject(CardPath* path, PinRef* administrator, const u8* fcp, u32 length);
  virtual bool BuildDfAccessRules(const u8* access, u8 rules[4]);
  virtual bool BuildEfAccessRules(const u8* access, u8 rules[4]);
  virtual bool BuildPinAccessRules(const u8* access, u8 rules[5]);
  virtual bool BuildKeyAccessRules(const u8* access, u8 rules[8]);
  virtual bool ReadSecurityDataObject(u8 reference, u8 tag, u8* out, u32 length);
  virtual u8 GetUnblockReference(u8 kind, u8 fallback);
  virtual u8 LookupSecurityEnvironment(u8 kind, const u8 table[kSecurityEnvironments]);
  virtual u8 GetSecurityEnvironment(u8 kind);
  virtual u8 GetAdminSecurityEnvironment();
  virtual CK_RV WriteKeyHeader(const CardKeyPair* key, const u8* access);
  virtual void ForgetSelectedApplication();
  // At the start of a card session: what was cached of the card's state is
  // dropped unless the reader held the card since, so that no other program
  // can have changed it.
  void ClearSessionCache();

  const CBuffer& SelectedApplication() const { return selectedApplication_; }

 protected:
  // The PIN's retry counter set by the administrator: an 8-byte
  // response to the card's last challenge, then RESET RETRY COUNTER.
  CK_RV UnblockByResponse(const u8 response[8], PinRef* newPin);
  // The tens digit of the minor version is odd.
  bool OddMinorTens() const { return ((versionMinor_ / 10) & 1) != 0; }
  // The table of the class, before "CurrentSE" is applied.
  virtual const u8* SecurityEnvironmentTable() const;

  std::string serialText_;
  std::string modelText_;
  CBuffer selectedApplication_;
  // The reader's hold count when the application was selected.
  u32 selectedHold_ = 0;
  bool selectedHeld_ = false;
  // Records the application as selected by the command just answered.
  void RecordSelected(const u8* aid, u32 length);
  // The administrator key authenticated through this object since the
  // card was last reset.
  bool administratorAuthenticated_ = false;
};
