/*
 * Drives a smart card that keeps its PIN, key and container tables in small files, and keeps a
 * parsed copy of those tables in the object. Initialize pulls the files through ReadCardFile and
 * ReadFileList into ParseFile, which fills the shared members that later calls consult. PIN calls
 * translate a role into a credential index through a slot map built on first use from the
 * credential table, then use that index into the policy and expiry tables. The cache file holds
 * change counters: reading it tells whether the card was changed, and BumpCache raises them after
 * a change made here. ReadData sits in front of the generic profile and handles a few special
 * paths itself.
 */
#include "profiles/ProfilePrimeMD.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "cards/Card.h"
#include "cards/CardIdPrimeMd.h"
#include "cards/CardSettings.h"
#include "core/Config.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"

namespace {

constexpr const char* kSection = "SmartCard PrimeMD";
// Buffer size for one whole-file read; ReadCardFile and ReadFileList refuse a result that claims
// to be longer.
constexpr u32 kReadRoom = 16384;
constexpr u32 kSerialMax = 32;
constexpr u32 kDaySeconds = 86400;
constexpr u8 kPurposeAdministrator = 4;
constexpr u8 kPurposeUnblock = 6;
constexpr u8 kPurposeSignature = 1;
constexpr u8 kCachePolicyAlwaysPrompt = 3;
// Slots of the PIN slot map: the four user roles, the PUK, the administrator.
constexpr u32 kSlotPuk = 4;
constexpr u32 kSlotAdministrator = 5;
// Pseudo path rather than a file on the card: ReadData answers it with a value assembled from the
// cache file and the PIN expiry table.
constexpr u32 kTagUpdateCounter = 0xFFFF02;

// Position in this array is the slot number in the PIN slot map, so the order must match how
// BuildPinSlotMap hands out slots 0 to 3.
const u8 kUserRoles[] = {1, 2, 4, 8};

const char* RoleName(u8 role) {
  switch (role) {
    case 1:
      return "Identification";
    case 2:
      return "Signature";
    case 4:
      return "Administration";
    case kPinKindOfficer:
      return "SO";
    default:
      return nullptr;
  }
}

// Compares the whole value instead of testing bits, so a role carrying an extra flag, or a
// combination such as 3, yields 0xFF. Callers use that result to tell plain user roles from the
// rest.
u32 UserSlot(u8 role) {
  for (u32 i = 0; i < 4; ++i) {
    if (kUserRoles[i] == role) return i;
  }
  return 0xFF;
}

u32 Now() { return static_cast<u32>(std::time(nullptr)); }

// Big-endian read; the bytes 00 01 51 80 give 86400. The caller must guarantee four readable
// bytes.
u32 Be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

// A card of another model leaves md_ null, which is not reported here: the object is still built
// and Initialize turns it down. The major version set here stands until the card supplies its own.
CProfilePrimeMD::CProfilePrimeMD(CCard* card, CCardCache* cache) : CProfile(card, cache) {
  versionMajor_ = 1;
  profileId_ = kProfileId;
  md_ = dynamic_cast<CCardIdPrimeMd*>(card);
  if (md_) {
    CBuffer aid;
    if (md_->SelectDefaultApplication(&aid) == CKR_OK) applicationId_.SetData(aid.GetData(), aid.GetLength());
  }
}

CProfilePrimeMD::~CProfilePrimeMD() {
  labels_.clear();
  dataRecords_.clear();
  std::fill(credentials_.begin(), credentials_.end(), 0);
}

// Returns null for a null card and when memory runs out, so the caller must check. The caller
// receives a plain owning pointer, and must still call Initialize before the tables hold anything.
CProfile* CProfilePrimeMD::Create(CCard* card, CCardCache* cache) {
  if (!card) return nullptr;
  return new (std::nothrow) CProfilePrimeMD(card, cache);
}

// Loading the card tables is best effort: once the generic part succeeds, the result is CKR_OK
// even if some card files could not be read. Methods that depend on a table therefore check for it
// themselves, as GetPinInfo does with policiesLoaded_.
CK_RV CProfilePrimeMD::Initialize() {
  if (!md_) {
    TraceMessage("ProfilePrimeMD - Bad card model type");
    return CKR_DEVICE_ERROR;
  }
  const CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Generic initialize failed");
    return rv;
  }
  LoadCardInformation();
  return CKR_OK;
}

