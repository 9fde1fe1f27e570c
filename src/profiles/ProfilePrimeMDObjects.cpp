// The object side of the IDPrime MD profile: key containers, certificates,
// data objects, labels and the token reset.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cards/Card.h"
#include "cards/CardIdPrimeMd.h"
#include "core/Compress.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/ProfilePrimeMD.h"

namespace {

// The enumerators return this once no entry is left, so a caller sees an error code at the normal
// end of a walk. CKR_ARGUMENTS_BAD stays apart for null pointers.
constexpr CK_RV kNoMore = CKR_FUNCTION_FAILED;
// The top bit of the data-object cursor splits the walk in two. While it is clear, the cursor is
// the number of the next built-in object. Once it is set, the low 31 bits count the matching files
// already passed, so 0x80000003 means three are done.
constexpr u32 kDataCursor = 0x80000000;
constexpr u32 kTagUpdateCounter = 0xFFFF02;
// The low byte of a data file's id is its record index and the high byte tells public from
// private. D005 and D105 therefore share cache slot 5, and for that reason CreateDataObject takes
// an index only when both ids are free.
constexpr u16 kPublicDataBase = 0xD000;
constexpr u16 kPrivateDataBase = 0xD100;
// The container index is added to the base: without a file-list entry, container 3 gets C003 for
// an exchange key's certificate and C103 for a signature key's.
constexpr u16 kExchangeCertificateBase = 0xC000;
constexpr u16 kSignatureCertificateBase = 0xC100;
// Also serves as the "nothing found" value in CreateDataObject. The search there stops at
// kDataRecords as well, so the indexes handed out run from 0 to 63.
constexpr u32 kDataIndexLimit = 99;
constexpr u32 kEncodeMax = 16384;
constexpr const char* kDataDirectory = "Vemox";
constexpr const char* kLabelsFile = "labels";
constexpr int kLabelPrivate = 0;
constexpr int kLabelPublic = 1;
constexpr int kLabelCertificate = 2;
// Takes the place of a PIN role in the first access byte of files that are not private.
constexpr u8 kAlways = 0xFF;

// These arrays are not const because ByteString holds a plain u8 pointer. Their users pass sizeof
// minus 1, which leaves out the terminating zero.
char kSerialLabel[] = "TokenSerialNumber";
char kAtrLabel[] = "ATR";
char kTokenLabel[] = "TokenLabel";
char kUpdateLabel[] = "UpdateCount";

// Borrows the string's bytes without copying them. The string must outlive the ByteString and stay
// unchanged, so texts handed out in an entry have to live in members and never in locals.
ByteString Text(const std::string& text) {
  return ByteString{static_cast<u32>(text.size()), reinterpret_cast<u8*>(const_cast<char*>(text.data()))};
}

// A key is addressed by its reference alone; the path bytes are just 3F 00. That two-byte length
// is what UpdateLabel and UpdateId use to tell a key from a certificate. The value pointer aims
// into the struct itself, so a plain struct copy would still point at the source; copy with
// CardPathCopy.
void KeyPath(CardPath* path, u8 reference) {
  std::memset(path, 0, sizeof *path);
  path->value = path->inlineStorage;
  const u8 mf[] = {0x3F, 0x00};
  CardPathSet(path, mf, sizeof mf);
  path->reference = reference;
}

// With the master file, 0xC003 becomes 3F 00 C0 03; without it, C0 03. Certificates are handed out
// in the long form and data objects in the short one, and the update methods depend on that
// difference in length.
void FilePath(CardPath* path, u16 fileId, bool withMaster) {
  std::memset(path, 0, sizeof *path);
  path->value = path->inlineStorage;
  const u8 full[] = {0x3F, 0x00, static_cast<u8>(fileId >> 8), static_cast<u8>(fileId)};
  if (withMaster) {
    CardPathSet(path, full, 4);
  } else {
    CardPathSet(path, full + 2, 2);
  }
}

// Reads the last two bytes, so both forms that FilePath builds give the same id. A null or too
// short path gives 0, which FindContainerByCertificate matches to nothing.
u16 PathFileId(const CardPath* path) {
  if (!path || path->length < 2 || !path->value) return 0;
  return static_cast<u16>(path->value[path->length - 2] << 8 | path->value[path->length - 1]);
}

// Returns 0 for a null key, another key type or a curve that is not known. NewContainer turns that
// 0 into an error before anything is written.
u32 KeyBitsOf(const CardKeyRecord* key) {
  if (!key) return 0;
  if (key->keyType == kCardKeyRsa) return key->modulusBits;
  if (key->keyType == kCardKeyEc) {
    u32 bits = 0;
    if (EccGetCurveBitsByOid(key->curve, key->curveLength, &bits)) return bits;
  }
  return 0;
}

// Copies the bytes, unlike Text, so the result may outlive its source. Null and empty input both
// give an empty string, and callers can't tell the two apart afterwards.
std::string Bytes(const ByteString* b) {
  if (!b || !b->value || !b->length) return {};
  return std::string(reinterpret_cast<const char*>(b->value), b->length);
}

}  // namespace

// ---- containers -------------------------------------------------------------------------

bool CProfilePrimeMD::ContainerHasKey(u32 container) const {
  // The range test comes first, so an index past the map counts as a container without a key
  // instead of reading beyond the vector.
  return container < containerMap_.size() && !containerMap_[container].IsEmpty();
}

bool CProfilePrimeMD::ContainerKeyIsExchange(u32 container) const {
  return container < containerMap_.size() && containerMap_[container].exchangeKeyBits != 0;
}

// A record carries the size of its key in one of two fields, the exchange one taking precedence.
// An index past the map and an empty record both give 0.
u32 CProfilePrimeMD::ContainerKeyBits(u32 container) const {
  if (container >= containerMap_.size()) return 0;
  const MdContainerRecord& r = containerMap_[container];
  return r.exchangeKeyBits ? r.exchangeKeyBits : r.signatureKeyBits;
}

// The id is worked out from the container's name on first use and then kept in containerIds_. Both
// id vectors are indexed without a check of their own, so they must be kept as long as
// containerMap_.
bool CProfilePrimeMD::ContainerKeyId(u32 container, std::string* id) {
  if (container >= containerMap_.size()) return false;
  if (!containerIdsKnown_[container]) {
    if (!PrimeKeyIdFromName(containerMap_[container].NameBytes(), &containerIds_[container])) return false;
    containerIdsKnown_[container] = true;
  }
  *id = containerIds_[container];
  return true;
}

// Finds the reference in one of three ways: from the key map when there is one, by a plain formula
// from card version 4.50 on, or from a table of key size and use. 0 means that no key of this kind
// fits, and NewContainer then tries the next container.
u8 CProfilePrimeMD::KeyReference(u32 container, u8 pinRole, bool exchange, u32 bits) {
  if (!keyMap_.empty()) {
    // A container in use looks up the key-map entry that names it, and failing that the entry at
    // its own position. An empty container instead asks for any entry that is still unassigned
    // (container 0xFF) and agrees in PIN role, use and size; its own index plays no part then.
    if (container < containerMap_.size() && ContainerHasKey(container)) {
      for (const PrimeKeyMapEntry& e : keyMap_) {
        if (e.container == container) return e.keyId;
      }
      return container < keyMap_.size() ? keyMap_[container].keyId : 0;
    }
    for (const PrimeKeyMapEntry& e : keyMap_) {
      if (e.container == 0xFF && e.pinRole == pinRole && e.exchange == exchange && e.bits == bits) return e.keyId;
    }
    return 0;
  }
  const u32 version = static_cast<u32>(versionMajor_) << 8 | versionMinor_;
  // Two references per container, exchange on the even and signature on the odd number: container
  // 3 gives 0x10 + 6 = 0x16 for exchange and 0x11 + 6 = 0x17 for signature. The key size doesn't
  // matter here.
  if (version >= 0x0432) return static_cast<u8>((exchange ? 0x10 : 0x11) + 2 * container);
  // 0xFF marks the setting as not read yet, so it is looked up once and kept for later calls. The
  // offset decides whether the low digit counts containers from 1 or, with the setting on, from 0.
  if (keyReferenceOffset_ == 0xFF) {
    bool bad = false;
    keyReferenceOffset_ = 1;
    if (GetSettingBool("SmartCard PrimeMD", "UseBadContainerKeyMapping", 0, &bad) && bad) {
      keyReferenceOffset_ = 0;
      TraceMessage("ProfilePrimeMD - Use bad container key mapping");
    }
  }
  u8 high = 0;
  // Size and use choose the high digit, and the container index plus the offset fills the low one.
  // A 2048-bit exchange key in container 2 with offset 1 gives 0x30 | 3 = 0x33. Sizes outside the
  // table have no reference.
  switch (bits) {
    case 1024: high = exchange ? 0x10 : 0x20; break;
    case 2048: high = exchange ? 0x30 : 0x40; break;
    case 3072: high = exchange ? 0xB0 : 0xC0; break;
    case 4096: high = exchange ? 0xD0 : 0xE0; break;
    case 256: high = exchange ? 0x50 : 0x60; break;
    case 384: high = exchange ? 0x70 : 0x80; break;
    case 521: high = exchange ? 0x90 : 0xA0; break;
    default: return 0;
  }
  return static_cast<u8>(high | ((container + keyReferenceOffset_) & 0x0F));
}

