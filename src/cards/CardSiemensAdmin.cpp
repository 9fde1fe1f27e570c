// The administrative half of the CardOS driver: the secured channel, the
// administration key's life from the factory state to the issuer's key,
// formatting, erasing and the creation of files, PIN objects and keys.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <new>
#include <string_view>

#include "cards/CardSiemens.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "crypto/SoftDigest.h"
#include "system/Protect.h"

namespace {

constexpr u8 kInsEraseFiles = 0x06;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsFormat = 0x40;
constexpr u8 kInsGenerateKey = 0x46;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsPutData = 0xDA;
constexpr u8 kInsCreateFile = 0xE0;
constexpr u8 kInsDeleteFile = 0xE4;
constexpr u32 kMacLength = 8;
constexpr u32 kAdminKeyLength = 16;
constexpr u32 kChangeBlockLength = 32;
constexpr u32 kSecretLength = 8;
constexpr u32 kMaxPinContent = 229;
constexpr u32 kSecuredMax = 255;

// Indexes of the generic access-condition bytes.
constexpr u32 kAccess1 = 0;
constexpr u32 kAccess2 = 1;
constexpr u32 kAccess3Directory = 3;
constexpr u32 kAccess4 = 4;
constexpr u8 kGenericNever = 0x00;
constexpr u8 kGenericAlways = 0xFF;
constexpr u8 kGenericOfficer = 0x80;

// The transport values of the generations as the maker ships them.
struct TransportDefaults {
  const char* suffix;
  const char* change;
  const char* key;
};
const TransportDefaults kTransport[] = {
    {"4", "3c71a9e05b2d84f60e93c7a16d58f02b97e41a3c58b60df27ac9e3154b862f09", "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"},
    {"5", "e26b0f938dc147a50b7e9c2d36f18a4419d5bb0273ce6f48a10d5e97c32b86f1", "9e07c3d148b25af6e0197d3c86a4b25f"},
};

// The channel encryption key of the AES generation comes from the
// administration key and this value.
const u8 kAesChannelConstant[16] = {0x43, 0x61, 0x72, 0x64, 0x4F, 0x53, 0x20, 0x35,
                                    0x20, 0x63, 0x68, 0x61, 0x6E, 0x6E, 0x65, 0x6C};

u8 Generic(const u8* access, u32 index) { return access ? access[index] : kGenericAlways; }

// A hex setting, or one in the protected form, into exactly n bytes.
bool DecodeSetting(char* text, u32 capacity, u8* out, u32 n) {
  if (std::strncmp(text, "0x", 2) != 0 && std::strlen(text) != 2 * n) {
    if (!ProtectText(false, "SmartCard", text, capacity, true)) return false;
  }
  const char* hex = std::strncmp(text, "0x", 2) == 0 ? text + 2 : text;
  if (std::strlen(hex) != 2 * n) return false;
  return HexDecode(hex, 2 * n, out, n) == static_cast<int>(n);
}

}  // namespace

// ---- the channel ----

void CCardSiemens::ClearChannelKeys() {
  adminKey_.Erase();
  encryptionKey_.Erase();
  adminKeyConfirmed_ = false;
}

bool CCardSiemens::TransportValues(u8 change[32], u8 defaultKey[16]) {
  const TransportDefaults& row = kTransport[std::string_view(TransportSuffix()) == "5" ? 1 : 0];
  char name[40];
  char text[160];
  bool ok = HexDecode(row.change, kChangeBlockLength * 2, change, kChangeBlockLength) ==
                static_cast<int>(kChangeBlockLength) &&
            HexDecode(row.key, kAdminKeyLength * 2, defaultKey, kAdminKeyLength) == static_cast<int>(kAdminKeyLength);
  std::snprintf(name, sizeof name, "CardOsFactoryChange%s", row.suffix);
  if (ok && GetSettingText("SmartCard", name, 0, text, sizeof text)) {
    ok = DecodeSetting(text, sizeof text, change, kChangeBlockLength);
    if (!ok) TraceMessage("CardSiemens - Bad setting %s", name);
  }
  std::snprintf(name, sizeof name, "CardOsDefaultKey%s", row.suffix);
  if (ok && GetSettingText("SmartCard", name, 0, text, sizeof text)) {
    ok = DecodeSetting(text, sizeof text, defaultKey, kAdminKeyLength);
    if (!ok) TraceMessage("CardSiemens - Bad setting %s", name);
  }
  SecureWipe(text, sizeof text);
  return ok;
}

