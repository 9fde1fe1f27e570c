// The file-system side of CCardSetec: directories, transparent files, PIN
// objects and key files, deletion, erasure and the diagnostic listing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "cards/CardSetec.h"
#include "core/Buffer.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kInsEraseBinary = 0x0E;
constexpr u8 kInsLockFile = 0x76;
constexpr u8 kInsOldRsa = 0x8C;
constexpr u8 kInsList = 0xAA;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsCreateFile = 0xE0;
constexpr u8 kInsDeleteFile = 0xE4;
constexpr u32 kAnswer = 256;
constexpr u32 kKeyBufferSize = 1200;
constexpr u32 kSizeUnset = 0xFFFFFFFF;

u16 LastFid(const CardPath* path) {
  return static_cast<u16>((path->value[path->length - 2] << 8) | path->value[path->length - 1]);
}

// The path with its last file id left off.
void ParentOf(const CardPath* path, CardPath* parent) {
  *parent = CardPath{};
  CardPathSet(parent, path->value, path->length >= 2 ? path->length - 2 : 0);
}

// False when the path is as deep as a path record goes (a card that lists
// a directory inside itself ends there).
bool ChildOf(const CardPath* path, const u8* fid, CardPath* child) {
  if (path->length + 2 > kCardPathInline) return false;
  u8 bytes[kCardPathInline];
  std::memcpy(bytes, path->value, path->length);
  bytes[path->length] = fid[0];
  bytes[path->length + 1] = fid[1];
  *child = CardPath{};
  return CardPathSet(child, bytes, path->length + 2);
}

class Wiped {
 public:
  explicit Wiped(u32 n) : bytes_(new (std::nothrow) u8[n ? n : 1]()), size_(n) {}
  ~Wiped() {
    if (bytes_) {
      SecureWipe(bytes_, size_);
      delete[] bytes_;
    }
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  u8* get() const { return bytes_; }

 private:
  u8* bytes_;
  u32 size_;
};

}  // namespace

CK_RV CCardSetec::SelectParent(const CardPath* path) {
  if (path->length <= 2) return CKR_OK;
  CardPath parent;
  ParentOf(path, &parent);
  CK_RV rv = SelectPath(&parent);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to select current directory");
  return rv;
}

u8 CCardSetec::MapAccessCondition(u8 condition) {
  switch (condition) {
    case kAccessNever:
      return 0xF0;
    case 0x01:
      return 0x10;
    case 0x02:
      return 0x20;
    case kAccessOfficer:
      return 0x40;
    case kAccessAlways:
      return 0x00;
    default:
      return 0xF0;
  }
}

CK_RV CCardSetec::FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, const u8* aid,
                                   u32 aidLength, u8* header, u32* headerLength) {
  if (!header || !headerLength || !access || *headerLength < kSetecHeaderSize) return CKR_DEVICE_ERROR;
  const bool directory = kind == kSetecFileDirectory;
  const bool keyFile = kind == kSetecFileKey;
  static const u8 kDescriptors[] = {0x00, 0x01, 0x38, 0x09, 0x08};
  if (kind < kSetecFileTransparent || kind > kSetecFileKey) return CKR_DEVICE_ERROR;
  u32 n = 0;
  header[n++] = 0x6F;
  header[n++] = 0;
  const u8 fixed[] = {0x81,
                      0x02,
                      static_cast<u8>(size >> 8),
                      static_cast<u8>(size),
                      0x82,
                      0x01,
                      kDescriptors[kind],
                      0x83,
                      0x02,
                      static_cast<u8>(fid >> 8),
                      static_cast<u8>(fid),
                      0x85,
                      0x03,
                      static_cast<u8>(directory ? 0x03 : 0x01),
                      0x00,
                      0x00,
                      0x86,
                      0x06};
  std::memcpy(header + n, fixed, sizeof fixed);
  n += sizeof fixed;
  header[n++] = MapAccessCondition(keyFile ? access[kSetecAccess3File] : access[kSetecAccess1]);
  header[n++] = MapAccessCondition(kAccessAlways);
  header[n++] = MapAccessCondition(directory ? access[kSetecAccess4]
                                   : keyFile ? kAccessAlways
                                             : access[kSetecAccess2]);
  header[n++] = MapAccessCondition(directory ? access[kSetecAccess3Directory] : access[kSetecAccess4]);
  header[n++] = MapAccessCondition(kAccessNever);
  header[n++] = MapAccessCondition(kAccessNever);
  if (directory) {
    const u32 length = std::min<u32>(aid ? aidLength : 0, 16);
    header[n++] = 0x84;
    header[n++] = static_cast<u8>(length);
    if (length) std::memcpy(header + n, aid, length);
    n += length;
  }
  header[1] = static_cast<u8>(n - 2);
  *headerLength = n;
  return CKR_OK;
}