// Worked out anew from the container map and the records at each call. Code that clears a
// container must therefore fetch the reference first, as DeletePrivateKey does.
u8 CProfilePrimeMD::ContainerKeyReference(u32 container) {
  return KeyReference(container, PinRoleOfContainer(container), ContainerKeyIsExchange(container),
                      ContainerKeyBits(container));
}

// With a key map the role comes from the entry naming the container, or else from the entry at its
// position. Without one, the PIN mask in the container's record is compared with the mask of each
// role. A container past the records gives 0.
u8 CProfilePrimeMD::PinRoleOfContainer(u32 container) {
  if (!keyMap_.empty()) {
    for (const PrimeKeyMapEntry& e : keyMap_) {
      if (e.container == container) return e.pinRole;
    }
    if (container < keyMap_.size()) return keyMap_[container].pinRole;
    return 0;
  }
  if (container >= containers_.size()) return 0;
  const u8 mask = containers_[container].PinMask();
  // The roles are tried from the lowest up, so the lowest wins if two share a mask. An empty mask
  // matches none and falls through to the last line, where a mask of 1 gives role 1 and everything
  // else role 2.
  for (u8 role : {1, 2, 4, 8}) {
    if (mask && PinMask(role) == mask) return role;
  }
  return mask == 1 ? 1 : 2;
}

// The key's kind and use pick the base flags, the low bits take the PIN role, and a single-use PIN
// adds the always-authenticate flag. EC is told from RSA by the key size alone, since the
// container map stores no key type.
u32 CProfilePrimeMD::KeyFlags(u32 container) {
  const bool exchange = ContainerKeyIsExchange(container);
  const bool ec = MdIsEllipticSize(ContainerKeyBits(container));
  u32 flags = ec ? (exchange ? 0x48000000u : 0x08000000u) : (exchange ? 0x3C000000u : 0x18000000u);
  const u8 role = PinRoleOfContainer(container);
  flags |= 0x50000 | role;
  if (IsSingleUse(role)) flags |= kObjectAlwaysAuthenticate;
  // A container without a record of its own counts as writable.
  const bool readOnly = container < containers_.size() && containers_[container].KeysReadOnly();
  if (!readOnly) flags |= kObjectModifiable;
  return flags;
}

// Compares the id with that of each container holding a key; the lowest index wins.
// CreateKeyCommon uses it to refuse an id that is taken, and WriteCertificate to find the key a
// certificate belongs to.
i32 CProfilePrimeMD::FindContainerById(const ByteString* id) {
  const std::string wanted = Bytes(id);
  for (u32 i = 0; i < containerMap_.size(); ++i) {
    std::string have;
    if (ContainerHasKey(i) && ContainerKeyId(i, &have) && have == wanted) return static_cast<i32>(i);
  }
  return -1;
}

// There is no stored table from reference to container, so the reference of each occupied
// container is worked out and compared. Empty containers are left out, because their references
// are only candidates for new keys.
i32 CProfilePrimeMD::FindContainerByKeyRef(u8 reference) {
  for (u32 i = 0; i < containerMap_.size(); ++i) {
    if (ContainerHasKey(i) && ContainerKeyReference(i) == reference) return static_cast<i32>(i);
  }
  return -1;
}

std::string CProfilePrimeMD::CertificateName(u32 container, bool exchange) const {
  return MdCertificateFileName(container, exchange ? kMdKeySpecExchange : kMdKeySpecSignature, decimalKeyIndex_);
}

// An entry in the file list decides the id, since a certificate may be listed under an id that
// differs from the computed one. With listedOnly an unlisted certificate gives 0; without it the
// base plus the container index is proposed for a new file, C102 for a signature key in container
// 2.
u16 CProfilePrimeMD::CertificateFileId(u32 container, bool exchange, bool listedOnly) {
  const std::string name = CertificateName(container, exchange);
  if (name.empty()) return 0;
  const PrimeFileEntry* entry = FindFile("mscp", name);
  if (entry) return entry->fileId;
  if (listedOnly) return 0;
  return static_cast<u16>((exchange ? kExchangeCertificateBase : kSignatureCertificateBase) + container);
}

// Tries both the exchange and the signature name of each container, because the file id alone does
// not say which container it belongs to. Only listed files are considered.
i32 CProfilePrimeMD::FindContainerByCertificate(u16 fileId) {
  for (u32 i = 0; i < containerMap_.size(); ++i) {
    for (bool exchange : {true, false}) {
      if (fileId && CertificateFileId(i, exchange, true) == fileId) return static_cast<i32>(i);
    }
  }
  return -1;
}

// ---- enumerators -------------------------------------------------------------------------

CK_RV CProfilePrimeMD::NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef*) {
  // The cursor is the index of the next container to look at. A hit leaves it one past the
  // container returned, and the end parks it at the size of the map, so further calls keep
  // reporting the end.
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  LoadLabels();
  for (u32 i = *cursor; i < containerMap_.size(); ++i) {
    // The ContainerKeyId call does more than test: it fills containerIds_[i], from which entry->id
    // borrows its bytes below. The id handed out is thus good only as long as that vector is left
    // alone.
    if (!ContainerHasKey(i) || !ContainerKeyId(i, &entryId_)) continue;
    std::memset(entry, 0, sizeof *entry);
    entry->type = MdIsEllipticSize(ContainerKeyBits(i)) ? CKK_EC : CKK_RSA;
    KeyPath(&entry->path, ContainerKeyReference(i));
    entry->id = Text(containerIds_[i]);
    // Nodes are only looked up here, never created, so listing keys does not alter the labels.
    // Without a node the label stays empty from the memset.
    const PrimeLabelNode* node = LabelNode(i, false);
    if (node) entry->label = Text(node->privateKey);
    entry->flags = KeyFlags(i);
    *cursor = i + 1;
    return CKR_OK;
  }
  *cursor = static_cast<u32>(containerMap_.size());
  return kNoMore;
}

// Walks the containers as NextPrivateKey does and returns the same path, because both halves of a
// pair share one key reference. The flags differ: the private bit is taken out and the card-key
// bit added.
CK_RV CProfilePrimeMD::NextPublicKey(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  LoadLabels();
  for (u32 i = *cursor; i < containerMap_.size(); ++i) {
    if (!ContainerHasKey(i) || !ContainerKeyId(i, &entryId_)) continue;
    std::memset(entry, 0, sizeof *entry);
    entry->type = MdIsEllipticSize(ContainerKeyBits(i)) ? CKK_EC : CKK_RSA;
    KeyPath(&entry->path, ContainerKeyReference(i));
    entry->id = Text(containerIds_[i]);
    const PrimeLabelNode* node = LabelNode(i, false);
    if (node) entry->label = Text(node->publicKey);
    entry->flags = (KeyFlags(i) & ~kObjectPrivate) | kObjectCardKey;
    *cursor = i + 1;
    return CKR_OK;
  }
  *cursor = static_cast<u32>(containerMap_.size());
  return kNoMore;
}

// Goes by the container's valid mark, not by the presence of a key. At most one certificate per
// container is reported: the one listed under the exchange name, or else the one under the
// signature name. A container with no listed certificate is skipped.
CK_RV CProfilePrimeMD::NextCertificate(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  LoadLabels();
  for (u32 i = *cursor; i < containerMap_.size(); ++i) {
    if (!containerMap_[i].IsValid() || !ContainerKeyId(i, &entryId_)) continue;
    u16 fileId = CertificateFileId(i, true, true);
    if (!fileId) fileId = CertificateFileId(i, false, true);
    if (!fileId) continue;
    std::memset(entry, 0, sizeof *entry);
    entry->type = 0;
    FilePath(&entry->path, fileId, true);
    const PrimeFileEntry* file = FindFileById(fileId);
    // The file list holds the stored size, which for a compressed certificate is smaller than the
    // value a reader gets. The limit is therefore four times that size: a 700-byte file allows
    // 2800 bytes, and a listed size of 0 still gives 4.
    if (file) entry->path.maxLength = std::max<u32>(file->size, 1) * 4;
    entry->id = Text(containerIds_[i]);
    const PrimeLabelNode* node = LabelNode(i, false);
    if (node) entry->label = Text(node->certificate);
    // Takes out the 0x50000 that KeyFlags sets for keys and leaves the PIN role in the low bits.
    u32 flags = KeyFlags(i) & ~0x70000u;
    if (!(i < containers_.size() && containers_[i].CertificatesReadOnly())) flags |= kObjectModifiable;
    entry->flags = flags;
    *cursor = i + 1;
    return CKR_OK;
  }
  *cursor = static_cast<u32>(containerMap_.size());
  return kNoMore;
}

