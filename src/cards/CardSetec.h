// Cards of the SetCOS operating system (versions 3.4, 4.3, 4.4, 5.0 and the
// SetCosXpresso): applications and transparent files, PINs and their retry
// counters, RSA signature and decryption with on-card keys, and the file
// system work of a profile's initialisation (directories, files, PIN
// objects, key files filled by generation or import, deletion, listing).
// The version classes (CardSetecVersions.h) set type and class byte and
// replace what their version does differently.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeSetec = 0;
constexpr CardType kCardTypeSetCos34 = 0x0100;
constexpr CardType kCardTypeSetCos43 = 0x0200;
constexpr CardType kCardTypeSetCos44 = 0x0300;
constexpr CardType kCardTypeSetCos50 = 0x0400;

// The generic access conditions of a new file, five bytes: conditions 1
// and 2, condition 3 of a file, condition 3 of a directory, condition 4.
// Each is 0x00 never, 0xFF always, 0x80 the security officer, otherwise
// bits 0x01..0x08 for PIN 1 to 4.
enum SetecAccess : u32 {
  kSetecAccess1 = 0,
  kSetecAccess2 = 1,
  kSetecAccess3File = 2,
  kSetecAccess3Directory = 3,
  kSetecAccess4 = 4,
};
constexpr u8 kAccessNever = 0x00;
constexpr u8 kAccessAlways = 0xFF;
constexpr u8 kAccessOfficer = 0x80;

// File kinds of FormatFileHeader.
enum SetecFileKind : u32 {
  kSetecFileTransparent = 1,
  kSetecFileDirectory = 2,
  kSetecFilePin = 3,
  kSetecFileKey = 4,
};

// Room for one file header.
constexpr u32 kSetecHeaderSize = 64;

class CCardSetec : public CCard {
 public:
  explicit CCardSetec(CReader* reader);
  ~CCardSetec() override;

  // The card-type row's functions.
  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);
  // The version an ATR names: false when it has no version marker (or is
  // 7 bytes or shorter).
  static bool AtrVersion(const u8* atr, u32 length, u8* major, u8* minor);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  CK_RV SelectPath(CardPath* path) override;
  CK_RV ListFiles(const CardPath* directory, CBuffer* out, bool readContents) override;
  u32 GetPinTries(const PinRef* pin, bool queryCard) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV ExternalAuthenticateRecord(const ByteString* cryptogram) override;
  CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                        CardPath* path) override;
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path,
                        const char* unblockPin) override;
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV DeleteFile(const CardPath* path, PinRef* pin) override;
  CK_RV EraseCard(PinRef* pin) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV MapStatusWord(u16 sw) override;

  // ---- the family's own operations ----
  // UPDATE BINARY of the selected file from the offset, in parts.
  virtual CK_RV WriteBinary(u32 offset, const u8* data, u32 length);
  virtual CK_RV DeleteFileByPath(const CardPath* path);
  virtual CK_RV DeleteTree(const CardPath* path);
  // The control parameters of a new file (a buffer of kSetecHeaderSize
  // bytes at least); *headerLength is the capacity on entry.
  virtual CK_RV FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, const u8* aid, u32 aidLength,
                                 u8* header, u32* headerLength);
  // The content of a key file, or the import data of versions that import
  // by command; *length is the capacity on entry.
  virtual CK_RV FormatKey(const CardKeyPair* key, u8* buffer, u32* length);
  // 80 [n + 1] and the number's own form with the shift (0xFF: computed).
  virtual CK_RV EncodeKeyComponent(const u8* value, u32 length, u8* target, u32* targetLength, u8 shift);
  // The family's number form: a shift byte and the number shifted left by
  // it (encode), or back (decode). *shift 0xFF (or no shift) computes it
  // from the leading zero bits and writes it back.
  virtual CK_RV NormalizeNumber(bool encode, const u8* source, u32 length, u8* target, u32* targetLength,
                                u8* shift);
  virtual u8 MapAccessCondition(u8 condition);
  virtual CK_RV WriteKey(const CardPath* path, const u8* data, u32 length);
  virtual CK_RV GenerateKeyOnCard(const CardPath* path, CardKeyPair* key);
  // CREATE FILE; an existing file is erased and reused instead.
  virtual CK_RV CreateFileWithHeader(const CardPath* path, const u8* header, u32 length);
  // 0 key information, 1 modulus, 2 public exponent; *length out.
  virtual CK_RV ReadKeyComponent(u32 index, u8* buffer, u32* length, u32 capacity);
  // Blocks the PIN by wrong values (before its unblocking with a value the
  // card refuses as "not blocked").
  virtual CK_RV LockPin(PinRef* pin);
  // Three 16-byte keys from the serial number and a configured issuer row
  // (setting "SecureMessagingIssuers" of section "SmartCard": rows
  // "<6-byte serial prefix hex>:<16-byte key hex>" separated by "|"); none
  // configured or none matching: success with nothing produced (*derived
  // false). The driver knows no issuer key of its own.
  virtual CK_RV DeriveSecureMessagingKeys(u8* key1, u8* key2, u8* key3, bool* derived);
  // The version and, from it, card type and class byte.
  virtual void ParseAtrVersion(const u8* atr, u32 length);

 protected:
  // The size and life-cycle state of the file selected last.
  u32 selectedSize_ = 0;
  u8 selectedLifeCycle_ = 0;
  u8 responseChunk_ = 255;
  u8 commandChunk_ = 192;

  // Set when CreateFileWithHeader found the file there and erased it.
  bool reusedFile_ = false;

  // A version class's type and class byte, and its version when none is
  // known.
  void SetVersionClass(CardType type, u8 cla, u8 major, u8 minor);
  bool IsOldVersion() const { return cardType_ == kCardTypeSetCos34 || cardType_ == kCardTypeSetCos43; }
  // VERIFY's P2 for the PIN record.
  u8 PinReferenceByte(const PinRef* pin) const;
  // One command with its mapped status word.
  CK_RV Command(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength, u16* sw,
                u32 timeoutMs = kCardTimeoutCommand);
  // Selects the directory of a creation path (its bytes before the last two);
  // nothing when they are empty.
  CK_RV SelectParent(const CardPath* path);
  // CREATE FILE, else the existing file erased (ERASE BINARY with P1).
  CK_RV CreateOrReuse(const CardPath* path, const u8* header, u32 length, u8 eraseP1);
  // A new transparent file with its content; SetCOS 4.4 reserves more of
  // the parent and activates instead of locking.
  CK_RV CreateTransparent(u32 size, const ByteString* data, const u8* access, CardPath* path, bool cos44);
  // LIST (80 AA 00 p2) of the selected directory: 2-byte file ids.
  CK_RV ListKind(u8 p2, u8* list, u32* length);
  u32 ListTree(const CardPath* directory, CBuffer* out, bool readContents);
  // The raw private-key exchange of signature and decryption.
  // `expected` is the answer's length.
  CK_RV RawOperation(u8 p1, u8 p2, u8 environment, const CardPath* key, const u8* block, u32 length,
                     u32 expected, u8* result, u32* resultLength);
  // Picks up an answer behind 61xx (SW2 0 meaning 256).
  CK_RV FetchResponse(u16 sw, u8* out, u32* length);
  // The PIN object content with the values a profile leaves to the card
  // driver filled in.
  void FillPinContent(u16 fid, u8* content, u32 length, const PinRef* pin, const char* unblockPin,
                      bool cos44) const;
};
