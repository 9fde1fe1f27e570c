// The items of CSerialize: every put and get, attribute templates and
// mechanisms. Reads never trust a length: an item, a template record or a
// text must lie wholly inside the received area.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "rpc/Serialize.h"

namespace {

u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

void WriteLe32(u8* p, u32 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
  p[2] = static_cast<u8>(value >> 16);
  p[3] = static_cast<u8>(value >> 24);
}

bool IsAbsentWord(u32 word) { return (word >> 24) == 0xF0; }

// The bytes the buffers of a structured parameter hold (the caller's
// record is at least the structure's size).
u64 BufferBytes(const CK_MECHANISM& mechanism) {
  switch (mechanism.mechanism) {
    case CKM_PKCS5_PBKD2: {
      const auto* p = static_cast<const SerializePbkd2Params*>(mechanism.pParameter);
      return static_cast<u64>(p->ulSaltSourceDataLen) + p->ulPrfDataLen + p->ulPasswordLen;
    }
    case CKM_RSA_PKCS_OAEP:
      return static_cast<const SerializeOaepParams*>(mechanism.pParameter)->ulSourceDataLen;
    case CKM_PBE_SHA1_DES3_EDE_CBC:
      // Its length is the record's alone, as its key generation requires.
      return 0;
    default: {
      const auto* p = static_cast<const SerializeEcdhParams*>(mechanism.pParameter);
      return static_cast<u64>(p->ulSharedDataLen) + p->ulPublicDataLen;
    }
  }
}

// The IV of the PKCS#12 triple DES key generation: one DES block.
constexpr u32 kPbeIvLength = 8;

// The parameters that hold pointers: each field travels as an item of its
// own and the far side rebuilds the record around the received bytes.
bool IsStructured(u32 mechanism) {
  return mechanism == CKM_PKCS5_PBKD2 || mechanism == CKM_RSA_PKCS_OAEP || mechanism == CKM_ECDH1_DERIVE ||
         mechanism == CKM_PBE_SHA1_DES3_EDE_CBC;
}

u32 StructureSize(u32 mechanism) {
  switch (mechanism) {
    case CKM_PKCS5_PBKD2:
      return sizeof(SerializePbkd2Params);
    case CKM_RSA_PKCS_OAEP:
      return sizeof(SerializeOaepParams);
    case CKM_PBE_SHA1_DES3_EDE_CBC:
      return sizeof(CK_PBE_PARAMS);
    default:
      return sizeof(SerializeEcdhParams);
  }
}

}  // namespace

// ---- put ----

bool CSerialize::PutItem(u8 tag, u32 length, const void* value, u8* buffer, u32* used, u32 capacity) {
  if (!buffer || !used) {
    TraceMessage("Serialize - No data buffer");
    return false;
  }
  const u64 needed = static_cast<u64>(*used) + kItemHeadSize + length;
  if (needed > capacity) {
    TraceMessage("Serialize - Data buffer too small (size %u, %u bytes needed)", capacity,
                 static_cast<u32>(needed > 0xFFFFFFFFull ? 0xFFFFFFFFull : needed));
    return false;
  }
  // The absent form keeps its size in 24 bits.
  if (!value && length > kAbsentSizeMask) return false;
  u8* at = buffer + *used;
  at[0] = tag;
  if (!value) {
    WriteLe32(at + 1, length | kAbsentMark);
    *used += kItemHeadSize;
    return true;
  }
  WriteLe32(at + 1, length);
  if (length) std::memmove(at + kItemHeadSize, value, length);
  *used += kItemHeadSize + length;
  return true;
}

bool CSerialize::PutU32(u8 tag, u32 value, u8* buffer, u32* used, u32 capacity) {
  u8 bytes[4];
  WriteLe32(bytes, value);
  return PutItem(tag, 4, bytes, buffer, used, capacity);
}

bool CSerialize::PutU32Field(u8 tag, u32 value, u8* buffer, u32* used, u32 capacity) {
  return PutU32(tag, value, buffer, used, capacity);
}

bool CSerialize::PutU32Value(u8 tag, u32 value, u8* buffer, u32* used, u32 capacity) {
  return PutU32(tag, value, buffer, used, capacity);
}

bool CSerialize::PutU32Tag1(u32 value, u8* buffer, u32* used, u32 capacity) {
  return PutU32(kTagU32First, value, buffer, used, capacity);
}