// Reads and parses a record once and serves it from dataRecords_ afterwards. The result points
// into that vector, which is brought to its full length before the first pointer leaves, so it
// stays good until the vector is cleared or the slot is overwritten. Null covers an index from 64
// on, a private record without a PIN, and a failed read or parse.
CProfilePrimeMD::DataSlot* CProfilePrimeMD::LoadDataRecord(u16 fileId, PinRef* pin) {
  const u32 index = fileId & 0xFF;
  if (index >= kDataRecords) return nullptr;
  if (dataRecords_.size() < kDataRecords) dataRecords_.resize(kDataRecords);
  DataSlot& slot = dataRecords_[index];
  if (slot.loaded) return &slot;
  const bool isPrivate = (fileId & 0xFF00) == kPrivateDataBase;
  if (isPrivate && (!pin || !pin->kind)) return nullptr;
  std::vector<u8> bytes;
  if (!ReadCardFile(fileId, false, &bytes, isPrivate ? pin : nullptr)) return nullptr;
  if (!PrimeParseDataRecord(bytes.data(), static_cast<u32>(bytes.size()), &slot.record)) return nullptr;
  slot.loaded = true;
  return &slot;
}

// Without a PIN, private files are still listed; those not loaded yet appear with no label,
// application or object id.
CK_RV CProfilePrimeMD::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  return NextDataObjectForPin(cursor, entry, nullptr);
}

// Runs in two phases steered by the cursor: first the built-in objects, then the data files of the
// file list. If some PIN has a validity period there are six built-in objects, with one update
// counter each for roles 1, 2 and 4; otherwise there are four, the last being the cache file.
CK_RV CProfilePrimeMD::NextDataObjectForPin(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  // Kept in a member because the entries only borrow the text, and it has to last until the next
  // call.
  entryApplication_ = TokenLabel();
  bool expiring = false;
  for (u8 role : {1, 2, 4, 8}) {
    const u8 c = CredentialIndex(role);
    expiring = expiring || (c != 0xFF && PinValidityDays(c));
  }
  while (!(*cursor & kDataCursor)) {
    const u32 state = *cursor;
    std::memset(entry, 0, sizeof *entry);
    entry->type = kDataTypePlain;
    entry->application = Text(entryApplication_);
    entry->flags = 0xFF;
    *cursor = state + 1;
    // The cursor has already been moved to the next state at this point. The last built-in object
    // overwrites it with kDataCursor, which starts the file phase on the following call.
    switch (state) {
      case 0: {
        MakeTag3(&entry->path, kTagSerialNumber);
        entry->path.maxLength = static_cast<u32>(serial_.size());
        entry->label = ByteString{sizeof kSerialLabel - 1, reinterpret_cast<u8*>(kSerialLabel)};
        return CKR_OK;
      }
      case 1:
        MakeTag3(&entry->path, kTagAtr);
        entry->path.maxLength = 64;
        entry->label = ByteString{sizeof kAtrLabel - 1, reinterpret_cast<u8*>(kAtrLabel)};
        return CKR_OK;
      case 2:
        MakeTag3(&entry->path, kTagPinLabel);
        entry->path.maxLength = 256;
        entry->label = ByteString{sizeof kTokenLabel - 1, reinterpret_cast<u8*>(kTokenLabel)};
        entry->flags |= 0x520000;
        return CKR_OK;
      case 3:
      case 4:
      case 5: {
        entry->label = ByteString{sizeof kUpdateLabel - 1, reinterpret_cast<u8*>(kUpdateLabel)};
        if (expiring) {
          // States 3, 4 and 5 stand for roles 1, 2 and 4. The role travels in the path's
          // reference, from which UpdateValue takes it back when a counter is written.
          const u8 role = state == 3 ? 1 : state == 4 ? 2 : 4;
          MakeTag3(&entry->path, kTagUpdateCounter);
          entry->path.reference = role;
          entry->path.maxLength = 10;
          entry->flags |= role + 0x120000u;
          if (state == 5) *cursor = kDataCursor;
          return CKR_OK;
        }
        // These two bytes name file 0x0202, the cache file, and UpdateValue recognises the object
        // by exactly this path.
        const u8 id[] = {0x02, 0x02};
        CardPathSet(&entry->path, id, sizeof id);
        entry->path.maxLength = 6;
        entry->flags |= 0x120000;
        *cursor = kDataCursor;
        return CKR_OK;
      }
      default:
        *cursor = kDataCursor;
        break;
    }
  }
  // Each call scans the list from its start and skips as many matching files as the cursor has
  // counted. With a cursor of 0x80000002 the first two are passed, the third is looked at and the
  // cursor becomes 0x80000003. The count refers to the current list, so inserting or removing
  // files during a walk shifts it.
  u32 seen = 0;
  const u32 wanted = *cursor & ~kDataCursor;
  for (const PrimeFileEntry& file : fileList_) {
    // The labels file lives in the same directory and has to be left out by name, or it would show
    // up as a data object. This test comes before the counting, so files left out never use up a
    // cursor position.
    if (!file.fileId || file.directory != kDataDirectory ||
        (file.kind != kPrimeFilePublic && file.kind != kPrimeFilePrivate) || file.name == kLabelsFile)
      continue;
    if (seen++ < wanted) continue;
    *cursor = kDataCursor | seen;
    const bool isPrivate = file.kind == kPrimeFilePrivate;
    // A private record's label and application are behind the PIN.
    DataSlot* slot = LoadDataRecord(file.fileId, isPrivate ? pin : nullptr);
    // A public file that can't be loaded is traced and passed over, and as the cursor has moved on
    // it isn't tried again in this walk. A private one is still reported, as a plain object
    // without texts.
    if (!slot) {
      if (!isPrivate) TraceMessage("ProfilePrimeMD - Unable to load data object 0x%.4X (ignored)", file.fileId);
      if (!isPrivate) continue;
    }
    std::memset(entry, 0, sizeof *entry);
    FilePath(&entry->path, file.fileId, false);
    entry->path.maxLength = std::max<u32>(file.size, 1);
    entry->flags = isPrivate ? 0x10001 : 0x81;
    if (slot) {
      entry->type = slot->record.dataType;
      entry->label = Text(slot->record.label);
      entry->application = Text(slot->record.application);
      entry->objectId = Text(slot->record.objectId);
      if (slot->record.flags & 1) entry->flags |= kObjectModifiable;
    } else {
      entry->type = kDataTypePlain;
      entry->flags |= kObjectExtractable;
    }
    return CKR_OK;
  }
  return kNoMore;
}

// ---- card files ----------------------------------------------------------------------------

CK_RV CProfilePrimeMD::WriteCardFile(u16 fileId, const std::vector<u8>& content, PinRef* pin) {
  // After a successful write the content goes through ParseFile, so the members that mirror the
  // file follow the card. InsertFileEntry and RemoveFileEntry rely on this and never touch
  // fileList_ themselves. Pointers and references into those members may be stale after a call.
  CardPath path{};
  FilePath(&path, fileId, false);
  ByteString data{static_cast<u32>(content.size()), const_cast<u8*>(content.data())};
  PinRef none{};
  const CK_RV rv = CProfile::WriteData(&path, &data, pin ? pin : &none);
  if (rv == CKR_OK) ParseFile(fileId, content.data(), static_cast<u32>(content.size()));
  return rv;
}

// Existence is tested by selecting the file, so a call changes what is selected on the card. The
// size comes from that selection and is 0 when there is no md_.
bool CProfilePrimeMD::FileExists(u16 fileId, u32* size) {
  CardPath path{};
  FilePath(&path, fileId, true);
  if (card_->SelectPath(&path) != CKR_OK) return false;
  if (size) *size = md_ ? md_->FileSize() : 0;
  return true;
}

// Positive numbers give space or containers back, negative ones use them up. Writing 300 bytes
// with 00 00 10 00 free turns 4096 into 3796, stored as 00 00 0E D4. The record is read from the
// card first, and if it is missing or too short nothing happens. The write's result is dropped, as
// these figures are bookkeeping and shouldn't fail the object operation.
void CProfilePrimeMD::AdjustFreeSpace(i32 bytes, i32 containers) {
  std::vector<u8> current;
  if (!ReadCardFile(kPrimeFileFreeSpace, true, &current) || current.size() < kPrimeFreeSpaceSize) return;
  std::memcpy(freeSpace_.data(), current.data(), kPrimeFreeSpaceSize);
  // The top byte is widened to u32 before the shift; as an int, a value from 0x80 on would run
  // into the sign bit. The sum is then kept in 64 bits, so it can be clamped to 0..0xFFFFFFFF
  // without wrapping.
  i64 free = static_cast<i64>(static_cast<u32>(freeSpace_[0]) << 24 | freeSpace_[1] << 16 | freeSpace_[2] << 8 |
                              freeSpace_[3]);
  free = std::max<i64>(0, std::min<i64>(0xFFFFFFFF, free + bytes));
  // Byte 5 counts the free containers and byte 4 is its upper limit, so giving back more than were
  // taken can't push the count past the total.
  i32 count = freeSpace_[5] + containers;
  count = std::max<i32>(0, std::min<i32>(freeSpace_[4], count));
  freeSpace_[0] = static_cast<u8>(free >> 24);
  freeSpace_[1] = static_cast<u8>(free >> 16);
  freeSpace_[2] = static_cast<u8>(free >> 8);
  freeSpace_[3] = static_cast<u8>(free);
  freeSpace_[5] = static_cast<u8>(count);
  current.assign(freeSpace_.begin(), freeSpace_.end());
  CardPath path{};
  FilePath(&path, kPrimeFileFreeSpace, false);
  ByteString data{static_cast<u32>(current.size()), current.data()};
  PinRef none{};
  card_->WriteFile(&path, &data, &none);
}