CK_RV CCardSiemens::SetAdminKey(const u8* key, u32 length) {
  const bool same = adminKey_.GetLength() == length && length &&
                    std::memcmp(adminKey_.GetData(), key, length) == 0;
  const bool confirmed = same && adminKeyConfirmed_;
  ClearChannelKeys();
  if (!length) return CKR_OK;
  if (!key) return CKR_FUNCTION_FAILED;
  if (adminKey_.SetData(key, length) != CKR_OK) return CKR_HOST_MEMORY;
  if (blockSize_ == 8) {
    if (encryptionKey_.SetData(key, length) != CKR_OK) return CKR_HOST_MEMORY;
  } else {
    if (length != 16 && length != 24 && length != 32) return CKR_FUNCTION_FAILED;
    AesKey aes;
    AesSetKey(&aes, key, length);
    u8 block[kAesBlockLength] = {};
    AesCryptBlock(&aes, kCipherEncrypt, block, block);
    for (u32 i = 0; i < kAesBlockLength; ++i) block[i] ^= kAesChannelConstant[i];
    AesCryptBlock(&aes, kCipherEncrypt, block, block);
    const CK_RV rv = encryptionKey_.SetData(block, sizeof block);
    SecureWipe(block, sizeof block);
    SecureWipe(&aes, sizeof aes);
    if (rv != CKR_OK) return CKR_HOST_MEMORY;
  }
  adminKeyConfirmed_ = confirmed;
  return CKR_OK;
}

CK_RV CCardSiemens::EncryptBlock(u8* data, u32 length, const u8* key, u32 keyLength) {
  if (length % blockSize_ != 0 || (length && !data) || !key) return CKR_FUNCTION_FAILED;
  if (blockSize_ == 8) {
    if (keyLength != 8 && keyLength != 16 && keyLength != 24) return CKR_FUNCTION_FAILED;
    Des3Key des;
    Des3SetKey(&des, key, keyLength);
    u8 chain[kDesBlockLength] = {};
    for (u32 at = 0; at < length; at += kDesBlockLength) {
      for (u32 i = 0; i < kDesBlockLength; ++i) chain[i] ^= data[at + i];
      Des3Block(&des, kCipherEncrypt, chain, chain);
      std::memcpy(data + at, chain, kDesBlockLength);
    }
    SecureWipe(&des, sizeof des);
    return CKR_OK;
  }
  if (blockSize_ != 16) return CKR_FUNCTION_FAILED;
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return CKR_FUNCTION_FAILED;
  u8 iv[kAesBlockLength] = {};
  if (encryptionKey_.GetLength()) {
    AesKey ivKey;
    AesSetKey(&ivKey, encryptionKey_.GetData(), encryptionKey_.GetLength());
    AesCryptBlock(&ivKey, kCipherEncrypt, iv, iv);
    SecureWipe(&ivKey, sizeof ivKey);
  }
  AesKey aes;
  AesSetKey(&aes, key, keyLength);
  AesCryptBlocks(&aes, kCipherEncrypt, data, data, length / kAesBlockLength, iv);
  SecureWipe(&aes, sizeof aes);
  return CKR_OK;
}

CK_RV CCardSiemens::ComputeCommandMac(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8 mac[8]) {
  if (!adminKey_.GetLength() || length + kMacLength > 0xFF || (length && !data)) return CKR_FUNCTION_FAILED;
  u8 input[kSecuredMax + 32] = {};
  input[0] = ins;
  input[1] = p1;
  input[2] = p2;
  input[3] = static_cast<u8>(length + kMacLength);
  if (length) std::memcpy(input + 4, data, length);
  const u32 used = 4 + length;
  CK_RV rv = CKR_OK;
  if (blockSize_ == 8) {
    const u32 padded = (used + 7) / 8 * 8;
    rv = EncryptBlock(input, padded, adminKey_.GetData(), adminKey_.GetLength());
    if (rv == CKR_OK) std::memcpy(mac, input + padded - kMacLength, kMacLength);
  } else {
    u8 full[kCmacLength];
    if (!AesCmac(input, used, adminKey_.GetData(), adminKey_.GetLength(), full)) {
      rv = CKR_FUNCTION_FAILED;
    } else {
      std::memcpy(mac, full, kMacLength);
    }
    SecureWipe(full, sizeof full);
  }
  SecureWipe(input, sizeof input);
  return rv;
}

