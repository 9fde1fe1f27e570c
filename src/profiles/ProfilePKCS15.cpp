/*
 * Builds the PKCS#15 view of a smart card: finds its directory files through EF(DIR) or default
 * paths, reads them and decodes their objects into fixed tables. CreatePkcs15Profile settles paths
 * and application id first; Initialize then reads token info, the ODF and the authentication
 * objects, and LoadDirectories fetches kinds of object by mask. Decoded entries point into a block
 * store owned by the profile, so tables and store have to be dropped together. Entries also keep
 * the index of the ODF entry they came from, which FindDirectoryFile uses to pick a file that
 * suits a PIN.
 */
#include "profiles/ProfilePKCS15.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cards/Card.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Trace.h"
#include "pki/Der.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileFactory.h"
#include "profiles/ProfileISO7816Ex.h"

namespace {

// Cards pad their files with 00 or FF behind the last element; the ODF's
// reader would take the padding for an entry it cannot read.
u32 OdfContentLength(const u8* data, u32 length) {
  // Walks element by element, so a 00 or FF inside an element's content is never taken for
  // padding. For A0 02 04 00 00 00 the first element spans 4 bytes, the rest is padding, and the
  // result is 4.
  u32 offset = 0;
  while (offset < length) {
    if (data[offset] == 0x00 || data[offset] == 0xFF) {
      // Padding has to run to the very end. If another value follows, the full length is returned
      // and the decoder judges the data itself.
      for (u32 i = offset; i < length; ++i) {
        if (data[i] != 0x00 && data[i] != 0xFF) return length;
      }
      return offset;
    }
    const u8* content = nullptr;
    u32 contentLength = 0;
    u32 header = 0;
    // An element that cannot be parsed or that claims more than the bytes left also gives the full
    // length, so a damaged ODF is reported by the decoder and not quietly cut short.
    if (DerGetValue(data + offset, length - offset, &content, &contentLength, &header) != kDerOk ||
        header + contentLength > length - offset) {
      return length;
    }
    offset += header + contentLength;
  }
  return length;
}

constexpr u32 kSerialRoom = 64;
// Smaller than kSerialRoom, so a serial number taken from the card fits the buffer used for the
// one in EF(TokenInfo).
constexpr u32 kCardSerialRoom = 32;
constexpr u32 kLastUpdatePathMax = 32;
constexpr u32 kStaticTimeMin = 16;

const u8 kAidPkcs15[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const u8 kAidIso7816_15[] = {0xE8, 0x28, 0xBD, 0x08, 0x0F};
const u8 kEfDirPath[] = {0x3F, 0x00, 0x2F, 0x00};
// Identifiers appended to the application path when EF(DIR) names no path for the file; see
// DefaultPath.
const u8 kOdfId[] = {0x50, 0x31};
const u8 kTokenInfoId[] = {0x50, 0x32};
const u8 kUnusedSpaceId[] = {0x50, 0x33};

struct KindRow {
  const char* failure;
};

// Indexed by object kind, so the rows must keep the order of the kPkcs15 kind constants. Only the
// last text prints the entry number passed with it.
const KindRow kKinds[] = {
    {"PKCS15 - Failed to decode private key info"},
    {"PKCS15 - Failed to decode public key info"},
    {"PKCS15 - Failed to decode trusted public key info"},
    {"PKCS15 - Failed to decode secret key info"},
    {"PKCS15 - Failed to decode certificates info"},
    {"PKCS15 - Failed to decode trusted certificates info"},
    {"PKCS15 - Failed to decode useful certificates info"},
    {"PKCS15 - Failed to decode data info"},
    {"PKCS15 - Failed to decode authentication object info (%u)"},
};

// A 2-byte DIR path is a file of the application; a longer one stands alone.
void ResolveDirPath(CBuffer* buffer, const CBuffer& application, const DerValue& dirPath) {
  // An absent path leaves the buffer as it is, which lets DefaultPath fill it later. With
  // application path 3F 00 50 15, the 2-byte path 50 31 becomes 3F 00 50 15 50 31.
  if (!dirPath.length) return;
  if (dirPath.length == 2) {
    buffer->SetData(application.GetData(), application.GetLength());
    buffer->Append(dirPath.data, 2);
    return;
  }
  buffer->SetData(dirPath.data, dirPath.length);
}

void DefaultPath(CBuffer* buffer, const CBuffer& application, const u8 id[2]) {
  // A path that EF(DIR) already supplied wins over the default.
  if (buffer->GetLength()) return;
  buffer->SetData(application.GetData(), application.GetLength());
  buffer->Append(id, 2);
}

// Accepts 21 to 7F inclusive, so a space is refused as well as control bytes. An empty range
// passes.
bool IsVisibleAscii(const u8* bytes, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    if (bytes[i] < 0x21 || bytes[i] > 0x7F) return false;
  }
  return true;
}

// A card serial number of exactly fifteen '0' characters counts as no serial number; fourteen or
// sixteen zeros are not caught here.
bool IsFifteenZeros(const char* text, u32 length) {
  if (length != 15) return false;
  for (u32 i = 0; i < length; ++i) {
    if (text[i] != '0') return false;
  }
  return true;
}

}  // namespace

