// CAttributes: the in-memory form of every PKCS#11 template and object. One
// heap block holds the entry records followed by the value bytes; values are
// always copied in, and every block the set gives up is wiped first.
#pragma once

#include <mutex>

#include "core/Buffer.h"
#include "core/RecursiveSpinMutex.h"
#include "pkcs11/Pkcs11Definitions.h"

constexpr u32 ATTRIBUTE_SENSITIVE = 0x1;
constexpr u32 ATTRIBUTE_PUBLIC = 0x2;
constexpr u32 ATTRIBUTE_READ_ONLY = 0x4;

// A value that is required but not known yet.
inline void* const kAttributePlaceholder = reinterpret_cast<void*>(~static_cast<std::uintptr_t>(0));

struct AttributeEntry {
  u32 type;
  u32 flags;
  void* value;  // inside the set's block, null, or the placeholder
  u32 length;
};

class CAttributes {
 public:
  CAttributes() = default;
  virtual ~CAttributes();
  CAttributes(const CAttributes&) = delete;
  CAttributes& operator=(const CAttributes&) = delete;

  virtual CK_RV SetTemplate(const CK_ATTRIBUTE* attributes, u32 count);
  virtual CK_RV SetEntries(const AttributeEntry* entries, u32 size, u32 valueBytes);
  virtual CK_RV Allocate(u32 entries, u32 valueBytes);
  virtual CK_RV CopyFrom(const CAttributes& other);
  virtual void Dump() const;
  virtual u32 GetCount() const;
  virtual const void* GetValuePointer(u32 type) const;
  virtual u32 GetValueLength(u32 type) const;
  virtual CK_RV SetZeroValue(u32 type, u32 length);
  virtual CK_RV SetString(u32 type, const char* text);
  virtual CK_RV CopyAttribute(u32 type, const CAttributes& other);
  virtual CK_RV Merge(const CAttributes& other, bool force);
  virtual CK_RV AddEntry(const AttributeEntry& entry);
  virtual CK_RV SetBuffer(u32 type, const CBuffer& buffer);
  virtual CK_RV SetBool(u32 type, bool value);
  virtual CK_RV SetUlong(u32 type, u32 value);
  virtual CK_RV SetValue(u32 type, const void* bytes, u32 length);
  virtual CK_RV CopyValuesTo(CAttributes& target, bool readAll) const;
  virtual CK_RV GetTemplate(CK_ATTRIBUTE* attributes, u32 count, bool readAll) const;
  virtual CK_RV GetBuffer(u32 type, CBuffer& buffer) const;
  virtual CK_RV GetBool(u32 type, u8* value) const;
  virtual CK_RV GetUlong(u32 type, u32* value) const;
  virtual CK_RV GetValue(u32 type, void* buffer, u32* length) const;
  virtual CK_RV GetValueRef(u32 type, const void** value, u32* length) const;
  virtual bool Has(u32 type) const;
  virtual bool EqualsString(u32 type, const char* text) const;
  virtual bool EqualsUlong(u32 type, u32 value) const;
  virtual bool EqualsBool(u32 type, bool value) const;
  virtual bool EqualsValue(u32 type, const void* bytes, u32 length) const;
  virtual bool Matches(const CAttributes& search) const;
  virtual bool HasFlags(u32 type, u32 mask) const;
  virtual bool IsSensitiveType(u32 type) const;
  virtual bool IsPublicType(u32 type) const;
  virtual bool IsReadOnlyType(u32 type) const;
  virtual bool IsValidType(u32 type) const;
  virtual bool IsValidSize(u32 type, u32 length) const;
  virtual CK_RV GetEntryFields(u32* type, u32* flags, const void** value, u32* length, u32* index) const;
  virtual CK_RV Remove(u32 type);
  virtual CK_RV Find(u32 type, AttributeEntry** entry) const;
  virtual CK_RV Next(AttributeEntry** entry, u32* index) const;
  // Asked by Matches, which holds the set's lock, perhaps shared: an
  // override must not take it (HeldEqualsValue reads under it).
  virtual bool IsIgnoredInMatch(u32 type) const;

  // Completes an RSA private key under the set's lock (crypto/RsaKeyAttributes).
  friend CK_RV RsaCompletePrivateKey(CAttributes& attributes);

 protected:
  // EqualsValue and GetUlong for a caller that holds the lock in either
  // mode (a shared holder reads with these only).
  bool HeldEqualsValue(u32 type, const void* bytes, u32 length) const;
  CK_RV HeldGetUlong(u32 type, u32* value) const;
  virtual CK_RV InsertAt(u32 index, u32 type, const void* bytes, u32 length);
  virtual CK_RV GrowEntries(u32 count);
  virtual CK_RV GrowValues(u32 bytes);
  virtual CK_RV FreeValueAt(u32 index);
  virtual void Clear();
  virtual u8* Alloc(u32 size);
  virtual u8* Realloc(u8* block, u32 oldSize, u32 extra);
  virtual void Free(u8* block, u32 size);

  u8* block_ = nullptr;
  u32 blockSize_ = 0;
  u32 capacity_ = 0;
  u32 count_ = 0;
  u8* nextFree_ = nullptr;
  u8* end_ = nullptr;
  // Every operation start reads its key's flags and every search looks at
  // every object, from all threads at once: the copy of wanted values, the
  // match and the visibility check share the lock; the rest takes it alone.
  mutable CRecursiveSpinMutex lock_;
};

// The fixed value size of a type (4 or 1), 0 when any length goes.
u32 AttributeFixedSize(u32 type);
