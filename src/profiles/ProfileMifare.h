// CProfileMifare: a contactless MIFARE Classic memory card in a PC/SC reader
// as a small token of named values. Section "SmartCard Mifare" names the
// values, the sector each lives in and the keys that open it; the profile
// reads the sectors through the reader's storage-card commands (class 0xFF),
// shows the values as two data objects (public and private values) and
// writes changed values back. Private values are kept enciphered on the card
// under a key derived from the PIN and the card number: the card has no PIN
// of its own, so a login cannot be checked against it.
#pragma once

#include <string>
#include <vector>

#include "profiles/Profile.h"

class CConfig;

// The data objects' paths (CardPath::reference).
constexpr u32 kMifareSerialObject = 0x80000001;
constexpr u32 kMifarePublicObject = 0x80000002;
constexpr u32 kMifarePrivateObject = 0x80000003;

constexpr u32 kMifareMaxObjects = 16;
constexpr u32 kMifareValueSize = 256;
constexpr u32 kMifareNameMax = 99;
constexpr u32 kMifareKeyMax = 23;
// A value has the three data blocks of its sector; the trailer is never
// written.
constexpr u32 kMifareSectorData = 48;
constexpr u32 kMifareListSize = 1600;

constexpr u8 kMifareKeyA = 0x60;
constexpr u8 kMifareKeyB = 0x61;

struct MifareValueObject {
  std::string name;
  bool isPrivate = false;
  std::string key;
  std::string writeKey;
  std::string sector;
  // Bytes up to the first zero; a private value holds the hexadecimal text
  // of its enciphered bytes.
  std::string value;
};

class CProfileMifare : public CProfile {
 public:
  // A profile for the card, initialised; null when initialisation fails.
  static CProfile* Create(CCard* card, CCardCache* cache);

  explicit CProfileMifare(CCard* card, CCardCache* cache = nullptr);
  ~CProfileMifare() override;

  CK_RV Initialize() override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetSerialNumberText(char* field, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  CK_RV VerifyPin(PinRef* pin, bool select) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV WriteData(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin) override;
  CK_RV SetVariable(const char* name, const char* value) override;
  CK_RV GetVariable(const char* name, char* value, u32 size) override;

  virtual CK_RV ReadBlock(u8 block, u8* buffer, u32* length);
  virtual CK_RV WriteBlock(u8 block, const u8* data, u32 length);
  // The list of the values of one kind into out (length: capacity in).
  virtual CK_RV GetValueList(bool privateValues, ByteString* out);
  virtual CK_RV ParseValueList(bool privateValues, const ByteString* list);
  virtual CK_RV LoadDataList(bool lock);
  virtual CK_RV WriteValues(bool lock, bool privateValues);
  // One configured entry into the object; false ends the list.
  virtual bool ParseObjectConfig(CConfig* config, u32* counter, MifareValueObject* object);
  // The text of entry `number`: "name,kind;sector;key[;write key]".
  static bool ParseObjectLine(const char* line, u32 number, MifareValueObject* object);
  virtual CK_RV DeriveProtectionKey(const PinRef* pin, u8* key, u32 length);
  // Enciphers or deciphers the hexadecimal text in place.
  virtual CK_RV CryptPrivateValue(bool encrypt, std::string* text);
  virtual CK_RV LockReader();
  virtual void ReleaseReader();
  virtual CK_RV GetValue(const char* name, const char* key, char* buffer, u32 size);
  virtual CK_RV WriteValue(const char* sector, const char* key, const char* hexText);
  virtual CK_RV ReadUid(u8* buffer, u32 size, u32* length);
  virtual CK_RV GetCardNumber(char* text, u32 size);
  virtual CK_RV AuthenticateSector(bool readDefault, u32 block, const char* keyText);
  virtual CK_RV LoadKeyAndAuthenticate(u32 block, u8 keyType, u8 keyNumber, const u8* key, u32 keyLength);
  virtual CK_RV ReadBinary(u32 block, u8* buffer, u32 size, u32* length);
  virtual CK_RV UpdateBinary(u32 block, const u8* data);
  virtual CK_RV SendApdu(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                         u32* responseLength, u16* sw);

  const std::vector<MifareValueObject>& Objects() const { return objects_; }
  const char* CardNumber() const { return cardNumber_; }

  // The value list's form, shared with the fuzz target: entries of name and
  // value as they stand (no conversion); false for a list that is not one.
  static bool SplitValueList(const u8* list, u32 length, std::vector<std::pair<std::string, std::string>>* entries);

 private:
  // The sector a stored value of this many bytes fits, or a refusal.
  bool FitsSector(const MifareValueObject& object, size_t storedLength) const;
  void WipeKey();

  std::vector<MifareValueObject> objects_;
  u32 capacity_ = kMifareMaxObjects;
  char cardNumber_[32] = {};
  char model_[32] = "MIFARE";
  std::string application_;
  u8 protectionKey_[24] = {};
  bool keySet_ = false;
  u32 lockDepth_ = 0;
  bool lockedHere_ = false;
};
