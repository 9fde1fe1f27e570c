// CCard: the abstract smart card. The card factory makes one object of a
// card family for the card in a reader; the reader's smart-card handler
// owns it and the profiles call its operations. Families derive from it and
// override what their card supports; the base holds the card's identity,
// the APDU transport, the per-card settings and defaults for the rest.
// Unless said otherwise an operation answers a CK_RV, and "not supported"
// is 0x54 with nothing done.
#pragma once

#include "cards/CardRecords.h"
#include "core/Buffer.h"
#include "core/Types.h"

class CConfig;
class CReader;

constexpr CK_RV CKR_PIN_INCORRECT_CARD = 0xA0;
constexpr CK_RV CKR_PIN_LOCKED_CARD = 0xA4;
constexpr CK_RV CKR_DEVICE_MEMORY_CARD = 0x31;
constexpr CK_RV CKR_OBJECT_EXISTS_CARD = 0x80000004;

// Per-command timeouts handed to the reader with each exchange.
constexpr u32 kCardTimeoutCommand = 500;
constexpr u32 kCardTimeoutCreate = 1000;
constexpr u32 kCardTimeoutKeyOperation = 3000;
constexpr u32 kCardTimeoutKeyGeneration = 60000;

// Whether a trace may show a command's data (not when it carries PINs,
// keys or authentication values, or is of a proprietary class), and its
// answer's data (not when that is a deciphered value or agreed secret).
bool CardCommandDataIsSecret(const u8* command, u32 length);
bool CardAnswerDataIsSecret(const u8* command, u32 length);

constexpr u32 kPinTriesEntries = 4;
constexpr u32 kPinTriesUnknown = 255;

class CCard {
 public:
  // Marks the commands sent while it lives as carrying secrets: PINs, key
  // components, deciphered or agreed values, in either direction. Their
  // data and their answers' data reach no trace at any diagnostic level;
  // headers, sizes and status words still do. The code that builds such a
  // command knows, whatever its instruction byte: it opens one around the
  // exchange.
  class SecretScope {
   public:
    explicit SecretScope(CCard* card) : card_(card) {
      if (card_) ++card_->secretDepth_;
    }
    ~SecretScope() {
      if (card_) --card_->secretDepth_;
    }
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;

   private:
    CCard* card_;
  };

  explicit CCard(CReader* reader);
  virtual ~CCard();
  CCard(const CCard&) = delete;
  CCard& operator=(const CCard&) = delete;