bool CSerialize::PutU32Tag2(u32 value, u8* buffer, u32* used, u32 capacity) {
  return PutU32(kTagU32Second, value, buffer, used, capacity);
}

bool CSerialize::PutU32Tag3(u32 value, u8* buffer, u32* used, u32 capacity) {
  return PutU32(kTagResult, value, buffer, used, capacity);
}

bool CSerialize::PutU32Tag5(u32 value, u8* buffer, u32* used, u32 capacity) {
  return PutU32(kTagU32Fifth, value, buffer, used, capacity);
}

bool CSerialize::PutUlong(u32 value, u8* buffer, u32* used, u32 capacity) {
  return PutU32(kTagU32First, value, buffer, used, capacity);
}

bool CSerialize::PutU32Array(const u32* values, u32 count, u8* buffer, u32* used, u32 capacity) {
  if (count > 0x3FFFFFFF) return false;
  const u32 length = count * 4;
  if (!values) return PutItem(kTagU32Array, length, nullptr, buffer, used, capacity);
  const u32 before = used ? *used : 0;
  if (!PutItem(kTagU32Array, length, values, buffer, used, capacity)) return false;
  u8* at = buffer + before + kItemHeadSize;
  for (u32 i = 0; i < count; ++i) WriteLe32(at + 4 * i, values[i]);
  return true;
}

bool CSerialize::PutBool(bool value, u8* buffer, u32* used, u32 capacity) {
  const u8 byte = value ? 1 : 0;
  return PutItem(kTagBool, 1, &byte, buffer, used, capacity);
}

bool CSerialize::PutVersion(const CK_VERSION* version, u8* buffer, u32* used, u32 capacity) {
  if (!version) return false;
  const u8 bytes[2] = {version->minor, version->major};
  return PutItem(kTagVersion, 2, bytes, buffer, used, capacity);
}

bool CSerialize::PutBlob(const void* bytes, u32 length, u8* buffer, u32* used, u32 capacity) {
  return PutItem(kTagBlob, length, bytes, buffer, used, capacity);
}

bool CSerialize::PutAnsi(const char* text, u32 length, u8* buffer, u32* used, u32 capacity) {
  return PutItem(kTagAnsi, length, text, buffer, used, capacity);
}

bool CSerialize::PutString(const char* text, u8* buffer, u32* used, u32 capacity) {
  if (!text) return PutItem(kTagAnsi, 0, nullptr, buffer, used, capacity);
  return PutItem(kTagAnsi, StrLength(text) + 1, text, buffer, used, capacity);
}

bool CSerialize::PutWide(const char16_t* text, u8* buffer, u32* used, u32 capacity) {
  if (!text) return PutItem(kTagWide, 0, nullptr, buffer, used, capacity);
  const u64 bytes = 2ull * (static_cast<u64>(WStrLength(text)) + 1);
  if (bytes > 0xFFFFFFFFull) return false;
  return PutItem(kTagWide, static_cast<u32>(bytes), text, buffer, used, capacity);
}

bool CSerialize::WriteTemplate(const CK_ATTRIBUTE* attributes, u32 count, u8* destination, u32* room) {
  if (!room || (count && (!attributes || !destination))) return false;
  const u32 capacity = *room;
  u32 written = 0;
  for (u32 i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attributes[i];
    if (static_cast<u64>(written) + 8 > capacity) continue;
    const u32 word = a.pValue ? a.ulValueLen : a.ulValueLen | kTemplateNoValueBits;
    WriteLe32(destination + written, a.type);
    WriteLe32(destination + written + 4, word);
    written += 8;
    if (word & kTemplateNoValueBits) continue;
    if (static_cast<u64>(written) + word > capacity) {
      *room = written;
      return false;
    }
    std::memmove(destination + written, a.pValue, word);
    written += word;
  }
  *room = written;
  return true;
}

bool CSerialize::PutTemplate(const CK_ATTRIBUTE* attributes, u32 count, u8* buffer, u32* used, u32 capacity) {
  if (!buffer || !used) {
    TraceMessage("Serialize - No data buffer");
    return false;
  }
  if (static_cast<u64>(*used) + kItemHeadSize > capacity) {
    TraceMessage("Serialize - Data buffer too small (size %u, %u bytes needed)", capacity,
                 *used + kItemHeadSize);
    return false;
  }
  u8* at = buffer + *used;
  u32 room = capacity - *used - kItemHeadSize;
  if (!WriteTemplate(attributes, count, at + kItemHeadSize, &room)) return false;
  at[0] = kTagTemplate;
  WriteLe32(at + 1, room);
  *used += kItemHeadSize + room;
  return true;
}