// When a file is replaced, its old size is given back before the new one is taken: 500 bytes
// replaced by 620 cost 120. Empty content is refused. The file list isn't touched, so the caller
// has to enter the file there.
CK_RV CProfilePrimeMD::WriteObjectFile(u16 fileId, const std::vector<u8>& content, bool isPrivate, PinRef* pin) {
  if (content.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
  u32 oldSize = 0;
  const bool existed = FileExists(fileId, &oldSize);
  if (existed) AdjustFreeSpace(static_cast<i32>(oldSize), 0);
  // Without a PIN the file belongs to role 1. Public and private files differ only in the first
  // access byte; the next three name the role in both cases and the last the officer.
  const u8 role = pin && pin->kind ? pin->kind : 1;
  const u8 access[kAccessDescriptorSize] = {isPrivate ? role : kAlways, role, role, role, kPinKindOfficer};
  CardPath path{};
  FilePath(&path, fileId, true);
  ByteString data{static_cast<u32>(content.size()), const_cast<u8*>(content.data())};
  const CK_RV rv = card_->CreateFile(static_cast<u32>(content.size()), &data, access, pin, &path);
  if (rv != CKR_OK) return rv;
  AdjustFreeSpace(-static_cast<i32>(content.size()), 0);
  // Drops the cached content of this path, since a later read could otherwise be answered with the
  // old value.
  if (cache_) cache_->RemoveValue(identity_, path);
  return CKR_OK;
}

// A file that is already gone counts as success, so callers can go on to clean up the lists that
// still name it. The size must be fetched before the deletion, because afterwards nothing is left
// to ask. Removing the file-list entry is the caller's task.
CK_RV CProfilePrimeMD::DeleteObjectFile(u16 fileId, PinRef* pin) {
  u32 size = 0;
  if (!FileExists(fileId, &size)) return CKR_OK;
  CardPath path{};
  FilePath(&path, fileId, true);
  const CK_RV rv = card_->DeleteFile(&path, pin);
  if (rv != CKR_OK) return rv;
  AdjustFreeSpace(static_cast<i32>(size), 0);
  return CKR_OK;
}

// Works on a copy of the list and writes it as a whole; fileList_ changes only when that write
// succeeds. The entry goes to the place already holding this id, else to the first free place (id
// 0), else to the end if the file has room.
bool CProfilePrimeMD::InsertFileEntry(u16 fileId, u32 size, const std::string& directory, const std::string& name,
                                      u8 kind) {
  if (name.size() > kPrimeNameMax || directory.size() > kPrimeNameMax || size > 0xFFFF) return false;
  std::vector<PrimeFileEntry> list = fileList_;
  // A listed file keeps its place.
  auto place = std::find_if(list.begin(), list.end(), [&](const PrimeFileEntry& e) { return e.fileId == fileId; });
  if (place == list.end())
    place = std::find_if(list.begin(), list.end(), [](const PrimeFileEntry& e) { return e.fileId == 0; });
  std::vector<u8> current;
  // The card's own file sets the limit: one leading byte, then entries of fixed size. The list is
  // filled up with empty entries to this number, so the file keeps its length. If the file can't
  // be read, room for one more entry is assumed.
  u32 capacity = static_cast<u32>(list.size()) + 1;
  if (ReadCardFile(kPrimeFileList, true, &current) && current.size() > 1)
    capacity = static_cast<u32>((current.size() - 1) / kPrimeFileEntrySize);
  PrimeFileEntry entry;
  entry.fileId = fileId;
  entry.size = static_cast<u16>(size);
  entry.name = name;
  entry.directory = directory;
  entry.kind = kind;
  if (place != list.end()) {
    *place = entry;
  } else {
    if (list.size() >= capacity) return false;
    list.push_back(entry);
  }
  while (list.size() < capacity) list.push_back(PrimeFileEntry());
  std::vector<u8> bytes;
  if (!PrimeEncodeFileList(list, &bytes)) return false;
  TraceMessage("ProfilePrimeMD - Insert %.4Xh to file list", fileId);
  return WriteCardFile(kPrimeFileList, bytes, nullptr) == CKR_OK;
}

// With an id, drops that entry. With 0 it sweeps: entries from 0x1000 on go, and so do lower ones
// whose file no longer exists. The remaining entries move up and empty ones fill the end, so
// positions in the list aren't stable.
void CProfilePrimeMD::RemoveFileEntry(u16 fileId) {
  std::vector<PrimeFileEntry> list;
  bool changed = false;
  for (const PrimeFileEntry& e : fileList_) {
    bool drop = false;
    if (e.fileId) {
      drop = fileId ? e.fileId == fileId : (e.fileId >= 0x1000 || !FileExists(e.fileId, nullptr));
    }
    if (drop) {
      TraceMessage("ProfilePrimeMD - Remove %.4Xh from file list", e.fileId);
      changed = true;
      continue;
    }
    if (e.fileId) list.push_back(e);
  }
  // Free places met on the way don't count as a change, so nothing is written when no entry was
  // dropped.
  if (!changed) return;
  std::vector<u8> current;
  size_t capacity = list.size();
  if (ReadCardFile(kPrimeFileList, true, &current) && current.size() > 1)
    capacity = std::max(capacity, (current.size() - 1) / kPrimeFileEntrySize);
  while (list.size() < capacity) list.push_back(PrimeFileEntry());
  std::vector<u8> bytes;
  if (PrimeEncodeFileList(list, &bytes)) WriteCardFile(kPrimeFileList, bytes, nullptr);
}

// Callers change containerMap_ first and then call this to put it on the card. The change counters
// are raised only after the write went through, so other readers of the card are not told of a map
// that isn't there.
CK_RV CProfilePrimeMD::WriteContainerMap(bool certificateChanged) {
  const CK_RV rv = WriteCardFile(kPrimeFileContainerMap,
                                 MdEncodeContainerMap(containerMap_, static_cast<u32>(containerMap_.size())), nullptr);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Unable to write mapping file");
    return rv;
  }
  BumpCache(false, true, certificateChanged);
  if (cache_) cache_->Invalidate(identity_, false);
  return CKR_OK;
}

// ---- labels ------------------------------------------------------------------------------

void CProfilePrimeMD::LoadLabels() {
  // The flag is set before the file is looked for, so a card without labels, or with unreadable
  // ones, isn't asked again on each enumeration. ResetToken clears it.
  if (labelsLoaded_) return;
  labelsLoaded_ = true;
  const PrimeFileEntry* file = FindFile(kDataDirectory, kLabelsFile);
  if (!file) return;
  labelsInUse_ = true;
  // A labels file already on the card overrides the setting, because otherwise later changes would
  // leave its labels out of date.
  if (!storeLabels_) {
    storeLabels_ = true;
    TraceMessage("ProfilePrimeMD - Auto-activate store of labels since already used");
  }
  std::vector<u8> bytes;
  if (ReadCardFile(file->fileId, false, &bytes)) {
    if (!PrimeParseLabels(bytes.data(), static_cast<u32>(bytes.size()), &labels_)) labels_.clear();
  }
}

// Returns a pointer into labels_, which the next insertion or erasure makes invalid. New nodes go
// to the front.
PrimeLabelNode* CProfilePrimeMD::LabelNode(u32 container, bool create) {
  for (PrimeLabelNode& node : labels_) {
    if (node.container == container) return &node;
  }
  if (!create) return nullptr;
  PrimeLabelNode node;
  node.container = static_cast<u8>(container);
  labels_.insert(labels_.begin(), node);
  return &labels_.front();
}

// Writes all labels as one file. If nothing is left to encode, the file and its list entry are
// removed instead, so an unused labels file doesn't take up space.
CK_RV CProfilePrimeMD::WriteLabels() {
  const std::vector<u8> bytes = PrimeEncodeLabels(labels_);
  const PrimeFileEntry* file = FindFile(kDataDirectory, kLabelsFile);
  if (bytes.empty()) {
    if (file) {
      // The id is copied because RemoveFileEntry rewrites and parses the file list, after which
      // the entry pointer can no longer be used.
      const u16 id = file->fileId;
      DeleteObjectFile(id, nullptr);
      RemoveFileEntry(id);
    }
    return CKR_OK;
  }
  u16 id = file ? file->fileId : 0;
  // Only a first write searches; a listed file keeps its id. A candidate must be free in the list
  // and on the card: with A000 listed and A001 present but unlisted, A002 is taken.
  for (u32 candidate = 0xA000; !id && candidate <= 0xA0FF; ++candidate) {
    if (!FindFileById(static_cast<u16>(candidate)) && !FileExists(static_cast<u16>(candidate), nullptr))
      id = static_cast<u16>(candidate);
  }
  if (!id) {
    TraceMessage("ProfilePrimeMD - Failed to get labels file id");
    return CKR_DEVICE_MEMORY;
  }
  PinRef none{};
  // The file is written before its entry, so a failed write doesn't leave the list naming a file
  // that doesn't exist.
  CK_RV rv = WriteObjectFile(id, bytes, false, &none);
  if (rv == CKR_OK && !InsertFileEntry(id, static_cast<u32>(bytes.size()), kDataDirectory, kLabelsFile,
                                       kPrimeFilePublic))
    rv = CKR_DEVICE_MEMORY;
  if (rv != CKR_OK) TraceMessage("ProfilePrimeMD - Failed to update labels file");
  labelsInUse_ = true;
  return rv;
}

