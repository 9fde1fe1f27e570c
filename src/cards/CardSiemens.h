// Cards of the CardOS operating system, the 4.x generation: applications and
// transparent files, public-key files, PINs, RSA signature and decryption
// with on-card keys, and the card's administration (CardSiemensAdmin.cpp):
// the channel that secures administrative commands with a MAC and
// encryption under the administration key, the change of that key from
// the maker's factory state to the issuer's own, formatting, erasing and
// the creation of directories, files, PIN objects and on-card RSA keys.
// CCardCardOs5 (CardCardOs5.h) is the AES generation with EC keys.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeCardOs = 2;

// The card's own access-condition bytes.
constexpr u8 kCardOsAlways = 0x00;
constexpr u8 kCardOsNever = 0xFF;
constexpr u8 kCardOsPuk = 0x40;
constexpr u8 kCardOsOfficer = 0x4F;

// File kinds of FormatFileHeader and BuildAccessConditions.
enum CardOsFileKind : u32 {
  kCardOsFileTransparent = 1,
  kCardOsFileDirectory = 2,
  kCardOsFilePin = 3,
};

// Room for one file header.
constexpr u32 kCardOsHeaderSize = 96;

class CCardSiemens : public CCard {
 public:
  explicit CCardSiemens(CReader* reader);
  ~CCardSiemens() override;

  // The card-type row's functions.
  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  CK_RV SelectPath(CardPath* path) override;
  CK_RV SetSecurityEnvironment(const CardPath* key) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                        CardPath* path) override;
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path,
                        const char* unblockPin) override;
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV DeleteFile(const CardPath* path, PinRef* pin) override;
  CK_RV EraseCard(PinRef* pin) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 tlvCount) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV FindFreeFileId(u32 kind, u32 objectFlags, u32 size, CardPath* path) override;
  CK_RV SendCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                    u32* responseLength, u16* sw, u32 timeoutMs = kCardTimeoutCommand) override;
  CK_RV MapStatusWord(u16 sw) override;

  // ---- the family's own operations ----
  // UPDATE BINARY of the selected file from the offset, in parts.
  virtual CK_RV WriteBinary(u32 offset, const u8* data, u32 length);
  // Formats the card: the master file, after the administration key was
  // set up with the PIN record's value.
  virtual CK_RV CreateMasterFile(u32 size, const u8* access, PinRef* pin);
  virtual CK_RV DeleteFileByPath(const CardPath* path);
  // Both channel keys from the administration key.
  virtual CK_RV SetAdminKey(const u8* key, u32 length);
  // In place, under the key; the block size says DES or AES.
  virtual CK_RV EncryptBlock(u8* data, u32 length, const u8* key, u32 keyLength);
  // The card's access-condition bytes of a new file (count 10, 10 or 9).
  virtual CK_RV BuildAccessConditions(u32 kind, const u8* access, u8* bytes, u32 count);
  virtual u8 MapAccessCondition(u8 condition);
  virtual u8 UnmapAccessCondition(u8 condition);
  // The control parameters of a new file; *length is the capacity on entry
  // and 0 for kinds that have none.
  virtual CK_RV FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, u8* header, u32* length,
                                 const ByteString* aid);
  virtual CK_RV GenerateKeyOnCard(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path);
  // The answer to reset the card gives from its next power-up.
  virtual CK_RV SetAtr(u32 baud, bool generating);
  using CCard::SetAtr;
  virtual CK_RV ComputeCommandMac(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8 mac[8]);
  // Moves the card from its factory key, or the default one, to the PIN
  // record's 16-byte value.
  virtual CK_RV InitializeAdminKey(PinRef* pin);
  // Back to the generation's default administration key.
  virtual CK_RV ResetAdminKey(PinRef* pin);
  virtual bool HasMasterFile();
  virtual void LogCardInfo();

  u32 GetBlockSize() const { return blockSize_; }
  bool HasChannelKey() const { return encryptionKey_.GetLength() != 0; }
  bool PukObjectCreated() const { return pukCreated_; }
  // The generation's transport values: the 32-byte change block that takes
  // a factory card to the default key, and the default key (16 bytes).
  // Settings of section "SmartCard" override the built-in values; a
  // protected value is restored first.
  bool TransportValues(u8 change[32], u8 defaultKey[16]);

 protected:
  // One command in the base class byte with its mapped status word.
  CK_RV Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                u16* sw, u32 timeoutMs = kCardTimeoutCommand);
  // Selects the directory of a creation path; nothing when it is empty.
  CK_RV SelectParent(const CardPath* path);
  // Picks up the rest of an answer behind 61xx into out at *length, no
  // further than capacity; 0x150 when it does not fit.
  CK_RV CollectRest(u16 sw, u8* out, u32* length, u32 capacity, const char* tooSmall, const char* failed);
  // VERIFY's P2 for the PIN record.
  static u8 PinP2(const PinRef* pin);
  void ClearChannelKeys();
  // Whether the 6981 of a directory creation means the directory is there.
  bool DirectoryExists(const CardPath* path);
  // Generation-specific transport values and the channel derivation
  // constant of the AES generation.
  virtual const char* TransportSuffix() const { return "4"; }

  CBuffer adminKey_;
  CBuffer encryptionKey_;
  u32 blockSize_ = 8;
  bool infoLogged_ = false;
  bool pukCreated_ = false;
  // The security officer's login by administration key waits for the card
  // to accept a secured command before it counts.
  bool adminKeyConfirmed_ = false;
  u32 selectedSize_ = 0;
  u8 responseChunk_ = 255;
  u8 commandChunk_ = 192;
};