// Reads settings first, then the version, because the version decides sis_ and sis_ decides
// whether a key map is read. The file steps run in a fixed order since parsing one file uses the
// results of earlier ones.
void CProfilePrimeMD::LoadCardInformation() {
  i32 mask = 0;
  if (GetSettingInt(kSection, "SingleUsePin", 0, &mask)) singleUseMask_ = static_cast<u32>(mask);
  bool store = true;
  if (GetSettingBool(kSection, "StoreLabel", 0, &store)) storeLabels_ = store;

  u8 major = 0, minor = 0;
  const bool selected = CProfile::SelectApplication(nullptr) == CKR_OK &&
                        card_->GetVersion(&major, &minor) == CKR_OK;
  if (selected) {
    versionMajor_ = major;
    versionMinor_ = minor;
  }
  // The tens digit of the minor version picks the family: 45 gives 4, which is even, so SIS; 38
  // gives 3, which is odd, so MD.
  sis_ = ((versionMinor_ / 10) % 2) == 0;
  modelName_ = sis_ ? "IDPrime SIS" : "IDPrime MD";
  if (sis_) {
    bool decimal = false;
    if (GetSettingBool(kSection, "UseBadDecimalKeyIndex", 0, &decimal) && decimal) {
      decimalKeyIndex_ = true;
      TraceMessage("ProfilePrimeMD - Use bad decimal key index");
    }
  }
  if (selected) {
    std::vector<u8> bytes;
    struct Step {
      u16 id;
      bool direct;
    };
    std::vector<Step> steps = {{kPrimeFileCache, true}, {kPrimeFileFreeSpace, false},
                               {kPrimeFileContainers, false}};
    // The key map has to be parsed before two later files. Parsing the credentials builds the PIN
    // slot map, which on SIS cards looks for key map entries with a matching PIN role, and parsing
    // the container map fills gaps in the key map.
    if (sis_) steps.push_back({kPrimeFileKeyMap, false});
    // Policies come before credentials because the credential trace prints PIN sizes from the
    // policy table and is skipped while that table is not loaded.
    for (const Step& s : std::initializer_list<Step>{{kPrimeFilePolicies, false},
                                                     {kPrimeFileCredentials, false},
                                                     {kPrimeFilePinExpiry, true},
                                                     {kPrimeFileList, false},
                                                     {kPrimeFileSecondList, false},
                                                     {kPrimeFileContainerMap, false}})
      steps.push_back(s);
    for (const Step& s : steps) {
      const bool read = s.id == kPrimeFileList ? ReadFileList(&bytes) : ReadCardFile(s.id, s.direct, &bytes);
      if (read) ParseFile(s.id, bytes.data(), static_cast<u32>(bytes.size()));
    }
    // This lookup needs the parsed file list, as the file id is taken from the list instead of
    // being fixed. Without such an entry TokenLabel falls back to the model name.
    const PrimeFileEntry* info = FindFile("p11", "tinfo");
    if (info) {
      const u16 id = info->fileId;
      if (ReadCardFile(id, false, &bytes)) ParseFile(id, bytes.data(), static_cast<u32>(bytes.size()));
    }
  }
  // The text itself is thrown away; the call is made so that serial_ is filled now.
  char field[kSerialMax];
  GetSerialNumberText(field, sizeof field);
}

// A direct read goes straight to the card and ignores pin; otherwise the generic ReadData is used.
// The qualified call skips this class's own ReadData override. On failure out is left as it was,
// so a caller reusing one vector must not parse it after a false result.
bool CProfilePrimeMD::ReadCardFile(u16 fileId, bool direct, std::vector<u8>* out, PinRef* pin) {
  if (!card_) return false;
  std::vector<u8> buffer(kReadRoom);
  const u8 id[] = {static_cast<u8>(fileId >> 8), static_cast<u8>(fileId)};
  CardPath path{};
  path.value = path.inlineStorage;
  CardPathSet(&path, id, sizeof id);
  ByteString bytes{kReadRoom, buffer.data()};
  PinRef none{};
  CK_RV rv;
  if (direct) {
    rv = card_->ReadFile(&path, &bytes, &none, 0);
  } else {
    rv = CProfile::ReadData(&path, &bytes, pin ? pin : &none, 0);
  }
  if (rv != CKR_OK || bytes.length > kReadRoom) return false;
  buffer.resize(bytes.length);
  *out = std::move(buffer);
  return true;
}

// Reads the list in at most two steps to avoid transferring its unused tail. Without a usable
// chunk size it falls back to an ordinary whole-file read. A copy found by ReadObjectByPath is
// used without touching the card.
bool CProfilePrimeMD::ReadFileList(std::vector<u8>* out) {
  const u32 chunk = md_ ? md_->ReadChunk() : 0;
  if (!card_ || chunk < 2) return ReadCardFile(kPrimeFileList, false, out);
  const u8 id[] = {static_cast<u8>(kPrimeFileList >> 8), static_cast<u8>(kPrimeFileList)};
  CardPath path{};
  path.value = path.inlineStorage;
  CardPathSet(&path, id, sizeof id);
  std::vector<u8> buffer(kReadRoom);
  ByteString bytes{kReadRoom, buffer.data()};
  if (!ReadObjectByPath(&path, &bytes, 0)) {
    if (NeedsApplicationSelect(&path)) SelectApplication(&path);
    // The file keeps room for every entry the card may hold; the entries
    // in use, which byte 0 counts, come first and are all that parse.
    PinRef none{};
    bytes.length = chunk;
    if (card_->ReadFile(&path, &bytes, &none, 0) != CKR_OK) return false;
    // Byte 0 is the entry count, so the useful length is one byte plus that many entries, capped
    // at the buffer size. An empty file gives 0 and needs no second read.
    const u32 wanted = bytes.length ? std::min(kReadRoom, 1 + buffer[0] * kPrimeFileEntrySize) : 0;
    // A first read shorter than the chunk means the file has ended. Otherwise the remainder is
    // fetched with path.reference as the offset: with a chunk of 240 and 600 bytes wanted, the
    // second read asks for 360 bytes at offset 240.
    if (bytes.length == chunk && wanted > chunk) {
      path.reference = chunk;
      ByteString rest{wanted - chunk, buffer.data() + chunk};
      if (card_->ReadFile(&path, &rest, &none, 0) != CKR_OK) return false;
      // The offset must be cleared before the path is used for storing, so that the whole list is
      // filed under the same path the lookup above used.
      path.reference = 0;
      bytes.length = chunk + std::min(rest.length, wanted - chunk);
    }
    WriteObjectByPath(&path, &bytes, false);
  }
  if (bytes.length > kReadRoom) return false;
  buffer.resize(bytes.length);
  *out = std::move(buffer);
  return true;
}

