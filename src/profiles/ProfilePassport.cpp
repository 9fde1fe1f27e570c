#include "profiles/ProfilePassport.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/Encoding.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

constexpr u32 kNoMoreObjects = CKR_DEVICE_ERROR;
constexpr u32 kObjectFlags = kObjectPrivate | 0x80;
constexpr u32 kPinFlags = kPinFlagChangeDisabled | kPinFlagUnblockDisabled | kPinFlagInitialized;
constexpr u32 kIdentityRandomBytes = 16;

const u8 kAid[] = {0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};

const char kSerial[] = "111112222233333";
const char kPinLabel[] = "ePassport";
char kApplication[] = "ePassport";

struct PassportFile {
  char label[8];
  u8 id[2];
};
PassportFile kFiles[] = {
    {"EF.COM", {0x01, 0x1E}},
    {"EF.SOD", {0x01, 0x1D}},
    {"EF.DG1", {0x01, 0x01}},
    {"EF.DG2", {0x01, 0x02}},
};

// Blank-padded into the field.
CK_RV CopyText(const char* text, char* field, u32 length) {
  if (!field) return CKR_ARGUMENTS_BAD;
  const u32 n = static_cast<u32>(std::strlen(text));
  if (length < n) return CKR_BUFFER_TOO_SMALL;
  std::memset(field, ' ', length);
  std::memcpy(field, text, n);
  return CKR_OK;
}

}  // namespace

CProfilePassport::CProfilePassport(CCard* card, CCardCache* cache, const u8* dirRecord, u32 dirRecordLength)
    : CProfile(card, cache, dirRecord, dirRecordLength) {
  profileId_ = kProfileId;
  versionMajor_ = 1;
  versionMinor_ = 0;
  applicationId_.SetData(kAid, sizeof kAid);
}

CProfile* CProfilePassport::CreateForKind(CCard* card, CCardCache* cache, const u8* record, u32 recordLength,
                                          u32) {
  if (!card) return nullptr;
  return new (std::nothrow) CProfilePassport(card, cache, record, recordLength);
}

CK_RV CProfilePassport::Initialize() {
  // The shown serial number is the same on every passport: the card-data
  // cache gets an identity that is this insertion's alone, so that one
  // passport's data groups are never served for another's.
  u8 random[kIdentityRandomBytes];
  RandomBytes(random, sizeof random);
  char identity[2 * kIdentityRandomBytes + 16];
  std::memcpy(identity, "ePassport-", 10);
  HexEncode(random, sizeof random, identity + 10, sizeof identity - 10);
  identity_.SetText(identity);
  const CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) TraceMessage("ProfilePassport - Generic initialize failed");
  return rv;
}

CK_RV CProfilePassport::GetPinLabel(u8, char* buffer, u32 length, bool) {
  return CopyText(kPinLabel, buffer, length);
}

CK_RV CProfilePassport::GetSerialNumberText(char* field, u32 length) {
  if (!length) return CKR_ARGUMENTS_BAD;
  return CopyText(kSerial, field, length);
}

CK_RV CProfilePassport::GetPinInfo(u8, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  *info = PinInfo{};
  info->maxLength = 100;
  info->flags = kPinFlags;
  return CKR_OK;
}

CK_RV CProfilePassport::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (*cursor >= sizeof kFiles / sizeof kFiles[0]) return kNoMoreObjects;
  PassportFile& file = kFiles[*cursor];
  *entry = ProfileObjectEntry{};
  entry->type = kDataTypePlain;
  entry->label = ByteString{static_cast<u32>(std::strlen(file.label)), reinterpret_cast<u8*>(file.label)};
  entry->application = ByteString{sizeof kApplication - 1, reinterpret_cast<u8*>(kApplication)};
  CardPathSet(&entry->path, file.id, sizeof file.id);
  entry->path.maxLength = kReadSize;
  entry->flags = kObjectFlags;
  ++*cursor;
  return CKR_OK;
}