CK_RV CCardSetec::CreateFileWithHeader(const CardPath* path, const u8* header, u32 length) {
  return CreateOrReuse(path, header, length, 0x80);
}

CK_RV CCardSetec::CreateOrReuse(const CardPath* path, const u8* header, u32 length, u8 eraseP1) {
  reusedFile_ = false;
  CK_RV rv =
      Command(kInsCreateFile, 0x00, 0x00, header, length, nullptr, nullptr, nullptr, kCardTimeoutCreate);
  if (rv == CKR_OK) return CKR_OK;
  CardPath existing{};
  CardPathCopy(&existing, *path);
  if (SelectPath(&existing) != CKR_OK) return rv;
  // The file is there already: reused only once its content is gone.
  CK_RV erased =
      Command(kInsEraseBinary, eraseP1, 0x00, nullptr, 0, nullptr, nullptr, nullptr, kCardTimeoutCreate);
  if (erased != CKR_OK) {
    TraceMessage("CardSetec - Failed to erase existing file");
    return erased;
  }
  reusedFile_ = true;
  return CKR_OK;
}

CK_RV CCardSetec::CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef*,
                                  CardPath* path) {
  if (!path || !access || path->length < 2) {
    TraceMessage("CardSetec - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv = SelectParent(path);
  if (rv != CKR_OK) return rv;
  if ((size == 0 || size == kSizeUnset) && selectedSize_ > 128) size = selectedSize_ - 128;
  if (size == kSizeUnset) size = 0;
  u8 header[kSetecHeaderSize + 16];
  u32 headerLength = sizeof header;
  rv = FormatFileHeader(kSetecFileDirectory, LastFid(path), size, access, name ? name->value : nullptr,
                        name ? name->length : 0, header, &headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to format header");
    return rv;
  }
  rv = Command(kInsCreateFile, 0x00, 0x00, header, headerLength, nullptr, nullptr, nullptr,
               kCardTimeoutCreate);
  if (rv == CKR_OBJECT_EXISTS_CARD) {
    // Taken to mean "exists" only when the directory is really there.
    CardPath existing{};
    CardPathCopy(&existing, *path);
    if (SelectPath(&existing) == CKR_OK) {
      TraceMessage("CardSetec - Failed to create DF, but we ignore this error");
      return CKR_OK;
    }
    TraceMessage("CardSetec - Failed to create DF, and it cannot be selected");
    return CKR_DEVICE_ERROR;
  }
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to create file header");
  return rv;
}

CK_RV CCardSetec::CreateTransparent(u32 size, const ByteString* data, const u8* access, CardPath* path,
                                    bool cos44) {
  if (!path || !access || path->length < 4) {
    TraceMessage("CardSetec - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  const u32 content = data ? data->length : 0;
  if (size == 0) size = content;
  if (size != kSizeUnset && size < content) {
    if (cos44) {
      TraceMessage("CardSetec - File too small (%u bytes needed)", content);
    } else {
      TraceMessage("CardSetec - File too small (%d bytes needed)", static_cast<int>(content));
    }
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv = SelectParent(path);
  if (rv != CKR_OK) return rv;
  if (size == kSizeUnset) {
    const u32 reserve = cos44 ? 128 : 64;
    size = selectedSize_ > reserve ? selectedSize_ - reserve : content;
    if (size < content) {
      TraceMessage("CardSetec - File too small (%u bytes needed)", content);
      return CKR_DEVICE_ERROR;
    }
  }
  const u32 allocated = (size + 32 + 63) / 64 * 64 - 32;
  u8 header[kSetecHeaderSize];
  u32 headerLength = sizeof header;
  rv = FormatFileHeader(kSetecFileTransparent, LastFid(path), allocated, access, nullptr, 0, header,
                        &headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to format header");
    return rv;
  }
  rv = CreateFileWithHeader(path, header, headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to create file header");
    return rv;
  }
  if (!reusedFile_) selectedSize_ = allocated;
  if (content) {
    rv = WriteBinary(0, data->value, content);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to write file content");
      return rv;
    }
  }
  if (cos44) {
    rv = Command(0x44, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr, kCardTimeoutCreate);
    if (rv != CKR_OK) TraceMessage("CardSetec - Failed to activate file");
    return rv;
  }
  if (access[kSetecAccess2] != kAccessAlways) {
    const u8 fid[] = {path->value[path->length - 2], path->value[path->length - 1]};
    rv = Command(kInsLockFile, 0x03, MapAccessCondition(access[kSetecAccess2]), fid, sizeof fid, nullptr,
                 nullptr, nullptr);
    if (rv != CKR_OK) TraceMessage("CardSetec - Failed to lock file");
  }
  return rv;
}

CK_RV CCardSetec::CreateFile(u32 size, const ByteString* data, const u8* access, PinRef*, CardPath* path) {
  return CreateTransparent(size, data, access, path, false);
}

void CCardSetec::FillPinContent(u16 fid, u8* content, u32 length, const PinRef* pin, const char* unblockPin,
                                bool cos44) const {
  if (!pin || pin->length < 8) return;
  // Where the unblocking value goes, and the object of the officer's key.
  const bool pinObject = cos44 ? (fid == 0x0001 || fid == 0x0002) : (fid == 0x0000 || fid == 0x0040);
  const u32 pukAt = cos44 ? 9 : 13;
  const u32 pinMinimum = cos44 ? 17 : 21;
  if (pinObject && length >= pinMinimum) {
    bool unset = true;
    for (u32 i = pukAt; i < pukAt + 8; ++i) unset = unset && content[i] == 0xFF;
    if (unset) {
      if (unblockPin && unblockPin[0]) {
        const size_t n = std::min<size_t>(std::strlen(unblockPin), 8);
        std::memcpy(content + pukAt, unblockPin, n);
      } else {
        std::memcpy(content + pukAt, pin->value, 8);
      }
    }
  }
  const u32 keyAt = cos44 ? 1 : 3;
  const u32 keyMinimum = cos44 ? 24 : 19;
  if (fid == 0x0080 && length >= keyMinimum) {
    std::memcpy(content + keyAt, pin->value, 8);
    std::memcpy(content + keyAt + 8, pin->value + (pin->length < 16 ? 0 : 8), 8);
  }
}

CK_RV CCardSetec::CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin,
                                  CardPath* path, const char* unblockPin) {
  if (!path || !access || path->length < 4) {
    TraceMessage("CardSetec - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  const u32 content = data ? data->length : 0;
  if (size == 0) size = content;
  CK_RV rv = SelectParent(path);
  if (rv != CKR_OK) return rv;
  const u16 fid = LastFid(path);
  Wiped filled(content);
  if (!filled.get()) return CKR_HOST_MEMORY;
  if (content) std::memcpy(filled.get(), data->value, content);
  FillPinContent(fid, filled.get(), content, pin, unblockPin, false);
  u8 header[kSetecHeaderSize];
  u32 headerLength = sizeof header;
  rv = FormatFileHeader(kSetecFilePin, fid, size, access, nullptr, 0, header, &headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to format header");
    return rv;
  }
  rv = Command(kInsCreateFile, 0x00, 0x00, header, headerLength, nullptr, nullptr, nullptr,
               kCardTimeoutCreate);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to create file header");
    return rv;
  }
  selectedSize_ = size;
  if (content) {
    SecretScope secret(this);
    rv = WriteBinary(0, filled.get(), content);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to write file content");
      return rv;
    }
  }
  if (access[kSetecAccess2] != kAccessAlways) {
    const u8 id[] = {static_cast<u8>(fid >> 8), static_cast<u8>(fid)};
    rv = Command(kInsLockFile, 0x02, MapAccessCondition(access[kSetecAccess2]), id, sizeof id, nullptr,
                 nullptr, nullptr);
    if (rv != CKR_OK) TraceMessage("CardSetec - Failed to lock file");
  }
  return rv;
}

CK_RV CCardSetec::EncodeKeyComponent(const u8* value, u32 length, u8* target, u32* targetLength, u8 shift) {
  if (!value || !length || !target || !targetLength || length + 3 > *targetLength || length + 1 > 0xFF) {
    return CKR_DEVICE_ERROR;
  }
  target[0] = 0x80;
  target[1] = static_cast<u8>(length + 1);
  u32 n = *targetLength - 2;
  u8 s = shift;
  CK_RV rv = NormalizeNumber(true, value, length, target + 2, &n, &s);
  if (rv != CKR_OK) return rv;
  *targetLength = n + 2;
  return CKR_OK;
}

CK_RV CCardSetec::FormatKey(const CardKeyPair* key, u8* buffer, u32* length) {
  if (!key || !buffer || !length || key->modulusBits < 512 || *length < 12) {
    TraceMessage("CardSetec - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  const bool crt = key->form == 2;
  const bool cos34 = cardType_ == kCardTypeSetCos34;
  u32 n = 2;
  if (cos34) {
    buffer[n++] = 0x02;
    buffer[n++] = crt ? 0x81 : 0x80;
    buffer[n++] = crt ? 0x05 : 0x02;
  } else {
    buffer[n++] = 0x05;
    buffer[n++] = crt ? 0x91 : 0x90;
    buffer[n++] = static_cast<u8>(key->modulusBits >> 8);
    buffer[n++] = static_cast<u8>(key->modulusBits);
    buffer[n++] = 0x00;
    buffer[n++] = crt ? 0x06 : 0x04;
  }
  struct Component {
    const u8* value;
    u32 length;
    u8 shift;
  };
  Component parts[6];
  u32 count = 0;
  if (crt) {
    parts[count++] = {key->prime2.value, key->prime2.length, 0xFF};
    parts[count++] = {key->prime1.value, key->prime1.length, 0};
    parts[count++] = {key->coefficient.value, key->coefficient.length, 0};
    parts[count++] = {key->exponent2.value, key->exponent2.length, 0xFF};
    parts[count++] = {key->exponent1.value, key->exponent1.length, 0xFF};
  } else {
    parts[count++] = {key->modulus.value, key->modulus.length, 0xFF};
    parts[count++] = {key->privateExponent.value, key->privateExponent.length, 0xFF};
    if (!cos34) parts[count++] = {key->sixth.value, key->sixth.length, 0xFF};
  }
  if (!cos34) parts[count++] = {key->publicExponent.value, key->publicExponent.length, 0xFF};
  for (u32 i = 0; i < count; ++i) {
    u32 room = *length - n;
    if (!parts[i].length ||
        EncodeKeyComponent(parts[i].value, parts[i].length, buffer + n, &room, parts[i].shift) != CKR_OK) {
      TraceMessage("CardSetec - Failed to format key");
      return CKR_DEVICE_ERROR;
    }
    n += room;
  }
  buffer[0] = static_cast<u8>((n - 2) >> 8);
  buffer[1] = static_cast<u8>(n - 2);
  *length = n;
  return CKR_OK;
}

CK_RV CCardSetec::WriteKey(const CardPath*, const u8* data, u32 length) {
  SecretScope secret(this);
  // The length goes last, so that a key file is never seen half written.
  CK_RV rv = length > 2 ? WriteBinary(2, data + 2, length - 2) : CKR_DEVICE_ERROR;
  if (rv == CKR_OK) rv = WriteBinary(0, data, 2);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to write key");
  return rv;
}

CK_RV CCardSetec::GenerateKeyOnCard(const CardPath* path, CardKeyPair* key) {
  const u32 e = key->publicExponent.length;
  if (e > 4) {
    TraceMessage("CardSetec - Public exponent too big");
    return CKR_DEVICE_ERROR;
  }
  if (key->modulusBits != 512 && key->modulusBits != 768 && key->modulusBits != 1024) {
    TraceMessage("CardSetec - Bad modulus length, only 512/768/1024 supported");
    return CKR_DEVICE_ERROR;
  }
  const bool crt = key->form == 2;
  u8 data[16];
  u32 n = 0;
  data[n++] = 0x05;
  data[n++] = crt ? 0x91 : 0x90;
  data[n++] = static_cast<u8>(key->modulusBits >> 8);
  data[n++] = static_cast<u8>(key->modulusBits);
  data[n++] = 0x00;
  data[n++] = crt ? 0x06 : 0x04;
  data[n++] = static_cast<u8>(e + 1);
  data[n++] = 0x00;
  std::memcpy(data + n, key->publicExponent.value, e);
  n += e;
  CK_RV rv = Command(kInsOldRsa, 0x03, 0x00, data, n, nullptr, nullptr, nullptr, kCardTimeoutKeyGeneration);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to generate key");
    return rv;
  }
  CardPath keyPath{};
  CardPathCopy(&keyPath, *path);
  rv = ReadPublicKey(&keyPath, key);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to read modulus");
  return rv;
}

CK_RV CCardSetec::GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key || !access || !path || path->length < 4) {
    TraceMessage("CardSetec - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  if (key->generate && cardType_ == kCardTypeSetCos34) {
    TraceMessage("CardSetec - Onboard key generation not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV rv = SelectParent(path);
  if (rv != CKR_OK) return rv;
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to verify pin");
      return rv;
    }
  }
  if (key->form == 0) key->form = 2;
  const u32 e = key->publicExponent.length;
  u32 fileSize = key->form == 1                   ? key->modulusBits / 8 * 3 + e + 20
                 : cardType_ == kCardTypeSetCos44 ? 512
                                                  : key->modulusBits / 16 * 5 + e + 26;
  Wiped formatted(kKeyBufferSize);
  if (!formatted.get()) return CKR_HOST_MEMORY;
  u32 formattedLength = 0;
  if (!key->generate) {
    formattedLength = cardType_ == kCardTypeSetCos44 ? kKeyBufferSize : std::min(fileSize, kKeyBufferSize);
    rv = FormatKey(key, formatted.get(), &formattedLength);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Format key failed");
      return rv;
    }
  }
  u8 header[kSetecHeaderSize];
  u32 headerLength = sizeof header;
  rv = FormatFileHeader(kSetecFileKey, LastFid(path), fileSize, access, nullptr, 0, header, &headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to format header");
    return rv;
  }
  rv = CreateFileWithHeader(path, header, headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to create file header");
    return rv;
  }
  if (!reusedFile_) selectedSize_ = fileSize;
  if (key->generate) {
    rv = GenerateKeyOnCard(path, key);
    if (rv != CKR_OK) TraceMessage("CardSetec - Failed to generate key");
    return rv;
  }
  rv = WriteKey(path, formatted.get(), formattedLength);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to write key");
  return rv;
}

CK_RV CCardSetec::DeleteFileByPath(const CardPath* path) {
  if (!path || path->length <= 2) return CKR_OK;
  const u16 fid = LastFid(path);
  if (fid == 0x3F00 || fid == 0x2F01) return CKR_OK;
  CardPath parent;
  ParentOf(path, &parent);
  CK_RV rv = SelectPath(&parent);
  if (rv != CKR_OK) {
    // Nothing can be said of a file in a directory that is not there.
    TraceMessage("CardSetec - Directory not available");
    return rv;
  }
  const u8 id[] = {static_cast<u8>(fid >> 8), static_cast<u8>(fid)};
  rv = Command(kInsDeleteFile, 0x00, 0x00, id, sizeof id, nullptr, nullptr, nullptr);
  if (rv == CKR_OK) return CKR_OK;
  CardPath file{};
  CardPathCopy(&file, *path);
  if (SelectPath(&file) != CKR_OK) {
    TraceMessage("CardSetec - File not available");
    return CKR_OK;
  }
  if (Command(kInsEraseBinary, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr) == CKR_OK) {
    TraceMessage("CardSetec - File erased");
  }
  return rv;
}

CK_RV CCardSetec::DeleteTree(const CardPath* path) {
  if (!path) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_OK;
  for (u8 round : {0x01, 0x00}) {
    CardPath here{};
    CardPathCopy(&here, *path);
    rv = SelectPath(&here);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to select");
      continue;
    }
    u16 sw = 0;
    rv = SendCommand(classByte_, kInsList, 0x00, round, nullptr, 0, nullptr, nullptr, &sw);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to list");
      continue;
    }
    u8 list[64];
    u32 got = 0;
    if ((sw >> 8) == 0x61) {
      got = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, sizeof list);
      rv = Command(kInsGetResponse, 0, 0, nullptr, 0, list, &got, nullptr);
      if (rv != CKR_OK) {
        TraceMessage("CardSetec - Failed to get response");
        continue;
      }
    } else if (sw != 0x9000) {
      TraceMessage("CardSetec - Bad response from list");
      rv = MapStatusWord(sw);
      continue;
    }
    for (u32 at = got & ~1u; at >= 2; at -= 2) {
      CardPath child;
      if (!ChildOf(path, list + at - 2, &child)) return CKR_DEVICE_ERROR;
      if (round == 0x01) DeleteTree(&child);
      rv = DeleteFileByPath(&child);
    }
  }
  return rv;
}