CProfilePKCS15::CProfilePKCS15(CCard* card, CCardCache* cache, const u8* dirRecord, u32 dirRecordLength)
    : CProfile(card, cache, dirRecord, dirRecordLength),
      odf_(new (std::nothrow) Pkcs15Odf()),
      tables_(new (std::nothrow) Tables()) {
  // A constructor cannot return an error, so a failed allocation is remembered here and reported
  // by Initialize and LoadDirectories as CKR_HOST_MEMORY.
  tablesMissing_ = !odf_ || !tables_;
  versionMajor_ = 1;
  versionMinor_ = 0;
  profileId_ = kProfileIdPkcs15;
  pinExpireDays_ = 0xFFFFFFFF;
  capabilities_ = 1;
  // What ReleaseCardData does, without calls to overrides not yet (or no
  // longer) there.
  ReleaseFields();
  // Needed even for fresh tables, because it sets the "no directory" mark in each entry.
  ClearTables();
}

CProfilePKCS15::~CProfilePKCS15() {
  ReleaseFields();
  odfPath_.Erase();
  tokenInfoPath_.Erase();
  unusedSpacePath_.Erase();
}

// Replaces an owned, zero-terminated string. The old text is freed first, so bytes must not point
// into it. Null bytes just clear the string and count as success; false means that memory ran out,
// and the string is then null.
bool CProfilePKCS15::SetText(char** text, const u8* bytes, u32 length) {
  std::free(*text);
  *text = nullptr;
  if (!bytes) return true;
  *text = static_cast<char*>(std::malloc(length + 1));
  if (!*text) return false;
  std::memcpy(*text, bytes, length);
  (*text)[length] = 0;
  return true;
}

// Copies bytes into the store and returns an address that stays valid until StoreRelease. If the
// current block lacks room, a new one is opened and the rest of the old one stays unused. Null
// means that memory ran out; a zero length still yields a usable address.
u8* CProfilePKCS15::StoreBytes(const u8* bytes, u32 length) {
  if (!blockSize_ || blockUsed_ + length > blockSize_) {
    // A new block leaves the bytes of the earlier ones where they are.
    const u32 size =
        storeBlocks_.empty() ? std::max(kPkcs15StoreInitial, length) : std::max(kPkcs15StoreStep, length);
    std::unique_ptr<u8[]> block(new (std::nothrow) u8[size]);
    if (!block) return nullptr;
    storeBlocks_.push_back(std::move(block));
    blockSize_ = size;
    blockUsed_ = 0;
    storeCapacity_ += size;
  }
  u8* at = storeBlocks_.back().get() + blockUsed_;
  if (length) std::memcpy(at, bytes, length);
  // blockUsed_ counts within the newest block and is reset with each one, while storeUsed_ runs on
  // over all blocks.
  blockUsed_ += length;
  storeUsed_ += length;
  return at;
}

// Invalidates every pointer StoreBytes has returned. Callers must also clear the tables and the
// ODF, whose entries point into these blocks.
void CProfilePKCS15::StoreRelease() {
  for (auto& block : storeBlocks_) {
    if (block) SecureWipe(block.get(), 1);
  }
  storeBlocks_.clear();
  storeUsed_ = 0;
  storeCapacity_ = 0;
  blockUsed_ = 0;
  blockSize_ = 0;
}

void CProfilePKCS15::ReleaseFields() {
  // Null bytes make SetText free the string. manufacturer_ merely points at that text, so it is
  // reset with it and must not be freed separately.
  SetText(&manufacturerText_, nullptr, 0);
  manufacturer_ = nullptr;
  SetText(&label_, nullptr, 0);
  identity_.Clear();
  odfPath_.Clear();
  tokenInfoPath_.Clear();
  unusedSpacePath_.Clear();
  StoreRelease();
  counterCache_ = kPkcs15CounterUnread;
  dynamicArea_ = CardPath{};
  lastUpdatePath_ = CardPath{};
  lastUpdateTime_ = 0;
}