CK_RV CCardSiemens::SendCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                                u32* responseLength, u16* sw, u32 timeoutMs) {
  if ((cla & 0x0F) != 0x04 || !encryptionKey_.GetLength()) {
    return CCard::SendCommand(cla, ins, p1, p2, data, length, response, responseLength, sw, timeoutMs);
  }
  const u32 padded = (length + kMacLength + 1 + blockSize_ - 1) / blockSize_ * blockSize_;
  if (padded > kSecuredMax) return CKR_FUNCTION_FAILED;
  u8 field[kSecuredMax + 1] = {};
  if (length) std::memcpy(field, data, length);
  CK_RV rv = ComputeCommandMac(ins, p1, p2, data, length, field + length);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to generate mac");
    return rv;
  }
  field[length + kMacLength] = 0x80;
  rv = EncryptBlock(field, padded, encryptionKey_.GetData(), encryptionKey_.GetLength());
  if (rv != CKR_OK) {
    SecureWipe(field, sizeof field);
    TraceMessage("CardSiemens - Failed to encrypt data");
    return rv;
  }
  rv = CCard::SendCommand(cla, ins, p1, p2, field, padded, response, responseLength, sw, timeoutMs);
  SecureWipe(field, sizeof field);
  return rv;
}

// ---- the administration key ----

CK_RV CCardSiemens::InitializeAdminKey(PinRef* pin) {
  if (!pin || pin->length != kAdminKeyLength) {
    TraceMessage("CardSiemens - Bad start key, must have 16 bytes");
    return CKR_FUNCTION_FAILED;
  }
  u8 phase = 0;
  u32 got = 1;
  CK_RV rv = Command(0x00, kInsGetData, 0x01, 0x83, nullptr, 0, &phase, &got, nullptr);
  if (rv == CKR_OK && got != 1) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to get life cycle phase");
    return rv;
  }
  if (phase != 0x20 && phase != 0x26 && phase != 0x34) {
    TraceMessage("CardSiemens - Life cycle NOT manufacturing/administration/initialization");
    return CKR_FUNCTION_FAILED;
  }
  u8 change[kChangeBlockLength];
  u8 defaultKey[kAdminKeyLength];
  if (!TransportValues(change, defaultKey)) {
    SecureWipe(change, sizeof change);
    SecureWipe(defaultKey, sizeof defaultKey);
    return CKR_FUNCTION_FAILED;
  }
  SecretScope secret(this);
  ClearChannelKeys();
  if (Command(0x84, kInsChangeReference, 0x00, 0x00, change, sizeof change, nullptr, nullptr, nullptr) != CKR_OK) {
    TraceMessage("CardSiemens - Failed to set factory to default key, assume default key already");
  }
  SecureWipe(change, sizeof change);
  rv = SetAdminKey(defaultKey, sizeof defaultKey);
  SecureWipe(defaultKey, sizeof defaultKey);
  if (rv != CKR_OK) return rv;
  if (Command(0x84, kInsChangeReference, 0x00, 0x00, pin->value, pin->length, nullptr, nullptr, nullptr) !=
      CKR_OK) {
    TraceMessage("CardSiemens - Failed to set default to new key, assume new key already");
  }
  rv = SetAdminKey(pin->value, pin->length);
  if (rv != CKR_OK) return rv;
  rv = Command(0x84, kInsChangeReference, 0x00, 0x00, pin->value, pin->length, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to set new to new key");
    return rv;
  }
  adminKeyConfirmed_ = true;
  return CKR_OK;
}

CK_RV CCardSiemens::ResetAdminKey(PinRef* pin) {
  u8 change[kChangeBlockLength];
  u8 defaultKey[kAdminKeyLength];
  CK_RV rv = TransportValues(change, defaultKey) ? CKR_OK : CKR_FUNCTION_FAILED;
  SecureWipe(change, sizeof change);
  if (rv == CKR_OK) rv = pin ? SetAdminKey(pin->value, pin->length) : CKR_FUNCTION_FAILED;
  if (rv == CKR_OK) {
    SecretScope secret(this);
    rv = Command(0x84, kInsChangeReference, 0x00, 0x00, defaultKey, sizeof defaultKey, nullptr, nullptr, nullptr);
  }
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to reset to default key");
  SecureWipe(defaultKey, sizeof defaultKey);
  ClearChannelKeys();
  return rv;
}

// ---- formatting and erasing ----