// The parameter items after the two heads.
bool CSerialize::PutParameter(const CK_MECHANISM& mechanism, u8* buffer, u32* used, u32 capacity) {
  const u32 declared = mechanism.ulParameterLen;
  if (!IsStructured(mechanism.mechanism))
    return PutItem(kTagMechanismBytes, declared, mechanism.pParameter, buffer, used, capacity);
  const u32 structureSize = StructureSize(mechanism.mechanism);
  if (declared < structureSize) {
    // Shorter than the structure: its fields cannot be read.
    TraceMessage("Serialize - WARNING: Bad parameter length %u expected %u", declared, structureSize);
    return false;
  }
  const u64 computed = structureSize + BufferBytes(mechanism);
  if (declared != computed)
    TraceMessage("Serialize - WARNING: Bad parameter length %u expected %u", declared,
                 static_cast<u32>(computed > 0xFFFFFFFFull ? 0xFFFFFFFFull : computed));
  switch (mechanism.mechanism) {
    case CKM_PKCS5_PBKD2: {
      const auto* p = static_cast<const SerializePbkd2Params*>(mechanism.pParameter);
      return PutU32(kTagMechanismField, p->saltSource, buffer, used, capacity) &&
             PutItem(kTagMechanismBytes, p->ulSaltSourceDataLen, p->pSaltSourceData, buffer, used,
                     capacity) &&
             PutU32(kTagMechanismField, p->iterations, buffer, used, capacity) &&
             PutU32(kTagMechanismField, p->prf, buffer, used, capacity) &&
             PutItem(kTagMechanismBytes, p->ulPrfDataLen, p->pPrfData, buffer, used, capacity) &&
             PutItem(kTagMechanismBytes, p->ulPasswordLen, p->pPassword, buffer, used, capacity);
    }
    case CKM_RSA_PKCS_OAEP: {
      const auto* p = static_cast<const SerializeOaepParams*>(mechanism.pParameter);
      return PutU32(kTagMechanismField, p->hashAlg, buffer, used, capacity) &&
             PutU32(kTagMechanismField, p->mgf, buffer, used, capacity) &&
             PutU32(kTagMechanismField, p->source, buffer, used, capacity) &&
             PutItem(kTagMechanismBytes, p->ulSourceDataLen, p->pSourceData, buffer, used, capacity);
    }
    case CKM_PBE_SHA1_DES3_EDE_CBC: {
      // The IV goes as the length the caller's area takes, or 0 for none.
      const auto* p = static_cast<const CK_PBE_PARAMS*>(mechanism.pParameter);
      return PutItem(kTagMechanismBytes, p->ulPasswordLen, p->pPassword, buffer, used, capacity) &&
             PutItem(kTagMechanismBytes, p->ulSaltLen, p->pSalt, buffer, used, capacity) &&
             PutU32(kTagMechanismField, p->ulIteration, buffer, used, capacity) &&
             PutU32(kTagMechanismField, p->pInitVector ? kPbeIvLength : 0, buffer, used, capacity);
    }
    default: {
      const auto* p = static_cast<const SerializeEcdhParams*>(mechanism.pParameter);
      return PutU32(kTagMechanismField, p->kdf, buffer, used, capacity) &&
             PutItem(kTagMechanismBytes, p->ulSharedDataLen, p->pSharedData, buffer, used, capacity) &&
             PutItem(kTagMechanismBytes, p->ulPublicDataLen, p->pPublicData, buffer, used, capacity);
    }
  }
}

bool CSerialize::PutMechanism(const CK_MECHANISM* mechanism, u8* buffer, u32* used, u32 capacity) {
  if (!mechanism || !used) return false;
  if (!mechanism->pParameter && mechanism->ulParameterLen) return false;
  const u32 before = *used;
  const u32 declared = mechanism->ulParameterLen;
  bool ok = PutU32(kTagMechanismField, mechanism->mechanism, buffer, used, capacity) &&
            PutU32(kTagMechanismField, declared, buffer, used, capacity);
  if (ok && declared) ok = PutParameter(*mechanism, buffer, used, capacity);
  if (!ok) *used = before;
  return ok;
}