// An empty or null label clears the stored one. With write false only labels_ changes, which lets
// a caller set several labels and pay for a single card write. When storing is switched off the
// result is still CKR_OK, so that a label can't make the creation of a key fail.
CK_RV CProfilePrimeMD::StoreLabel(u32 container, int kind, const ByteString* label, bool write) {
  const std::string text = Bytes(label);
  LoadLabels();
  if (!storeLabels_) {
    if (!text.empty()) TraceMessage("ProfilePrimeMD - Store label BLOCKED by configuration");
    return CKR_OK;
  }
  // A node is created only for a label with text; clearing the label of a container that has none
  // does nothing.
  PrimeLabelNode* node = LabelNode(container, !text.empty());
  if (node) {
    std::string& slot = kind == kLabelPrivate ? node->privateKey : kind == kLabelPublic ? node->publicKey : node->certificate;
    slot = text;
    if (node->Empty()) {
      // Nodes whose labels are all empty are removed, so that WriteLabels can notice when nothing
      // is left. The node pointer is invalid from here on.
      labels_.erase(std::remove_if(labels_.begin(), labels_.end(), [](const PrimeLabelNode& n) { return n.Empty(); }),
                    labels_.end());
    }
  }
  if (!write) return CKR_OK;
  const CK_RV rv = WriteLabels();
  if (rv == CKR_OK) BumpCache(false, false, true);
  return rv;
}

// ---- keys ----------------------------------------------------------------------------------

CK_RV CProfilePrimeMD::NewContainer(const CardKeyRecord* key, u8 pinRole, u32 usage, u32* container, u8* reference,
                                    bool* exchange, u32* bits) {
  // Of the usage bits under this mask only the sign bit may be set for a key to count as
  // sign-only. Such a key, or one under PIN role 2, is first sought a signature place; others get
  // an exchange place.
  const bool signOnly = (usage & 0x6C000000u) == kObjectSign;
  *exchange = !(pinRole == 2 || signOnly);
  *bits = KeyBitsOf(key);
  if (!*bits) return CKR_DEVICE_MEMORY;
  // A second round is there for sign-only keys outside role 2: if no container offers a signature
  // reference, they are tried as exchange keys. In the other cases the first round is final.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (u32 i = 0; i < containerMap_.size(); ++i) {
      if (!containerMap_[i].IsEmpty()) continue;
      const u8 ref = KeyReference(i, pinRole, *exchange, *bits);
      if (!ref) continue;
      u32 chosen = i;
      // With a key map the container should sit at the position of the map entry that supplied the
      // reference. If container 0 is the first empty one but the reference comes from entry 3,
      // container 3 is used, provided it is empty too.
      if (!keyMap_.empty()) {
        for (u32 j = 0; j < keyMap_.size(); ++j) {
          if (keyMap_[j].keyId == ref && j < containerMap_.size() && containerMap_[j].IsEmpty()) chosen = j;
        }
      }
      *container = chosen;
      *reference = ref;
      return CKR_OK;
    }
    if (!(signOnly && pinRole != 2 && !*exchange)) break;
    *exchange = true;
  }
  return CKR_DEVICE_MEMORY;
}

// Serves both generating and importing a key; key->generate tells the card which. The order
// matters: checks first, then the key on the card, then the container map, then container records,
// key map, free space and labels. A failure before the card call leaves the card files as they
// were, and the container map never names a key that wasn't made.
CK_RV CProfilePrimeMD::CreateKeyCommon(CardKeyRecord* key, const ByteString* id, const ByteString* publicLabel,
                                       const ByteString* privateLabel, u32* publicFlags, u32* privateFlags,
                                       PinRef* pin, CardPath* publicPath, CardPath* privatePath, bool generate) {
  const char* failure = generate ? "ProfilePrimeMD - Generate key pair failed" : "ProfilePrimeMD - Create key pair failed";
  if (!key || !privateFlags) return CKR_ARGUMENTS_BAD;
  if (key->keyType != kCardKeyRsa && key->keyType != kCardKeyEc) {
    TraceMessage("ProfilePrimeMD - Unsupported key type");
    return CKR_FUNCTION_FAILED;
  }
  // The id is the only link between a key and its certificate, so two containers must not share
  // one.
  if (FindContainerById(id) >= 0) {
    TraceMessage("ProfilePrimeMD - ID already used");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Bad pin data");
    return CKR_FUNCTION_FAILED;
  }
  const u8 role = pin && pin->kind ? pin->kind : 1;
  key->generate = generate ? 1 : 0;
  if (generate) *privateFlags |= kObjectLocal;
  u32 container = 0, bits = 0;
  u8 reference = 0;
  bool exchange = true;
  CK_RV rv = NewContainer(key, role, *privateFlags & kObjectUsageMask, &container, &reference, &exchange, &bits);
  if (rv != CKR_OK) {
    TraceMessage("%s", failure);
    return rv;
  }
  std::string name;
  // The id is stored as the container's name, and ContainerKeyId turns the name back into the id.
  // There is no other place for it on the card.
  if (!PrimeNameFromKeyId(id && id->value ? id->value : nullptr, id ? id->length : 0, &name)) {
    TraceMessage("%s", failure);
    return CKR_FUNCTION_FAILED;
  }
  key->keyId = reference;
  key->valid = 1;
  CardPath keyPath{};
  KeyPath(&keyPath, reference);
  // Both halves get the same path, since the public key has no reference of its own.
  if (privatePath) CardPathCopy(privatePath, keyPath);
  if (publicPath) CardPathCopy(publicPath, keyPath);
  const u8 access[kAccessDescriptorSize] = {role, role, role, role, kPinKindOfficer};
  CardPath empty{};
  empty.value = empty.inlineStorage;
  empty.reference = reference;
  rv = card_->GenerateKeyPair(key, access, pin, &empty);
  if (rv != CKR_OK) {
    TraceMessage("%s", failure);
    return rv;
  }
  MdContainerRecord& record = containerMap_[container];
  record.Clear();
  record.SetName(reinterpret_cast<const u8*>(name.data()), static_cast<u32>(name.size()));
  // Only one of the two size fields is filled. ContainerKeyIsExchange and ContainerKeyBits read
  // the key's use and size back from this choice.
  if (exchange) {
    record.exchangeKeyBits = static_cast<u16>(bits);
  } else {
    record.signatureKeyBits = static_cast<u16>(bits);
  }
  record.flags = kMdContainerValid;
  // The write parses the map again into containerMap_, so the record reference above must not be
  // used after this call.
  rv = WriteContainerMap(false);
  if (rv != CKR_OK) {
    TraceMessage("%s", failure);
    return rv;
  }
  *privateFlags |= kObjectCardKey;
  if (publicFlags) *publicFlags |= kObjectCardKey;
  // The records file may be shorter than the container map, so it grows as far as this container.
  if (containers_.size() <= container) containers_.resize(container + 1);
  PrimeContainerRecord& info = containers_[container];
  std::memset(info.bytes, 0, sizeof info.bytes);
  info.bytes[0] = 1;
  info.bytes[1] = PinMask(role);
  const bool ec = key->keyType == kCardKeyEc;
  const u8 type = PrimeKeyType(ec, exchange, bits);
  const u8 flag = generate ? 1 : 0;
  // Signature and exchange keys have separate bytes: 2, 4, 5 and 8 for the one, 3, 6, 7 and 9 for
  // the other, holding the generated flag, the size with its high byte first, and the type. A
  // generated 2048-bit exchange key sets byte 3 to 1, byte 6 to 0x08 and byte 7 to 0x00.
  if (exchange) {
    info.bytes[3] = flag;
    info.bytes[6] = static_cast<u8>(bits >> 8);
    info.bytes[7] = static_cast<u8>(bits);
    info.bytes[9] = type;
  } else {
    info.bytes[2] = flag;
    info.bytes[4] = static_cast<u8>(bits >> 8);
    info.bytes[5] = static_cast<u8>(bits);
    info.bytes[8] = type;
  }
  std::vector<u8> records;
  for (const PrimeContainerRecord& r : containers_) records.insert(records.end(), r.bytes, r.bytes + kPrimeContainerRecordSize);
  WriteCardFile(kPrimeFileContainers, records, nullptr);
  if (!keyMap_.empty()) {
    // Byte 1 of a raw entry is the key reference, byte 0 the type and byte 2 the container. The
    // raw records are kept beside the parsed ones so that their remaining bytes go back to the
    // card unchanged.
    for (u32 j = 0; j < keyMapRaw_.size(); ++j) {
      if (keyMapRaw_[j][1] != reference) continue;
      keyMapRaw_[j][0] = type;
      keyMapRaw_[j][2] = static_cast<u8>(container);
      std::vector<u8> raw;
      for (const auto& r : keyMapRaw_) raw.insert(raw.end(), r.begin(), r.end());
      WriteCardFile(kPrimeFileKeyMap, raw, nullptr);
      break;
    }
  }
  AdjustFreeSpace(0, -1);
  if (Bytes(privateLabel).size() || Bytes(publicLabel).size()) {
    // The first call only changes labels_; the second one writes the file with everything set so
    // far.
    StoreLabel(container, kLabelPrivate, privateLabel, false);
    if (generate) {
      StoreLabel(container, kLabelPublic, publicLabel, true);
    } else {
      StoreLabel(container, kLabelPrivate, privateLabel, true);
    }
  }
  if (IsSingleUse(role)) {
    *privateFlags |= kObjectAlwaysAuthenticate;
    if (publicFlags) *publicFlags |= kObjectAlwaysAuthenticate;
  }
  return CKR_OK;
}