// The result does not mean success: true is returned solely for a cache file that differs from the
// last one seen, or is the first one seen. Other files return false whether or not they were
// accepted. Callers that just load tables can ignore it.
bool CProfilePrimeMD::ParseFile(u16 fileId, const u8* data, u32 length) {
  if (!data && length) return false;
  switch (fileId) {
    case kPrimeFileFreeSpace:
      if (length >= kPrimeFreeSpaceSize) {
        std::memcpy(freeSpace_.data(), data, kPrimeFreeSpaceSize);
        freeSpaceLoaded_ = true;
        TraceMessage("ProfilePrimeMD - Free: %u containers, %u bytes", freeSpace_[5], Be32(freeSpace_.data()));
      }
      return false;
    case kPrimeFileContainers:
      containers_ = PrimeParseContainerRecords(data, length);
      return false;
    case kPrimeFileCredentials: {
      std::fill(credentials_.begin(), credentials_.end(), 0);
      std::memcpy(credentials_.data(), data, std::min<u32>(length, static_cast<u32>(credentials_.size())));
      // All zeros marks the slot map as not built, so the next CredentialIndex call rebuilds it
      // from the new table. That already happens in the loop below, which asks for three roles.
      pinSlots_.fill(0);
      for (u8 role : {1, 2, 4}) {
        const u8 c = CredentialIndex(role);
        if (c == 0xFF || !policiesLoaded_) continue;
        const u8* policy = policies_.data() + c * kPrimePolicySize;
        TraceMessage("ProfilePrimeMD - Credential PIN%u available (size %u-%u, unlock %s, single-use %s)",
                     UserSlot(role) + 1, policy[1], policy[2], UnblockText(c).c_str(),
                     IsSingleUse(role) ? "ON" : "OFF");
      }
      return false;
    }
    case kPrimeFilePolicies:
      std::fill(policies_.begin(), policies_.end(), 0);
      std::memcpy(policies_.data(), data, std::min<u32>(length, static_cast<u32>(policies_.size())));
      policiesLoaded_ = true;
      return false;
    case kPrimeFileKeyMap: {
      keyMap_.clear();
      keyMapRaw_.clear();
      // A trailing partial record is ignored. keyMapRaw_ and keyMap_ grow together, so the same
      // index in both refers to the same key record.
      for (u32 i = 0; i + kPrimeKeyMapRecordSize <= length; i += kPrimeKeyMapRecordSize) {
        std::array<u8, kPrimeKeyMapRecordSize> raw{};
        std::memcpy(raw.data(), data + i, kPrimeKeyMapRecordSize);
        keyMapRaw_.push_back(raw);
        keyMap_.push_back(PrimeParseKeyMapRecord(raw.data()));
        if (TraceIsMessageOn() && keyMap_.back().pinRole)
          TraceMessage("ProfilePrimeMD - Key id %s", PrimeDescribeKey(keyMap_.back()).c_str());
      }
      return false;
    }
    case kPrimeFilePinExpiry:
      if (length >= kPrimePinExpirySize) std::memcpy(pinExpiry_.data(), data, kPrimePinExpirySize);
      return false;
    case kPrimeFileList:
      if (PrimeParseFileList(data, length, &fileList_) && TraceIsMessageOn()) {
        for (const PrimeFileEntry& e : fileList_) {
          if (e.directory.empty()) {
            TraceMessage("ProfilePrimeMD - File /%.*s (%.4Xh)", static_cast<int>(e.name.size()), e.name.c_str(),
                         e.fileId);
          } else {
            TraceMessage("ProfilePrimeMD - File /%.*s/%.*s (%.4Xh)", static_cast<int>(e.directory.size()),
                         e.directory.c_str(), static_cast<int>(e.name.size()), e.name.c_str(), e.fileId);
          }
        }
      }
      return false;
    case kPrimeFileSecondList:
      if (length >= 2) secondList_.assign(data + 1, data + 1 + (length - 1) / kPrimeSecondEntrySize * 9);
      return false;
    case kPrimeFileCache: {
      MdCacheFile file;
      if (!file.Parse(data, length)) return false;
      // The comparison must come before the assignment, otherwise the new counters would be
      // compared with themselves.
      const bool changed = !cacheSeen_ || file != cacheFile_;
      cacheFile_ = file;
      cacheSeen_ = true;
      if (cache_) cache_->SetUpdateCounter(identity_, cacheFile_.FilesCounter());
      return changed;
    }
    case kPrimeFileContainerMap: {
      containerMap_ = MdParseContainerMap(data, length, 0xFFFF);
      // Ids remembered for the previous map are dropped, and both lists get the new map's length
      // so they can be indexed by container number.
      containerIds_.assign(containerMap_.size(), std::string());
      containerIdsKnown_.assign(containerMap_.size(), false);
      if (sis_) {
        // Fills in missing links by position. If container 2 is in use, no key record names
        // container 2, and key record 2 has container 0xFF, then key record 2 is taken to belong
        // to container 2. Records that already name a container are left alone.
        for (u32 i = 0; i < containerMap_.size() && i < keyMap_.size(); ++i) {
          if (containerMap_[i].IsEmpty()) continue;
          bool named = false;
          for (const PrimeKeyMapEntry& e : keyMap_) named = named || e.container == i;
          if (!named && keyMap_[i].container == 0xFF) {
            keyMap_[i].container = static_cast<u8>(i);
            TraceMessage("ProfilePrimeMD - Assume key id 0x%.2X used by container %u", keyMap_[i].keyId, i);
          }
        }
      }
      return false;
    }
    // Any other id is accepted solely when it is the token information file named by the list. An
    // empty or unparsable label leaves storedLabel_ unchanged.
    default: {
      const PrimeFileEntry* info = FindFile("p11", "tinfo");
      std::string label;
      if (info && info->fileId == fileId && PrimeParseTokenInfo(data, length, &label) && !label.empty()) {
        storedLabel_ = label;
        TraceMessage("ProfilePrimeMD - Using stored label '%s'", storedLabel_.c_str());
      }
      return false;
    }
  }
}