  virtual CK_RV SetAtr(const u8* atr, u32 length);
  virtual CK_RV GetMechanismList(u32* mechanisms, u32* count);
  virtual CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info);
  virtual void AdjustKeySizes(u32 mechanism, MechanismInfo* info);
  virtual CK_RV GetSerialNumber(char* text, u32* length);
  virtual CK_RV GetSerialNumberText(char* field, u32 fieldLength);
  virtual void SetSerialNumber(const u8* bytes, u32 length);
  virtual bool GetUpdateCounterFile(CardPath* path, u32 flag, u32 argument);
  virtual bool EnableUpdateCounter(u32 flag, CardPath* path);
  virtual u32 ReadUpdateCounter(u32 flag);
  virtual u32 IncrementUpdateCounter(PinRef* pin, u32 flag);
  virtual void SetApplicationPath(const u8* bytes, u32 length);
  virtual CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin);
  virtual CK_RV SelectPath(CardPath* path);
  virtual CK_RV SetSecurityEnvironment(const CardPath* key);
  virtual CK_RV SelectApplicationPath();
  virtual CK_RV ListFiles(const CardPath* directory, CBuffer* out, bool readContents);
  virtual u32 GetPinTries(const PinRef* pin, bool queryCard);
  virtual void SetPinTries(const PinRef* pin, u32 tries);
  virtual CK_RV VerifyPinChecked(PinRef* pin);
  virtual CK_RV VerifyPin(PinRef* pin);
  virtual CK_RV ChangePin(PinRef* oldPin, PinRef* newPin);
  virtual CK_RV UnblockPin(PinRef* unblock, PinRef* newPin);
  virtual CK_RV ExternalAuthenticate(const u8* cryptogram, u32 length);
  virtual CK_RV ExternalAuthenticateRecord(const ByteString* cryptogram);
  virtual bool IsChallengeMode();
  virtual void SetChallengeMode(bool on);
  // Back to the maker's state; the base has nothing to do.
  virtual CK_RV ResetCard(PinRef* pin);
  virtual CK_RV PrepareInitToken(PinRef* pin);
  virtual CK_RV ActivateApplication(PinRef* pin);
  virtual CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                                CardPath* path);
  virtual CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path);
  virtual CK_RV CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin,
                                CardPath* path, const char* unblockPin);
  virtual CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path);
  virtual CK_RV DeleteFile(const CardPath* path, PinRef* pin);
  virtual CK_RV EraseCard(PinRef* pin);
  virtual CK_RV DeleteAllKeys(PinRef* pin);
  virtual CK_RV CheckKeyAccess(const CardPath* path, u32 keyReference, u32 objectFlags, bool* allowed);
  virtual bool IsKeySizeSupported(u32 keyKind, u32 bits, u32 flags, u32 keyReference);
  virtual CK_RV IsSelectedObject(const CardPath* path, u32 reference, bool* selected);
  virtual bool IsFileMissing(CardPath* path);
  virtual CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 flag);
  virtual CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key);
  virtual CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin);
  virtual CK_RV SecretKeyDecrypt(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                                 ByteString* output);
  virtual CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin,
                        const ByteString* input, ByteString* output);
  virtual CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output);
  virtual CK_RV DeriveKey(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* peer,
                          ByteString* output);
  virtual CK_RV GetChallenge(u32 kind, ByteString* out);
  virtual CK_RV SeedRandom(u8 pinKind, const u8* bytes, u32 length);
  virtual u8 GetKeyReference(const CardPath* path);
  virtual void InitPathRecord(u32 reference, CardPath* path);
  virtual CK_RV GetKeyObjectSize(u32 bits, u32* first, u32* second);
  virtual CK_RV FindFreeFileId(u32 kind, u32 objectFlags, u32 size, CardPath* path);
  // Detail tracing is on and no secret exchange is under way.
  virtual bool MayLogApduData();
  // Whether a trace may show this command's data (the header of a command
  // that a family wraps itself, such as under secure messaging, will do),
  // and its answer's data.
  bool MayLogCommandData(const u8* command, u32 length);
  bool MayLogAnswerData(const u8* command, u32 length) const;
  bool InSecretExchange() const { return secretDepth_ != 0; }
  virtual CK_RV SendApduText(const char* text);
  virtual CK_RV SendCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                            u32* responseLength, u16* sw, u32 timeoutMs = kCardTimeoutCommand);
  virtual CK_RV TransmitTraced(const ByteString* command, ByteString* response,
                               u32 timeoutMs = kCardTimeoutCommand);
  // A command that carries keys or PINs: traced by its header and the
  // answer's size only, never its bytes.
  CK_RV TransmitSecret(const ByteString* command, ByteString* response, u32 timeoutMs = kCardTimeoutCommand);
  virtual CK_RV BuildAndTransmit(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                                 u32* responseLength, u16* sw, u32 timeoutMs = kCardTimeoutCommand);
  virtual CK_RV ReaderControl(u32 code, const ByteString* input, ByteString* output);
  virtual bool GetSettingInt(const char* section, const char* key, u32 flags, i32* value);
  virtual bool GetSettingBool(const char* section, const char* key, u32 flags, bool* value);
  virtual bool GetSettingText(const char* section, const char* key, u32 flags, char* text, u32 capacity);
  virtual bool ParseSettingList(CConfig* config, const char* section, const char* key, u32 flags, char* text,
                                u32 capacity);
  virtual bool ModelMatches(const char* pattern);
  virtual bool AtrMatches(const char* pattern);
  virtual bool ApplyAtrRecord(const AtrRecord* table, const u8* atr, u32 length, u32 defaultIndex);
  virtual bool UseCompressionLengthHeader();
  virtual bool OpenSecureMessaging();
  virtual void CloseSecureMessaging();
  virtual bool ForceSecureMessaging();
  virtual bool GetSecureMessagingKeyInfo(char* text, u32 capacity);
  virtual bool GetSecureMessagingKey(u8* encryptionKey, u8* macKey, u32 keyLength);
  virtual bool DeriveSessionKeys(u32 digestMechanism, const u8* secret, u32 length, u8* macKey,
                                 u8* encryptionKey, u32 keyLength);
  virtual bool DeriveSessionKeysEx(u32 digestMechanism, const u8* secret, u32 length, bool counterFirst,
                                   u8* macKey, u8* encryptionKey, u32 keyLength);
  virtual void RememberPublicKey(const CardKeyPair* key);
  virtual bool GetRememberedPublicKey(u32 reference, CardKeyPair* key);
  virtual CK_RV MapStatusWord(u16 sw);
  // A proprietary-class command whose data may reach the detail trace; the
  // base trusts none.
  virtual bool IsHarmlessProprietary(const u8* command, u32 length);
  // A contactless memory card for the MIFARE profile: section "SmartCard
  // Mifare" enables it, the reader is a PC/SC reader, and its name says
  // contactless or the card answers the storage-card UID command.
  bool IsMifareCard();

  // Non-virtual members used across families and profiles.
  CK_RV GetAtr(u8* buffer, u32* length) const;
  CK_RV GetAtrHex(char* text, u32 capacity) const;
  CK_RV GetVendor(char* field, u32 size) const;
  CK_RV GetModel(char* field, u32 size) const;
  CK_RV GetVendorModel(char* field, u32 size) const;
  CK_RV GetVersion(u8* major, u8* minor) const;
  void SetVersion(u8 major, u8 minor);
  u8 GetFamily() const { return static_cast<u8>(cardType_ & 0xFF); }
  CardType GetCardType() const { return cardType_; }
  bool IsType(CardType type) const;
  bool UsePinPad();
  void SetApplicationId(const u8* aid, u32 length);
  void SetNoChaining(bool on) { noChaining_ = on; }
  void SetChaining(u8 value) { noChaining_ = value != 0; }
  bool EnableSecureMessaging() { return ForceSecureMessaging(); }
  bool CompressData(u8* data, u32* length, u32 mode);
  bool DecompressData(u8* data, u32* length, u32 capacity);
  u16 GetLastStatusWord() const { return lastSw_; }
  u32 GetAtrFlags() const { return atrFlags_; }
  CReader* GetReader() const { return reader_; }
  const CBuffer& GetSerialNumberBuffer() const { return serialNumber_; }
  const CBuffer& GetApplicationPath() const { return applicationPath_; }
  const CBuffer& GetApplicationId() const { return applicationId_; }
  u8 GetClassByte() const { return classByte_; }
  void SetClassByte(u8 cla) { classByte_ = cla; }
  // The path a caller just selected successfully; until anything else
  // reaches the card it is the current file, and selecting it once more
  // changes nothing.
  void NoteSelected(const CardPath* path);
  bool IsSelectedLast(const u8* path, u32 length) const;

 protected:
  // A vendor or model text of the ATR tables (static texts).
  void SetVendorModel(const char* vendor, const char* model);

  // How a family reads and writes a transparent file in parts: the class
  // byte of READ and UPDATE BINARY, the largest part, and for reads how
  // many answers without data in a row fail the read (0: the first one
  // ends the file).
  struct BinaryParts {
    u8 cla;
    u32 chunk;
    u32 emptyAnswers = 0;
  };
  // Selects the path, verifies the PIN when one is given and reads the
  // file from the path's offset: at most selectedSize bytes (the family's
  // record of the size, which its SelectPath sets) and out's capacity.
  // With a TLV count the read stops once that many elements are whole;
  // data that is no TLV then reads as nothing.
  CK_RV ReadTransparentFile(CardPath* path, ByteString* out, PinRef* pin, u32 tlvCount, const BinaryParts& parts,
                            const u32& selectedSize);
  // UPDATE BINARY of the data from the offset in parts.
  CK_RV UpdateBinaryParts(const BinaryParts& parts, u32 offset, const u8* data, u32 length);

  CardType cardType_ = kCardTypeUnknown;
  u8 versionMajor_ = 0;
  u8 versionMinor_ = 0;
  const char* vendor_ = "<Unknown>";
  const char* model_ = "<Unknown>";
  CBuffer serialNumber_;
  u32 atrFlags_ = 0;
  CReader* reader_;
  // Families keep selection state here.
  u8 familyByte1_ = 0;
  u32 familyWord_ = 0;
  u8 familyByte2_ = 0;
  CBuffer applicationPath_;
  struct PinTries {
    u8 kind;
    u8 reference;
    u32 tries;
  } pinTries_[kPinTriesEntries];
  u16 lastSw_ = 0;
  CBuffer atr_;
  CBuffer applicationId_;
  u8 classByte_ = 0;
  bool challengeMode_ = false;
  bool noChaining_ = false;
  bool updateCounterProbed_ = false;
  bool updateCounterEnabled_ = false;
  CardPath updateCounterFile_{};
  u8 secureMessagingResult_ = 0;
  u8 pinPadState_ = 0;  // 0 undecided, 1 used, 2 not for this card
  CardKeyPair* rememberedKey_ = nullptr;
  CBuffer selectedPath_;
  u32 selectedAt_ = 0;
  // The file ReadTransparentFile read to its end last, from the path's
  // offset, while the card was held: until anything else reaches the card
  // it reads the same.
  CBuffer lastReadPath_;
  u32 lastReadOffset_ = 0;
  CBuffer lastReadContent_;
  u32 lastReadAt_ = 0;
  bool lastReadValid_ = false;

 private:
  // Writes the trace lines of one exchange.
  void TraceCommand(const ByteString* command, char* line, u32 size);
  void TraceResponse(const ByteString* command, CK_RV result, const ByteString* response, u32 elapsed,
                     char* line, u32 size);
  // The last answer was secret (decryption, key agreement): its GET
  // RESPONSE continuation is too.
  bool secretAnswerPending_ = false;
  // Open secret scopes.
  u32 secretDepth_ = 0;
};