CK_RV CCardSetec::DeleteFile(const CardPath* path, PinRef* pin) {
  if (!path) return CKR_FUNCTION_FAILED;
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv = DeleteFileByPath(path);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to delete file");
  return rv;
}

CK_RV CCardSetec::EraseCard(PinRef* pin) {
  if (pin && pin->kind && VerifyPinChecked(pin) != CKR_OK) {
    TraceMessage("CardSetec - Failed to verify pin, will try to delete anyway");
  }
  CardPath master{};
  const u8 mf[] = {0x3F, 0x00};
  CardPathSet(&master, mf, sizeof mf);
  CK_RV rv = DeleteTree(&master);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to delete all files");
  return rv;
}

CK_RV CCardSetec::ListKind(u8 p2, u8* list, u32* length) {
  u16 sw = 0;
  u32 got = kAnswer;
  CK_RV rv = SendCommand(0x80, kInsList, 0x00, p2, nullptr, 0, list, &got, &sw);
  if (rv == CKR_OK && (sw >> 8) == 0x6C) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = SendCommand(0x80, kInsList, 0x00, p2, nullptr, 0, list, &got, &sw);
  }
  if (rv == CKR_OK && (sw >> 8) == 0x61) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = SendCommand(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, list, &got, &sw);
  }
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  *length = rv == CKR_OK ? got : 0;
  return rv;
}