// Entries with file id 0 or of another kind are passed over. The pointer refers into fileList_, so
// it must not be kept across another parse of the file list.
const PrimeFileEntry* CProfilePrimeMD::FindFile(const std::string& directory, const std::string& name) const {
  for (const PrimeFileEntry& e : fileList_) {
    if (e.fileId && (e.kind == kPrimeFilePublic || e.kind == kPrimeFilePrivate) && e.directory == directory &&
        e.name == name)
      return &e;
  }
  return nullptr;
}

const PrimeFileEntry* CProfilePrimeMD::FindFileById(u16 fileId) const {
  for (const PrimeFileEntry& e : fileList_) {
    if (fileId && e.fileId == fileId) return &e;
  }
  return nullptr;
}

const std::string& CProfilePrimeMD::TokenLabel() const {
  return storedLabel_.empty() ? modelName_ : storedLabel_;
}

// ---- PINs ------------------------------------------------------------------------------

void CProfilePrimeMD::BuildPinSlotMap() {
  // After a build, unused slots hold 0xFF, so a single nonzero byte is enough to show that the map
  // exists, even if a slot legitimately holds credential 0.
  bool built = false;
  for (u8 b : pinSlots_) built = built || b != 0;
  if (built) return;
  pinSlots_.fill(0xFF);
  bool unique = false;
  i32 value = 0;
  if (GetSettingBool(kSection, "RequireUniquePinPurpose", 0, &unique)) (void)value;
  u32 users = 0;
  u8 mapped[4] = {};
  // Credentials are taken in index order, and user ones get the next free slot. For an MD card
  // with purposes 4, 5, 6, 1 in credentials 0 to 3 and no uniqueness setting, credential 0 goes to
  // the administrator slot, 1 to slot 0, 2 to the PUK slot and 3 to slot 1. Role 2 then resolves
  // to credential 3.
  for (u32 c = 0; c < kPrimeCredentials; ++c) {
    const u8* record = credentials_.data() + c * kPrimeCredentialSize;
    if (!record[0]) continue;
    const u8 purpose = record[2];
    if (purpose == kPurposeAdministrator) {
      pinSlots_[kSlotAdministrator] = static_cast<u8>(c);
      continue;
    }
    if (purpose == kPurposeUnblock) {
      pinSlots_[kSlotPuk] = static_cast<u8>(c);
      continue;
    }
    if (users >= 4) continue;
    // With the setting on, the first credential of a purpose wins and later ones with the same
    // purpose get no slot.
    if (unique) {
      bool same = false;
      for (u32 i = 0; i < users; ++i) same = same || credentials_[mapped[i] * kPrimeCredentialSize + 2] == purpose;
      if (same) continue;
    }
    // On SIS cards, slots after the first are given out only if some key record uses the role that
    // slot stands for. A skipped credential does not advance users, so if no key has role 2, the
    // later credentials fail the same test and just slot 0 is filled.
    if (sis_ && users >= 1) {
      bool named = false;
      for (const PrimeKeyMapEntry& e : keyMap_) named = named || e.pinRole == kUserRoles[users];
      if (!named) continue;
    }
    mapped[users] = static_cast<u8>(c);
    pinSlots_[users++] = static_cast<u8>(c);
  }
}

// Turns a role into an index into the credential, policy and expiry tables; 0xFF means the card
// has no such PIN, and callers must test for it before indexing. The unblock flag is checked last,
// so it selects the PUK whatever role accompanies it.
u8 CProfilePrimeMD::CredentialIndex(u8 role) {
  BuildPinSlotMap();
  u32 slot = UserSlot(role);
  if (role == kPinKindOfficer) slot = kSlotAdministrator;
  if (role & kPinKindUnblock) slot = kSlotPuk;
  if (slot >= pinSlots_.size()) return 0xFF;
  return pinSlots_[slot];
}