CK_RV CCardSiemens::CreateMasterFile(u32 size, const u8* access, PinRef* pin) {
  if (HasMasterFile()) {
    TraceMessage("CardSiemens - Already created MF");
    return CKR_OK;
  }
  ClearChannelKeys();
  CK_RV rv = InitializeAdminKey(pin);
  if (rv == CKR_OK) rv = SetAdminKey(pin->value, pin->length);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to set secure messaging key");
    return rv;
  }
  u8 header[kCardOsHeaderSize];
  u32 length = sizeof header;
  rv = FormatFileHeader(kCardOsFileDirectory, 0x3F00, size ? size : 1024, access, header, &length, nullptr);
  if (rv == CKR_OK && length == 0) rv = CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to create MF header");
    return rv;
  }
  rv = Command(0x84, kInsFormat, 0x00, 0x01, header, length, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to format card");
  return rv;
}

CK_RV CCardSiemens::EraseCard(PinRef* pin) {
  CK_RV rv = CKR_OK;
  if (HasMasterFile()) {
    rv = pin ? SetAdminKey(pin->value, pin->length) : CKR_FUNCTION_FAILED;
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to set secure messaging key");
    } else {
      rv = Command(0x84, kInsEraseFiles, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr);
      if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to delete all files");
    }
  }
  ResetAdminKey(pin);
  return rv;
}

// ---- access conditions and file headers ----

u8 CCardSiemens::MapAccessCondition(u8 condition) {
  switch (condition) {
    case 0x00:
      return kCardOsNever;
    case 0x01:
      return 0x01;
    case 0x02:
      return 0x02;
    case 0x40:
      return kCardOsPuk;
    case 0xFF:
      return kCardOsAlways;
    case 0x80:
      return kCardOsOfficer;
    default:
      return kCardOsNever;
  }
}

u8 CCardSiemens::UnmapAccessCondition(u8 condition) {
  switch (condition & 0x7F) {
    case 0x00:
      return kGenericAlways;
    case 0x01:
      return 0x01;
    case 0x02:
      return 0x02;
    case 0x40:
      return 0x40;
    case 0x4F:
      return kGenericOfficer;
    default:
      return kGenericNever;
  }
}

CK_RV CCardSiemens::BuildAccessConditions(u32 kind, const u8* access, u8* bytes, u32 count) {
  if (!bytes) return CKR_FUNCTION_FAILED;
  const u8 c1 = MapAccessCondition(Generic(access, kAccess1));
  const u8 c2 = MapAccessCondition(Generic(access, kAccess2));
  const u8 c3d = MapAccessCondition(Generic(access, kAccess3Directory));
  const u8 c4 = MapAccessCondition(Generic(access, kAccess4));
  const u8 always = MapAccessCondition(kGenericAlways);
  const u8 never = MapAccessCondition(kGenericNever);
  switch (kind) {
    case kCardOsFileTransparent: {
      if (count != 10) return CKR_GENERAL_ERROR;
      const u8 row[] = {c1, c2, c2, c4, c4, c4, c4, c2, c2, never};
      std::memcpy(bytes, row, sizeof row);
      return CKR_OK;
    }
    case kCardOsFileDirectory: {
      if (count != 10) return CKR_GENERAL_ERROR;
      const u8 row[] = {c3d, c3d, c3d, c4, c3d, c4, c3d, c3d, always, always};
      std::memcpy(bytes, row, sizeof row);
      return CKR_OK;
    }
    case kCardOsFilePin: {
      if (count != 9) return CKR_GENERAL_ERROR;
      const u8 row[] = {always, c2, pukCreated_ ? MapAccessCondition(0x40) : never, never, never, never, never,
                        never, never};
      std::memcpy(bytes, row, sizeof row);
      return CKR_OK;
    }
    default:
      return CKR_OK;
  }
}