u32 CCardSetec::ListTree(const CardPath* directory, CBuffer* out, bool readContents) {
  u32 found = 0;
  CardPath here{};
  CardPathCopy(&here, *directory);
  if (SelectPath(&here) != CKR_OK) return 0;
  u8 list[kAnswer];
  u32 got = 0;
  if (ListKind(0x02, list, &got) == CKR_OK) {
    for (u32 at = 0; at + 2 <= got; at += 2) {
      CardPath child;
      if (!ChildOf(directory, list + at, &child) || SelectPath(&child) != CKR_OK) continue;
      char text[8];
      std::snprintf(text, sizeof text, "%02X%02X;", list[at], list[at + 1]);
      if (out) out->Append(text, static_cast<u32>(std::strlen(text)));
      ++found;
      for (u32 offset = 0; readContents && offset < selectedSize_;) {
        u8 data[kAnswer];
        u32 part = std::min<u32>(responseChunk_, selectedSize_ - offset);
        if (Command(kInsReadBinary, static_cast<u8>(offset >> 8), static_cast<u8>(offset), nullptr, 0, data,
                    &part, nullptr) != CKR_OK ||
            part == 0) {
          break;
        }
        offset += part;
      }
    }
  }
  here = CardPath{};
  CardPathCopy(&here, *directory);
  if (SelectPath(&here) != CKR_OK) return found;
  if (ListKind(0x01, list, &got) == CKR_OK) {
    for (u32 at = 0; at + 2 <= got; at += 2) {
      CardPath child;
      if (ChildOf(directory, list + at, &child)) found += ListTree(&child, out, readContents);
    }
  }
  return found;
}

CK_RV CCardSetec::ListFiles(const CardPath* directory, CBuffer* out, bool readContents) {
  if (out) out->Clear();
  CardPath master{};
  const u8 mf[] = {0x3F, 0x00};
  CardPathSet(&master, mf, sizeof mf);
  return static_cast<CK_RV>(ListTree(directory ? directory : &master, out, readContents));
}