// Bit position is the credential index: credential 3 gives 0x08, and a missing PIN gives 0.
u8 CProfilePrimeMD::PinMask(u8 role) {
  const u8 c = CredentialIndex(role);
  return c == 0xFF ? 0 : static_cast<u8>(1u << c);
}

// Byte 3 of a credential record is a bit mask of the credentials allowed to unblock it. With the
// PUK at index 2 and the administrator at 0, a mask of 0x05 gives both, 0x04 the PUK alone and
// 0x01 the administrator key alone. UseChallengeResponse searches this text, so the wording
// matters beyond tracing.
std::string CProfilePrimeMD::UnblockText(u8 credential) {
  if (credential >= kPrimeCredentials || !credentials_[credential * kPrimeCredentialSize]) return "NONE";
  const u8 permission = credentials_[credential * kPrimeCredentialSize + 3];
  BuildPinSlotMap();
  const u8 puk = pinSlots_[kSlotPuk];
  const u8 admin = pinSlots_[kSlotAdministrator];
  const bool byPuk = puk != 0xFF && (permission & (1u << puk));
  const bool byAdmin = admin != 0xFF && (permission & (1u << admin));
  if (byPuk && byAdmin) return "PUK/SO-KEY";
  if (byPuk) return "PUK";
  if (byAdmin) return "SO-KEY";
  return "NONE";
}

bool CProfilePrimeMD::IsSingleUse(u8 role) {
  // A nonzero setting replaces the card's own policy entirely. Roles are single bits, so a mask of
  // 6 makes roles 2 and 4 single-use and role 1 not.
  if (singleUseMask_) return UserSlot(role) != 0xFF && (singleUseMask_ & role);
  const u8 c = CredentialIndex(role);
  if (c == 0xFF) return false;
  const u8* record = credentials_.data() + c * kPrimeCredentialSize;
  return record[2] == kPurposeSignature && record[4] == kCachePolicyAlwaysPrompt;
}

// An expiry record takes 6 bytes per credential: two for the validity in days, then four for the
// time of the last change, both high byte first. Zero days means the card sets no limit.
u32 CProfilePrimeMD::PinValidityDays(u8 credential) {
  if (credential >= kPrimeCredentials) return 0;
  const u8* record = pinExpiry_.data() + 6 * credential;
  return static_cast<u32>(record[0] << 8 | record[1]);
}

bool CProfilePrimeMD::IsPinExpired(u8 role, u32 now) {
  const u8 c = CredentialIndex(role);
  if (c == 0xFF) return false;
  u32 days = PinValidityDays(c);
  // Role 1 alone can take its validity from GetPinExpire when the card gives none. RecordPinChange
  // applies the same rule, and the two must stay in step.
  if (!days && role == 1) days = GetPinExpire();
  if (!days) return false;
  const u32 changed = Be32(pinExpiry_.data() + 6 * c + 2);
  // A change time ahead of the local clock is tolerated for up to one day, which covers clock
  // differences; beyond that the PIN counts as expired.
  if (changed > now && changed - now > kDaySeconds) return true;
  // The sum needs 64 bits: 65535 days is 5662224000 seconds, which does not fit in 32. A change at
  // 1000000 with 90 days expires at 8776000, and that very second already counts as expired.
  const u64 expiry = static_cast<u64>(changed) + static_cast<u64>(days) * kDaySeconds;
  return now >= expiry;
}

// Role 4 is not considered when role 2 is missing, so the answer is then 1.
u32 CProfilePrimeMD::GetPinCount() {
  if (CredentialIndex(2) == 0xFF) return 1;
  return CredentialIndex(4) != 0xFF ? 3 : 2;
}

CK_RV CProfilePrimeMD::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  if (!md_) return CKR_DEVICE_ERROR;
  const u8 reference = md_->GetPinReference(pin->kind);
  if (!reference) return CKR_DEVICE_ERROR;
  pin->reference = reference;
  return CKR_OK;
}