// ---- get ----

bool CSerialize::FindItem(u8 tag, u32* length, u8** pointer, u8* area, u32 total) {
  if (!area) return false;
  u32 offset = 0;
  u32 position = 0;
  while (static_cast<u64>(offset) + kItemHeadSize <= total) {
    const u32 word = ReadLe32(area + offset + 1);
    u32 itemLength;
    u8* itemPointer;
    u64 size;
    if (IsAbsentWord(word)) {
      itemLength = word & kAbsentSizeMask;
      itemPointer = nullptr;
      size = kItemHeadSize;
    } else if (static_cast<u64>(offset) + kItemHeadSize + word > total) {
      TraceMessage(
          "Serialize - Bad data buffer at position %u searching tag %u (offset %u, length %u, total %u)",
          position, tag, offset, word, total);
      return false;
    } else {
      itemLength = word;
      itemPointer = area + offset + kItemHeadSize;
      size = kItemHeadSize + static_cast<u64>(word);
    }
    if (area[offset] == tag) {
      area[offset] = static_cast<u8>(tag | 0x80);
      if (length) *length = itemLength;
      if (pointer) *pointer = itemPointer;
      return true;
    }
    offset += static_cast<u32>(size);
    ++position;
  }
  return false;
}

bool CSerialize::GetItemRef(u8 tag, u32* length, u8** pointer, u8* area, u32 total) {
  return FindItem(tag, length, pointer, area, total);
}

bool CSerialize::GetFixed(u8 tag, u32 n, void* destination, u8* area, u32 total) {
  u32 length = 0;
  u8* pointer = nullptr;
  if (!FindItem(tag, &length, &pointer, area, total)) return false;
  if (!pointer || length != n) return false;
  if (destination && n) std::memcpy(destination, pointer, n);
  return destination != nullptr || n == 0;
}

bool CSerialize::GetU32(u8 tag, u32* value, u8* area, u32 total) {
  u8 bytes[4];
  if (!GetFixed(tag, 4, bytes, area, total)) return false;
  if (value) {
    const u32 read = ReadLe32(bytes);
    // The caller's field may sit unaligned in a packed PKCS#11 record.
    std::memcpy(value, &read, sizeof read);
  }
  return true;
}

bool CSerialize::GetU32Exact(u8 tag, u32* value, u8* area, u32 total) {
  return GetU32(tag, value, area, total);
}

bool CSerialize::GetU32Tag1(u32* value, u8* area, u32 total) {
  return GetU32(kTagU32First, value, area, total);
}

bool CSerialize::GetU32Tag2(u32* value, u8* area, u32 total) {
  return GetU32(kTagU32Second, value, area, total);
}

bool CSerialize::GetU32Tag3(u32* value, u8* area, u32 total) {
  return GetU32(kTagResult, value, area, total);
}

bool CSerialize::GetU32Tag5(u32* value, u8* area, u32 total) {
  return GetU32(kTagU32Fifth, value, area, total);
}

bool CSerialize::GetU32Tag1As64(u64* value, u8* area, u32 total) {
  u32 v = 0;
  if (!GetU32(kTagU32First, &v, area, total)) return false;
  if (value) *value = v;
  return true;
}

bool CSerialize::GetBool(bool* value, u8* area, u32 total) {
  u8 byte = 0;
  if (!GetFixed(kTagBool, 1, &byte, area, total)) return false;
  if (value) *value = byte != 0;
  return true;
}

bool CSerialize::GetVersion(CK_VERSION* version, u8* area, u32 total) {
  u8 bytes[2];
  if (!GetFixed(kTagVersion, 2, bytes, area, total)) return false;
  if (version) {
    version->minor = bytes[0];
    version->major = bytes[1];
  }
  return true;
}

bool CSerialize::GetTextFixed(u32 n, char* destination, u8* area, u32 total) {
  return GetFixed(kTagAnsi, n, destination, area, total);
}

bool CSerialize::GetBlobFixed(u32 n, void* destination, u8* area, u32 total) {
  return GetFixed(kTagBlob, n, destination, area, total);
}

bool CSerialize::GetBlobExact(u32 n, void* destination, u8* area, u32 total) {
  return GetFixed(kTagBlob, n, destination, area, total);
}

bool CSerialize::GetDataFixed(u32 n, void* destination, u8* area, u32 total) {
  return GetFixed(kTagBlob, n, destination, area, total);
}

