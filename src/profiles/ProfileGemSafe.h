// A Gemplus GemSAFE card as a read-only token: one user PIN, the
// certificates and RSA private keys the card's own object lists describe,
// and the token serial number as a data object. The public object list is
// read at once, the private one after the PIN was verified; second
// generation cards add an options file with the card label and the PIN's
// format. The layout follows the card type.
#pragma once

#include <vector>

#include "profiles/Profile.h"

// One kept record of an object list.
struct GemSafeObjectDescriptor {
  u8 type = 0;
  std::vector<u8> attributes;  // entries of 2-byte big-endian length and data
  u32 flags = 0;
  u8 keyNumber = 0;
  u8 secondKeyNumber = 0;
};

// The attributes of a descriptor; the byte strings point into its blob.
struct GemSafeObjectAttributes {
  ByteString application;
  ByteString id;
  ByteString issuer;
  ByteString label;
  ByteString serialNumber;
  ByteString subject;
  ByteString value;
  u8 param = 0;
  u8 keyNumber = 0;
  u8 keySet = 0;
};

class CProfileGemSafe : public CProfile {
 public:
  static constexpr u8 kProfileId = 3;
  static constexpr u8 kTypeCertificate = 0x05;
  static constexpr u8 kTypePrivateKey = 0x03;
  static constexpr u32 kObjectFileRoom = 32000;

  // detect: take the layout from the card type; otherwise a second
  // generation card with empty lists.
  CProfileGemSafe(CCard* card, CCardCache* cache, bool detect);

  // The layout detected and both lists prepared; null for a layout this
  // profile does not know.
  static CProfile* Create(CCard* card, CCardCache* cache);

  CK_RV Initialize() override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetSerialNumberText(char* field, u32 length) override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  CK_RV GetPinReference(PinRef* pin) override;
  CK_RV VerifyPin(PinRef* pin, bool login) override;
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
  // The files live below the base: selecting the application is
  // selecting the base.
  CK_RV SelectApplication(CardPath* path) override;

  bool DetectLayout();
  void InitLayout();
  CK_RV SelectBase();
  CK_RV LoadPublicObjects();
  void LoadPrivateObjects();
  std::vector<u8> ReadObjectFile(u16 fileId);
  void ParseObjectList(const std::vector<u8>& bytes, bool isPrivate);
  void ParseCardOptions(const std::vector<u8>& bytes);
  // False when the blob does not parse (the object is then left out).
  bool ParseObjectAttributes(const GemSafeObjectDescriptor& descriptor, GemSafeObjectAttributes* attributes);
  // The first 8 bytes of SHA-1 over the blob of the public certificate
  // with these key numbers; false when there is none.
  bool ComputeKeyId(u8 keyNumber, u8 secondKeyNumber, u8 id[8]);
  // The next descriptor of the type whose attributes parse: the public
  // list, then (iterator bit 31) the private one.
  const GemSafeObjectDescriptor* NextObjectOfType(u8 type, u32* iterator, GemSafeObjectAttributes* attributes);
  void FreeObjectLists();

  u8 Generation() const { return generation_; }
  u8 PinFormat() const { return pinFormat_; }
  u32 ListCapacity() const { return 2 * keys_ + 4; }
  const std::vector<GemSafeObjectDescriptor>& PublicObjects() const { return public_; }
  const std::vector<GemSafeObjectDescriptor>& PrivateObjects() const { return private_; }

 private:
  // The certificate's identifier into id (ID, else computed); false when
  // it has none.
  bool IdentifierOf(const GemSafeObjectDescriptor& descriptor, const GemSafeObjectAttributes& attributes,
                    u8* room, ByteString* id);
  u32 CertificateFlags(const GemSafeObjectDescriptor& descriptor) const;

  u8 generation_ = 2;
  u8 subtype_ = 0;
  u32 keys_ = 10;
  u8 pinFormat_ = 2;
  char cardLabel_[32];
  bool optionPrivateKey3_ = false;
  bool optionMustChange_ = false;
  bool optionMayChange_ = false;
  std::vector<GemSafeObjectDescriptor> public_;
  std::vector<GemSafeObjectDescriptor> private_;
  bool publicLoaded_ = false;
  bool privateLoaded_ = false;
  u8 lastKeyId_[8] = {};
  CBuffer aidRoom_;
};