// Resets the ODF, the tables and the record of loaded kinds together, so that the next
// LoadDirectories reads the card again. It copes with tables that could not be allocated, since
// the constructor calls it too.
void CProfilePKCS15::ClearTables() {
  loadedKinds_ = 0;
  if (odf_) *odf_ = Pkcs15Odf{};
  if (!tables_) return;
  *tables_ = Tables{};
  // Index 0 is a real ODF entry, so an unused table entry needs the explicit kPkcs15NoDirectory
  // mark; a zero would tie it to the first file.
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    tables_->privateKeys[i].directory = kPkcs15NoDirectory;
    tables_->publicKeys[i].directory = kPkcs15NoDirectory;
    tables_->trustedPublicKeys[i].directory = kPkcs15NoDirectory;
    tables_->secretKeys[i].directory = kPkcs15NoDirectory;
    tables_->certificates[i].directory = kPkcs15NoDirectory;
    tables_->trustedCertificates[i].directory = kPkcs15NoDirectory;
    tables_->usefulCertificates[i].directory = kPkcs15NoDirectory;
    tables_->dataObjects[i].directory = kPkcs15NoDirectory;
    tables_->authObjects[i].directory = kPkcs15NoDirectory;
  }
}

CK_RV CProfilePKCS15::ReleaseCardData() {
  ReleaseFields();
  ClearObjectTables();
  return CKR_OK;
}

// Separate from ClearTables so that ReleaseCardData and Initialize can reach an override, while
// the constructor calls ClearTables directly.
void CProfilePKCS15::ClearObjectTables() { ClearTables(); }

// Takes application path, application id and file paths from the DIR record. A missing or
// undecodable record is no error: the paths stay as they were, and Initialize fills the empty ones
// with defaults.
void CProfilePKCS15::DecodeEfDir() {
  if (!dirRecord_.GetLength()) return;
  TraceMessage("PKCS15 - Decode EF(DIR) ...");
  Pkcs15DirRecord record{};
  if (DerPkcs15DecodeDirRecord(&record, dirRecord_.GetData(), dirRecord_.GetLength()) == kDerOk) {
    // The application path must be set before the three calls below, because they prefix 2-byte
    // file paths with it.
    if (record.path.length) applicationPath_.SetData(record.path.data, record.path.length);
    if (record.aid.length) applicationId_.SetData(record.aid.data, record.aid.length);
    ResolveDirPath(&odfPath_, applicationPath_, record.ddo.odfPath.path);
    ResolveDirPath(&tokenInfoPath_, applicationPath_, record.ddo.tokenInfoPath.path);
    ResolveDirPath(&unusedSpacePath_, applicationPath_, record.ddo.unusedPath.path);
    if (record.label.length) {
      TraceMessage("PKCS15 - Available label: '%.*s'", static_cast<int>(record.label.length),
                   reinterpret_cast<const char*>(record.label.data));
    }
  }
  TraceMessage("PKCS15 - Decode EF(DIR) ... DONE");
}

// Chooses a default by profile id only if no application id is known yet. It therefore has to run
// after DecodeEfDir, which may supply one from the record.
void CProfilePKCS15::ApplyApplicationId() {
  if (!applicationId_.GetLength()) {
    if (profileId_ == kProfileIdIso7816_15) {
      applicationId_.SetData(kAidIso7816_15, sizeof kAidIso7816_15);
    } else {
      applicationId_.SetData(kAidPkcs15, sizeof kAidPkcs15);
    }
  }
  if (card_) card_->SetApplicationId(applicationId_.GetData(), applicationId_.GetLength());
}