bool CSerialize::GetBlobItem(u32* length, u8** pointer, u8* area, u32 total) {
  return FindItem(kTagBlob, length, pointer, area, total);
}

bool CSerialize::GetBlobRef(u8** pointer, u32* length, u8* area, u32 total) {
  u32 itemLength = 0;
  u8* itemPointer = nullptr;
  if (!FindItem(kTagBlob, &itemLength, &itemPointer, area, total)) return false;
  // Without a place for the pointer only a length-only request is taken.
  if (!pointer && itemPointer) return false;
  if (pointer) *pointer = itemPointer;
  if (length) *length = itemLength;
  return true;
}

bool CSerialize::GetBlobRef64(u8** pointer, u64* length, u8* area, u32 total) {
  u32 n = 0;
  if (!GetBlobRef(pointer, &n, area, total)) return false;
  if (length) *length = n;
  return true;
}

bool CSerialize::GetBlobCopy(void* destination, u32* length, u8* area, u32 total) {
  if (!length) return false;
  if (!destination) return GetBlobRef(nullptr, length, area, total);
  u32 itemLength = 0;
  u8* itemPointer = nullptr;
  if (!FindItem(kTagBlob, &itemLength, &itemPointer, area, total)) return false;
  if (itemPointer) {
    if (itemLength > *length) return false;
    if (itemLength) std::memcpy(destination, itemPointer, itemLength);
  }
  *length = itemLength;
  return true;
}

bool CSerialize::GetBlobCopyU32(void* destination, u32* length, u8* area, u32 total) {
  return GetBlobCopy(destination, length, area, total);
}

bool CSerialize::GetBlobCopy64(void* destination, u64* length, u8* area, u32 total) {
  if (!length) return false;
  u32 n = *length > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<u32>(*length);
  if (!GetBlobCopy(destination, &n, area, total)) return false;
  *length = n;
  return true;
}

bool CSerialize::GetAnsiRef(char** text, u8* area, u32 total) {
  u32 length = 0;
  u8* pointer = nullptr;
  if (!FindItem(kTagAnsi, &length, &pointer, area, total)) return false;
  if (!pointer) {
    if (text) *text = nullptr;
    return true;
  }
  // The text carries its NUL; one without it would be read past the item.
  if (length == 0 || pointer[length - 1] != 0) return false;
  if (text) *text = reinterpret_cast<char*>(pointer);
  return true;
}

bool CSerialize::GetWideRef(char16_t** text, u8* area, u32 total) {
  u32 length = 0;
  u8* pointer = nullptr;
  if (!FindItem(kTagWide, &length, &pointer, area, total)) return false;
  if (!pointer) {
    if (text) *text = nullptr;
    return true;
  }
  if (length < 2 || (length & 1) || pointer[length - 1] != 0 || pointer[length - 2] != 0) return false;
  if (text) *text = reinterpret_cast<char16_t*>(pointer);
  return true;
}

bool CSerialize::GetAnsiDup(char** text, u8* area, u32 total) {
  char* reference = nullptr;
  if (!GetAnsiRef(&reference, area, total)) return false;
  if (!reference) {
    if (text) *text = nullptr;
    return true;
  }
  char* copy = StrDuplicate(reference);
  if (!copy) return false;
  if (text) {
    *text = copy;
  } else {
    std::free(copy);
  }
  return true;
}

bool CSerialize::GetU32Array(u32* array, u32* count, u8* area, u32 total) {
  if (!count) return false;
  u32 length = 0;
  u8* pointer = nullptr;
  if (!FindItem(kTagU32Array, &length, &pointer, area, total)) return false;
  if (length % 4) return false;
  if (!array) {
    *count = pointer ? 0 : length / 4;
    return true;
  }
  if (!pointer) {
    *count = 0;
    return true;
  }
  const u32 n = *count < length / 4 ? *count : length / 4;
  for (u32 i = 0; i < n; ++i) array[i] = ReadLe32(pointer + 4 * i);
  *count = n;
  return true;
}

bool CSerialize::GetU32ArrayCopy(u32** array, u32* count, u8* area, u32 total) {
  if (!array || !count) return false;
  u32 length = 0;
  u8* pointer = nullptr;
  if (!FindItem(kTagU32Array, &length, &pointer, area, total)) return false;
  if (length % 4) return false;
  const u32 n = length / 4;
  if (!pointer || n == 0) {
    *array = nullptr;
    *count = n;
    return true;
  }
  auto* copy = static_cast<u32*>(std::malloc(length));
  if (!copy) return false;
  for (u32 i = 0; i < n; ++i) copy[i] = ReadLe32(pointer + 4 * i);
  *array = copy;
  *count = n;
  return true;
}