CK_RV CProfilePrimeMD::GenerateKeyPair(CardKeyRecord* key, const ByteString* id, const ByteString* publicLabel,
                                       const ByteString* privateLabel, u32 publicFlags, u32 privateFlags, PinRef* pin,
                                       CardPath* publicPath, CardPath* privatePath) {
  return CreateKeyCommon(key, id, publicLabel, privateLabel, &publicFlags, &privateFlags, pin, publicPath,
                         privatePath, true);
}

// Brings an existing private key onto the card through the same path as generation. No public
// label, flags or path are passed, which is why CreateKeyCommon tests those pointers before using
// them.
CK_RV CProfilePrimeMD::CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                                        PinRef* pin, CardPath* path) {
  if (flags & kObjectExtractable) {
    TraceMessage("ProfilePrimeMD - Key may not be extractable");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CreateKeyCommon(key, id, nullptr, label, nullptr, &flags, pin, nullptr, path, false);
}

// The bookkeeping is emptied before the key itself is deleted. If the card then refuses the
// deletion, the container is already free and the call still succeeds. Read-only containers are
// turned away before anything changes.
CK_RV CProfilePrimeMD::DeletePrivateKey(CardPath* path, PinRef* pin) {
  const i32 found = path ? FindContainerByKeyRef(static_cast<u8>(path->reference)) : -1;
  if (found < 0) {
    TraceMessage("ProfilePrimeMD - Key container not found");
    return CKR_FUNCTION_FAILED;
  }
  const u32 c = static_cast<u32>(found);
  if (c < containers_.size() && containers_[c].KeysReadOnly()) {
    TraceMessage("ProfilePrimeMD - Key container read only");
    return CKR_FUNCTION_FAILED;
  }
  if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Bad pin data");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = pin && pin->kind ? VerifyPin(pin, true) : CKR_OK;
  if (rv != CKR_OK) return rv;
  // Reference and size come from the container map and the records, both of which are cleared
  // below, so they have to be fetched now.
  const u8 reference = ContainerKeyReference(c);
  const u32 bits = ContainerKeyBits(c);
  if (c < containers_.size()) {
    std::memset(containers_[c].bytes, 0, kPrimeContainerRecordSize);
    std::vector<u8> records;
    for (const PrimeContainerRecord& r : containers_) records.insert(records.end(), r.bytes, r.bytes + kPrimeContainerRecordSize);
    WriteCardFile(kPrimeFileContainers, records, nullptr);
  }
  // With a key map, the size noted there for the entry is used to delete the key. It must be read
  // before the file is written, because the write parses the map anew. keyMap_ and keyMapRaw_ have
  // to run in parallel for this index to fit both.
  u32 mapBits = bits;
  if (!keyMap_.empty()) {
    for (u32 j = 0; j < keyMapRaw_.size(); ++j) {
      if (keyMapRaw_[j][1] != reference) continue;
      mapBits = keyMap_[j].bits;
      keyMapRaw_[j][0] = 0;
      keyMapRaw_[j][2] = 0;
      std::vector<u8> raw;
      for (const auto& r : keyMapRaw_) raw.insert(raw.end(), r.begin(), r.end());
      WriteCardFile(kPrimeFileKeyMap, raw, nullptr);
    }
  }
  AdjustFreeSpace(0, 1);
  containerMap_[c].Clear();
  rv = WriteContainerMap(false);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Failed to reset key container info");
    return rv;
  }
  // The container is empty already; a key the card keeps is only named.
  if (md_->DeleteKey(reference, mapBits, pin) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Failed to delete key (ignored)");
    TraceMessage("ProfilePrimeMD - Key %.2Xh of container %u stays on the card", reference, c);
  }
  // An empty label clears the two key labels, with one write for both. The certificate's label
  // stays, because the certificate is deleted separately.
  ByteString none{0, nullptr};
  StoreLabel(c, kLabelPrivate, &none, false);
  StoreLabel(c, kLabelPublic, &none, true);
  return CKR_OK;
}

// The public half has no storage of its own and goes with the private key. Success is returned so
// that deleting a pair one object at a time works.
CK_RV CProfilePrimeMD::DeletePublicKey(CardPath*, PinRef*) { return CKR_OK; }

// ---- certificates --------------------------------------------------------------------------

CK_RV CProfilePrimeMD::WriteCertificate(u32 type, const ByteString* label, const ByteString* id,
                                        const ByteString* value, u32, PinRef* pin, CardPath* path) {
  if (type != 0) {
    TraceMessage("ProfilePrimeMD - Unsupported certificate type");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // A certificate has no container of its own; it needs a key with the same id already on the
  // card.
  const i32 found = FindContainerById(id);
  if (found < 0) {
    TraceMessage("ProfilePrimeMD - Corresponding private key not found");
    return CKR_FUNCTION_FAILED;
  }
  const u32 c = static_cast<u32>(found);
  for (bool exchange : {true, false}) {
    const u16 listed = CertificateFileId(c, exchange, true);
    // A container takes one certificate, under either name. A list entry whose file is gone
    // doesn't block a new one.
    if (listed && FileExists(listed, nullptr)) {
      TraceMessage("ProfilePrimeMD - Another certificate already written");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Bad pin data");
    return CKR_FUNCTION_FAILED;
  }
  if (!value || !value->value || !value->length) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The key's use picks both the name and the id range, so the file name matches the kind of key
  // in the container.
  const bool exchange = ContainerKeyIsExchange(c);
  const u16 fileId = CertificateFileId(c, exchange, false);
  const std::string name = CertificateName(c, exchange);
  if (!fileId || name.empty()) return CKR_DEVICE_MEMORY;
  // The minidriver layout keeps certificates compressed (01 00, the plain
  // length, a zlib stream), also where that saves nothing: the other
  // readers of the card take only that form.
  std::vector<u8> content(value->value, value->value + value->length);
  if (value->length <= 0xFFFF) {
    // Room for zlib's worst case (stored blocks) and the header.
    content.resize(value->length + value->length / 100 + 64);
    u32 packed = value->length;
    // Compresses in place: the buffer holds the plain bytes at its start, and packed goes in as
    // their length and comes out as the packed length. For 1500 bytes the buffer is 1500 + 15 + 64
    // = 1579 long.
    if (::CompressData(content.data(), &packed, static_cast<u32>(content.size()), kCompressOwn,
                       card_->UseCompressionLengthHeader())) {
      content.resize(packed);
      TraceMessage("ProfilePrimeMD - Compressed certificate (%u bytes)", packed);
    } else {
      // After a failed attempt the buffer may hold anything, so the plain certificate is copied in
      // again.
      content.assign(value->value, value->value + value->length);
    }
  }
  CK_RV rv = WriteObjectFile(fileId, content, false, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Failed to write certificate");
    return rv;
  }
  // The default mark is moved to this container, so that it has the mark alone. The change sits
  // only in memory until WriteContainerMap below.
  for (u32 i = 0; i < containerMap_.size(); ++i) containerMap_[i].flags &= static_cast<u8>(~kMdContainerDefault);
  containerMap_[c].flags = kMdContainerValid | kMdContainerDefault;
  // This entry makes the certificate visible: the enumerator, deletion and the test for an
  // existing certificate all find it through the file list.
  if (!InsertFileEntry(fileId, static_cast<u32>(content.size()), "mscp", name, kPrimeFilePublic))
    TraceMessage("ProfilePrimeMD - Failed to write certificate container info");
  rv = WriteContainerMap(true);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Failed to write certificate container info");
    return rv;
  }
  if (path) FilePath(path, fileId, true);
  if (Bytes(label).size()) StoreLabel(c, kLabelCertificate, label, true);
  return CKR_OK;
}

// Removes the file first, then its list entry, then the container's marks. A file already missing
// from the card isn't an error, so a leftover entry can be cleaned up this way.
CK_RV CProfilePrimeMD::DeleteCertificate(CardPath* path, PinRef* pin) {
  const u16 fileId = PathFileId(path);
  const i32 found = FindContainerByCertificate(fileId);
  if (found < 0) {
    TraceMessage("ProfilePrimeMD - Certificate container not found");
    return CKR_FUNCTION_FAILED;
  }
  const u32 c = static_cast<u32>(found);
  if (c < containers_.size() && containers_[c].CertificatesReadOnly()) {
    TraceMessage("ProfilePrimeMD - Certificate is read only");
    return CKR_FUNCTION_FAILED;
  }
  if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Bad pin data");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = DeleteObjectFile(fileId, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Failed to delete certificate");
    return rv;
  }
  // Only the flags go; the name and key size stay, as they describe the key that is still in the
  // container.
  containerMap_[c].flags = 0;
  RemoveFileEntry(fileId);
  rv = WriteContainerMap(true);
  if (rv != CKR_OK) TraceMessage("ProfilePrimeMD - Failed to reset certificate container info");
  return rv;
}

