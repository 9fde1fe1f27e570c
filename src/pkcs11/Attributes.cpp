#include "pkcs11/Attributes.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/NameTables.h"

namespace {

constexpr u32 kAllOnes = 0xFFFFFFFF;
constexpr u32 kEntrySize = sizeof(AttributeEntry);
// Spare value bytes (and room for four spare records) in every new block.
constexpr u32 kSpareBytes = 1024;
constexpr u32 kSpareEntries = 4;
// Blocks stay far below the u32 range so that sizes never wrap.
constexpr u64 kMaxBlock = 0x7FFFFFFF;

void* const kAllOnesPointer = kAttributePlaceholder;

// A value that has bytes in the block (neither null nor the placeholder).
bool HasBytes(const void* value) { return value != nullptr && value != kAttributePlaceholder; }

using Guard = std::lock_guard<CRecursiveSpinMutex>;

// The comparison of EqualsValue for a caller that holds the set's lock in
// either mode.
bool HeldValueEquals(const CAttributes& set, u32 type, const void* bytes, u32 length) {
  AttributeEntry* entry = nullptr;
  if (set.Find(type, &entry) != CKR_OK || entry->length != length || length == kAllOnes) return false;
  if (length == 0) return true;
  return HasBytes(entry->value) && bytes && std::memcmp(entry->value, bytes, length) == 0;
}

}  // namespace

CAttributes::~CAttributes() { Clear(); }

// ---------------------------------------------------------------------------
// Block management (no locking: these run under the caller's lock).

void CAttributes::Free(u8* block, u32 size) {
  if (!block) return;
  SecureWipe(block, size);
  std::free(block);
}

u8* CAttributes::Realloc(u8* block, u32 oldSize, u32 extra) {
  const u64 total = static_cast<u64>(oldSize) + extra;
  if (total > kMaxBlock) return nullptr;
  u8* fresh = static_cast<u8*>(std::malloc(total == 0 ? 1 : static_cast<size_t>(total)));
  if (!fresh) return nullptr;
  if (block && oldSize) std::memcpy(fresh, block, oldSize);
  std::memset(fresh + oldSize, 0, static_cast<size_t>(total - oldSize));
  Free(block, oldSize);
  return fresh;
}

u8* CAttributes::Alloc(u32 size) { return Realloc(nullptr, 0, size); }

void CAttributes::Clear() {
  Free(block_, blockSize_);
  block_ = nullptr;
  blockSize_ = 0;
  capacity_ = 0;
  count_ = 0;
  nextFree_ = nullptr;
  end_ = nullptr;
}

