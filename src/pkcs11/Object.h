// CObject: a PKCS#11 object as tokens and the session store keep it — an
// attribute set filled from its kind's default table, then the template, then
// the values that follow from the others. Also the stored record encoding
// [type][flags][length][value] (32-bit big-endian fields) used wherever
// objects are kept.
#pragma once

#include "pkcs11/Attributes.h"

class CObject : public CAttributes {
 public:
  CObject() = default;
  ~CObject() override;

  // Defaults by class and key type, the template, the derived values, then
  // the key rules. 0xD0 without CKA_CLASS (or certificate/key type), 0x12 for
  // a type the kind lacks, 0x13 for a refused value or no table.
  virtual CK_RV InitializeFromTemplate(const CAttributes& templ);
  // Reads count stored records from the bytes; 0x13 when a record runs past
  // the end. No key rules are applied to a stored object.
  virtual CK_RV InitializeFromData(u32 count, const u8* data, u32 length);
  virtual CK_RV AddDependingValues();

  // Access answers on CKA_ACCESS for a PIN-kind mask.
  virtual bool IsVisible(u8 pinKinds, bool loggedIn) const;
  virtual bool IsReadable(u8 pinKinds, bool loggedIn) const;
  virtual bool IsUpdatable(u8 pinKinds) const;

  bool IsIgnoredInMatch(u32 type) const override;
  void Dump() const override;
};

// The stored records of an attribute set, in entry order; vendor types from
// 0xFFFF0000 on are left out. *count receives the number of records written.
CK_RV ObjectEncodeRecords(const CAttributes& attributes, CBuffer& out, u32* count);

// Process-wide texts set when CryptoKi initialises ("FriendlyName",
// "AllowCertificate" of section "PKCS11").
void ObjectSetLabelTemplate(const char* text);
void ObjectSetCertificateFilter(const char* text);
// True while a certificate filter is set.
bool ObjectHasCertificateFilter();
// Whether the object marks the type read-only, by its entry or by the
// default table of its kind.
bool ObjectIsReadOnlyAttribute(const CAttributes& object, u32 type);
// Completes a private RSA key template from its primes; false when that fails.
bool ObjectCompleteKeyTemplate(u32 objectClass, CAttributes& templ);