// The order matters: paths first, then token info, ODF, authentication objects and the generic
// part. A card on which no PIN object is found is refused, whatever else it holds.
CK_RV CProfilePKCS15::Initialize() {
  if (!card_) return CKR_FUNCTION_FAILED;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  // Entries of an earlier start point into the store that goes now.
  if (!storeBlocks_.empty()) ClearObjectTables();
  StoreRelease();
  // A zero-length request opens the first block, so a lack of memory shows before the card is
  // read.
  if (!StoreBytes(nullptr, 0)) return CKR_HOST_MEMORY;
  DefaultPath(&odfPath_, applicationPath_, kOdfId);
  DefaultPath(&tokenInfoPath_, applicationPath_, kTokenInfoId);
  DefaultPath(&unusedSpacePath_, applicationPath_, kUnusedSpaceId);

  u32 ignored = 0;
  // Called for its side effects: it reads EF(TokenInfo) and sets version, label, manufacturer,
  // identity and last-update path. The result is ignored, so an unreadable EF(TokenInfo) does not
  // stop the start.
  GetSerialNumber(nullptr, &ignored);

  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!buffer) return CKR_HOST_MEMORY;
  CardPath path{};
  if (!CardPathSet(&path, odfPath_.GetData(), odfPath_.GetLength())) return CKR_FUNCTION_FAILED;
  ByteString out{kPkcs15DirectoryFileMax, buffer.get()};
  CK_RV rv = ReadData(&path, &out, nullptr, 0);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to read EF(ODF)");
    return rv;
  }
  // The decoded ODF points into the bytes it was decoded from. They are copied to the store
  // because the read buffer is freed on return.
  const u8* odfBytes = StoreBytes(buffer.get(), out.length);
  if (!odfBytes) return CKR_HOST_MEMORY;
  *odf_ = Pkcs15Odf{};
  const int decoded = DerPkcs15DecodeOdf(odf_.get(), odfBytes, OdfContentLength(odfBytes, out.length));
  if (decoded != kDerOk) {
    TraceMessage("PKCS15 - Failed to decode EF(ODF)");
    // The codec's negative codes are no CK_RV.
    return CKR_DEVICE_ERROR;
  }

  CheckUpdateCounter(nullptr);

  // Only the authentication objects are asked for here; other kinds need a LoadDirectories call
  // with their bits in the mask.
  rv = LoadDirectories(Pkcs15KindBit(kPkcs15AuthObjects), nullptr);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to load EF(AODF)");
    return rv;
  }
  if (GetPinCount() == 0) {
    TraceMessage("PKCS15 - No pin objects defined, EF(AODF) corrupt or missing");
    return CKR_DEVICE_ERROR;
  }
  rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Generic initialize failed");
    return rv;
  }
  LoadEfDirIfNeeded();
  if (char* label = FindCachedApplication()) {
    // Replaces a label taken from EF(TokenInfo). SetText copies the text, so the string returned
    // by the lookup is freed here.
    SetText(&label_, reinterpret_cast<const u8*>(label), static_cast<u32>(std::strlen(label)));
    TraceMessage("PKCS15 - Loaded label '%s' from EF(DIR)", label);
    std::free(label);
  }
  if (lastUpdatePath_.length) QualifyPath(&lastUpdatePath_);
  return rv;
}

// The DIR record itself survives ReleaseCardData, so it can be decoded again without reading the
// card. A failed start is only traced; the caller gets no result.
void CProfilePKCS15::Reload() {
  ReleaseCardData();
  // The file paths EF(DIR) gave went with the card data.
  DecodeEfDir();
  if (Initialize() != CKR_OK) TraceMessage("PKCS15 - Failed to reinitialize");
}

// length holds the buffer size on entry and the bytes read on success. The decoded info points
// into buffer, so the buffer must outlive it.
CK_RV CProfilePKCS15::ReadTokenInfo(u8* buffer, u32* length, Pkcs15TokenInfo* info) {
  CardPath path{};
  if (!CardPathSet(&path, tokenInfoPath_.GetData(), tokenInfoPath_.GetLength())) return CKR_FUNCTION_FAILED;
  ByteString out{*length, buffer};
  const CK_RV rv = ReadData(&path, &out, nullptr, 0);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to read EF(TokenInfo)");
    return rv;
  }
  *length = out.length;
  *info = Pkcs15TokenInfo{};
  if (DerPkcs15DecodeTokenInfo(info, buffer, out.length) != kDerOk) {
    TraceMessage("PKCS15 - Failed to decode EF(TokenInfo)");
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

// Answers from identity_ once a serial number is known. Until then each call reads EF(TokenInfo)
// again and refreshes the other token fields as well. The text is not zero-terminated; length
// tells how much was written.
CK_RV CProfilePKCS15::GetSerialNumber(char* text, u32* length) {
  if (!length) return CKR_ARGUMENTS_BAD;
  if (identity_.GetLength()) {
    const u32 n = identity_.GetLength();
    const u32 given = text ? std::min(*length, n) : 0;
    // A short buffer gets the end of the serial number, not its start: with 20 characters and room
    // for 16, copying begins at character 4.
    if (given) std::memcpy(text, identity_.GetData() + (n - given), given);
    *length = given;
    return CKR_OK;
  }
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!buffer) return CKR_HOST_MEMORY;
  u32 size = kPkcs15DirectoryFileMax;
  Pkcs15TokenInfo info{};
  CK_RV rv = ReadTokenInfo(buffer.get(), &size, &info);
  if (rv != CKR_OK) return rv;

  bool memory = true;
  if (info.version.present) {
    // The encoded version counts from zero, so a value of 0 becomes major version 1, the one for
    // which GetFillByte answers 00.
    versionMajor_ = static_cast<u8>(info.version.value + 1);
    versionMinor_ = 0;
  }
  if (info.manufacturerID.data) {
    // The call stands before "&& memory" so that the text is set even after an earlier failure.
    // Lack of memory is reported at the end, once the remaining fields have been handled.
    memory = SetText(&manufacturerText_, info.manufacturerID.data, info.manufacturerID.length) && memory;
    manufacturer_ = manufacturerText_;
  }
  if (info.label.data) memory = SetText(&label_, info.label.data, info.label.length) && memory;

  char serial[kSerialRoom] = {};
  u32 serialLength = sizeof serial;
  if (!info.serialNumber.length ||
      DecodeTextValue(info.serialNumber.data, info.serialNumber.length, serial, &serialLength) != CKR_OK) {
    serialLength = 0;
  }
  // The card's own serial number serves only when EF(TokenInfo) has none or it cannot be turned
  // into text.
  if (!serialLength && card_) {
    char cardSerial[kCardSerialRoom] = {};
    u32 n = sizeof cardSerial;
    if (card_->GetSerialNumber(cardSerial, &n) == CKR_OK && n && n < sizeof serial &&
        !IsFifteenZeros(cardSerial, n)) {
      std::memcpy(serial, cardSerial, n);
      serialLength = n;
    }
  }
  if (serialLength) {
    identity_.SetData(serial, serialLength);
    const u32 given = text ? std::min(*length, serialLength) : 0;
    if (given) std::memcpy(text, serial + (serialLength - given), given);
    *length = given;
  } else {
    *length = 0;
  }

  if (ProfileGetSettings().useLastUpdate) {
    const Pkcs15LastUpdate& last = info.lastUpdate;
    // Only a last-update value that refers to a file by path is kept, with index and length
    // defaulting to 0. Initialize qualifies the path later. A static time is merely traced.
    if (last.kind == kPkcs15LastUpdateReferenced && last.referenceForm == 0 && last.path.path.length &&
        last.path.path.length <= kLastUpdatePathMax) {
      CardPathSet(&lastUpdatePath_, last.path.path.data, last.path.path.length);
      lastUpdatePath_.reference = last.path.index.present ? last.path.index.value : 0;
      lastUpdatePath_.maxLength = last.path.length.present ? last.path.length.value : 0;
    } else if (last.kind == kPkcs15LastUpdateTime && last.time.length > kStaticTimeMin) {
      TraceMessage("PKCS15 - Static update time: %.*s", static_cast<int>(last.time.length),
                   reinterpret_cast<const char*>(last.time.data));
    }
  }
  return memory ? CKR_OK : CKR_HOST_MEMORY;
}