CK_RV CCardSiemens::FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, u8* header, u32* length,
                                     const ByteString* aid) {
  if (!header || !length) return CKR_FUNCTION_FAILED;
  const u32 capacity = *length;
  *length = 0;
  const u32 aidLength = aid && aid->value ? aid->length : 0;
  if (aidLength > 16 || capacity < aidLength + 32) return CKR_BUFFER_TOO_SMALL;
  u8 conditions[10];
  u32 n = 0;
  switch (kind) {
    case kCardOsFileTransparent: {
      CK_RV rv = BuildAccessConditions(kind, access, conditions, 10);
      if (rv != CKR_OK) return rv;
      const u8 head[] = {0x62, 0x1A, 0x80, 0x02, static_cast<u8>(size >> 8), static_cast<u8>(size), 0x82, 0x01,
                         0x01, 0x83, 0x02, static_cast<u8>(fid >> 8), static_cast<u8>(fid), 0x85, 0x01, 0x00,
                         0x86, 0x0A};
      std::memcpy(header, head, sizeof head);
      n = sizeof head;
      std::memcpy(header + n, conditions, 10);
      n += 10;
      break;
    }
    case kCardOsFileDirectory: {
      CK_RV rv = BuildAccessConditions(kind, access, conditions, 10);
      if (rv != CKR_OK) return rv;
      header[n++] = 0x62;
      header[n++] = 0;
      const u8 sizePart[] = {0x81, 0x02, static_cast<u8>(size >> 8), static_cast<u8>(size)};
      std::memcpy(header + n, sizePart, sizeof sizePart);
      n += sizeof sizePart;
      if (fid != 0x3F00) {
        const u8 idPart[] = {0x82, 0x01, 0x38, 0x83, 0x02, static_cast<u8>(fid >> 8), static_cast<u8>(fid)};
        std::memcpy(header + n, idPart, sizeof idPart);
        n += sizeof idPart;
      }
      if (aidLength) {
        header[n++] = 0x84;
        header[n++] = static_cast<u8>(aidLength);
        std::memcpy(header + n, aid->value, aidLength);
        n += aidLength;
      }
      const u8 tail[] = {0x85, 0x01, 0x00, 0x86, 0x0A};
      std::memcpy(header + n, tail, sizeof tail);
      n += sizeof tail;
      std::memcpy(header + n, conditions, 10);
      n += 10;
      header[n++] = 0xCB;
      header[n++] = 0x00;
      header[1] = static_cast<u8>(n - 2);
      break;
    }
    case kCardOsFilePin: {
      CK_RV rv = BuildAccessConditions(kind, access, conditions, 9);
      if (rv != CKR_OK) return rv;
      const u8 head[] = {0x83, 0x02, 0x00, static_cast<u8>(fid & 0x7F), 0x85, 0x08, 0x03, 0x03,
                         0x87, 0x03, 0xFF, 0xFF, 0x00, 0x08, 0x86, 0x09};
      std::memcpy(header, head, sizeof head);
      n = sizeof head;
      std::memcpy(header + n, conditions, 9);
      n += 9;
      break;
    }
    default:
      break;
  }
  *length = n;
  return CKR_OK;
}

// ---- creation ----

CK_RV CCardSiemens::SelectParent(const CardPath* path) {
  if (!path || path->length <= 2) return CKR_OK;
  CardPath parent{};
  CardPathSet(&parent, path->value, path->length - 2);
  return SelectPath(&parent);
}

bool CCardSiemens::DirectoryExists(const CardPath* path) {
  CardPath copy{};
  CardPathCopy(&copy, *path);
  return SelectPath(&copy) == CKR_OK;
}

CK_RV CCardSiemens::CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                                    CardPath* path) {
  if (!path || path->length < 2) {
    TraceMessage("CardSiemens - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv = SelectParent(path);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to select current directory");
    return rv;
  }
  const u16 fid = static_cast<u16>((path->value[path->length - 2] << 8) | path->value[path->length - 1]);
  if (fid == 0x3F00) return CreateMasterFile(size, access, pin);
  u8 header[kCardOsHeaderSize];
  u32 length = sizeof header;
  rv = FormatFileHeader(kCardOsFileDirectory, fid, size, access, header, &length, name);
  if (rv == CKR_OK && length == 0) rv = CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to format header");
    return rv;
  }
  if (pin) {
    rv = VerifyPin(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to verify pin");
      return rv;
    }
  }
  rv = Command(0x00, kInsCreateFile, 0x00, 0x00, header, length, nullptr, nullptr, nullptr, kCardTimeoutCreate);
  if (rv == CKR_OBJECT_EXISTS_CARD) {
    // The card says the directory is there: only a select proves it.
    if (DirectoryExists(path)) {
      TraceMessage("CardSiemens - Failed to create DF, but we ignore this error");
      return CKR_OK;
    }
    TraceMessage("CardSiemens - Failed to create DF");
    return CKR_DEVICE_ERROR;
  }
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to create DF");
  return rv;
}