// ---- templates ----

bool CSerialize::ParseTemplate(u8* area, u32 length, CK_ATTRIBUTE* attributes, u32* count) {
  if (!count || (*count && !attributes)) return false;
  u32 offset = 0;
  u32 read = 0;
  while (length - offset >= 8 && read < *count) {
    CK_ATTRIBUTE& a = attributes[read];
    const u32 type = ReadLe32(area + offset);
    const u32 word = ReadLe32(area + offset + 4);
    offset += 8;
    a.type = type;
    if (word & kTemplateNoValueBits) {
      a.pValue = nullptr;
      a.ulValueLen = 0;
    } else {
      if (word > length - offset) return false;
      a.pValue = area + offset;
      a.ulValueLen = word;
      offset += word;
    }
    ++read;
  }
  *count = read;
  return true;
}

bool CSerialize::ReadTemplateValues(const u8* area, u32 length, CK_ATTRIBUTE* attributes, u32 count) {
  if (count && !attributes) return false;
  u32 offset = 0;
  u32 read = 0;
  while (length - offset >= 8 && read < count) {
    CK_ATTRIBUTE& a = attributes[read];
    const u32 type = ReadLe32(area + offset);
    const u32 word = ReadLe32(area + offset + 4);
    if (type != a.type) return false;
    offset += 8;
    if (word == CK_UNAVAILABLE_INFORMATION) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    } else if (!a.pValue) {
      a.ulValueLen = word & 0x0FFFFFFF;
    } else if (a.ulValueLen < word) {
      // Too short for the value: the caller's buffer stays its own, and the
      // length says "unavailable" as a local call would.
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    } else {
      if (word > length - offset) return false;
      if (word) std::memcpy(a.pValue, area + offset, word);
      a.ulValueLen = word;
      offset += word;
    }
    ++read;
  }
  return true;
}

bool CSerialize::GetTemplate(CK_ATTRIBUTE* attributes, u32* count, u8* area, u32 total) {
  if (!count) return false;
  u32 length = 0;
  u8* pointer = nullptr;
  if (!FindItem(kTagTemplate, &length, &pointer, area, total)) return false;
  if (!pointer) {
    *count = 0;
    return true;
  }
  return ParseTemplate(pointer, length, attributes, count);
}

bool CSerialize::GetTemplateValues(CK_ATTRIBUTE* attributes, u32 count, u8* area, u32 total) {
  u32 length = 0;
  u8* pointer = nullptr;
  if (!FindItem(kTagTemplate, &length, &pointer, area, total)) return false;
  if (!pointer) return true;
  return ReadTemplateValues(pointer, length, attributes, count);
}

// ---- mechanisms ----