// Turns raw bytes into text, trying BCD digits, then hex, then the bytes as they are. size is the
// room on entry and the text length, without the closing zero, on success.
CK_RV CProfilePKCS15::DecodeTextValue(const u8* bytes, u32 count, char* text, u32* size) {
  if (!bytes || !text || !size || !*size) return CKR_ARGUMENTS_BAD;
  const int digits = BcdDecodeDigits(bytes, count, text, *size);
  if (digits > 0) {
    *size = static_cast<u32>(digits);
    return CKR_OK;
  }
  const int hex = HexEncode(bytes, count, text, *size);
  // The result must be shorter than the room to leave a place for the closing zero. With room for
  // 64, 31 bytes give 62 digits and fit, while 32 bytes give 64 and go on to the plain text test.
  if (hex >= 0 && static_cast<u32>(hex) < *size) {
    text[hex] = 0;
    *size = static_cast<u32>(hex);
    return CKR_OK;
  }
  if (IsVisibleAscii(bytes, count) && count < *size) {
    std::memcpy(text, bytes, count);
    text[count] = 0;
    *size = count;
    return CKR_OK;
  }
  text[0] = 0;
  *size = 0;
  return CKR_DEVICE_ERROR;
}

// Splits a directory file into its objects and decodes each into the next free entry of the kind's
// table. next belongs to the caller and runs on over several files of one kind. The bytes must lie
// in the store, because the entries point into them.
void CProfilePKCS15::DecodeDirectoryFile(u32 kind, u32 odfIndex, const u8* bytes, u32 length, u32* next) {
  u32 at = 0;
  while (at < length) {
    u32 header = 0;
    const int content = DerDecodeHeader(bytes + at, length - at, &header);
    // Zero or fill bytes follow the last object.
    if (content <= 0 || header + static_cast<u32>(content) > length - at) break;
    const u32 size = header + static_cast<u32>(content);
    const u8* object = bytes + at;
    // Moves on before decoding, so each continue below goes to the next object and the loop cannot
    // stall.
    at += size;
    // Objects beyond the table's end are traced and dropped, while those already decoded stay.
    if (*next >= kPkcs15TableEntries) {
      TraceMessage(kKinds[kind].failure, *next + 1);
      continue;
    }
    const u32 i = *next;
    int rc = kDerBadTag;
    u32* directory = nullptr;
    switch (kind) {
      case kPkcs15PrivateKeys:
        rc = DerPkcs15DecodePrivateKey(&tables_->privateKeys[i], object, size);
        directory = &tables_->privateKeys[i].directory;
        break;
      case kPkcs15PublicKeys:
        rc = DerPkcs15DecodePublicKey(&tables_->publicKeys[i], object, size);
        directory = &tables_->publicKeys[i].directory;
        break;
      case kPkcs15TrustedPublicKeys:
        rc = DerPkcs15DecodePublicKey(&tables_->trustedPublicKeys[i], object, size);
        directory = &tables_->trustedPublicKeys[i].directory;
        break;
      case kPkcs15SecretKeys:
        rc = DerPkcs15DecodeSecretKey(&tables_->secretKeys[i], object, size);
        directory = &tables_->secretKeys[i].directory;
        break;
      case kPkcs15Certificates:
        rc = DerPkcs15DecodeCertificate(&tables_->certificates[i], object, size);
        directory = &tables_->certificates[i].directory;
        break;
      case kPkcs15TrustedCertificates:
        rc = DerPkcs15DecodeCertificate(&tables_->trustedCertificates[i], object, size);
        directory = &tables_->trustedCertificates[i].directory;
        break;
      case kPkcs15UsefulCertificates:
        rc = DerPkcs15DecodeCertificate(&tables_->usefulCertificates[i], object, size);
        directory = &tables_->usefulCertificates[i].directory;
        break;
      case kPkcs15DataObjects:
        rc = DerPkcs15DecodeDataObject(&tables_->dataObjects[i], object, size);
        directory = &tables_->dataObjects[i].directory;
        break;
      case kPkcs15AuthObjects:
        rc = DerPkcs15DecodeAuthObject(&tables_->authObjects[i], object, size);
        directory = &tables_->authObjects[i].directory;
        break;
      default:
        return;
    }
    // An authentication object that is no PIN fails too: it is not offered.
    if (rc != kDerOk) {
      TraceMessage(kKinds[kind].failure, i + 1);
      // The next object takes the same entry; the failed one must not show.
      ClearEntry(kind, i);
      continue;
    }
    *directory = odfIndex;
    ++*next;
  }
}