// The officer entry is fixed and needs neither the card nor its tables. Other kinds need a
// credential, loaded policies, a name from RoleName or the unblock flag, and a PIN reference;
// otherwise the call fails before info is written.
CK_RV CProfilePrimeMD::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (kind == kPinKindOfficer) {
    info->minLength = 24;
    info->maxLength = 24;
    info->flags = kPinFlagInitialized | kPinFlagCaseSensitive;
    return CKR_OK;
  }
  u32 flags = kind == 1 ? kPinFlagInitialized : kPinFlagInitialized | kPinFlagLocal;
  const u8 c = CredentialIndex(kind);
  const char* name = RoleName(static_cast<u8>(kind & ~kPinKindUnblock));
  if (kind & kPinKindUnblock) name = "PUK";
  if (c == 0xFF || !policiesLoaded_ || !name) return CKR_FUNCTION_FAILED;
  if (!md_ || !md_->GetPinReference(kind)) return CKR_DEVICE_ERROR;
  const u8* policy = policies_.data() + c * kPrimePolicySize;
  u32 minimum = policy[1];
  u32 maximum = policy[2];
  if (!(kind & kPinKindUnblock)) {
    CardConfigHold hold(GetConfig());
    if (hold.config) {
      // Configuration can narrow the card's limits but not widen them: a policy of 4 to 16 with
      // settings 6 and 12 becomes 6 to 12, while a minimum setting of 2 leaves 4. The PUK keeps
      // the card's limits.
      minimum = std::max<u32>(minimum, hold.config->GetDwordDefault("SmartCard", "PinMinLen", 0));
      maximum = std::min<u32>(maximum, hold.config->GetDwordDefault("SmartCard", "PinMaxLen", 64));
    }
  }
  info->minLength = static_cast<u8>(minimum);
  info->maxLength = static_cast<u8>(maximum);
  if (IsPinExpired(kind, Now())) flags |= kPinFlagExpired;
  if (policy[12] == 0) flags |= kPinFlagUnblockDisabled;
  if (policy[3] == 1) flags |= kPinFlagDigitsOnly;
  if (policy[3] == 31) flags |= kPinFlagCaseSensitive;
  // Remaining tries are asked for plain user roles; a kind with the unblock flag gets no try flags
  // here.
  if (UserSlot(kind) != 0xFF) {
    PinRef probe{};
    probe.kind = kind;
    probe.reference = md_->GetPinReference(kind);
    const u32 tries = GetPinTries(&probe);
    if (tries == 0) flags |= kPinFlagNoTryLeft;
    if (tries == 1) flags |= kPinFlagOneTryLeft;
    if (tries == 2) flags |= kPinFlagTwoTriesLeft;
  }
  if (sis_ || card_->UsePinPad()) {
    flags |= kPinFlagNeedsPadding;
    // A padded PIN occupies at least 16 bytes, or the maximum length if that is larger.
    info->storedLength = static_cast<u8>(std::max<u32>(maximum, 16));
    info->padChar = sis_ ? 0x00 : 0xFF;
  }
  info->flags = flags;
  std::snprintf(info->label, sizeof info->label, "%s", name);
  return CKR_OK;
}

// Fills a fixed-width field padded with spaces and without a terminating zero, so callers must go
// by length. A failure to get the PIN's name is not an error; the plain label is returned.
CK_RV CProfilePrimeMD::GetPinLabel(u8 kind, char* buffer, u32 length, bool withName) {
  if (!buffer || !length) return CKR_ARGUMENTS_BAD;
  std::memset(buffer, ' ', length);
  std::string label = TokenLabel();
  if (label.size() > length) {
    while (!label.empty() && label.back() == ' ') label.pop_back();
    label.resize(std::min<size_t>(label.size(), length));
  }
  if (withName && kind && GetPinCount() > 1) {
    PinInfo info{};
    if (GetPinInfo(kind, &info) == CKR_OK) {
      std::string name(info.label, strnlen(info.label, sizeof info.label));
      if (name.size() > length / 2) name.resize(length / 2);
      const std::string suffix = " (" + name + ")";
      while (!label.empty() && label.back() == ' ') label.pop_back();
      // The label gives way to the suffix. In a field of 32, a label of 28 characters with "
      // (Signature)", which has 12, is cut to 20 so the role name stays readable.
      if (label.size() + suffix.size() > length) label.resize(length > suffix.size() ? length - suffix.size() : 0);
      label += suffix;
    }
  }
  std::memcpy(buffer, label.data(), std::min<size_t>(label.size(), length));
  return CKR_OK;
}

CK_RV CProfilePrimeMD::GetSerialNumberText(char* field, u32 length) {
  if (!serialRead_) {
    // Set before the read, so the card is asked once per object; after a failure serial_ stays
    // empty and the field comes out as spaces.
    serialRead_ = true;
    char text[kSerialMax + 1] = {};
    u32 n = kSerialMax;
    if (card_ && card_->GetSerialNumber(text, &n) == CKR_OK) serial_.assign(text, std::min<u32>(n, kSerialMax));
    i32 shortForm = 0;
    if (GetSettingInt(kSection, "UseShortSerialNumber", 0, &shortForm) && shortForm && serial_.size() == 16) {
      u8 bytes[8];
      bool hex = true;
      for (u32 i = 0; i < 8 && hex; ++i) {
        unsigned v = 0;
        // sscanf alone would accept a blank or a sign as part of the number, so both characters
        // are also checked to be hex digits.
        hex = std::sscanf(serial_.c_str() + 2 * i, "%2x", &v) == 1 && std::isxdigit(serial_[2 * i]) &&
              std::isxdigit(serial_[2 * i + 1]);
        bytes[i] = static_cast<u8>(v);
      }
      if (hex) {
        // The digest input is the last four serial bytes followed by all eight, 12 in total.
        // Changing this layout would change the short serial number shown for existing cards.
        u8 input[12];
        std::memcpy(input, bytes + 4, 4);
        std::memcpy(input + 4, bytes, 8);
        u8 digest[kMd5Length];
        u32 digestLength = sizeof digest;
        if (DigestCompute(CKM_MD5, input, sizeof input, digest, &digestLength)) {
          // A setting of 1 keeps 4 digest bytes, giving 8 hex digits; other nonzero values keep 8
          // bytes, giving 16.
          const u32 keep = shortForm == 1 ? 4 : 8;
          char out[17] = {};
          for (u32 i = 0; i < keep; ++i) std::snprintf(out + 2 * i, 3, "%02X", digest[i]);
          serial_ = out;
          TraceMessage("ProfilePrimeMD - Use short serial number '%.*s'", static_cast<int>(serial_.size()),
                       serial_.c_str());
        }
      }
    }
  }
  if (!field) return CKR_OK;
  if (!length) return CKR_ARGUMENTS_BAD;
  std::memset(field, ' ', length);
  // A serial longer than the field loses its leading characters: 20 characters in a field of 16
  // keep the last 16.
  const u32 n = std::min<u32>(length, static_cast<u32>(serial_.size()));
  std::memcpy(field, serial_.data() + (serial_.size() - n), n);
  return CKR_OK;
}