bool CSerialize::GetMechanism(CK_MECHANISM* mechanism, u8* area, u32 total) {
  if (!mechanism) return false;
  u32 type = 0;
  u32 parameterLength = 0;
  if (!GetU32Exact(kTagMechanismField, &type, area, total) ||
      !GetU32Exact(kTagMechanismField, &parameterLength, area, total))
    return false;
  mechanism->mechanism = type;
  mechanism->pParameter = nullptr;
  mechanism->ulParameterLen = 0;
  if (parameterLength == 0) return true;
  if (!IsStructured(type)) {
    u32 length = 0;
    u8* pointer = nullptr;
    if (!GetItemRef(kTagMechanismBytes, &length, &pointer, area, total)) return false;
    mechanism->pParameter = pointer;
    mechanism->ulParameterLen = length;
    return true;
  }
  std::memset(mechanismScratch_, 0, sizeof mechanismScratch_);
  u64 sum = StructureSize(type);
  bool ok;
  u32 a = 0, b = 0, c = 0;
  u8 *pa = nullptr, *pb = nullptr, *pc = nullptr;
  switch (type) {
    case CKM_PKCS5_PBKD2: {
      SerializePbkd2Params p{};
      ok = GetU32Exact(kTagMechanismField, &p.saltSource, area, total) &&
           GetItemRef(kTagMechanismBytes, &a, &pa, area, total) &&
           GetU32Exact(kTagMechanismField, &p.iterations, area, total) &&
           GetU32Exact(kTagMechanismField, &p.prf, area, total) &&
           GetItemRef(kTagMechanismBytes, &b, &pb, area, total) &&
           GetItemRef(kTagMechanismBytes, &c, &pc, area, total);
      p.pSaltSourceData = pa;
      p.ulSaltSourceDataLen = a;
      p.pPrfData = pb;
      p.ulPrfDataLen = b;
      p.pPassword = pc;
      p.ulPasswordLen = c;
      sum += static_cast<u64>(a) + b + c;
      std::memcpy(mechanismScratch_, &p, sizeof p);
      break;
    }
    case CKM_RSA_PKCS_OAEP: {
      SerializeOaepParams p{};
      ok = GetU32Exact(kTagMechanismField, &p.hashAlg, area, total) &&
           GetU32Exact(kTagMechanismField, &p.mgf, area, total) &&
           GetU32Exact(kTagMechanismField, &p.source, area, total) &&
           GetItemRef(kTagMechanismBytes, &a, &pa, area, total);
      p.pSourceData = pa;
      p.ulSourceDataLen = a;
      sum += a;
      std::memcpy(mechanismScratch_, &p, sizeof p);
      break;
    }
    case CKM_PBE_SHA1_DES3_EDE_CBC: {
      CK_PBE_PARAMS p{};
      u32 output = 0;
      ok = GetItemRef(kTagMechanismBytes, &a, &pa, area, total) &&
           GetItemRef(kTagMechanismBytes, &b, &pb, area, total) &&
           GetU32Exact(kTagMechanismField, &p.ulIteration, area, total) &&
           GetU32Exact(kTagMechanismField, &output, area, total) && (output == 0 || output == kPbeIvLength);
      p.pPassword = pa;
      p.ulPasswordLen = a;
      p.pSalt = pb;
      p.ulSaltLen = b;
      // The IV is written after the record and goes back with the reply.
      if (output) p.pInitVector = mechanismScratch_ + kMechanismOutputOffset;
      std::memcpy(mechanismScratch_, &p, sizeof p);
      break;
    }
    default: {
      SerializeEcdhParams p{};
      ok = GetU32Exact(kTagMechanismField, &p.kdf, area, total) &&
           GetItemRef(kTagMechanismBytes, &a, &pa, area, total) &&
           GetItemRef(kTagMechanismBytes, &b, &pb, area, total);
      p.pSharedData = pa;
      p.ulSharedDataLen = a;
      p.pPublicData = pb;
      p.ulPublicDataLen = b;
      sum += static_cast<u64>(a) + b;
      std::memcpy(mechanismScratch_, &p, sizeof p);
      break;
    }
  }
  if (!ok || sum > 0xFFFFFFFFull) return false;
  mechanism->pParameter = mechanismScratch_;
  mechanism->ulParameterLen = static_cast<u32>(sum);
  return true;
}

bool CSerialize::MechanismOutput(const CK_MECHANISM& mechanism, u8** area, u32* length) {
  if (mechanism.mechanism != CKM_PBE_SHA1_DES3_EDE_CBC || !mechanism.pParameter ||
      mechanism.ulParameterLen < sizeof(CK_PBE_PARAMS))
    return false;
  CK_PBE_PARAMS p;
  std::memcpy(&p, mechanism.pParameter, sizeof p);
  if (!p.pInitVector) return false;
  *area = p.pInitVector;
  *length = kPbeIvLength;
  return true;
}

void CSerialize::MoveMechanism(CK_MECHANISM* mechanism, u8* scratch) {
  static_assert(kMechanismOutputOffset >= sizeof(CK_PBE_PARAMS) && kMechanismOutputSize >= kPbeIvLength);
  if (mechanism->pParameter != mechanismScratch_) return;
  std::memcpy(scratch, mechanismScratch_, kMechanismScratchSize);
  mechanism->pParameter = scratch;
  u8* output = nullptr;
  u32 length = 0;
  if (MechanismOutput(*mechanism, &output, &length) && output == mechanismScratch_ + kMechanismOutputOffset) {
    output = scratch + kMechanismOutputOffset;
    // The record is byte-packed: its pointer field is written as bytes.
    std::memcpy(scratch + offsetof(CK_PBE_PARAMS, pInitVector), &output, sizeof output);
  }
}