// Resets one entry and restores its "no directory" mark, for the reason given in ClearTables.
void CProfilePKCS15::ClearEntry(u32 kind, u32 i) {
  switch (kind) {
    case kPkcs15PrivateKeys:
      tables_->privateKeys[i] = Pkcs15KeyEntry{};
      tables_->privateKeys[i].directory = kPkcs15NoDirectory;
      break;
    case kPkcs15PublicKeys:
      tables_->publicKeys[i] = Pkcs15PublicKeyEntry{};
      tables_->publicKeys[i].directory = kPkcs15NoDirectory;
      break;
    case kPkcs15TrustedPublicKeys:
      tables_->trustedPublicKeys[i] = Pkcs15PublicKeyEntry{};
      tables_->trustedPublicKeys[i].directory = kPkcs15NoDirectory;
      break;
    case kPkcs15SecretKeys:
      tables_->secretKeys[i] = Pkcs15SecretKeyEntry{};
      tables_->secretKeys[i].directory = kPkcs15NoDirectory;
      break;
    case kPkcs15Certificates:
      tables_->certificates[i] = Pkcs15CertificateEntry{};
      tables_->certificates[i].directory = kPkcs15NoDirectory;
      break;
    case kPkcs15TrustedCertificates:
      tables_->trustedCertificates[i] = Pkcs15CertificateEntry{};
      tables_->trustedCertificates[i].directory = kPkcs15NoDirectory;
      break;
    case kPkcs15UsefulCertificates:
      tables_->usefulCertificates[i] = Pkcs15CertificateEntry{};
      tables_->usefulCertificates[i].directory = kPkcs15NoDirectory;
      break;
    case kPkcs15DataObjects:
      tables_->dataObjects[i] = Pkcs15DataObjectEntry{};
      tables_->dataObjects[i].directory = kPkcs15NoDirectory;
      break;
    case kPkcs15AuthObjects:
      tables_->authObjects[i] = Pkcs15AuthObjectEntry{};
      tables_->authObjects[i].directory = kPkcs15NoDirectory;
      break;
    default:
      break;
  }
}