CK_RV CAttributes::GrowValues(u32 bytes) {
  const u64 extra = static_cast<u64>(bytes) + kSpareBytes;
  if (extra + blockSize_ > kMaxBlock) return CKR_HOST_MEMORY;
  u8* old = block_;
  const u32 freeOffset = old ? static_cast<u32>(nextFree_ - old) : capacity_ * kEntrySize;
  // Offsets of every stored value, taken while the old block still exists.
  std::vector<u32> offsets;
  try {
    offsets.resize(capacity_);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  auto* entries = reinterpret_cast<AttributeEntry*>(old);
  for (u32 i = 0; i < capacity_; ++i) {
    if (HasBytes(entries[i].value)) offsets[i] = static_cast<u32>(static_cast<u8*>(entries[i].value) - old);
  }
  u8* fresh = Realloc(old, blockSize_, static_cast<u32>(extra));
  if (!fresh) return CKR_HOST_MEMORY;
  block_ = fresh;
  blockSize_ += static_cast<u32>(extra);
  end_ = block_ + blockSize_;
  nextFree_ = block_ + freeOffset;
  entries = reinterpret_cast<AttributeEntry*>(block_);
  for (u32 i = 0; i < capacity_; ++i) {
    if (HasBytes(entries[i].value)) entries[i].value = block_ + offsets[i];
  }
  return CKR_OK;
}

CK_RV CAttributes::GrowEntries(u32 count) {
  const u64 added64 = static_cast<u64>(count) + kSpareEntries;
  if (added64 * kEntrySize > kMaxBlock) return CKR_HOST_MEMORY;
  const u32 added = static_cast<u32>(added64);
  const u32 bytes = added * kEntrySize;
  const u32 room = block_ ? static_cast<u32>(end_ - nextFree_) : 0;
  if (room < bytes) {
    CK_RV rv = GrowValues(bytes);
    if (rv != CKR_OK) return rv;
  }
  u8* valueStart = block_ + capacity_ * kEntrySize;
  const u32 used = static_cast<u32>(nextFree_ - valueStart);
  std::memmove(valueStart + bytes, valueStart, used);
  auto* entries = reinterpret_cast<AttributeEntry*>(block_);
  for (u32 i = 0; i < capacity_; ++i) {
    if (HasBytes(entries[i].value)) entries[i].value = static_cast<u8*>(entries[i].value) + bytes;
  }
  nextFree_ += bytes;
  for (u32 i = capacity_; i < capacity_ + added; ++i) entries[i] = {0, 0, kAttributePlaceholder, 0};
  capacity_ += added;
  return CKR_OK;
}

CK_RV CAttributes::FreeValueAt(u32 index) {
  if (index >= count_) return CKR_OK;
  auto* entries = reinterpret_cast<AttributeEntry*>(block_);
  AttributeEntry& entry = entries[index];
  if (HasBytes(entry.value) && entry.length) {
    u8* cut = static_cast<u8*>(entry.value);
    const u32 n = entry.length;
    u8* behind = cut + n;
    std::memmove(cut, behind, static_cast<size_t>(nextFree_ - behind));
    // Every record is visited, not only those below count: a caller may have
    // dropped the count for a moment while later entries still hold values.
    for (u32 i = 0; i < capacity_; ++i) {
      if (i != index && HasBytes(entries[i].value) && static_cast<u8*>(entries[i].value) >= behind) {
        entries[i].value = static_cast<u8*>(entries[i].value) - n;
      }
    }
    nextFree_ -= n;
    SecureWipe(nextFree_, n);
  }
  entry.value = nullptr;
  entry.length = 0;
  --count_;
  return CKR_OK;
}

CK_RV CAttributes::InsertAt(u32 index, u32 type, const void* bytes, u32 length) {
  // A value taken from this very block would move or vanish while growing.
  std::vector<u8> own;
  if (HasBytes(bytes) && block_ && static_cast<const u8*>(bytes) >= block_ &&
      static_cast<const u8*>(bytes) < end_) {
    try {
      own.assign(static_cast<const u8*>(bytes), static_cast<const u8*>(bytes) + length);
    } catch (const std::bad_alloc&) {
      return CKR_HOST_MEMORY;
    }
    bytes = own.data();
  }
  if (count_ == capacity_) {
    CK_RV rv = GrowEntries(1);
    if (rv != CKR_OK) return rv;
  }
  if (index >= capacity_ || index > count_ || !block_ || blockSize_ < capacity_ * kEntrySize) {
    return CKR_FUNCTION_FAILED;
  }
  if (HasBytes(bytes) && static_cast<u32>(end_ - nextFree_) < length) {
    CK_RV rv = GrowValues(length);
    if (rv != CKR_OK) return rv;
  }
  // Taken after any growth: the records move with the block.
  AttributeEntry& target = reinterpret_cast<AttributeEntry*>(block_)[index];
  if (!HasBytes(bytes)) {
    target.type = type;
    target.value = const_cast<void*>(bytes);
    target.length = 0;
  } else {
    if (length) std::memcpy(nextFree_, bytes, length);
    target.type = type;
    target.value = nextFree_;
    target.length = length;
    nextFree_ += length;
  }
  ++count_;
  return CKR_OK;
}

CK_RV CAttributes::Find(u32 type, AttributeEntry** entry) const {
  auto* entries = reinterpret_cast<AttributeEntry*>(block_);
  for (u32 i = 0; i < count_; ++i) {
    if (entries[i].type == type) {
      if (entry) *entry = &entries[i];
      return CKR_OK;
    }
  }
  return CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV CAttributes::Next(AttributeEntry** entry, u32* index) const {
  if (!index) return CKR_ARGUMENTS_BAD;
  ++*index;
  if (*index >= count_) return CKR_DEVICE_ERROR;
  if (entry) *entry = reinterpret_cast<AttributeEntry*>(block_) + *index;
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Building a set.

CK_RV CAttributes::Allocate(u32 entries, u32 valueBytes) {
  Guard guard(lock_);
  Clear();
  const u64 size = static_cast<u64>(entries) * kEntrySize + valueBytes + kSpareBytes;
  if (size > kMaxBlock) return CKR_HOST_MEMORY;
  u8* block = Alloc(static_cast<u32>(size));
  if (!block) return CKR_HOST_MEMORY;
  block_ = block;
  blockSize_ = static_cast<u32>(size);
  capacity_ = entries + kSpareEntries;
  count_ = 0;
  nextFree_ = block_ + capacity_ * kEntrySize;
  end_ = block_ + blockSize_;
  return CKR_OK;
}

CK_RV CAttributes::AddEntry(const AttributeEntry& entry) {
  Guard guard(lock_);
  u32 length = entry.length;
  // A 64-bit CK_ULONG from a caller: keep the low half (little-endian).
  if (AttributeFixedSize(entry.type) == 4 && length == 8) length = 4;
  if (length == kAllOnes) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_RV rv = InsertAt(count_, entry.type, entry.value, length);
  if (rv != CKR_OK) return rv;
  AttributeEntry* first = nullptr;
  if (Find(entry.type, &first) == CKR_OK) first->flags = entry.flags;
  return CKR_OK;
}

CK_RV CAttributes::SetTemplate(const CK_ATTRIBUTE* attributes, u32 count) {
  Guard guard(lock_);
  if (!attributes && count) return CKR_ARGUMENTS_BAD;
  auto given = [](const CK_ATTRIBUTE& a) { return a.pValue != kAllOnesPointer && a.ulValueLen != kAllOnes; };
  u64 sum = 0;
  for (u32 i = 0; i < count; ++i) {
    if (given(attributes[i])) sum += attributes[i].ulValueLen;
  }
  if (sum > kMaxBlock) return CKR_HOST_MEMORY;
  CK_RV rv = Allocate(count, static_cast<u32>(sum));
  if (rv != CKR_OK) return rv;
  CK_RV first = CKR_OK;
  for (u32 i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attributes[i];
    if (!given(a)) continue;
    if (Has(a.type))
      TraceMessage("Attributes - Type %s already present (will be overwritten)", Pkcs11AttributeName(a.type));
    rv = AddEntry({a.type, 0, a.pValue, a.ulValueLen});
    if (rv != CKR_OK) {
      TraceMessage("Attributes - Set value failed for type %s", Pkcs11AttributeName(a.type));
      if (first == CKR_OK) first = rv;
    }
  }
  return first;
}

CK_RV CAttributes::SetEntries(const AttributeEntry* entries, u32 size, u32 valueBytes) {
  // The entries carry their own value pointers; the room is never below their sum.
  Guard guard(lock_);
  const u32 n = size / kEntrySize;
  if (!entries && n) return CKR_ARGUMENTS_BAD;
  u64 sum = 0;
  for (u32 i = 0; i < n; ++i) {
    if (HasBytes(entries[i].value) && entries[i].length != kAllOnes) sum += entries[i].length;
  }
  if (sum > kMaxBlock) return CKR_HOST_MEMORY;
  CK_RV rv = Allocate(n, static_cast<u32>(sum > valueBytes ? sum : valueBytes));
  if (rv != CKR_OK) return rv;
  for (u32 i = 0; i < n; ++i) {
    rv = AddEntry(entries[i]);
    if (rv != CKR_OK) {
      TraceMessage("Attributes - Set value failed for type %s", Pkcs11AttributeName(entries[i].type));
      return rv;
    }
  }
  return CKR_OK;
}

CK_RV CAttributes::CopyFrom(const CAttributes& other) {
  Guard guard(lock_);
  if (&other == this) return CKR_OK;
  const u32 used =
      other.block_ ? static_cast<u32>(other.nextFree_ - other.block_) - other.capacity_ * kEntrySize : 0;
  CK_RV rv = Allocate(other.count_, used);
  if (rv != CKR_OK) return rv;
  AttributeEntry* entry = nullptr;
  for (u32 index = kAllOnes; other.Next(&entry, &index) == CKR_OK;) {
    rv = AddEntry(*entry);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Writing values.

CK_RV CAttributes::SetValue(u32 type, const void* bytes, u32 length) {
  Guard guard(lock_);
  if (!block_) return CKR_DEVICE_ERROR;
  if (!IsValidType(type)) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (!HasBytes(bytes)) length = 0;
  if (!IsValidSize(type, length)) return CKR_ATTRIBUTE_VALUE_INVALID;
  auto* entries = reinterpret_cast<AttributeEntry*>(block_);
  u32 index = 0;
  while (index < count_ && entries[index].type != type) ++index;
  if (index == count_) return InsertAt(count_, type, bytes, length);
  AttributeEntry& entry = entries[index];
  if (HasBytes(entry.value) && HasBytes(bytes) && entry.length == length) {
    if (length) std::memmove(entry.value, bytes, length);
    return CKR_OK;
  }
  // Copy a value that lies in this block before the block changes under it.
  std::vector<u8> own;
  if (HasBytes(bytes) && static_cast<const u8*>(bytes) >= block_ && static_cast<const u8*>(bytes) < end_) {
    try {
      own.assign(static_cast<const u8*>(bytes), static_cast<const u8*>(bytes) + length);
    } catch (const std::bad_alloc&) {
      return CKR_HOST_MEMORY;
    }
    bytes = own.data();
  }
  // Make room before the old value is dropped, so that a failed growth loses
  // nothing.
  const u64 room = static_cast<u64>(end_ - nextFree_) + (HasBytes(entry.value) ? entry.length : 0);
  if (HasBytes(bytes) && room < length) {
    CK_RV rv = GrowValues(length);
    if (rv != CKR_OK) return rv;
  }
  FreeValueAt(index);
  return InsertAt(index, type, bytes, length);
}

CK_RV CAttributes::SetZeroValue(u32 type, u32 length) {
  if (length == 0) length = AttributeFixedSize(type);
  if (length == 0) return CKR_FUNCTION_FAILED;
  if (length > 0x10000) {
    // Refused by the size rule (with its message) before any byte is read.
    return IsValidType(type) && !IsValidSize(type, length) ? CKR_ATTRIBUTE_VALUE_INVALID
                                                           : CKR_ATTRIBUTE_TYPE_INVALID;
  }
  std::vector<u8> zeros;
  try {
    zeros.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return SetValue(type, zeros.data(), length);
}

CK_RV CAttributes::SetString(u32 type, const char* text) {
  if (!text) return SetValue(type, nullptr, 0);
  return SetValue(type, text, static_cast<u32>(std::strlen(text)));
}

CK_RV CAttributes::CopyAttribute(u32 type, const CAttributes& other) {
  return SetValue(type, other.GetValuePointer(type), other.GetValueLength(type));
}

CK_RV CAttributes::SetBuffer(u32 type, const CBuffer& buffer) {
  return SetValue(type, buffer.GetData(), buffer.GetLength());
}

CK_RV CAttributes::SetBool(u32 type, bool value) {
  const u8 byte = value ? 1 : 0;
  return SetValue(type, &byte, 1);
}

CK_RV CAttributes::SetUlong(u32 type, u32 value) {
  const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                       static_cast<u8>(value >> 24)};
  return SetValue(type, bytes, 4);
}

CK_RV CAttributes::Merge(const CAttributes& other, bool force) {
  Guard guard(lock_);
  if (force && count_ == 0) {
    CK_RV rv = Allocate(other.count_, 0);
    if (rv != CKR_OK) return rv;
  }
  AttributeEntry* entry = nullptr;
  for (u32 index = kAllOnes; other.Next(&entry, &index) == CKR_OK;) {
    if (!force && (entry->flags & ATTRIBUTE_READ_ONLY)) return CKR_ATTRIBUTE_READ_ONLY;
    if (&other == this) continue;  // every value is already its own
    CK_RV rv = SetValue(entry->type, entry->value, entry->length);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CAttributes::Remove(u32 type) {
  Guard guard(lock_);
  auto* entries = reinterpret_cast<AttributeEntry*>(block_);
  u32 index = 0;
  while (index < count_ && entries[index].type != type) ++index;
  if (index == count_) return CKR_ATTRIBUTE_TYPE_INVALID;
  FreeValueAt(index);
  for (u32 i = index; i < count_; ++i) entries[i] = entries[i + 1];
  entries[count_] = {0, 0, nullptr, 0};
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Reading values.

u32 CAttributes::GetCount() const { return count_; }

const void* CAttributes::GetValuePointer(u32 type) const {
  Guard guard(lock_);
  AttributeEntry* entry = nullptr;
  return Find(type, &entry) == CKR_OK ? entry->value : nullptr;
}

u32 CAttributes::GetValueLength(u32 type) const {
  Guard guard(lock_);
  AttributeEntry* entry = nullptr;
  return Find(type, &entry) == CKR_OK ? entry->length : 0;
}

namespace {

// The read of GetValue for a caller that holds the set's lock in either mode.
CK_RV HeldGetValue(const CAttributes& set, u32 type, void* buffer, u32* length) {
  if (!length) return CKR_ARGUMENTS_BAD;
  AttributeEntry* entry = nullptr;
  if (set.Find(type, &entry) != CKR_OK || entry->value == kAttributePlaceholder || entry->length == kAllOnes) {
    *length = kAllOnes;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (!buffer) {
    *length = entry->length;
    return CKR_OK;
  }
  // A caller with a 64-bit CK_ULONG gets the value zero-extended.
  if (AttributeFixedSize(type) == 4 && entry->length == 4 && *length == 8) {
    std::memcpy(buffer, entry->value, 4);
    std::memset(static_cast<u8*>(buffer) + 4, 0, 4);
    return CKR_OK;
  }
  const u32 room = *length;
  *length = entry->length;
  if (room < entry->length) return CKR_BUFFER_TOO_SMALL;
  if (entry->length && HasBytes(entry->value)) std::memcpy(buffer, entry->value, entry->length);
  return CKR_OK;
}

}  // namespace

CK_RV CAttributes::GetValue(u32 type, void* buffer, u32* length) const {
  Guard guard(lock_);
  return HeldGetValue(*this, type, buffer, length);
}

CK_RV CAttributes::HeldGetUlong(u32 type, u32* value) const {
  if (!value) return CKR_ARGUMENTS_BAD;
  u8 bytes[4] = {0, 0, 0, 0};
  u32 length = 4;
  CK_RV rv = HeldGetValue(*this, type, bytes, &length);
  // A shorter value is read zero-extended; an empty one leaves the caller's.
  if (rv == CKR_OK && length) {
    *value = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 | static_cast<u32>(bytes[2]) << 16 |
             static_cast<u32>(bytes[3]) << 24;
  }
  return rv;
}

CK_RV CAttributes::GetValueRef(u32 type, const void** value, u32* length) const {
  Guard guard(lock_);
  AttributeEntry* entry = nullptr;
  if (Find(type, &entry) != CKR_OK) {
    if (value) *value = kAllOnesPointer;
    if (length) *length = kAllOnes;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (value) *value = entry->value;
  if (length) *length = entry->length;
  return CKR_OK;
}

CK_RV CAttributes::GetBuffer(u32 type, CBuffer& buffer) const {
  Guard guard(lock_);
  AttributeEntry* entry = nullptr;
  if (Find(type, &entry) != CKR_OK) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (!HasBytes(entry->value) || entry->length == kAllOnes) return buffer.SetData(nullptr, 0);
  return buffer.SetData(entry->value, entry->length);
}

CK_RV CAttributes::GetBool(u32 type, u8* value) const {
  if (!value) return CKR_ARGUMENTS_BAD;
  u8 byte = 0;
  u32 length = 1;
  CK_RV rv = GetValue(type, &byte, &length);
  if (rv == CKR_OK && length == 1) *value = byte;
  return rv;
}

CK_RV CAttributes::GetUlong(u32 type, u32* value) const {
  Guard guard(lock_);
  return HeldGetUlong(type, value);
}

bool CAttributes::Has(u32 type) const {
  Guard guard(lock_);
  return Find(type, nullptr) == CKR_OK;
}

bool CAttributes::EqualsValue(u32 type, const void* bytes, u32 length) const {
  Guard guard(lock_);
  return HeldValueEquals(*this, type, bytes, length);
}

bool CAttributes::EqualsString(u32 type, const char* text) const {
  if (!text) return EqualsValue(type, nullptr, 0);
  return EqualsValue(type, text, static_cast<u32>(std::strlen(text)));
}

bool CAttributes::EqualsUlong(u32 type, u32 value) const {
  const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                       static_cast<u8>(value >> 24)};
  return EqualsValue(type, bytes, 4);
}

bool CAttributes::EqualsBool(u32 type, bool value) const {
  const u8 byte = value ? 1 : 0;
  return EqualsValue(type, &byte, 1);
}

bool CAttributes::HeldEqualsValue(u32 type, const void* bytes, u32 length) const {
  return HeldValueEquals(*this, type, bytes, length);
}

bool CAttributes::Matches(const CAttributes& search) const {
  // Every search reads every object, from all threads at once.
  CRecursiveSpinMutex::ReadHold guard(lock_);
  AttributeEntry* entry = nullptr;
  for (u32 index = kAllOnes; search.Next(&entry, &index) == CKR_OK;) {
    if (!HeldValueEquals(*this, entry->type, entry->value, entry->length) && !IsIgnoredInMatch(entry->type))
      return false;
  }
  return true;
}

bool CAttributes::HasFlags(u32 type, u32 mask) const {
  Guard guard(lock_);
  AttributeEntry* entry = nullptr;
  return Find(type, &entry) == CKR_OK && (entry->flags & mask) != 0;
}

bool CAttributes::IsSensitiveType(u32 type) const { return HasFlags(type, ATTRIBUTE_SENSITIVE); }
bool CAttributes::IsPublicType(u32 type) const { return HasFlags(type, ATTRIBUTE_PUBLIC); }
bool CAttributes::IsReadOnlyType(u32 type) const { return HasFlags(type, ATTRIBUTE_READ_ONLY); }
bool CAttributes::IsIgnoredInMatch(u32) const { return false; }

CK_RV CAttributes::GetEntryFields(u32* type, u32* flags, const void** value, u32* length, u32* index) const {
  Guard guard(lock_);
  AttributeEntry* entry = nullptr;
  CK_RV rv = Next(&entry, index);
  if (rv != CKR_OK) return rv;
  if (type) *type = entry->type;
  if (flags) *flags = entry->flags;
  if (value) *value = entry->value;
  if (length) *length = entry->length;
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Templates and copies for readers.

namespace {

// Key material may leave the set when the caller may read everything, or
// when the set is neither unextractable nor sensitive.
bool IsReadable(const CAttributes& set, bool readAll) {
  return readAll || (!set.EqualsBool(CKA_EXTRACTABLE, false) && !set.EqualsBool(CKA_SENSITIVE, true));
}

// The same for a caller that holds the set's lock in either mode.
bool IsReadableHeld(const CAttributes& set, bool readAll) {
  const u8 no = 0;
  const u8 yes = 1;
  return readAll ||
         (!HeldValueEquals(set, CKA_EXTRACTABLE, &no, 1) && !HeldValueEquals(set, CKA_SENSITIVE, &yes, 1));
}

}  // namespace

CK_RV CAttributes::GetTemplate(CK_ATTRIBUTE* attributes, u32 count, bool readAll) const {
  Guard guard(lock_);
  if (!attributes && count) return CKR_ARGUMENTS_BAD;
  const bool readable = IsReadable(*this, readAll);
  CK_RV first = CKR_OK;
  for (u32 i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attributes[i];
    AttributeEntry* entry = nullptr;
    CK_RV rv;
    if (Find(a.type, &entry) != CKR_OK) {
      a.ulValueLen = kAllOnes;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if ((entry->flags & ATTRIBUTE_SENSITIVE) && !readable) {
      a.ulValueLen = kAllOnes;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else {
      u32 length = a.ulValueLen;
      rv = GetValue(a.type, a.pValue, &length);
      // A buffer too small for the value gets no length: the caller asks
      // again with a null buffer to learn it.
      a.ulValueLen = rv == CKR_BUFFER_TOO_SMALL ? kAllOnes : length;
    }
    if (first == CKR_OK) first = rv;
  }
  return first;
}

CK_RV CAttributes::CopyValuesTo(CAttributes& target, bool readAll) const {
  if (&target == this) return CKR_OK;
  if (readAll && target.count_ == 0) {
    Guard guard(lock_);
    CK_RV rv = target.Allocate(count_, 0);
    if (rv != CKR_OK) return rv;
    return target.Merge(*this, true);
  }
  // Below only this set's own lookups run under its lock: nothing takes it
  // again, so readers of the same key need not wait for each other.
  CRecursiveSpinMutex::ReadHold guard(lock_);
  const bool readable = IsReadableHeld(*this, readAll);
  // Marks a wanted type as not available: no bytes, length all ones.
  auto unavailable = [&target](u32 index) {
    target.FreeValueAt(index);
    ++target.count_;
    reinterpret_cast<AttributeEntry*>(target.block_)[index].length = kAllOnes;
  };
  CK_RV first = CKR_OK;
  for (u32 i = 0; i < target.count_; ++i) {
    const u32 type = reinterpret_cast<AttributeEntry*>(target.block_)[i].type;
    AttributeEntry* entry = nullptr;
    CK_RV rv = CKR_OK;
    if (Find(type, &entry) != CKR_OK) {
      unavailable(i);
      TraceMessage("Attributes - Type %s not available", Pkcs11AttributeName(type));
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if ((entry->flags & ATTRIBUTE_SENSITIVE) && !readable) {
      unavailable(i);
      TraceMessage("Attributes - Type %s is sensitive", Pkcs11AttributeName(type));
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else {
      rv = target.SetValue(type, entry->value, entry->length);
      if (rv != CKR_OK) TraceMessage("Attributes - Failed to set type %s", Pkcs11AttributeName(type));
    }
    if (first == CKR_OK) first = rv;
  }
  return first;
}