// Reads the counters afresh and also stores them, so a second call with no change in between
// returns false. A failed select or read also returns false, and the argument has no effect.
bool CProfilePrimeMD::IsUpdateCounterChanged(bool) {
  if (!card_ || CProfile::SelectApplication(nullptr) != CKR_OK) return false;
  std::vector<u8> bytes;
  if (!ReadCardFile(kPrimeFileCache, true, &bytes)) return false;
  return ParseFile(kPrimeFileCache, bytes.data(), static_cast<u32>(bytes.size()));
}

void CProfilePrimeMD::BumpCache(bool pins, bool containers, bool files) {
  // The counters are refreshed first so that the increase starts from what the card holds now, not
  // from an older copy that would undo another program's update. The call also selects the
  // application for the write.
  IsUpdateCounterChanged(true);
  cacheFile_.Bump(pins, containers, files);
  cacheFile_.version = 0;
  const std::vector<u8> bytes = cacheFile_.Bytes();
  const u8 id[] = {0x02, 0x02};
  CardPath path{};
  path.value = path.inlineStorage;
  CardPathSet(&path, id, sizeof id);
  ByteString data{static_cast<u32>(bytes.size()), const_cast<u8*>(bytes.data())};
  PinRef none{};
  if (card_->WriteFile(&path, &data, &none) != CKR_OK) TraceMessage("ProfilePrimeMD - Failed to set update cache counter");
  // The bumped counters stay in cacheFile_ and are passed to the shared cache, so later checks
  // compare the card against this change instead of the state before it.
  if (cache_) cache_->SetUpdateCounter(identity_, cacheFile_.FilesCounter());
}

// Despite the name, this verifies the PIN and, on success, raises the PIN counter in the cache
// file. With flag set it does nothing.
void CProfilePrimeMD::FormatPinRecord(PinRef* pin, bool flag) {
  if (flag || !pin) return;
  if (VerifyPin(pin, true) == CKR_OK) BumpCache(true, false, false);
}

bool CProfilePrimeMD::UseChallengeResponse(u8 kind, u32* length, u32* mode) {
  if (CProfile::UseChallengeResponse(kind, length, mode)) return true;
  const std::string text = UnblockText(CredentialIndex(static_cast<u8>(kind & ~kPinKindUnblock)));
  // Challenge-response is offered when the administrator key is the sole way to unblock.
  // "PUK/SO-KEY" contains both words and is refused, as is "NONE", which also covers a missing
  // credential.
  if (text.find("SO-KEY") == std::string::npos || text.find("PUK") != std::string::npos) return false;
  if (length) *length = 8;
  if (mode) *mode = 180;
  return true;
}

CK_RV CProfilePrimeMD::RecordPinChange(u8 role, const u8* value, u32 length) {
  const u8 c = CredentialIndex(role);
  if (c == 0xFF) return CKR_OK;
  u32 days = PinValidityDays(c);
  if (!days && role == 1) days = GetPinExpire();
  if (!days) return CKR_OK;
  u32 time = Now();
  if (value) {
    // The accepted layout is the one ReadData builds for the update counter tag: 02 02, two
    // counter bytes, 04 04, then a four-byte time. The counter bytes are not checked.
    if (length != 10 || value[0] != 0x02 || value[1] != 0x02 || value[4] != 0x04 || value[5] != 0x04)
      return CKR_ATTRIBUTE_VALUE_INVALID;
    time = Be32(value + 6);
  }
  // The whole table is written back, so records of other credentials go out as they were last
  // loaded. The validity is stored too, which means a value taken from GetPinExpire ends up on the
  // card.
  u8* record = pinExpiry_.data() + 6 * c;
  record[0] = static_cast<u8>(days >> 8);
  record[1] = static_cast<u8>(days);
  record[2] = static_cast<u8>(time >> 24);
  record[3] = static_cast<u8>(time >> 16);
  record[4] = static_cast<u8>(time >> 8);
  record[5] = static_cast<u8>(time);
  return WriteCardFile(kPrimeFilePinExpiry, std::vector<u8>(pinExpiry_.begin(), pinExpiry_.end()), nullptr);
}