CK_RV CCardSiemens::CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) {
  if (!path || path->length < 2) {
    TraceMessage("CardSiemens - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv = SelectParent(path);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to select current directory");
    return rv;
  }
  const u32 contentLength = data && data->value ? data->length : 0;
  if (!size) size = contentLength;
  const u16 fid = static_cast<u16>((path->value[path->length - 2] << 8) | path->value[path->length - 1]);
  u8 header[kCardOsHeaderSize];
  u32 length = sizeof header;
  rv = FormatFileHeader(kCardOsFileTransparent, fid, size, access, header, &length, nullptr);
  if (rv == CKR_OK && length < 28) rv = CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to format header");
    return rv;
  }
  // Writable while the content goes in; its own condition afterwards.
  header[18 + 1] = MapAccessCondition(kGenericAlways);
  if (pin) {
    rv = VerifyPin(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to verify pin");
      return rv;
    }
  }
  rv = Command(0x00, kInsCreateFile, 0x00, 0x00, header, length, nullptr, nullptr, nullptr, kCardTimeoutCreate);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to create EF");
    return rv;
  }
  selectedSize_ = size;
  rv = WriteBinary(0, contentLength ? data->value : nullptr, contentLength);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to write data");
    return rv;
  }
  header[18 + 1] = MapAccessCondition(Generic(access, kAccess2));
  rv = Command(0x00, kInsPutData, 0x01, 0x6F, header + 16, 12, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to create EF");
  return rv;
}