// ---- data objects --------------------------------------------------------------------------

std::string CProfilePrimeMD::DataFileName(u32 index, bool isPrivate) const {
  // Three letters, two digits and the terminator take six of the eight bytes, as the index stays
  // below 64. Index 10 gives dat0a, or dat10 when the card counts in decimal.
  char name[8];
  std::snprintf(name, sizeof name, decimalKeyIndex_ ? "%s%02u" : "%s%02x", isPrivate ? "sec" : "dat", index);
  return name;
}

// Used for new and changed records alike. A new one is not in the file list yet; its entry is made
// afterwards by CreateDataObject.
CK_RV CProfilePrimeMD::WriteDataRecord(u16 fileId, const PrimeDataRecord& record, PinRef* pin) {
  const std::vector<u8> bytes = PrimeEncodeDataRecord(record);
  if (bytes.size() > kEncodeMax) {
    TraceMessage("ProfilePrimeMD - Failed to encode data info");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const bool isPrivate = (fileId & 0xFF00) == kPrivateDataBase;
  const CK_RV rv = WriteObjectFile(fileId, bytes, isPrivate, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Failed to write new data file");
    return rv;
  }
  // Readers size the record by its file-list entry: a record that grew
  // would no longer be read.
  const PrimeFileEntry* listed = FindFileById(fileId);
  if (listed && listed->size != bytes.size()) {
    // A copy is needed because InsertFileEntry replaces fileList_ while its name and directory
    // arguments are still in use.
    const PrimeFileEntry kept = *listed;
    if (!InsertFileEntry(fileId, static_cast<u32>(bytes.size()), kept.directory, kept.name, kept.kind)) {
      TraceMessage("ProfilePrimeMD - Failed to update data record file");
      return CKR_DEVICE_MEMORY;
    }
  }
  // Keeps the cache in step with the card, or LoadDataRecord would go on returning the record from
  // before the write.
  if (dataRecords_.size() < kDataRecords) dataRecords_.resize(kDataRecords);
  if ((fileId & 0xFF) < kDataRecords) {
    dataRecords_[fileId & 0xFF].record = record;
    dataRecords_[fileId & 0xFF].loaded = true;
  }
  return CKR_OK;
}

CK_RV CProfilePrimeMD::CreateDataObject(u32 type, const ByteString* label, const ByteString* application,
                                        const ByteString* objectId, const ByteString* value, u32 flags, PinRef* pin,
                                        CardPath* path) {
  if (!pin || pin->kind != 1) {
    TraceMessage("ProfilePrimeMD - Only PIN1 data objects allowed");
    return CKR_FUNCTION_FAILED;
  }
  if (!value || !value->length || !value->value) {
    TraceMessage("ProfilePrimeMD - Need to specify a data value");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Bad pin data");
    return CKR_FUNCTION_FAILED;
  }
  const bool isPrivate = (flags & kObjectPrivate) != 0;
  u32 index = kDataIndexLimit;
  // Looks for the lowest index free in both ranges. With D000 and D101 listed, indexes 0 and 1 are
  // taken and 2 is used.
  for (u32 n = 0; n < kDataIndexLimit && n < kDataRecords && index == kDataIndexLimit; ++n) {
    if (!FindFileById(static_cast<u16>(kPublicDataBase + n)) && !FindFileById(static_cast<u16>(kPrivateDataBase + n)))
      index = n;
  }
  if (index == kDataIndexLimit) {
    TraceMessage("ProfilePrimeMD - Failed to get new data record index");
    return CKR_DEVICE_MEMORY;
  }
  PrimeDataRecord record;
  record.dataType = type;
  record.flags = (flags & kObjectModifiable) ? 1 : 0;
  record.application = Bytes(application);
  record.objectId = Bytes(objectId);
  record.label = Bytes(label);
  record.value = Bytes(value);
  const u16 fileId = static_cast<u16>((isPrivate ? kPrivateDataBase : kPublicDataBase) + index);
  CK_RV rv = WriteDataRecord(fileId, record, pin);
  if (rv != CKR_OK) return rv;
  const u32 size = static_cast<u32>(PrimeEncodeDataRecord(record).size());
  // The entry follows the file, so the list names the record only once it exists.
  if (!InsertFileEntry(fileId, size, kDataDirectory, DataFileName(index, isPrivate),
                       isPrivate ? kPrimeFilePrivate : kPrimeFilePublic)) {
    TraceMessage("ProfilePrimeMD - Failed to update data record file");
    return CKR_DEVICE_MEMORY;
  }
  if (path) FilePath(path, fileId, false);
  BumpCache(false, false, true);
  return CKR_OK;
}

CK_RV CProfilePrimeMD::DeleteDataObject(CardPath* path, PinRef* pin) {
  const u16 fileId = PathFileId(path);
  const PrimeFileEntry* file = FindFileById(fileId);
  // The directory test confines deletion to this profile's own directory; the id of a certificate,
  // listed under mscp, is refused.
  if (!file || file->directory != kDataDirectory) {
    TraceMessage("ProfilePrimeMD - Data record not found");
    return CKR_FUNCTION_FAILED;
  }
  if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Bad pin data");
    return CKR_FUNCTION_FAILED;
  }
  const CK_RV rv = DeleteObjectFile(fileId, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Failed to delete data file");
    return rv;
  }
  // Empties the slot, since LoadDataRecord would otherwise still find the deleted record.
  if ((fileId & 0xFF) < dataRecords_.size()) dataRecords_[fileId & 0xFF] = DataSlot();
  RemoveFileEntry(fileId);
  BumpCache(false, false, true);
  return CKR_OK;
}