// Loads the kinds in mask that are not loaded yet, from objects held in the ODF itself or from the
// files it points to. pin is passed on to the file reads.
CK_RV CProfilePKCS15::LoadDirectories(u32 mask, PinRef* pin) {
  if (tablesMissing_) return CKR_HOST_MEMORY;
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!buffer) return CKR_HOST_MEMORY;
  if (odf_->count == 0) {
    // An ODF without entries has nothing to load, so the kinds count as loaded and are not tried
    // again.
    loadedKinds_ |= mask;
    return CKR_OK;
  }
  // One counter per kind: if two certificate files hold 3 and 2 objects, they fill entries 0 to 2
  // and 3 to 4 of the same table.
  u32 next[kPkcs15AuthObjects + 1] = {};
  bool failed = false;
  CK_RV rv = CKR_OK;
  for (u32 e = 0; e < odf_->count && e < kPkcs15OdfEntries; ++e) {
    const Pkcs15OdfEntry& entry = odf_->entries[e];
    // Must come before the kind is used, since it indexes next and the tables.
    if (entry.kind > kPkcs15AuthObjects) continue;
    const u32 bit = Pkcs15KindBit(entry.kind);
    if ((loadedKinds_ & bit) || !(mask & bit)) continue;
    const u8* bytes = nullptr;
    u32 length = 0;
    if (entry.form == kPkcs15OdfFormObjects) {
      const u8* content = nullptr;
      u32 contentLength = 0;
      // Strips the outer tag and length, leaving the bare sequence of objects, the same shape that
      // a directory file has.
      if (DerGetValue(entry.objects.data, entry.objects.length, &content, &contentLength, nullptr) ==
          kDerOk) {
        bytes = content;
        length = std::min(contentLength, kPkcs15DirectoryFileMax);
      }
      rv = CKR_OK;
    } else if (entry.form == kPkcs15OdfFormPath) {
      CardPath path{};
      if (!CardPathSet(&path, entry.path.path.data, entry.path.path.length)) {
        rv = CKR_FUNCTION_FAILED;
      } else {
        path.reference = entry.path.index.present ? entry.path.index.value : 0;
        path.maxLength = entry.path.length.present ? entry.path.length.value : 0;
        ByteString out{kPkcs15DirectoryFileMax, buffer.get()};
        rv = ReadData(&path, &out, pin, 0);
        if (rv == CKR_OK) {
          bytes = buffer.get();
          length = std::min(out.length, kPkcs15DirectoryFileMax);
        }
      }
      if (rv != CKR_OK) {
        TraceMessage("PKCS15 - Failed to read xDF");
        // One unreadable file does not stop the others, but it keeps the whole mask from being
        // marked as loaded, so a later call reads these kinds again.
        failed = true;
        continue;
      }
    } else {
      TraceMessage("PKCS15 - Unknown choice tag for object");
      rv = CKR_GENERAL_ERROR;
      continue;
    }
    // An empty file adds no entries. FindDirectoryFile can later recognise it because no table
    // entry names its index.
    if (!length) continue;
    // The read buffer is reused for the next file, so the bytes move to the store before entries
    // point into them.
    const u8* stored = StoreBytes(bytes, length);
    if (!stored) return CKR_HOST_MEMORY;
    DecodeDirectoryFile(entry.kind, e, stored, length, &next[entry.kind]);
  }
  if (!failed) loadedKinds_ |= mask;
  return rv;
}

// Reads EF(DIR) from the card if the profile was created without a record. By then Initialize has
// already read the ODF, so paths found here serve later reads only.
void CProfilePKCS15::LoadEfDirIfNeeded() {
  if (dirRecord_.GetLength() || ProfileGetSettings().ignoreEfDir || !card_) return;
  PinInfo info{};
  // Goes on only if the user PIN can be found and carries no path of its own.
  if (GetPinInfo(kPinKindUser, &info) != CKR_OK || info.path.length) return;
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!buffer) return;
  CardPath path{};
  CardPathSet(&path, kEfDirPath, sizeof kEfDirPath);
  ByteString out{kPkcs15DirectoryFileMax, buffer.get()};
  PinRef none{};
  if (card_->ReadFile(&path, &out, &none, 0) != CKR_OK || !out.length || out.length > kPkcs15DirectoryFileMax)
    return;
  dirRecord_.SetData(buffer.get(), out.length);
  DecodeEfDir();
}

// Gives uniform access to the part shared by the entry types. The caller must keep i below
// kPkcs15TableEntries. An unknown kind returns null and leaves both outputs untouched.
const Pkcs15CommonObject* CProfilePKCS15::CommonAt(u32 kind, u32 i, u32* objectKind, u32* directory) const {
  switch (kind) {
// The macro ends in a return, so the cases below do not fall through.
#define PKCS15_ENTRY(table)                 \
  *objectKind = tables_->table[i].kind;     \
  *directory = tables_->table[i].directory; \
  return &tables_->table[i].common;
    case kPkcs15PrivateKeys:
      PKCS15_ENTRY(privateKeys)
    case kPkcs15PublicKeys:
      PKCS15_ENTRY(publicKeys)
    case kPkcs15TrustedPublicKeys:
      PKCS15_ENTRY(trustedPublicKeys)
    case kPkcs15SecretKeys:
      PKCS15_ENTRY(secretKeys)
    case kPkcs15Certificates:
      PKCS15_ENTRY(certificates)
    case kPkcs15TrustedCertificates:
      PKCS15_ENTRY(trustedCertificates)
    case kPkcs15UsefulCertificates:
      PKCS15_ENTRY(usefulCertificates)
    case kPkcs15DataObjects:
      PKCS15_ENTRY(dataObjects)
    case kPkcs15AuthObjects:
      PKCS15_ENTRY(authObjects)
#undef PKCS15_ENTRY
    default:
      return nullptr;
  }
}