CK_RV CCardSiemens::CreatePinObject(u32, const ByteString* data, const u8* access, PinRef* pin, CardPath* path,
                                    const char* unblockPin) {
  (void)pin;
  if (!path || path->length < 2) {
    TraceMessage("CardSiemens - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  const u32 contentLength = data && data->value ? data->length : 0;
  if (contentLength > kMaxPinContent) {
    TraceMessage("CardSiemens - Bad data");
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv = SelectParent(path);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to select current directory");
    return rv;
  }
  const u8 object = path->value[path->length - 1];
  const u16 fid = static_cast<u16>((path->value[path->length - 2] << 8) | object);
  u8 header[kCardOsHeaderSize];
  u32 length = sizeof header - 10;
  rv = FormatFileHeader(kCardOsFilePin, fid, 0, access, header, &length, nullptr);
  if (rv == CKR_OK && length == 0) rv = CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to format header");
    return rv;
  }
  header[length++] = 0x8F;
  header[length++] = kSecretLength;
  u8* secret = header + length;
  if (object == MapAccessCondition(0x40)) {
    if (!unblockPin || std::strlen(unblockPin) != kSecretLength) {
      TraceMessage("CardSiemens - Bad PUK specified, 8 bytes needed");
      return CKR_GENERAL_ERROR;
    }
    std::memcpy(secret, unblockPin, kSecretLength);
  } else if (object == MapAccessCondition(kGenericOfficer)) {
    if (encryptionKey_.GetLength() < kSecretLength) {
      TraceMessage("CardSiemens - Bad SO specified, 8 bytes needed");
      return CKR_GENERAL_ERROR;
    }
    std::memcpy(secret, encryptionKey_.GetData(), kSecretLength);
  } else {
    if (contentLength != kSecretLength) {
      TraceMessage("CardSiemens - Bad PIN specified, 8 bytes needed");
      return CKR_GENERAL_ERROR;
    }
    std::memcpy(secret, data->value, kSecretLength);
  }
  length += kSecretLength;
  SecretScope scope(this);
  rv = Command(0x00, kInsPutData, 0x01, 0x6E, header, length, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    SecureWipe(header, sizeof header);
    TraceMessage("CardSiemens - Failed to put security data");
    return rv;
  }
  if (object == MapAccessCondition(0x40)) {
    SecureWipe(header, sizeof header);
    pukCreated_ = true;
    return CKR_OK;
  }
  const u8 reference[] = {0x83, 0x01, static_cast<u8>(object & 0x7F), 0x86, 0x02, 0x00, 0xFF, 0x8F,
                          0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  rv = Command(0x00, kInsPutData, 0x01, 0x6D, reference, sizeof reference, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    SecureWipe(header, sizeof header);
    TraceMessage("CardSiemens - Failed to put security reference");
    return rv;
  }
  PinRef check{};
  check.kind = UnmapAccessCondition(object);
  check.reference = object & 0x7F;
  check.length = kSecretLength;
  std::memcpy(check.value, secret, kSecretLength);
  SecureWipe(header, sizeof header);
  if (path->length > 2) CardPathSet(&check.path, path->value, path->length - 2);
  check.local = path->length - 2 > 2;
  rv = VerifyPinChecked(&check);
  PinRefWipe(&check);
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to verify security data");
  return rv;
}

CK_RV CCardSiemens::GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->keyType != kCardKeyRsa) {
    TraceMessage("CardSiemens - Only RSA keys supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!key->generate) {
    TraceMessage("CardSiemens - Only onboard key generation supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  return GenerateKeyOnCard(key, access, pin, path);
}

CK_RV CCardSiemens::SetAtr(u32 baud, bool generating) {
  u8 answer[256];
  u32 got = sizeof answer;
  CK_RV rv = Command(0x00, kInsSelect, 0x08, 0x00, nullptr, 0, answer, &got, nullptr);
  if (rv == CKR_OK) {
    const u8 ta = baud == 9600 ? 0x11 : baud == 19200 ? 0x12 : baud == 38400 ? 0x13 : baud == 76800 ? 0x14 : 0x18;
    const u8 bytes[] = {0x01, 0xF2, ta, 0x00, 0xFF, 0xC1, 0x0A, 0x31, 0xFE,
                        static_cast<u8>(generating ? 0x9F : 0x55), 0xC8, static_cast<u8>(generating ? 0x06 : 0x07)};
    rv = Command(0x00, kInsPutData, 0x02, 0xC0, bytes, sizeof bytes, nullptr, nullptr, nullptr);
  }
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to set ATR");
  return rv;
}

CK_RV CCardSiemens::GenerateKeyOnCard(CardKeyPair* key, const u8*, PinRef* pin, CardPath* path) {
  SetAtr(115000, true);
  CK_RV rv = CKR_OK;
  do {
    if (!path || path->length <= 2) {
      TraceMessage("CardSiemens - Bad file path");
      rv = CKR_GENERAL_ERROR;
      break;
    }
    if (key->modulusBits < 1024 || key->modulusBits > 2048) {
      TraceMessage("CardSiemens - Bad key length, 1024 > 2048 bits supported");
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    }
    rv = SelectParent(path);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to select directory");
      break;
    }
    if (pin) {
      rv = VerifyPinChecked(pin);
      if (rv != CKR_OK) {
        TraceMessage("CardSiemens - Failed to verify PIN");
        break;
      }
    }
    const u8 high = path->value[path->length - 2];
    const u8 low = path->value[path->length - 1];
    const u8 r = pin ? static_cast<u8>(pin->reference & 0x7F) : 0;
    const u8 publicFile[] = {0x62, 0x19, 0x80, 0x02, 0x01, 0x2A, 0x82, 0x01, 0x01, 0x83, 0x02, high, low, 0x85,
                             0x01, 0x01, 0x86, 0x09, 0x00, r,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    rv = Command(0x00, kInsCreateFile, 0x00, 0x00, publicFile, sizeof publicFile, nullptr, nullptr, nullptr,
                 kCardTimeoutCreate);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to create public key file");
      break;
    }
    rv = SelectParent(path);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to select directory");
      break;
    }
    const u32 half = key->modulusBits / 16;
    for (u32 i = 1; i <= 5 && rv == CKR_OK; ++i) {
      u32 n = half;
      if (key->modulusBits > 1024) n = (i % 2) ? half + 1 : half - 1;
      u8 oci[25 + 160];
      const u8 head[] = {0x83, 0x02, static_cast<u8>(0x20 + i - 1), low, 0x85, 0x08, static_cast<u8>(i == 5 ? 0x02 : 0x22),
                         0x00, 0x0A, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x86, 0x07, r, r, 0xFF, 0xFF, 0xFF, 0xFF, r,
                         0x8F, static_cast<u8>(n)};
      std::memcpy(oci, head, sizeof head);
      std::memset(oci + sizeof head, 0xFF, n);
      rv = Command(0x00, kInsPutData, 0x01, 0x6E, oci, static_cast<u32>(sizeof head) + n, nullptr, nullptr, nullptr);
      if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to put oci");
    }
    if (rv != CKR_OK) break;
    u8 generate[9 + 8] = {0x20, low, high, low, 0x05, 0x10, 0x00, 0x02};
    u32 n = 8;
    const u32 exponentLength = std::min<u32>(key->publicExponent.length, 8);
    if (exponentLength) {
      std::memcpy(generate + n, key->publicExponent.value, exponentLength);
      n += exponentLength;
    } else {
      const u8 f4[] = {0x01, 0x00, 0x01};
      std::memcpy(generate + n, f4, sizeof f4);
      n += sizeof f4;
    }
    rv = Command(0x00, kInsGenerateKey, 0x00, 0x00, generate, n, nullptr, nullptr, nullptr,
                 kCardTimeoutKeyGeneration);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to generate key pair");
      break;
    }
    CardPath publicPath{};
    CardPathCopy(&publicPath, *path);
    publicPath.reference = 0;
    rv = ReadPublicKey(&publicPath, key);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to read public key");
      break;
    }
    key->valid = 1;
    key->keyId = low;
    // The key lives in the directory under its reference; its public-key
    // file is the directory's 22xx file of that reference.
    std::memcpy(key->generatedPath, path->value, path->length);
    key->generatedPathLength = path->length - 2;
    key->generatedParentLength = path->length - 2;
    key->generatedPathSet = 1;
  } while (false);
  SetAtr(115000, false);
  return rv;
}