// Serves three targets, told apart by path: the cache file, a PIN's update counter, and ordinary
// data objects. The first two are tested before the object class.
CK_RV CProfilePrimeMD::UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin) {
  if (path && path->length == 2 && path->value && path->value[0] == 0x02 && path->value[1] == 0x02) {
    MdCacheFile file;
    // The bytes must parse as a cache file before they are written, so malformed input never
    // reaches the card.
    if (!value || !file.Parse(value->value, value->length)) {
      TraceMessage("ProfilePrimeMD - Failed to set update cache counter");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (WriteCardFile(kPrimeFileCache, file.Bytes(), nullptr) != CKR_OK) {
      TraceMessage("ProfilePrimeMD - Failed to set update cache counter");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
  }
  if (IsTag3(path, kTagUpdateCounter)) {
    if (!value || RecordPinChange(static_cast<u8>(path->reference), value->value, value->length) != CKR_OK) {
      TraceMessage("ProfilePrimeMD - Failed to set update counter");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
  }
  if (objectClass != 0) {
    TraceMessage("ProfilePrimeMD - Only data objects may update value");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  if (!value || !value->length) {
    TraceMessage("ProfilePrimeMD - Need to specify a data value");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u16 fileId = PathFileId(path);
  // The stored record is needed first because the file is written as a whole, and label,
  // application, object id and flags must be carried over.
  DataSlot* slot = FindFileById(fileId) ? LoadDataRecord(fileId, pin) : nullptr;
  if (!slot) {
    TraceMessage("ProfilePrimeMD - Failed to find data record");
    return CKR_FUNCTION_FAILED;
  }
  if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Bad pin data");
    return CKR_FUNCTION_FAILED;
  }
  // The change is made on a copy, so the cached record keeps its old value if the write fails.
  PrimeDataRecord record = slot->record;
  record.value = Bytes(value);
  const CK_RV rv = WriteDataRecord(fileId, record, pin);
  if (rv == CKR_OK) BumpCache(false, false, true);
  return rv;
}

// A data object's label is part of its record, so that file is rewritten. Labels of keys and
// certificates go to the shared labels file under their container.
CK_RV CProfilePrimeMD::UpdateLabel(CardPath* path, u32 objectClass, const ByteString* label, PinRef* pin) {
  if (objectClass == 0) {
    const u16 fileId = PathFileId(path);
    DataSlot* slot = FindFileById(fileId) ? LoadDataRecord(fileId, pin) : nullptr;
    if (!slot) {
      TraceMessage("ProfilePrimeMD - Failed to find data record");
      return CKR_FUNCTION_FAILED;
    }
    if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
      TraceMessage("ProfilePrimeMD - Bad pin data");
      return CKR_FUNCTION_FAILED;
    }
    PrimeDataRecord record = slot->record;
    record.label = Bytes(label);
    const CK_RV rv = WriteDataRecord(fileId, record, pin);
    if (rv == CKR_OK) BumpCache(false, false, true);
    return rv;
  }
  i32 found = -1;
  // The length tells what the path means: two bytes belong to a key, whose reference counts, and
  // four to a certificate, whose file id counts.
  if (path && path->length == 2) found = FindContainerByKeyRef(static_cast<u8>(path->reference));
  if (path && path->length == 4) found = FindContainerByCertificate(PathFileId(path));
  if (found < 0) {
    TraceMessage("ProfilePrimeMD - Object record not found");
    return CKR_FUNCTION_FAILED;
  }
  if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Bad pin data");
    return CKR_FUNCTION_FAILED;
  }
  const int kind = objectClass == 1 ? kLabelCertificate : objectClass == 2 ? kLabelPublic : kLabelPrivate;
  if (StoreLabel(static_cast<u32>(found), kind, label, true) != CKR_OK) {
    TraceMessage("ProfilePrimeMD - Object label update failed");
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

// Key and certificate take their id from the same container name, so changing one changes the
// other. For a public key success is reported without a write, as its id follows the private
// key's.
CK_RV CProfilePrimeMD::UpdateId(CardPath* path, u32 objectClass, const ByteString* id, PinRef* pin) {
  if (objectClass == 2) return CKR_OK;
  if (objectClass != 1 && objectClass != 3) return CKR_ATTRIBUTE_READ_ONLY;
  i32 found = -1;
  if (path && path->length == 2) found = FindContainerByKeyRef(static_cast<u8>(path->reference));
  if (path && path->length == 4) found = FindContainerByCertificate(PathFileId(path));
  if (found < 0) return CKR_ATTRIBUTE_READ_ONLY;
  if (pin && pin->kind) {
    const CK_RV rv = VerifyPin(pin, true);
    if (rv != CKR_OK) return rv;
  }
  std::string name;
  if (!PrimeNameFromKeyId(id && id->value ? id->value : nullptr, id ? id->length : 0, &name))
    return CKR_FUNCTION_FAILED;
  containerMap_[static_cast<u32>(found)].SetName(reinterpret_cast<const u8*>(name.data()), static_cast<u32>(name.size()));
  return WriteContainerMap(false);
}

// ---- token reset ---------------------------------------------------------------------------

void CProfilePrimeMD::ResetLoadNewData(u16 fileId, u32, bool* loaded) {
  *loaded = false;
  // Reads a file by its id and writes the content back through WriteCardFile, which also refreshes
  // the members parsed from it. A file that can't be read is skipped, and loaded stays false so
  // the caller can clear the entries itself.
  std::vector<u8> content(kEncodeMax);
  ByteString out{static_cast<u32>(content.size()), content.data()};
  if (!ReadFileById(fileId, &out, 0)) {
    TraceMessage("ProfilePrimeMD - Load new data %.4Xh SKIPPED (not available)", fileId);
    return;
  }
  content.resize(std::min<u32>(out.length, kEncodeMax));
  const CK_RV rv = WriteCardFile(fileId, content, nullptr);
  TraceMessage("ProfilePrimeMD - Load new data %.4Xh %s", fileId, rv == CKR_OK ? "OK" : "FAILED");
  *loaded = rv == CKR_OK;
}

// Deletes objects first and rebuilds the bookkeeping files afterwards, since the container map and
// file list are needed to find keys and certificates. A single deletion that fails doesn't stop
// the reset. Read-only keys and certificates are not deleted.
CK_RV CProfilePrimeMD::ResetToken(PinRef* pin) {
  if (!md_) return CKR_DEVICE_ERROR;
  CK_RV rv = md_->SelectDefaultApplication(nullptr);
  if (rv != CKR_OK) return rv;
  if (pin && pin->kind) {
    rv = VerifyPin(pin, false);
    if (rv != CKR_OK) return rv;
  }
  // Tries the ids on the card itself and not through the file list, so data files that were never
  // listed are found too. The 64 matches the number of record slots.
  for (u32 n = 0; n < 64; ++n) {
    for (u16 base : {kPublicDataBase, kPrivateDataBase}) {
      const u16 id = static_cast<u16>(base + n);
      if (!FileExists(id, nullptr)) continue;
      TraceMessage(base == kPublicDataBase ? "ProfilePrimeMD - Delete public data file %.4Xh"
                                           : "ProfilePrimeMD - Delete private data file %.4Xh",
                   id);
      DeleteObjectFile(id, pin);
    }
  }
  for (u32 c = 0; c < containerMap_.size(); ++c) {
    if (!ContainerHasKey(c)) continue;
    const bool keyReadOnly = c < containers_.size() && containers_[c].KeysReadOnly();
    const bool certReadOnly = c < containers_.size() && containers_[c].CertificatesReadOnly();
    const u8 reference = ContainerKeyReference(c);
    if (keyReadOnly) {
      TraceMessage("ProfilePrimeMD - Private key %.2Xh is read only", reference);
    } else {
      TraceMessage("ProfilePrimeMD - Delete private key %.2Xh", reference);
      if (md_->DeleteKey(reference, ContainerKeyBits(c), pin) != CKR_OK) {
        TraceMessage("ProfilePrimeMD - Failed to delete key (ignored)");
        TraceMessage("ProfilePrimeMD - Key %.2Xh of container %u stays on the card", reference, c);
      }
    }
    // Both names are tried, because a certificate may be listed under either one.
    for (bool exchange : {true, false}) {
      const u16 id = CertificateFileId(c, exchange, true);
      if (!id || !FileExists(id, nullptr)) continue;
      if (certReadOnly) {
        TraceMessage("ProfilePrimeMD - Certificate %.4Xh is read only", id);
      } else {
        TraceMessage("ProfilePrimeMD - Delete certificate %.4Xh", id);
        DeleteObjectFile(id, pin);
      }
    }
  }
  if (!keyMap_.empty()) {
    bool loaded = false;
    ResetLoadNewData(kPrimeFileKeyMap, kPrimeKeyMapRecordSize, &loaded);
    if (!loaded) {
      for (auto& raw : keyMapRaw_) {
        const u8 c = raw[2];
        // An entry stays when it has a type and the container it names has read-only keys; other
        // entries are marked unused by clearing type and container.
        const bool readOnly = raw[0] && c < containers_.size() && containers_[c].KeysReadOnly();
        if (readOnly) continue;
        raw[0] = 0;
        raw[2] = 0;
      }
      std::vector<u8> bytes;
      for (const auto& r : keyMapRaw_) bytes.insert(bytes.end(), r.begin(), r.end());
      WriteCardFile(kPrimeFileKeyMap, bytes, nullptr);
    }
  }
  RemoveFileEntry(0);
  DeleteFileCommand();
  // Each call overwrites this flag, so the test below sees only the result for the container
  // records, the last file loaded.
  bool loaded = false;
  ResetLoadNewData(kPrimeFileFreeSpace, kPrimeFreeSpaceSize, &loaded);
  ResetLoadNewData(kPrimeFilePinExpiry, kPrimePinExpirySize, &loaded);
  ResetLoadNewData(kPrimeFileList, kPrimeFileEntrySize, &loaded);
  ResetLoadNewData(kPrimeFileContainerMap, kMdContainerRecordSize, &loaded);
  ResetLoadNewData(kPrimeFileContainers, kPrimeContainerRecordSize, &loaded);
  if (!loaded) {
    for (u32 c = 0; c < containers_.size(); ++c) {
      const bool keyFree = !containers_[c].KeysReadOnly();
      const bool certFree = !containers_[c].CertificatesReadOnly();
      TraceMessage("ProfilePrimeMD - Reset position %u (container %s, certificate record %s)", c,
                   keyFree ? "YES" : "NO", certFree ? "YES" : "NO");
      // A read-only key keeps both its record and its map entry. For a free key the record is
      // cleared, but the map entry goes only if the certificate is not read-only either.
      if (!keyFree) continue;
      std::memset(containers_[c].bytes, 0, kPrimeContainerRecordSize);
      if (certFree && c < containerMap_.size()) containerMap_[c].Clear();
    }
    // Containers without a record of their own follow the key's state.
    for (u32 c = static_cast<u32>(containers_.size()); c < containerMap_.size(); ++c) containerMap_[c].Clear();
  }
  std::vector<u8> records;
  for (const PrimeContainerRecord& r : containers_) records.insert(records.end(), r.bytes, r.bytes + kPrimeContainerRecordSize);
  if (!records.empty()) WriteCardFile(kPrimeFileContainers, records, nullptr);
  WriteCardFile(kPrimeFileContainerMap, MdEncodeContainerMap(containerMap_, static_cast<u32>(containerMap_.size())),
                nullptr);
  // The labels are looked up afresh on next use, and clearing dataRecords_ ends the life of the
  // slots handed out before.
  labels_.clear();
  labelsLoaded_ = false;
  dataRecords_.clear();
  BumpCache(false, true, true);
  if (cache_) cache_->Invalidate(identity_, false);
  return CKR_OK;
}