// Picks an ODF entry of the given kind for the PIN. Preference goes to a file holding an object
// with the PIN's authId, then to a file no object names, then to one holding objects of another
// PIN. On entry, an index of 0 starts a search and any other value asks for an entry after it. The
// kind should be loaded beforehand, or its files look empty.
CK_RV CProfilePKCS15::FindDirectoryFile(u32 kind, u32, u8 pinKind, u32* index) {
  if (!index || kind > kPkcs15AuthObjects || tablesMissing_) return CKR_ARGUMENTS_BAD;
  u32 pinIndex = 0;
  const CK_RV rv = FindPinObject(pinKind, &pinIndex);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to locate pin object");
    return rv;
  }
  const DerValue& owner = tables_->authObjects[pinIndex].authId;
  const u32 from = *index;
  u32 answer = kPkcs15NoDirectory;
  u32 remembered = kPkcs15NoDirectory;
  for (u32 i = 0; i < kPkcs15TableEntries && answer == kPkcs15NoDirectory; ++i) {
    u32 objectKind = 0;
    u32 directory = kPkcs15NoDirectory;
    const Pkcs15CommonObject* common = CommonAt(kind, i, &objectKind, &directory);
    // A kind of 0 or a missing directory marks an unused entry.
    if (!common || !objectKind || directory == kPkcs15NoDirectory) continue;
    if (from != 0 && directory <= from) continue;
    // Two empty ids match each other. The length test keeps memcmp away from empty values, whose
    // data may be null.
    if (common->authId.length == owner.length &&
        (!owner.length || std::memcmp(common->authId.data, owner.data, owner.length) == 0)) {
      answer = directory;
    } else {
      // Overwritten on each mismatch, so the fallback is the file of the last such object in the
      // table.
      remembered = directory;
    }
  }
  // Runs only without a match. If the ODF lists certificate files at 2 and 4 and the objects found
  // name only 2, the answer is 4.
  for (u32 e = 0; answer == kPkcs15NoDirectory && e < odf_->count; ++e) {
    if (odf_->entries[e].kind != kind || (from != 0 && e <= from)) continue;
    bool named = false;
    for (u32 i = 0; i < kPkcs15TableEntries && !named; ++i) {
      u32 objectKind = 0;
      u32 directory = kPkcs15NoDirectory;
      CommonAt(kind, i, &objectKind, &directory);
      named = directory == e;
    }
    if (!named) answer = e;
  }
  if (answer == kPkcs15NoDirectory) {
    TraceMessage("PKCS15 - No empty DF available");
    // Nothing is left to offer, not even a file used under another PIN.
    if (remembered == kPkcs15NoDirectory) return CKR_DEVICE_MEMORY;
    answer = remembered;
  }
  if (from != 0 && answer == from) return CKR_DEVICE_ERROR;
  *index = answer;
  return CKR_OK;
}

bool CProfilePKCS15::HasDirectoryFile(u32 kind, u32 flags, u8 pinKind) {
  // Starting from 0 makes this a fresh search. The answer is also true when only the fallback file
  // was found.
  u32 index = 0;
  return FindDirectoryFile(kind, flags, pinKind, &index) == CKR_OK;
}

// Depends on the version read from EF(TokenInfo); until that is known, the constructor's major
// version 1 gives 00.
u8 CProfilePKCS15::GetFillByte() { return versionMajor_ == 1 ? 0x00 : 0xFF; }

// Creates the profile class that fits the card and hands ownership to the caller. Null means the
// object itself could not be allocated; missing tables show up later, in Initialize.
CProfile* CreatePkcs15Profile(bool pkcs15, CCard* card, CCardCache* cache, const u8* record,
                              u32 recordLength) {
  CProfilePKCS15* profile = nullptr;
  if (pkcs15) {
    profile = new (std::nothrow) CProfilePKCS15(card, cache, record, recordLength);
  } else if (card && card->IsType(kCardTypeGemaltoSis)) {
    profile = new (std::nothrow) CProfileISO7816Ex(card, cache, record, recordLength);
  } else {
    profile = new (std::nothrow) CProfileISO7816(card, cache, record, recordLength);
  }
  if (!profile) return nullptr;
  // DecodeEfDir goes first so that an application id in the record takes precedence over the
  // default one.
  profile->DecodeEfDir();
  profile->ApplyApplicationId();
  return profile;
}