// ---- deletion and free identifiers ----

CK_RV CCardSiemens::DeleteFile(const CardPath* path, PinRef* pin) {
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv = DeleteFileByPath(path);
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to delete file");
  return rv;
}

CK_RV CCardSiemens::DeleteFileByPath(const CardPath* path) {
  if (!path || path->length < 3) return CKR_OK;
  const u8 high = path->value[path->length - 2];
  const u8 low = path->value[path->length - 1];
  if ((high == 0x3F && low == 0x00) || (high == 0x2F && low == 0x01)) return CKR_OK;
  if (SelectParent(path) != CKR_OK) {
    // A directory that cannot be selected leaves the file's fate unknown.
    TraceMessage("CardSiemens - Directory not available");
    return CKR_DEVICE_ERROR;
  }
  const u8 fid[] = {high, low};
  CK_RV rv = Command(0x00, kInsDeleteFile, 0x00, 0x00, fid, sizeof fid, nullptr, nullptr, nullptr);
  if (rv == CKR_OK) return rv;
  CardPath copy{};
  CardPathCopy(&copy, *path);
  if (SelectPath(&copy) != CKR_OK) {
    TraceMessage("CardSiemens - File not available");
    return CKR_OK;
  }
  TraceMessage("CardSiemens - Failed to delete file");
  return rv;
}

CK_RV CCardSiemens::FindFreeFileId(u32, u32 objectFlags, u32, CardPath* path) {
  if (!path) return CKR_FUNCTION_FAILED;
  TraceMessage("CardSiemens - Search for suitable file ...");
  if (SelectApplicationPath() != CKR_OK) return CKR_FUNCTION_FAILED;
  u8 current[48];
  u32 got = 0x30;
  CK_RV rv = Command(0x00, kInsGetData, 0x01, 0x87, nullptr, 0, current, &got, nullptr);
  if (rv != CKR_OK || got % 2 || got + 4 > kCardPathInline) {
    TraceMessage("CardSiemens - Failed to get current directory");
    return CKR_FUNCTION_FAILED;
  }
  u8 bytes[kCardPathInline];
  u32 n = 0;
  bytes[n++] = 0x3F;
  bytes[n++] = 0x00;
  // The card may name the master file itself in front.
  u32 skip = got >= 2 && current[0] == 0x3F && current[1] == 0x00 ? 2 : 0;
  std::memcpy(bytes + n, current + skip, got - skip);
  n += got - skip;
  const bool key = objectFlags & kObjectCardKey;
  bool found = false;
  for (u32 i = 1; i <= 31 && !found; ++i) {
    bytes[n] = key ? 0x22 : 0x11;
    bytes[n + 1] = static_cast<u8>((key ? 0x88 : 0x80) | i);
    CardPath candidate{};
    CardPathSet(&candidate, bytes, n + 2);
    if (SelectPath(&candidate) != CKR_OK) {
      const u32 reference = path->reference;
      CardPathSet(path, bytes, n + 2);
      path->reference = reference;
      found = true;
    } else {
      TraceMessage("CardSiemens - File %.2X%.2Xh already exists", bytes[n], bytes[n + 1]);
    }
  }
  TraceMessage("CardSiemens - Search for suitable file ... %s", found ? "done" : "failed");
  return found ? CKR_OK : CKR_FUNCTION_FAILED;
}