CK_RV CProfilePrimeMD::ChangePin(PinRef* oldPin, PinRef* newPin) {
  if (!oldPin || !newPin) return CKR_ARGUMENTS_BAD;
  CProfile::SelectApplication(nullptr);
  // Comparing lengths first keeps memcmp within both values. Setting the same PIN again does not
  // restart its validity period.
  const bool differs =
      oldPin->length != newPin->length || std::memcmp(oldPin->value, newPin->value, oldPin->length) != 0;
  const CK_RV rv = CProfile::ChangePin(oldPin, newPin);
  // The result is deliberately dropped here: the PIN is already changed at this point, and the
  // caller is told about that.
  if (rv == CKR_OK && differs) RecordPinChange(oldPin->kind, nullptr, 0);
  return rv;
}

CK_RV CProfilePrimeMD::UnlockPin(PinRef* puk, PinRef* pin) {
  CProfile::SelectApplication(nullptr);
  return CProfile::UnlockPin(puk, pin);
}

CK_RV CProfilePrimeMD::ApplyCardContext(bool full) {
  if (md_) md_->ClearSessionCache();
  return CProfile::ApplyCardContext(full);
}

// The special cases are tried in order and the first match answers: certificate files, data
// objects, the cache file, then the counter tag. Everything else goes to the generic profile. On
// entry out->length is the buffer's capacity, and on success it is the number of bytes delivered.
CK_RV CProfilePrimeMD::ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) {
  if (!path || !out) return CKR_ARGUMENTS_BAD;
  if (path->length >= 2 && path->value) {
    const u16 id = static_cast<u16>(path->value[path->length - 2] << 8 | path->value[path->length - 1]);
    const PrimeFileEntry* entry = FindFileById(id);
    if (path->length != 3 && entry && entry->directory == "mscp" &&
        (entry->name.compare(0, 3, "kxc") == 0 || entry->name.compare(0, 3, "ksc") == 0)) {
      // Saved because the read overwrites out->length with the size found, while decompression in
      // place needs the full room.
      const u32 capacity = out->length;
      const CK_RV rv = CProfile::ReadData(path, out, pin, flag);
      if (rv != CKR_OK) return rv;
      // An X.509 certificate in DER starts with the SEQUENCE tag 0x30, so another first byte is
      // taken to mean compressed content.
      if (out->length > 2 && out->value[0] != 0x30) {
        u32 expanded = out->length;
        if (card_->DecompressData(out->value, &expanded, capacity)) {
          out->length = expanded;
          TraceMessage("ProfilePrimeMD - Uncompressed certificate (%u bytes)", expanded);
        }
      }
      return CKR_OK;
    }
  }
  if (path->length == 2 && path->value && (path->value[0] == 0xD0 || path->value[0] == 0xD1)) {
    // A data object's content is the value element of its record.
    const u16 id = static_cast<u16>(path->value[0] << 8 | path->value[1]);
    const PrimeFileEntry* entry = FindFileById(id);
    if (entry && entry->directory == "Vemox") {
      DataSlot* slot = LoadDataRecord(id, pin);
      if (!slot) return CKR_DEVICE_ERROR;
      // On this return neither the buffer nor out->length is changed.
      if (slot->record.value.size() > out->length) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(out->value, slot->record.value.data(), slot->record.value.size());
      out->length = static_cast<u32>(slot->record.value.size());
      return CKR_OK;
    }
  }
  // Read directly from the card, bypassing the generic ReadData, as the other reads of the change
  // counters do.
  if (path->length == 2 && path->value && path->value[0] == 0x02 && path->value[1] == 0x02) {
    PinRef none{};
    return card_->ReadFile(path, out, &none, 0);
  }
  if (IsTag3(path, kTagUpdateCounter)) {
    const u32 capacity = out->length;
    std::vector<u8> bytes;
    if (!ReadCardFile(kPrimeFileCache, true, &bytes)) return CKR_DEVICE_ERROR;
    ParseFile(kPrimeFileCache, bytes.data(), static_cast<u32>(bytes.size()));
    // For this tag path->reference carries the PIN role whose change time is wanted, not an
    // offset.
    const u8 role = static_cast<u8>(path->reference);
    const u8 c = CredentialIndex(role);
    if (c != 0xFF && PinValidityDays(c) && bytes.size() == 6 && capacity >= 10) {
      const u8* t = pinExpiry_.data() + 6 * c + 2;
      // Bytes 4 and 5 of the cache file are swapped: 2A 00 in the file becomes 00 2A in the value.
      // The last four bytes are the change time, copied in the order the expiry table stores them.
      const u8 value[10] = {0x02, 0x02, bytes[5], bytes[4], 0x04, 0x04, t[0], t[1], t[2], t[3]};
      std::memcpy(out->value, value, sizeof value);
      out->length = sizeof value;
      return CKR_OK;
    }
    // Without a PIN validity on the card, or with too little room, the raw cache file is returned,
    // cut to the capacity. Callers must tell the two forms apart by length and leading bytes.
    const u32 n = std::min<u32>(capacity, static_cast<u32>(bytes.size()));
    std::memcpy(out->value, bytes.data(), n);
    out->length = n;
    return CKR_OK;
  }
  return CProfile::ReadData(path, out, pin, flag);
}
