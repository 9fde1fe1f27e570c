// The objects of a smart-card slot: the profile's entries become PKCS#11
// objects in the profile's store when a search first needs their kind; the
// key operations, object changes and token information go through the
// slot's profile. Every object keeps the entry's flag word and card path as
// vendor attributes, from which later card accesses rebuild the path.
#include <cstring>
#include <new>

#include "cards/Card.h"
#include "core/Context.h"
#include "core/Language.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "profiles/Profile.h"
#include "tokens/HandlerSC.h"

namespace {

// Content buffers: the entry's size, or this when it gives none; keys are
// always read with it.
constexpr u32 kReadBufferSize = 0x4000;
// An enumerator that never ends is a broken profile, not a reason to hang.
constexpr u32 kMaxEntries = 4096;
// CreateObject compares the length of a template's CKA_PATH with this before it opens a card
// session. A path of exactly 32 bytes is still taken, and one of 33 is refused with
// CKR_ATTRIBUTE_VALUE_INVALID.
constexpr u32 kMaxSuggestedPath = 32;
// UpdateKeyIdLinks carries a changed identifier to at most this many other objects. It asks the
// store for one handle more, so that skipping the changed object itself can still leave four to
// follow.
constexpr u32 kMaxKeyIdLinks = 4;
// Includes the closing zero, so a translated text starts from at most 63 bytes of the value read.
constexpr u32 kTranslatedTextRoom = 64;
constexpr u32 kDefaultMaxSessions = 255;
// Marks a key entry whose type has to come from the decoded key, as when LoadObjects turns a
// certificate entry into a public key. It is also the fallback for a missing CKA_KEY_TYPE, which
// then matches neither CKK_RSA nor CKK_EC and is refused by the create functions.
constexpr u32 kNoKeyType = 0xFFFFFFFF;
// Stands for a search template without CKA_CLASS, and KindsOfClass answers it with every kind. In
// the switches over an object's class it is the fallback value and lands in the default branch.
constexpr u32 kAnyClass = 0xFFFFFFFF;
constexpr const char* kUpdateCountLabel = "UpdateCount";

// Certificate key-usage bits (first byte of the BIT STRING).
constexpr u8 kUsageDigitalSignature = 0x80;
constexpr u8 kUsageNonRepudiation = 0x40;
constexpr u8 kUsageKeyEncipherment = 0x20;
constexpr u8 kUsageDataEncipherment = 0x10;
constexpr u8 kUsageKeyAgreement = 0x08;
constexpr u8 kUsageKeyCertSign = 0x04;
constexpr u8 kUsageCrlSign = 0x02;

// Taken when neither the entry's flags nor a certificate's key usage names a use; usage bits found
// in either place win over it.
constexpr u32 kRsaDefaultUsage = kObjectEncrypt | kObjectSign | kObjectRecover | kObjectWrap;
constexpr u32 kEcDefaultUsage = kObjectSign | kObjectDerive;

// Selects the profile call in RunKeyOperation, whose default branch is the encryption, so a new
// value needs a case of its own there.
enum KeyOperation : u32 { kOpSign = 0, kOpDecrypt = 1, kOpDerive = 2, kOpEncrypt = 3 };

// Indexed by object kind, so the order here must follow the numbering of the kObjectKind
// constants; HasMatchingObject looks classes up in it after checking the range.
const u32 kKindClasses[kObjectKindCount] = {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                                            CKO_SECRET_KEY};

// Kind 0 gives 0x01 and kind 3 gives 0x08. The load masks are single bytes, so a kind numbered 8
// or more would lose its bit in the cast.
u8 KindBit(u32 kind) { return static_cast<u8>(1u << kind); }

// The kinds whose enumerators take no PIN: a profile may vouch that a login
// shows no more of them.
constexpr u8 kSameListingKinds =
    (1u << kObjectKindCertificate) | (1u << kObjectKindPublicKey) | (1u << kObjectKindSecretKey);

// The kinds a search for the class needs: keys also come from certificates
// and private-key entries.
u8 KindsOfClass(u32 objectClass) {
  switch (objectClass) {
    case kAnyClass:
      return kLoadAll;
    case CKO_DATA:
      return KindBit(kObjectKindData);
    case CKO_CERTIFICATE:
      return KindBit(kObjectKindCertificate);
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      return KindBit(kObjectKindCertificate) | KindBit(kObjectKindPublicKey) | KindBit(kObjectKindPrivateKey);
    case CKO_SECRET_KEY:
      return KindBit(kObjectKindSecretKey);
    // A class with no kind behind it gives an empty mask: LoadObjects then walks nothing, and the
    // search runs over what the store already holds.
    default:
      return 0;
  }
}

// One step of a walk. The caller starts the cursor at 0 and leaves it to the profile from then on.
// Callers stop at the first result that is not CKR_OK, so the end of a list and a failed read look
// alike to them. Only the data and private-key enumerators receive the PIN.
CK_RV NextEntry(CProfile* profile, u32 kind, u32* cursor, ProfileObjectEntry* entry, PinRef* pin) {
  switch (kind) {
    case kObjectKindData:
      return profile->NextDataObjectForPin(cursor, entry, pin);
    case kObjectKindCertificate:
      return profile->NextCertificate(cursor, entry);
    case kObjectKindPublicKey:
      return profile->NextPublicKey(cursor, entry);
    case kObjectKindPrivateKey:
      return profile->NextPrivateKey(cursor, entry, pin);
    default:
      return profile->NextSecretKey(cursor, entry);
  }
}

// An attribute set with room for an object's template.
class CObjectTemplate : public CAttributes {
 public:
  // Has to succeed before the first attribute is set; the functions here call it first and give up
  // when it fails.
  CK_RV Prepare() { return Allocate(32, 1024); }
};

// An empty string is passed on as a null pointer with length 0, so a leftover pointer beside a
// zero length is not handed to the set.
CK_RV SetBytes(CAttributes& set, u32 type, const ByteString& bytes) {
  return set.SetValue(type, bytes.length ? bytes.value : nullptr, bytes.length);
}

// A missing attribute is neither explicitly true nor explicitly false, which lets the caller pick
// the default: !IsExplicit(t, x, false) reads as "unless refused", IsExplicit(t, x, true) as "only
// when asked for".
bool IsExplicit(const CAttributes& templ, u32 type, bool value) {
  return templ.Has(type) && templ.EqualsBool(type, value);
}

// The template's bytes of a type as a byte string (empty when missing).
ByteString BytesOf(const CAttributes& templ, u32 type) {
  const void* value = nullptr;
  u32 length = 0;
  // An entry that holds only the placeholder has a type but no bytes, so it counts as empty here
  // although Has may still report the type.
  if (templ.GetValueRef(type, &value, &length) != CKR_OK || !value || value == kAttributePlaceholder) {
    return {0, nullptr};
  }
  // Nothing is copied: the result points at the attribute's own bytes and holds only as long as
  // that attribute is left unchanged. The cast is there because ByteString carries a non-const
  // pointer, not to permit writing.
  return {length, static_cast<u8*>(const_cast<void*>(value))};
}

// The fallback covers both a missing attribute and one that cannot be read as a number, so callers
// cannot tell these from a stored value equal to the fallback.
u32 UlongOf(const CAttributes& set, u32 type, u32 fallback) {
  u32 value = fallback;
  if (!set.Has(type) || set.GetUlong(type, &value) != CKR_OK) return fallback;
  return value;
}

// The card path an object was loaded from.
void PathOfObject(const CAttributes& object, CardPath* path) {
  *path = CardPath{};
  // The path points into its own storage. A plain struct assignment would copy that pointer and
  // leave the copy looking at the source's bytes, which is why paths are duplicated with
  // CardPathCopy.
  path->value = path->inlineStorage;
  const ByteString bytes = BytesOf(object, CKA_PATH);
  if (bytes.length) CardPathSet(path, bytes.value, bytes.length);
  path->reference = UlongOf(object, CKA_OFFSET, 0);
}

void InitPath(CardPath* path) {
  *path = CardPath{};
  path->value = path->inlineStorage;
}

// Matches three bytes starting FF FF, whatever the third one is. ReadDataObjectValue sends such a
// path to the profile's ReadData instead of selecting a file on the card.
bool IsPseudoPath(const CardPath& path) {
  return path.length == 3 && path.value && path.value[0] == 0xFF && path.value[1] == 0xFF;
}

// Both the bytes and the reference must agree, since two objects may share one file and differ
// only in the reference. Two empty paths with equal references are the same, and memcmp is skipped
// for them because their value may be null.
bool SamePath(const CardPath& a, const CardPath& b) {
  if (a.length != b.length || a.reference != b.reference) return false;
  return a.length == 0 || std::memcmp(a.value, b.value, a.length) == 0;
}

// The length is compared first, so a longer label with the same beginning does not match:
// "UpdateCount" has 11 bytes, and a 12-byte "UpdateCounts" fails before memcmp runs.
bool LabelIs(const CAttributes& object, const char* text) {
  const ByteString label = BytesOf(object, CKA_LABEL);
  const size_t n = std::strlen(text);
  return label.length == n && std::memcmp(label.value, text, n) == 0;
}

// Makes a terminated copy for tracing. With a 65-byte array a 100-byte label is cut to 64
// characters plus the zero, and a null label gives an empty text. The size must be at least 1,
// because size - 1 is unsigned.
void LabelText(const ByteString& label, char* text, u32 size) {
  const u32 n = !label.value ? 0 : label.length < size - 1 ? label.length : size - 1;
  if (n) std::memcpy(text, label.value, n);
  text[n] = 0;
}

// Reads an entry's content into the buffer (capacity bytes).
CK_RV ReadContent(CProfile* profile, const CardPath& entryPath, u32 capacity, PinRef* pin, CBuffer& content) {
  CK_RV rv = content.Reset(capacity);
  if (rv != CKR_OK) return rv;
  CardPath path;
  // The entry is const here while ReadData takes a path it may write to, so it works on a copy and
  // the caller's entry stays as enumerated.
  CardPathCopy(&path, entryPath);
  ByteString out{capacity, content.GetData()};
  rv = profile->ReadData(&path, &out, pin, 0);
  // What a failed read left in the buffer is wiped before returning, so callers need not erase the
  // content on this path.
  if (rv != CKR_OK) {
    content.Erase();
    return rv;
  }
  // The length that comes back may exceed the room given. It is cut to the capacity, so the buffer
  // does not claim bytes it never had: with a capacity of 2048 and a reported 3000, the content is
  // 2048 bytes long.
  return content.SetLength(out.length <= capacity ? out.length : capacity);
}

u32 SizeFor(const CardPath& path) { return path.maxLength ? path.maxLength : kReadBufferSize; }

// Encrypt and wrap are key agreement for EC keys (and decrypt and unwrap on
// the private side: the same bits).
u32 EcUsage(u32 usage) {
  // Either bit is enough to turn both into derive, and other bits stay: sign with wrap becomes
  // sign with derive, while plain sign comes back unchanged.
  if (usage & (kObjectEncrypt | kObjectWrap)) {
    usage &= ~(kObjectEncrypt | kObjectWrap);
    usage |= kObjectDerive;
  }
  return usage;
}

// Translates the X.509 bits into the flag word's usage bits. For example 0xA0, digital signature
// with key encipherment, gives sign, recover and wrap. Signing certificates or CRLs counts as
// signing. A byte with none of the tested bits gives 0, for which LoadPublicKey puts in the key
// type's default.
u32 UsageFromCertificate(u8 keyUsage) {
  u32 usage = 0;
  if (keyUsage & (kUsageDigitalSignature | kUsageKeyCertSign | kUsageCrlSign))
    usage |= kObjectSign | kObjectRecover;
  if (keyUsage & kUsageNonRepudiation) usage |= kObjectNonRepudiation;
  if (keyUsage & kUsageKeyEncipherment) usage |= kObjectWrap;
  if (keyUsage & kUsageDataEncipherment) usage |= kObjectEncrypt;
  if (keyUsage & kUsageKeyAgreement) usage |= kObjectDerive;
  return usage;
}

// CKA_EC_POINT as the system keeps it: an OCTET STRING of X || Y.
CK_RV EncodePoint(const DerValue& x, const DerValue& y, CBuffer& out) {
  const u32 n = x.length + y.length;
  // Coordinates must be present and equally long, since a reader finds Y by halving the content.
  // The upper limit is what the two-byte length form below can express.
  if (!x.length || x.length != y.length || n > 0xFFFF) return CKR_ATTRIBUTE_VALUE_INVALID;
  u8 header[4] = {0x04};
  u32 headerLength = 2;
  // DER wants the shortest length form. Two 32-byte coordinates make n = 64 and the header 04 40;
  // two of 66 bytes make 132 and need 04 81 84. The 04 is the OCTET STRING tag; no marker byte for
  // an uncompressed point is added before X.
  if (n < 0x80) {
    header[1] = static_cast<u8>(n);
  } else if (n < 0x100) {
    header[1] = 0x81;
    header[2] = static_cast<u8>(n);
    headerLength = 3;
  } else {
    // Two length bytes, high one first: n = 256 becomes 04 82 01 00.
    header[1] = 0x82;
    header[2] = static_cast<u8>(n >> 8);
    header[3] = static_cast<u8>(n);
    headerLength = 4;
  }
  CK_RV rv = out.SetData(header, headerLength);
  if (rv == CKR_OK) rv = out.Append(x.data, x.length);
  if (rv == CKR_OK) rv = out.Append(y.data, y.length);
  return rv;
}

// The content of an OCTET STRING point, or false.
bool PointContent(const ByteString& point, const u8** content, u32* length) {
  u32 header = 0;
  if (!point.length || point.value[0] != 0x04) return false;
  if (DerGetValue(point.value, point.length, content, length, &header) != kDerOk) return false;
  // The element must fill the whole attribute. For 64 content bytes the header takes 2, so the
  // point has to be exactly 66 bytes long; trailing bytes make it invalid.
  return header + *length == point.length;
}

// A held reference on a store object, given back on every path.
class CObjectRef {
 public:
  // A null store gives an empty reference, so callers can pass on a failed GetProfile and test
  // only this object. Holders keep it in an inner block or let it end with the function, and it
  // must not outlive the store.
  CObjectRef(CStoreObject* store, CK_OBJECT_HANDLE handle)
      : store_(store), handle_(handle), object_(store ? store->AcquireObject(handle) : nullptr) {}
  ~CObjectRef() {
    if (object_) store_->Release(handle_);
  }
  CObjectRef(const CObjectRef&) = delete;
  CObjectRef& operator=(const CObjectRef&) = delete;
  CObject* get() const { return object_; }
  CObject* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Removes the object from the store; the reference goes with it.
  void Remove() {
    // Clearing the pointer afterwards keeps the destructor from releasing a handle that has just
    // been removed. From here on the reference tests false, and the object must not be used
    // through it.
    if (object_) store_->Remove(handle_);
    object_ = nullptr;
  }

 private:
  CStoreObject* store_;
  CK_OBJECT_HANDLE handle_;
  CObject* object_;
};

// Wipes a login copy however the operation ends.
struct PinGuard {
  PinRef pin{};
  ~PinGuard() { PinRefWipe(&pin); }
};

// Finds a handle by class and identifier (and more when given).
bool FindByClassId(CStoreObject* store, u32 objectClass, const ByteString& id, CK_OBJECT_HANDLE* handle) {
  CObjectTemplate search;
  // A failure to build the search looks the same as "not found"; callers then go on without the
  // link instead of failing the load.
  if (search.Prepare() != CKR_OK || search.SetUlong(CKA_CLASS, objectClass) != CKR_OK ||
      SetBytes(search, CKA_ID, id) != CKR_OK) {
    return false;
  }
  u32 found = 0;
  // The count goes in as the room for handles and comes back as the number found, so a value of 1
  // asks for the first match only.
  u32 count = 1;
  store->FindObjects(search, &found, &count, 0, true);
  if (count == 0) return false;
  if (handle) *handle = found;
  return true;
}

// The class is left out on purpose of the search: a certificate with this identifier counts as
// much as a key. LoadObjects uses that to decide whether a public key still has to be derived.
bool HasObjectWithId(CStoreObject* store, const ByteString& id) {
  CObjectTemplate search;
  if (search.Prepare() != CKR_OK || SetBytes(search, CKA_ID, id) != CKR_OK) return false;
  return store->HasMatch(search);
}

// The flags a new object takes from its template; the low byte is the
// login's PIN kind.
u32 TemplateFlags(const CAttributes& templ, u32 objectClass, bool generated, u8 pinKind) {
  u32 flags = pinKind;
  // The two defaults differ: an object is private only when the template says so, but modifiable
  // unless the template refuses it.
  if (IsExplicit(templ, CKA_PRIVATE, true)) flags |= kObjectPrivate;
  if (!IsExplicit(templ, CKA_MODIFIABLE, false)) flags |= kObjectModifiable;
  // Data objects and certificates end here, with no more than the PIN kind and the private and
  // modifiable bits; the key bits below would mean nothing for them.
  if (objectClass != CKO_PRIVATE_KEY && objectClass != CKO_PUBLIC_KEY && objectClass != CKO_SECRET_KEY) {
    return flags;
  }
  const bool isPrivate = objectClass == CKO_PRIVATE_KEY;
  // Each half of a pair names its uses differently, but they share one bit: CKA_DECRYPT on the
  // private key and CKA_ENCRYPT on the public key both stand for kObjectEncrypt. All four are
  // granted unless the template sets them to false.
  const u32 usageTypes[4] = {isPrivate ? CKA_DECRYPT : CKA_ENCRYPT, isPrivate ? CKA_SIGN : CKA_VERIFY,
                             isPrivate ? CKA_SIGN_RECOVER : CKA_VERIFY_RECOVER,
                             isPrivate ? CKA_UNWRAP : CKA_WRAP};
  const u32 usageBits[4] = {kObjectEncrypt, kObjectSign, kObjectRecover, kObjectWrap};
  for (u32 i = 0; i < 4; ++i) {
    if (!IsExplicit(templ, usageTypes[i], false)) flags |= usageBits[i];
  }
  // A generated key may derive unless the template refuses, an imported one only when the template
  // asks for it.
  if (generated ? !IsExplicit(templ, CKA_DERIVE, false) : IsExplicit(templ, CKA_DERIVE, true)) {
    flags |= kObjectDerive;
  }
  const bool sensitive = IsExplicit(templ, CKA_SENSITIVE, true);
  const bool extractable = IsExplicit(templ, CKA_EXTRACTABLE, true);
  if (sensitive) flags |= kObjectSensitive;
  // Exactly one of the two is set, and a template that does not mention CKA_EXTRACTABLE gets the
  // card key. For a public key that bit makes LoadPublicKey ask the profile's ReadKey instead of
  // reading a file.
  flags |= extractable ? kObjectExtractable : kObjectCardKey;
  // For a key born on the card its present state is also its whole history, so "never" and
  // "always" follow from the two attributes above. An imported key had a life before, and the
  // other branch takes the template's word for it.
  if (generated) {
    if (!extractable) flags |= kObjectNeverExtractable;
    if (sensitive) flags |= kObjectAlwaysSensitive;
  } else {
    // Without a statement on the past, a key that is sensitive now is taken as always sensitive.
    // No such fallback exists for CKA_NEVER_EXTRACTABLE, which has to be stated.
    const bool alwaysSensitive =
        templ.Has(CKA_ALWAYS_SENSITIVE) ? templ.EqualsBool(CKA_ALWAYS_SENSITIVE, true) : sensitive;
    if (alwaysSensitive) flags |= kObjectAlwaysSensitive;
    if (IsExplicit(templ, CKA_NEVER_EXTRACTABLE, true)) flags |= kObjectNeverExtractable;
  }
  return flags;
}

// Copies a key part into its record field; false when it does not fit.
template <typename Field>
bool CopyKeyPart(const CAttributes& templ, u32 type, Field* field) {
  // A missing attribute gives length 0 and counts as success, so callers check with Has the parts
  // they cannot do without. Only a value larger than the record's field fails, before anything is
  // copied.
  const ByteString bytes = BytesOf(templ, type);
  if (bytes.length > sizeof field->value) {
    TraceMessage("HandlerSC - Key value too long (%u bytes)", bytes.length);
    return false;
  }
  field->length = bytes.length;
  if (bytes.length) std::memcpy(field->value, bytes.value, bytes.length);
  return true;
}

// The key record wiped however the operation ends.
struct KeyGuard {
  // Starts zeroed, so key parts the template does not supply keep length 0 when the record goes to
  // the profile.
  CardKeyRecord key{};
  ~KeyGuard() { SecureWipe(&key, sizeof key); }
};

u32 MaxSessions() {
  ProcessContext* ctx = ContextGet();
  // A setting of 0 counts as not set and gives the default, as does a missing process context.
  if (!ctx || !ctx->settings.pkcs11MaxSessions) return kDefaultMaxSessions;
  return ctx->settings.pkcs11MaxSessions;
}

// Slot numbers start at 1 and each reader owns a run of them. If there were 4 per reader, slots 5
// to 8 would all give 5: for slot 7, (7 - 1) % 4 is 2 and 7 - 2 is 5. Slot 0 would wrap around and
// must not be passed.
u32 MainSlotOf(u32 slot) { return slot - (slot - 1) % kHandlerSlotsPerReader; }

CK_RV AddObjectTo(CStoreObject* store, const CAttributes& templ, bool isTrusted, CK_OBJECT_HANDLE* handle) {
  CObject* object = new (std::nothrow) CObject();
  if (!object) return CKR_HOST_MEMORY;
  CK_RV rv = object->InitializeFromTemplate(templ);
  // Trust comes from the card here, not from whoever builds a template: the
  // template rules refuse it, so it is set on the finished object.
  if (rv == CKR_OK && isTrusted) rv = object->SetBool(CKA_TRUSTED, true);
  u32 added = 0;
  // Ownership passes to the store when this succeeds. On an earlier or present failure the object
  // is still ours and is deleted below, and the caller's handle is left untouched.
  if (rv == CKR_OK) rv = store->AddObject(object, &added);
  if (rv != CKR_OK) {
    delete object;
    return rv;
  }
  if (handle) *handle = added;
  return CKR_OK;
}

}  // namespace

// ---- loading --------------------------------------------------------------

u8& CHandlerSC::PrivateLoadedMask(u32 slot, u8 loginKind) {
  // Neighbouring slots of a reader give different remainders, so each has its own entry, though
  // the main slot is not entry 0: with 4 per reader, slots 5 to 8 would use 1, 2, 3 and 0.
  // LoadObjects indexes its masks the same way.
  const u32 index = slot % kHandlerSlotsPerReader;
  // Kept apart because an officer login and a user login may open different private entries: what
  // one has loaded says nothing about the other. The result is a reference, so the caller can set
  // bits in it.
  return loginKind == kPinKindOfficer ? privateLoadedSo_[index] : privateLoadedUser_[index];
}

// Fills the store with the wanted kinds that are still missing. Public and private entries are
// tracked in separate masks, so a search before login loads the public ones and a later search
// with a login adds the private ones. Each kind is walked once per call, even when both halves are
// due, and its bits are set only after the walks.
void CHandlerSC::LoadObjects(u32 slot, CProfile* profile, PinRef* pin, u32 objectClass) {
  if (!profile) return;
  CStoreObject* store = profile->GetObjectStore();
  const u32 index = slot % kHandlerSlotsPerReader;
  const u8 wanted = KindsOfClass(objectClass);
  // Wanted and not loaded yet. If certificates are already in and a search asks for private keys,
  // the certificate bit drops out and only the public-key and private-key kinds are walked.
  const u8 publicKinds = static_cast<u8>(~publicLoaded_[index] & kLoadAll & wanted);
  u8 privateKinds = 0;
  const u8 loginKind = pin ? pin->kind : 0;
  // Without a login, or with the unblocking PIN, no private kind is due, and the walk below skips
  // private entries.
  if (loginKind != 0 && loginKind != kPinKindUnblock) {
    privateKinds = static_cast<u8>(~PrivateLoadedMask(slot, loginKind) & kLoadAll & wanted);
    // A kind listed alike with and without the login, whose listing met no
    // private entry, has nothing more to load: walking it again would only
    // read the card's objects a second time.
    const u8 sameListing = profile->ListsSameKeysAfterLogin() ? kSameListingKinds : 0;
    // Only kinds already walked for public entries can be settled, because before that walk
    // privateSeen_ has nothing to say about them.
    const u8 settled = static_cast<u8>(privateKinds & publicLoaded_[index] & sameListing & ~privateSeen_[index]);
    PrivateLoadedMask(slot, loginKind) |= settled;
    privateKinds = static_cast<u8>(privateKinds & ~settled);
  }
  const u8 slotKind = GetPinReference(slot, true);
  PinRef none{};
  // The readers always get a record to look at: a missing PIN becomes a blank one rather than a
  // null pointer.
  PinRef* readPin = pin ? pin : &none;
  for (u32 kind = 0; kind < kObjectKindCount; ++kind) {
    if (!((publicKinds | privateKinds) & KindBit(kind))) continue;
    u32 cursor = 0;
    for (u32 walked = 0; walked < kMaxEntries; ++walked) {
      ProfileObjectEntry entry{};
      InitPath(&entry.path);
      if (NextEntry(profile, kind, &cursor, &entry, readPin) != CKR_OK) break;
      // The flag word's slot bits name the PINs an entry belongs to. One overlapping bit is
      // enough, so an entry shared by two PINs appears in both their slots, and one with no bit in
      // common is passed over.
      if (!(entry.flags & kObjectSlotMask & slotKind)) continue;
      const bool isPrivate = (entry.flags & kObjectPrivate) != 0;
      // Noted before the skips below, so even a walk without a login records that the kind has
      // private entries; a later login then cannot treat the kind as settled.
      if (isPrivate) privateSeen_[index] |= KindBit(kind);
      // With the next line this loads just the half that is due. After a login, a kind whose
      // public entries are in the store is walked for its private ones alone.
      if (isPrivate && !(privateKinds & KindBit(kind))) continue;
      if (!isPrivate && !(publicKinds & KindBit(kind))) continue;
      // An entry that came into the store by another way, such as CreateObject, is left as it is,
      // so its handle stays valid and no twin appears.
      if (HasMatchingObject(profile, store, kind, entry.id, entry.path, entry.flags)) continue;
      char label[65];
      LabelText(entry.label, label, sizeof label);
      TraceMessage("HandlerSC - Load %u: '%s' [%.2x]", kind, label,
                   entry.id.length && entry.id.value ? entry.id.value[0] : 0);
      switch (kind) {
        case kObjectKindData:
          LoadDataObject(slot, profile, store, entry, readPin, nullptr);
          break;
        case kObjectKindCertificate: {
          // Has to be asked before the certificate is loaded, because the certificate brings the
          // same identifier into the store and the answer would then be yes for it.
          const bool idUsed = HasObjectWithId(store, entry.id);
          CBuffer content;
          if (LoadCertificate(slot, profile, store, entry, readPin, nullptr, &content) == CKR_OK &&
              (entry.flags & kObjectSlotMask) != kObjectSlotMask && !idUsed) {
            // The certificate also yields a public key, unless an object with its identifier was
            // there already or its slot bits are all set. The type is reset because the entry's
            // one is a certificate type, and the path is copied separately because it may point
            // into the entry itself.
            ProfileObjectEntry keyEntry = entry;
            CardPathCopy(&keyEntry.path, entry.path);
            keyEntry.type = kNoKeyType;
            // The same file in the same card session: the bytes just read,
            // unless the certificate's smaller buffer may have cut them or
            // left them compressed.
            const u32 capacity = SizeFor(entry.path);
            // LoadPublicKey would read with 0x4000 bytes. If the certificate was read with that
            // much or more, its bytes will do. With a 2048-byte buffer, 1500 bytes starting with
            // 0x30, a DER SEQUENCE, are complete, while a full 2048 may be cut off and the file is
            // read again.
            const bool whole =
                content.GetLength() && (capacity >= kReadBufferSize ||
                                        (content.GetLength() < capacity && content.GetByte(0) == 0x30));
            LoadPublicKey(slot, profile, store, keyEntry, readPin, nullptr, whole ? &content : nullptr);
          }
          content.Erase();
          break;
        }
        case kObjectKindPublicKey: {
          // Keys without an identifier are not linked to anything.
          CK_OBJECT_HANDLE earlier = 0;
          // Looked up before loading, while the search can only find the old key. It is removed
          // only after the new one is in, so an entry that fails to load leaves the earlier object
          // standing.
          const bool hadEarlier = entry.id.length && FindByClassId(store, CKO_PUBLIC_KEY, entry.id, &earlier);
          if (LoadPublicKey(slot, profile, store, entry, readPin, nullptr) == CKR_OK && hadEarlier) {
            CObjectRef old(store, earlier);
            old.Remove();
          }
          break;
        }
        case kObjectKindPrivateKey:
          // The public half comes first because LoadPrivateKey copies the modulus or the point
          // from it when the card gives no private value. Its failure is ignored: the private key
          // is loaded all the same, just without those attributes.
          if (!HasObjectWithId(store, entry.id)) LoadPublicKey(slot, profile, store, entry, readPin, nullptr);
          LoadPrivateKey(slot, profile, store, entry, readPin, nullptr);
          break;
        default:
          LoadSecretKey(slot, profile, store, entry, readPin, nullptr);
          break;
      }
    }
  }
  // Set even when a kind had no entries, so an empty listing is not walked again for each search.
  publicLoaded_[index] |= publicKinds;
  if (privateKinds) PrivateLoadedMask(slot, loginKind) |= privateKinds;
}

// Tells whether this entry is in the store already, by class, identifier, whole flag word and
// path. Data objects are matched without an identifier. A single differing flag makes it another
// object, so a private key that LoadPrivateKey stored with adjusted flags is not recognised here
// and gets replaced there by its identifier. If the search cannot be built, the entry counts as
// new.
bool CHandlerSC::HasMatchingObject(CProfile*, CStoreObject* store, u32 kind, const ByteString& id,
                                   const CardPath& path, u32 flags) {
  if (!store || kind >= kObjectKindCount) return false;
  CObjectTemplate search;
  CK_RV rv = search.Prepare();
  if (rv == CKR_OK) rv = search.SetUlong(CKA_CLASS, kKindClasses[kind]);
  if (rv == CKR_OK && kind != kObjectKindData) rv = SetBytes(search, CKA_ID, id);
  if (rv == CKR_OK) rv = search.SetUlong(CKA_ACCESS, flags);
  if (rv == CKR_OK) rv = search.SetValue(CKA_PATH, path.length ? path.value : nullptr, path.length);
  if (rv == CKR_OK) rv = search.SetUlong(CKA_OFFSET, path.reference);
  return rv == CKR_OK && store->HasMatch(search);
}

namespace {

// The attributes every card object carries.
CK_RV SetCommon(CObjectTemplate& templ, u32 objectClass, const ProfileObjectEntry& entry, u32 flags,
                u32 updateSlot) {
  // Prepares the template as well, so it has to run before other attributes are added. The flags
  // are passed apart from the entry because LoadPrivateKey may have changed them.
  CK_RV rv = templ.Prepare();
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_CLASS, objectClass);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_TOKEN, true);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_PRIVATE, (flags & kObjectPrivate) != 0);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_MODIFIABLE, (flags & kObjectModifiable) != 0);
  if (rv == CKR_OK) rv = SetBytes(templ, CKA_LABEL, entry.label);
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_ACCESS, flags);
  if (rv == CKR_OK)
    rv = templ.SetValue(CKA_PATH, entry.path.length ? entry.path.value : nullptr, entry.path.length);
  // Path and reference are the two halves PathOfObject puts together again; a later delete or key
  // operation would miss its target without either.
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_OFFSET, entry.path.reference);
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_UPDATE_SLOT, updateSlot);
  return rv;
}

// The two arrays run in parallel: types[i] becomes true when bits[i] is in the flags and is
// otherwise stored as an explicit false. The count must not exceed the shorter array, and the
// first failure ends the loop.
CK_RV SetKeyBools(CAttributes& templ, const u32* types, const u32* bits, u32 count, u32 flags) {
  CK_RV rv = CKR_OK;
  for (u32 i = 0; rv == CKR_OK && i < count; ++i) rv = templ.SetBool(types[i], (flags & bits[i]) != 0);
  return rv;
}

}  // namespace

CK_RV CHandlerSC::LoadDataObject(u32 slot, CProfile* profile, CStoreObject* store,
                                 const ProfileObjectEntry& entry, PinRef* pin, CK_OBJECT_HANDLE* handle) {
  PinRef none{};
  const bool isPrivate = (entry.flags & kObjectPrivate) != 0;
  CBuffer content;
  CK_RV rv = CKR_OK;
  // The value came along with the profile's entry, so no card access and no PIN is needed for it.
  if (entry.path.hasInlineValue) {
    rv = content.SetData(entry.path.inlineValue, entry.path.inlineValue ? entry.path.inlineLength : 0);
  } else {
    // A public object is read with a blank PIN record even when someone is logged in; the login is
    // handed over only for private ones.
    rv = ReadContent(profile, entry.path, SizeFor(entry.path), isPrivate ? pin : &none, content);
    if (rv != CKR_OK) TraceMessage("HandlerSC - Failed to read data object");
  }
  if (rv != CKR_OK) return rv;
  CObjectTemplate templ;
  // The flag word's second byte goes to UpdateSlot: from flags 0x1201 it would be 0x12. The slot
  // it answers is kept with the object.
  rv = SetCommon(templ, CKO_DATA, entry, entry.flags,
                 UpdateSlot(slot, profile, static_cast<u8>(entry.flags >> 8)));
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_DATA_TYPE, entry.type);
  if (rv == CKR_OK) rv = SetBytes(templ, CKA_APPLICATION, entry.application);
  if (rv == CKR_OK) rv = SetBytes(templ, CKA_OBJECT_ID, entry.objectId);
  if (rv == CKR_OK) rv = templ.SetBuffer(CKA_VALUE, content);
  if (rv == CKR_OK) rv = AddObjectTo(store, templ, false, handle);
  // The content may be private, so the working copy is wiped whether or not the object was added.
  content.Erase();
  return rv;
}

CK_RV CHandlerSC::LoadCertificate(u32 slot, CProfile* profile, CStoreObject* store,
                                  const ProfileObjectEntry& entry, PinRef* pin, CK_OBJECT_HANDLE* handle,
                                  CBuffer* contentOut) {
  // Each refusal up to the template gives CKR_DEVICE_ERROR with a trace line. LoadObjects then
  // goes on with the next entry, so one bad certificate does not hide the others.
  if (entry.type != CKC_X_509) {
    TraceMessage("HandlerSC - Unsupported certificate type");
    return CKR_DEVICE_ERROR;
  }
  PinRef none{};
  CBuffer content;
  if (ReadContent(profile, entry.path, SizeFor(entry.path), (entry.flags & kObjectPrivate) ? pin : &none,
                  content) != CKR_OK) {
    TraceMessage("HandlerSC - Failed to read certificate");
    return CKR_DEVICE_ERROR;
  }
  if (content.GetLength() == 0) {
    TraceMessage("HandlerSC - No certificate value");
    return CKR_DEVICE_ERROR;
  }
  CObjectTemplate templ;
  CK_RV rv = SetCommon(templ, CKO_CERTIFICATE, entry, entry.flags,
                       UpdateSlot(slot, profile, static_cast<u8>(entry.flags >> 8)));
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  if (rv == CKR_OK) rv = SetBytes(templ, CKA_ID, entry.id);
  if (rv == CKR_OK) rv = templ.SetBuffer(CKA_VALUE, content);
  if (rv == CKR_OK) rv = AddObjectTo(store, templ, (entry.flags & kObjectTrusted) != 0, handle);
  // Without room for the copy the caller reads the file again.
  if (rv == CKR_OK && contentOut && contentOut->Assign(content) != CKR_OK) contentOut->Clear();
  return rv;
}

// Takes the key from one of three places: the card's own key record, a certificate, or a bare
// public-key file. All end in the same decoded pair, from which the object is built. The usage
// comes from the entry's flags first, then from the certificate, then from the key type's default.
CK_RV CHandlerSC::LoadPublicKey(u32 slot, CProfile* profile, CStoreObject* store,
                                const ProfileObjectEntry& entry, PinRef* pin, CK_OBJECT_HANDLE* handle,
                                const CBuffer* fileContent) {
  PinRef none{};
  PinRef* readPin = (entry.flags & kObjectPrivate) ? pin : &none;
  u32 usage = entry.flags & kObjectUsageMask;
  CDerKeyPair key;
  u32 keyType = entry.type;
  if (entry.flags & kObjectCardKey) {
    KeyGuard card;
    CardPath path;
    CardPathCopy(&path, entry.path);
    if (profile->ReadKey(&path, &card.key, readPin) != CKR_OK) {
      TraceMessage("HandlerSC - Failed to read public key");
      return CKR_DEVICE_ERROR;
    }
    if (card.key.keyType == kCardKeyRsa) {
      // The lengths are checked before they are used, so a record with an impossible size is
      // refused instead of read past its fields.
      if (card.key.modulus.length == 0 || card.key.modulus.length > kKeyValueLarge ||
          card.key.publicExponent.length > kKeyValueLarge ||
          key.SetRsaPublicKey(card.key.publicExponent.value, card.key.publicExponent.length,
                              card.key.modulus.value, card.key.modulus.length, 0) != kDerOk) {
        TraceMessage("HandlerSC - Bad rsa card key value");
        return CKR_DEVICE_ERROR;
      }
      if (keyType == kNoKeyType) keyType = CKK_RSA;
    } else if (card.key.keyType == kCardKeyEc) {
      // A zero coordinate length is refused too, since it would leave no point to store. The null
      // argument is the private value, which a public key lacks.
      if (card.key.curveLength > kEcCurveSize || card.key.coordinateLength > kEcCoordinateSize ||
          card.key.coordinateLength == 0 ||
          key.SetEcKey(card.key.curve, card.key.curveLength, card.key.coordinateLength, card.key.x,
                       card.key.y, nullptr) != kDerOk) {
        TraceMessage("HandlerSC - Bad ecc card key value");
        return CKR_DEVICE_ERROR;
      }
      if (keyType == kNoKeyType) keyType = CKK_EC;
    } else {
      TraceMessage("HandlerSC - Unsupported public key type");
      return CKR_DEVICE_ERROR;
    }
  } else {
    CBuffer content;
    // Bytes the caller has already read replace the card access. Otherwise the read uses the full
    // 0x4000 bytes rather than the entry's own size.
    if (fileContent ? content.Assign(*fileContent) != CKR_OK
                    : ReadContent(profile, entry.path, kReadBufferSize, readPin, content) != CKR_OK) {
      TraceMessage("HandlerSC - Failed to read public key");
      return CKR_DEVICE_ERROR;
    }
    CDerCertificate certificate;
    // A certificate is tried first. Only when the content does not parse as one are the bare key
    // forms tried, so a certificate whose key cannot be decoded is an error and not a reason to
    // try further.
    if (content.GetLength() && certificate.Load(content.GetData(), content.GetLength()) == kDerOk) {
      if (certificate.GetPublicKey(key) != kDerOk) {
        TraceMessage("HandlerSC - Failed to decode public key info in certificate");
        return CKR_DEVICE_ERROR;
      }
      u8 keyUsage = 0;
      // The certificate is asked only when the entry names no use. If it has no key usage either,
      // usage stays 0 and the default below applies.
      if (usage == 0 && certificate.GetKeyUsage(&keyUsage) == kDerOk) usage = UsageFromCertificate(keyUsage);
    } else if (!content.GetLength() || (key.Load(content.GetData(), content.GetLength()) != kDerOk &&
                                         // a public-key file's own forms: RSAPublicKey, the EC point
                                         key.LoadByTag(content.GetData(), content.GetLength()) != kDerOk)) {
      TraceMessage("HandlerSC - Failed to decode public key info");
      return CKR_DEVICE_ERROR;
    }
    u32 decoded = kNoKeyType;
    // A type stated by the entry is not corrected. If it says RSA but the file held an EC key, no
    // modulus is found below and the key is refused as unsupported.
    if (keyType == kNoKeyType && key.GetKeyType(&decoded) == kDerOk) keyType = decoded;
  }
  CObjectTemplate templ;
  // Gets the entry's flags and not the adjusted usage, so CKA_ACCESS keeps the profile's word and
  // HasMatchingObject can recognise the entry later.
  CK_RV rv = SetCommon(templ, CKO_PUBLIC_KEY, entry, entry.flags,
                       UpdateSlot(slot, profile, static_cast<u8>(entry.flags >> 8)));
  if (rv != CKR_OK) return rv;
  if (keyType == CKK_RSA && key.modulus.value.length) {
    rv = templ.SetValue(CKA_MODULUS, key.modulus.value.data, key.modulus.value.length);
    if (rv == CKR_OK)
      rv = templ.SetValue(CKA_PUBLIC_EXPONENT, key.publicExp.value.data, key.publicExp.value.length);
    // Counted from whole bytes: a 256-byte modulus gives 2048.
    if (rv == CKR_OK) rv = templ.SetUlong(CKA_MODULUS_BITS, 8 * key.modulus.value.length);
    if (usage == 0) usage = kRsaDefaultUsage;
  } else if (keyType == CKK_EC && key.pointX.length) {
    CBuffer point;
    rv = EncodePoint(key.pointX, key.pointY, point);
    if (rv == CKR_OK) rv = templ.SetValue(CKA_EC_PARAMS, key.curve.der, key.curve.der ? key.curve.length : 0);
    if (rv == CKR_OK) rv = templ.SetBuffer(CKA_EC_POINT, point);
    if (usage == 0) usage = kEcDefaultUsage;
    usage = EcUsage(usage);
  } else {
    TraceMessage("HandlerSC - Unsupported public key type");
    return CKR_DEVICE_ERROR;
  }
  // A signature meant for non-repudiation is still verified with this key. A certificate with only
  // 0x40 gives no sign bit by itself, and CKA_VERIFY would be false without this line.
  if (usage & kObjectNonRepudiation) usage |= kObjectSign;
  static const u32 kTypes[] = {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_DERIVE};
  static const u32 kBits[] = {kObjectEncrypt, kObjectSign, kObjectRecover, kObjectWrap, kObjectDerive};
  if (rv == CKR_OK) rv = SetBytes(templ, CKA_ID, entry.id);
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_KEY_TYPE, keyType);
  if (rv == CKR_OK) rv = templ.SetBool(CKA_LOCAL, (entry.flags & kObjectLocal) != 0);
  if (rv == CKR_OK) rv = SetKeyBools(templ, kTypes, kBits, 5, usage);
  if (rv == CKR_OK) rv = AddObjectTo(store, templ, (entry.flags & kObjectTrusted) != 0, handle);
  return rv;
}

CK_RV CHandlerSC::LoadPrivateKey(u32 slot, CProfile* profile, CStoreObject* store,
                                 const ProfileObjectEntry& entry, PinRef* pin, CK_OBJECT_HANDLE* handle,
                                 CK_OBJECT_HANDLE pairedPublic) {
  u32 flags = entry.flags;
  CDerKeyPair key;
  bool haveValue = false;
  // The value comes from the key's file when the key is extractable and has a path, else from
  // bytes carried in the entry. With neither, the key stays on the card and the object describes
  // it without its secret parts.
  if ((flags & kObjectExtractable) && entry.path.length) {
    CBuffer content;
    if (ReadContent(profile, entry.path, kReadBufferSize, pin, content) != CKR_OK) {
      TraceMessage("HandlerSC - Failed to read private key");
      return CKR_DEVICE_ERROR;
    }
    const int rc = key.Load(content.GetData(), content.GetLength());
    // The encoded private key is wiped as soon as it has been parsed, before the result is looked
    // at, so the failure return is covered as well.
    content.Erase();
    if (rc != kDerOk) {
      TraceMessage("HandlerSC - Failed to decode private key, rc = %d", rc);
      return CKR_DEVICE_ERROR;
    }
    haveValue = true;
  } else if (entry.path.hasInlineValue && entry.path.inlineValue && entry.path.inlineLength) {
    const int rc = key.Load(entry.path.inlineValue, entry.path.inlineLength);
    if (rc != kDerOk) {
      TraceMessage("HandlerSC - Failed to decode public key, rc = %d", rc);
      return CKR_DEVICE_ERROR;
    }
    haveValue = true;
  } else {
    // No value was found, so the object must not claim that one can be taken out: CKA_EXTRACTABLE
    // becomes false, and so does the bit kept in CKA_ACCESS.
    flags &= ~kObjectExtractable;
  }
  u32 keyType = entry.type;
  u32 decoded = kNoKeyType;
  // Only a decoded value can reveal the type. A card-resident key whose entry does not state it
  // fails the next check.
  if (keyType == kNoKeyType && haveValue && key.GetKeyType(&decoded) == kDerOk) keyType = decoded;
  if (keyType != CKK_RSA && keyType != CKK_EC) {
    TraceMessage("HandlerSC - Unsupported private key type");
    return CKR_DEVICE_ERROR;
  }
  u32 usage = flags & kObjectUsageMask;
  if (keyType == CKK_EC) {
    // The default goes into the flags as well, so the stored flag word shows the uses the object
    // was given. The mapping to derive below changes only the CKA attributes.
    if (usage == 0) {
      flags |= kEcDefaultUsage;
      usage = kEcDefaultUsage;
    }
    usage = EcUsage(usage);
  }
  if (usage & kObjectNonRepudiation) usage |= kObjectSign;

  // A key loaded again replaces the earlier object of the same kind; keys
  // without an identifier cannot be told apart and stay.
  if (entry.id.length) {
    // CKA_PRIVATE is part of the search, so a private and a public entry with one identifier do
    // not push each other out.
    CObjectTemplate earlier;
    if (earlier.Prepare() == CKR_OK && earlier.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY) == CKR_OK &&
        SetBytes(earlier, CKA_ID, entry.id) == CKR_OK &&
        earlier.SetBool(CKA_PRIVATE, (flags & kObjectPrivate) != 0) == CKR_OK) {
      u32 found = 0;
      u32 count = 1;
      store->FindObjects(earlier, &found, &count, 0, true);
      if (count) {
        CObjectRef old(store, found);
        old.Remove();
      }
    }
  }

  CObjectTemplate templ;
  CK_RV rv =
      SetCommon(templ, CKO_PRIVATE_KEY, entry, flags, UpdateSlot(slot, profile, static_cast<u8>(flags >> 8)));
  static const u32 kTypes[] = {CKA_LOCAL,
                               CKA_SENSITIVE,
                               CKA_EXTRACTABLE,
                               CKA_ALWAYS_SENSITIVE,
                               CKA_NEVER_EXTRACTABLE,
                               CKA_ALWAYS_AUTHENTICATE};
  static const u32 kBits[] = {kObjectLocal,           kObjectSensitive,        kObjectExtractable,
                              kObjectAlwaysSensitive, kObjectNeverExtractable, kObjectAlwaysAuthenticate};
  // Kept apart from the table above because these bits are taken from the adjusted usage, in which
  // EC encryption has become derive, and not from the raw flags.
  static const u32 kUsageTypes[] = {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DERIVE};
  static const u32 kUsageBits[] = {kObjectEncrypt, kObjectSign, kObjectRecover, kObjectWrap, kObjectDerive};
  if (rv == CKR_OK) rv = SetBytes(templ, CKA_ID, entry.id);
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_KEY_TYPE, keyType);
  if (rv == CKR_OK) rv = SetKeyBools(templ, kTypes, kBits, 6, flags);
  if (rv == CKR_OK) rv = SetKeyBools(templ, kUsageTypes, kUsageBits, 5, usage);
  if (rv != CKR_OK) return rv;

  // The public half from the pair, or from the public key of the same id.
  CK_OBJECT_HANDLE publicHandle = pairedPublic;
  const bool hasPublic =
      publicHandle || (entry.id.length && FindByClassId(store, CKO_PUBLIC_KEY, entry.id, &publicHandle));
  CObjectRef publicKey(store, hasPublic ? publicHandle : 0);
  if (keyType == CKK_RSA) {
    const DerKeyComponent* parts[] = {&key.privateExp, &key.prime1,    &key.prime2,
                                      &key.exponent1,  &key.exponent2, &key.coefficient};
    const u32 partTypes[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                             CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
    // Only parts that were decoded are set. A key that stays on the card has none, and its object
    // simply lacks these attributes.
    for (u32 i = 0; rv == CKR_OK && i < 6; ++i) {
      if (parts[i]->value.length)
        rv = templ.SetValue(partTypes[i], parts[i]->value.data, parts[i]->value.length);
    }
    // The key's own modulus wins; else the public object lends its modulus and exponent, and its
    // subject if it has one. With neither source the key is stored without them.
    if (rv == CKR_OK && key.modulus.value.length) {
      rv = templ.SetValue(CKA_MODULUS, key.modulus.value.data, key.modulus.value.length);
      if (rv == CKR_OK)
        rv = templ.SetValue(CKA_PUBLIC_EXPONENT, key.publicExp.value.data, key.publicExp.value.length);
    } else if (rv == CKR_OK && publicKey) {
      rv = templ.CopyAttribute(CKA_MODULUS, *publicKey.get());
      if (rv == CKR_OK) rv = templ.CopyAttribute(CKA_PUBLIC_EXPONENT, *publicKey.get());
      if (rv == CKR_OK && publicKey->Has(CKA_SUBJECT))
        rv = templ.CopyAttribute(CKA_SUBJECT, *publicKey.get());
    }
  } else {
    if (key.privateExp.value.length)
      rv = templ.SetValue(CKA_VALUE, key.privateExp.value.data, key.privateExp.value.length);
    // Same order as for RSA: the decoded point first, then the public object's. EncodePoint
    // refuses halves of unequal length, and that fails the load.
    if (rv == CKR_OK && key.pointX.length) {
      CBuffer point;
      rv = EncodePoint(key.pointX, key.pointY, point);
      if (rv == CKR_OK)
        rv = templ.SetValue(CKA_EC_PARAMS, key.curve.der, key.curve.der ? key.curve.length : 0);
      if (rv == CKR_OK) rv = templ.SetBuffer(CKA_EC_POINT, point);
    } else if (rv == CKR_OK && publicKey) {
      rv = templ.CopyAttribute(CKA_EC_POINT, *publicKey.get());
      if (rv == CKR_OK) rv = templ.CopyAttribute(CKA_EC_PARAMS, *publicKey.get());
    }
  }
  if (rv == CKR_OK) rv = AddObjectTo(store, templ, false, handle);
  return rv;
}

CK_RV CHandlerSC::LoadSecretKey(u32 slot, CProfile* profile, CStoreObject* store,
                                const ProfileObjectEntry& entry, PinRef* pin, CK_OBJECT_HANDLE* handle) {
  CBuffer content;
  CK_RV rv = CKR_OK;
  // A key that cannot leave the card has no value to read. Its content stays empty, and CKA_VALUE
  // is left out further down.
  if (entry.flags & kObjectExtractable) {
    rv = ReadContent(profile, entry.path, SizeFor(entry.path), pin, content);
    if (rv != CKR_OK) {
      TraceMessage("HandlerSC - Failed to read secret key");
      return rv;
    }
  }
  const u32 flags = entry.flags;
  CObjectTemplate templ;
  rv = SetCommon(templ, CKO_SECRET_KEY, entry, flags, UpdateSlot(slot, profile, static_cast<u8>(flags >> 8)));
  // One flag serves both directions of a symmetric key, so kObjectEncrypt and kObjectWrap each
  // stand twice in the second table: a key that may encrypt may also decrypt.
  static const u32 kTypes[] = {CKA_LOCAL,
                               CKA_SENSITIVE,
                               CKA_EXTRACTABLE,
                               CKA_ALWAYS_SENSITIVE,
                               CKA_NEVER_EXTRACTABLE,
                               CKA_ALWAYS_AUTHENTICATE,
                               CKA_ENCRYPT,
                               CKA_DECRYPT,
                               CKA_WRAP,
                               CKA_UNWRAP};
  static const u32 kBits[] = {kObjectLocal,
                              kObjectSensitive,
                              kObjectExtractable,
                              kObjectAlwaysSensitive,
                              kObjectNeverExtractable,
                              kObjectAlwaysAuthenticate,
                              kObjectEncrypt,
                              kObjectEncrypt,
                              kObjectWrap,
                              kObjectWrap};
  if (rv == CKR_OK) rv = SetBytes(templ, CKA_ID, entry.id);
  if (rv == CKR_OK) rv = templ.SetUlong(CKA_KEY_TYPE, entry.type);
  if (rv == CKR_OK) rv = SetKeyBools(templ, kTypes, kBits, 10, flags);
  if (rv == CKR_OK && content.GetLength()) rv = templ.SetBuffer(CKA_VALUE, content);
  if (rv == CKR_OK) rv = AddObjectTo(store, templ, false, handle);
  content.Erase();
  return rv;
}

// ---- search and attributes --------------------------------------------------

CK_RV CHandlerSC::FindObjects(u32 slot, const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  // When Enter fails there is nothing to leave. Once it has succeeded, the paths below call Leave
  // before returning, and a new early return must do so too.
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = card_ ? CKR_OK : DetectCard(false);
  if (rv != CKR_OK) TraceMessage("HandlerSC - Detect failed");
  CStoreObject* store = nullptr;
  CProfile* profile = rv == CKR_OK ? GetProfile(slot, &store) : nullptr;
  if (rv == CKR_OK && (!profile || !store)) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv != CKR_OK) {
    *count = 0;
    Leave(slot, kLeavePlain);
    return rv;
  }
  profile->ForceSecureMessaging(false);
  PinGuard login;
  bool userLoggedIn = false;
  // A search that asks for CKA_PRIVATE false needs no login. The PIN record then stays blank, its
  // kind 0 makes LoadObjects skip private entries, and the store is searched as not logged in,
  // unless the attribute is missing or true.
  const bool withPrivate = !IsExplicit(templ, CKA_PRIVATE, false);
  if (withPrivate) {
    userLoggedIn = IsLoggedIn(slot, CKU_USER, nullptr);
    GetLoginRecord(slot, &login.pin);
  }
  // Only the kinds the template's class needs are fetched from the card; the answer itself then
  // comes from the store.
  LoadObjects(slot, profile, &login.pin, UlongOf(templ, CKA_CLASS, kAnyClass));
  // With an officer logged in, the store is searched under the officer's PIN kind; otherwise under
  // the slot's own kind and the user's login state. Finding nothing is no error: the count comes
  // back as 0 with CKR_OK.
  if (withPrivate && IsLoggedIn(slot, CKU_SO, nullptr)) {
    store->FindObjects(templ, handles, count, kPinKindOfficer, true);
  } else {
    store->FindObjects(templ, handles, count, GetPinReference(slot, true), userLoggedIn);
  }
  Leave(slot, kLeavePlain);
  return CKR_OK;
}

CK_RV CHandlerSC::GetAttributes(u32 slot, CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all) {
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  CStoreObject* store = nullptr;
  CProfile* profile = GetProfile(slot, &store);
  CK_RV rv = CKR_OK;
  {
    // A missing profile ends in the same empty reference as an unknown handle. The block makes
    // sure the reference is given back before the handler is left.
    CObjectRef object(profile ? store : nullptr, handle);
    if (!object) {
      TraceMessage("HandlerSC - Object handle invalid");
      rv = CKR_OBJECT_HANDLE_INVALID;
    } else if (!object->IsReadable(GetPinReference(slot, true), IsLoggedIn(slot, kHandlerAnyUser, nullptr))) {
      // Reading everything is no way around the login an object needs.
      TraceMessage("HandlerSC - Access of object not allowed");
      rv = CKR_OBJECT_HANDLE_INVALID;
    } else {
      // The stored values are copied first. For a data object whose flags ask for it, the value
      // just copied is then replaced by a fresh one from the profile or the card.
      rv = object->CopyValuesTo(attributes, all);
      const u32 flags = UlongOf(*object.get(), CKA_ACCESS, 0);
      if (attributes.Has(CKA_VALUE) && object->EqualsUlong(CKA_CLASS, CKO_DATA) &&
          (flags & (kObjectSensitive | kObjectExtractable))) {
        ReadDataObjectValue(slot, profile, object.get(), attributes);
      }
    }
  }
  Leave(slot, kLeavePlain);
  return rv;
}

void CHandlerSC::ReadDataObjectValue(u32 slot, CProfile* profile, CObject* object, CAttributes& attributes) {
  const u32 flags = UlongOf(*object, CKA_ACCESS, 0);
  // On a data object this bit does not speak of secrecy: it marks a value that is text to be
  // translated and that depends on the slot's PIN.
  const bool text = (flags & kObjectAlwaysSensitive) != 0;
  const u32 stored = object->GetValueLength(CKA_VALUE);
  // A stored length is trusted as the read size, so a 40-byte value is read with 40 bytes of room.
  // Text may change its length, and 0 or 0xFFFFFFFF gives no usable size; these take the full
  // buffer.
  const u32 size = text || stored == 0 || stored == 0xFFFFFFFF ? kReadBufferSize : stored;
  CardPath path;
  PathOfObject(*object, &path);
  // For text the path's reference is replaced by the slot's PIN kind, so one stored object can
  // give a different text in each slot.
  if (text) path.reference = GetPinReference(slot, true);
  PinGuard login;
  if (flags & kObjectPrivate) GetLoginRecord(slot, &login.pin);
  CBuffer content;
  if (content.Reset(size) != CKR_OK) return;
  ByteString out{size, content.GetData()};
  bool haveValue = true;
  if ((flags & kObjectExtractable) || IsPseudoPath(path)) {
    if (profile->ReadData(&path, &out, &login.pin, 0) != CKR_OK) {
      TraceMessage("HandlerSC - Failed to update profile data object value");
      out.length = 0;
    }
  } else {
    CCard* card = profile->GetCard();
    if (profile->SelectApplication(&path) != CKR_OK || !card ||
        card->ReadFile(&path, &out, &login.pin, 0) != CKR_OK) {
      TraceMessage("HandlerSC - Failed to update card data object value");
      // After a failed card read the attributes keep the value copied from the store. A failed
      // read through the profile ends differently, with an empty value put in its place.
      haveValue = false;
    }
  }
  if (!haveValue) return;
  if (out.length > size) out.length = size;
  content.SetLength(out.length);
  bool reload = false;
  // The conditions go from cheap to costly: the profile checks the card only when this is the
  // counter object and its value differs from the stored one. The reload waits until the value has
  // been handed over.
  if (LabelIs(*object, kUpdateCountLabel) &&
      !object->EqualsValue(CKA_VALUE, content.GetData(), content.GetLength()) &&
      profile->CheckCardUpdated(false)) {
    TraceMessage("HandlerSC - Card updated by another process");
    reload = true;
  }
  if (text) {
    // Zeroed and filled to at most 63 bytes, so the text is terminated whatever the card sent.
    char value[kTranslatedTextRoom] = {};
    const u32 n =
        content.GetLength() < kTranslatedTextRoom - 1 ? content.GetLength() : kTranslatedTextRoom - 1;
    std::memcpy(value, content.GetData(), n);
    TranslateText(value, kTranslatedTextRoom);
    attributes.SetValue(CKA_VALUE, value, static_cast<u32>(strnlen(value, kTranslatedTextRoom)));
  } else {
    attributes.SetBuffer(CKA_VALUE, content);
  }
  content.Erase();
  if (reload) ReloadProfile(slot);
}

// ---- changes ----------------------------------------------------------------

// The opening of every change to the card: the handler entered, no change
// by another process in the way, and a login. On failure the handler is
// left again.
CK_RV CHandlerSC::BeginChange(u32 slot, const char* notLoggedIn) {
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = CheckExternalUpdate(slot);
  if (rv == CKR_OK && !IsLoggedIn(slot, kHandlerAnyUser, nullptr)) {
    TraceMessage("%s", notLoggedIn);
    rv = CKR_USER_NOT_LOGGED_IN;
  }
  if (rv != CKR_OK) Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::SetAttributes(u32 slot, CK_OBJECT_HANDLE handle, CAttributes& templ) {
  CK_RV rv = BeginChange(slot, "HandlerSC - You must be logged on to update objects");
  if (rv != CKR_OK) return rv;
  CStoreObject* store = nullptr;
  CProfile* profile = GetProfile(slot, &store);
  PinGuard login;
  GetLoginRecord(slot, &login.pin);
  bool wrote = false;
  bool touched = false;
  {
    CObjectRef object(profile ? store : nullptr, handle);
    if (!object) {
      TraceMessage("HandlerSC - Object handle invalid");
      rv = CKR_OBJECT_HANDLE_INVALID;
    } else if (object->Matches(templ)) {
      // The object already has these values. The result stays CKR_OK, and as touched is still
      // false, the steps after a card operation are skipped.
      TraceMessage("HandlerSC - Object update not needed");
    } else if (!object->IsUpdatable(login.pin.kind)) {
      TraceMessage("HandlerSC - Object read only");
      rv = CKR_ATTRIBUTE_READ_ONLY;
    } else {
      touched = true;
      // Pairs with EndCardSession at the end of this branch. Nothing in between may return early;
      // errors travel in rv instead.
      profile->BeginCardSession();
      ReverifyLogins(slot);
      CardPath path;
      PathOfObject(*object.get(), &path);
      const u32 objectClass = UlongOf(*object.get(), CKA_CLASS, kAnyClass);
      AttributeEntry* entry = nullptr;
      // Attributes are applied one after another and the loop ends at the first refusal. Those
      // already written stay written, which is why wrote is tracked apart from rv.
      for (u32 index = 0xFFFFFFFF; rv == CKR_OK && templ.Next(&entry, &index) == CKR_OK;) {
        ByteString value{entry->value && entry->value != kAttributePlaceholder ? entry->length : 0,
                         static_cast<u8*>(entry->value == kAttributePlaceholder ? nullptr : entry->value)};
        if (entry->type == CKA_LABEL) {
          rv = profile->UpdateLabel(&path, objectClass, &value, &login.pin);
          // The card is changed first and the stored object follows only on success, so the store
          // does not show a value the card refused.
          if (rv == CKR_OK) rv = SetBytes(*object.get(), CKA_LABEL, value);
        } else if (entry->type == CKA_VALUE) {
          rv = profile->UpdateValue(&path, objectClass, &value, &login.pin);
          if (rv == CKR_OK) rv = SetBytes(*object.get(), CKA_VALUE, value);
        } else if (entry->type == CKA_ID) {
          rv = profile->UpdateId(&path, objectClass, &value, &login.pin);
          if (rv == CKR_OK) {
            // The links function sets the new identifier on this object and on those that shared
            // the old one, so no separate SetBytes is needed here.
            CBuffer id;
            id.SetData(value.value, value.length);
            UpdateKeyIdLinks(profile, store, &login.pin, handle, id);
          }
        } else {
          TraceMessage("HandlerSC - Only possible to set CKA_LABEL, CKA_ID and CKA_VALUE");
          // An attribute the object has but that cannot be changed is read only; one it does not
          // have is an invalid type.
          rv = object->Has(entry->type) ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
        }
        if (rv == CKR_OK) wrote = true;
      }
      // The profile may have moved the object.
      object->SetValue(CKA_PATH, path.length ? path.value : nullptr, path.length);
      object->SetUlong(CKA_OFFSET, path.reference);
      // Writing the counter object is itself the sign of an update, so it does not go through
      // UpdateUpdateCounter a second time.
      if (objectClass == CKO_DATA && LabelIs(*object.get(), kUpdateCountLabel)) {
        profile->IsUpdateCounterChanged(false);
      } else {
        // Depends on wrote and not on rv: if the label was written and the next attribute failed,
        // the card has changed all the same.
        UpdateUpdateCounter(slot, &login.pin, wrote);
      }
      profile->EndCardSession();
    }
  }
  if (touched) AfterCardOperation(slot, profile, rv);
  Leave(slot, kLeavePlain);
  return rv;
}

// Keeps a key pair and its certificate together when one of them gets a new identifier. The old
// one is saved, the changed object is updated in the store, and the objects still carrying the old
// identifier are found and moved after it.
void CHandlerSC::UpdateKeyIdLinks(CProfile* profile, CStoreObject* store, PinRef* pin,
                                  CK_OBJECT_HANDLE handle, const CBuffer& newId) {
  CBuffer oldId;
  {
    CObjectRef object(store, handle);
    if (!object) return;
    const ByteString current = BytesOf(*object.get(), CKA_ID);
    if (current.length == newId.GetLength() &&
        (current.length == 0 || std::memcmp(current.value, newId.GetData(), current.length) == 0)) {
      return;
    }
    // The current value points into the object, so it has to be copied before the next line
    // overwrites it; the search below needs the old bytes.
    if (oldId.SetData(current.value, current.length) != CKR_OK) return;
    if (object->SetBuffer(CKA_ID, newId) != CKR_OK) return;
  }
  CObjectTemplate search;
  if (search.Prepare() != CKR_OK || search.SetBuffer(CKA_ID, oldId) != CKR_OK) return;
  u32 handles[kMaxKeyIdLinks + 1] = {};
  u32 count = kMaxKeyIdLinks + 1;
  store->FindObjects(search, handles, &count, 0, true);
  u32 followed = 0;
  ByteString id{newId.GetLength(), const_cast<u8*>(newId.GetData())};
  for (u32 i = 0; i < count && followed < kMaxKeyIdLinks; ++i) {
    if (handles[i] == handle) continue;
    CObjectRef other(store, handles[i]);
    if (!other) continue;
    // Counted when an object is looked at, not when it is changed, so objects that are skipped or
    // refused below use up the limit as well.
    ++followed;
    CardPath path;
    PathOfObject(*other.get(), &path);
    const bool onCard = path.length != 0 || path.reference != 0;
    // An object with neither path nor reference exists only in the store and can follow freely.
    // One on the card follows only when the setting allows the extra write.
    if (onCard && !HandlerGetSettings().autoUpdateKeyId) continue;
    // If the card refuses, the stored object keeps the old identifier and so still agrees with the
    // card.
    if (onCard && profile->UpdateId(&path, UlongOf(*other.get(), CKA_CLASS, kAnyClass), &id, pin) != CKR_OK) {
      continue;
    }
    other->SetBuffer(CKA_ID, newId);
  }
}

CK_RV CHandlerSC::CreateObject(u32 slot, CAttributes& templ, CK_OBJECT_HANDLE* handle) {
  CK_RV rv = BeginChange(slot, "HandlerSC - You must be logged on to create objects");
  if (rv != CKR_OK) return rv;
  CStoreObject* store = nullptr;
  CProfile* profile = GetProfile(slot, &store);
  if (!profile || !store) {
    Leave(slot, kLeavePlain);
    return CKR_TOKEN_NOT_PRESENT;
  }
  PinGuard login;
  GetLoginRecord(slot, &login.pin);
  // All kinds are loaded under this login first, so the new object joins a complete store and its
  // kind already counts as loaded; the next search then does not walk the card for it.
  LoadObjects(slot, profile, &login.pin, kAnyClass);
  if (!templ.Has(CKA_CLASS)) {
    TraceMessage("HandlerSC - Create object failed, CKA_CLASS not specified");
    Leave(slot, kLeavePlain);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // Done before the card session opens, so this failure needs only Leave. From BeginCardSession
  // on, results run through the common exit at the end.
  rv = profile->PreparePin(kPinModeVerify, &login.pin);
  if (rv != CKR_OK) {
    TraceMessage("HandlerSC - Failed to format pin");
    Leave(slot, kLeavePlain);
    return rv;
  }
  CardPath path;
  InitPath(&path);
  if (templ.Has(CKA_PATH)) {
    const ByteString suggested = BytesOf(templ, CKA_PATH);
    if (suggested.length > kMaxSuggestedPath) {
      TraceMessage("HandlerSC - Create object failed");
      Leave(slot, kLeavePlain);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (suggested.length) CardPathSet(&path, suggested.value, suggested.length);
    path.reference = UlongOf(templ, CKA_OFFSET, 0);
    // Marks the path as the caller's wish. The same structure brings back where the profile put
    // the object, and the create functions use it to find or describe the new entry.
    path.suggested = 1;
  }
  profile->BeginCardSession();
  ReverifyLogins(slot);
  const u32 objectClass = UlongOf(templ, CKA_CLASS, kAnyClass);
  const u32 flags = TemplateFlags(templ, objectClass, false, login.pin.kind);
  switch (objectClass) {
    case CKO_DATA:
      rv = CreateDataEntry(slot, profile, store, templ, flags, &login.pin, &path, handle);
      break;
    case CKO_CERTIFICATE:
      rv = CreateCertificateEntry(slot, profile, store, templ, flags, &login.pin, &path, handle);
      break;
    case CKO_PRIVATE_KEY:
      rv = CreatePrivateKeyEntry(slot, profile, store, templ, flags, &login.pin, &path, handle);
      break;
    case CKO_PUBLIC_KEY:
      rv = CreatePublicKeyEntry(slot, profile, store, templ, flags, &login.pin, &path, handle);
      break;
    // Secret keys end up here too: LoadSecretKey can show those found on the card, but none can be
    // created through this call.
    default:
      TraceMessage("HandlerSC - Object type not supported");
      rv = CKR_FUNCTION_NOT_SUPPORTED;
      break;
  }
  if (rv != CKR_OK) TraceMessage("HandlerSC - Create object failed");
  // Still inside the card session, and only after a success; a refused object does not move the
  // counter.
  UpdateUpdateCounter(slot, &login.pin, rv == CKR_OK);
  profile->EndCardSession();
  AfterCardOperation(slot, profile, rv);
  Leave(slot, kLeavePlain);
  return rv;
}

namespace {

// Walks the kind's entries for the one at the path.
bool FindEntryByPath(CProfile* profile, u32 kind, const CardPath& path, PinRef* pin,
                     ProfileObjectEntry* found) {
  u32 cursor = 0;
  for (u32 walked = 0; walked < kMaxEntries; ++walked) {
    ProfileObjectEntry entry{};
    InitPath(&entry.path);
    if (NextEntry(profile, kind, &cursor, &entry, pin) != CKR_OK) return false;
    if (SamePath(entry.path, path)) {
      *found = entry;
      // The assignment above also copied a pointer that may lead into the local entry, which is
      // gone after the return. This gives the result its own path bytes.
      CardPathCopy(&found->path, entry.path);
      return true;
    }
  }
  return false;
}

}  // namespace

CK_RV CHandlerSC::CreateDataEntry(u32 slot, CProfile* profile, CStoreObject* store, const CAttributes& templ,
                                  u32 flags, PinRef* pin, CardPath* path, CK_OBJECT_HANDLE* handle) {
  const ByteString label = BytesOf(templ, CKA_LABEL);
  const ByteString application = BytesOf(templ, CKA_APPLICATION);
  const ByteString objectId = BytesOf(templ, CKA_OBJECT_ID);
  const ByteString value = BytesOf(templ, CKA_VALUE);
  const u32 dataFlags = flags & (kObjectSlotMask | kObjectPrivate | kObjectModifiable);
  CK_RV rv = profile->CreateDataObject(kDataTypePlain, &label, &application, &objectId, &value, dataFlags,
                                       pin, path);
  if (rv != CKR_OK) return rv;
  ProfileObjectEntry entry{};
  // A value kept inside the profile's own structure has no path to search by, so the entry is put
  // together from the template. Otherwise the new entry is read back from the profile, and the
  // object gets the label and flags the card really holds.
  if (path->hasInlineValue) {
    entry.type = kDataTypePlain;
    CardPathCopy(&entry.path, *path);
    entry.label = label;
    entry.application = application;
    entry.objectId = objectId;
    entry.flags = dataFlags;
  } else if (!FindEntryByPath(profile, kObjectKindData, *path, pin, &entry)) {
    // The write succeeded but the listing does not show the entry; without it there is nothing
    // reliable to load.
    return CKR_FUNCTION_FAILED;
  }
  return LoadDataObject(slot, profile, store, entry, pin, handle);
}

CK_RV CHandlerSC::CreateCertificateEntry(u32 slot, CProfile* profile, CStoreObject* store,
                                         const CAttributes& templ, u32 flags, PinRef* pin, CardPath* path,
                                         CK_OBJECT_HANDLE* handle) {
  if (!templ.Has(CKA_CERTIFICATE_TYPE)) {
    TraceMessage("HandlerSC - CKA_CERTIFICATE_TYPE not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  const u32 type = UlongOf(templ, CKA_CERTIFICATE_TYPE, kNoKeyType);
  if (type != CKC_X_509) {
    TraceMessage("HandlerSC - Only X.509 certificates supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const ByteString label = BytesOf(templ, CKA_LABEL);
  const ByteString id = BytesOf(templ, CKA_ID);
  const ByteString value = BytesOf(templ, CKA_VALUE);
  // The first attempt may overwrite the path with its own result, so the caller's suggestion is
  // saved for the second attempt.
  CardPath suggested;
  CardPathCopy(&suggested, *path);
  CK_RV rv = profile->WriteCertificate(type, &label, &id, &value, flags, pin, path);
  const u32 mainSlot = MainSlotOf(slot);
  if (rv == CKR_DEVICE_MEMORY && slot != mainSlot) {
    // A full application of a second PIN may still take the certificate
    // with the first PIN's rights.
    PinGuard mainLogin;
    GetLoginRecord(mainSlot, &mainLogin.pin);
    // Tried only when the reader's first slot has a user login of its own; otherwise the original
    // CKR_DEVICE_MEMORY goes back to the caller.
    if (mainLogin.pin.kind == kPinKindUser) {
      CardPathCopy(path, suggested);
      rv = profile->WriteCertificate(type, &label, &id, &value, flags, &mainLogin.pin, path);
    }
  }
  if (rv != CKR_OK) return rv;
  ProfileObjectEntry entry{};
  if (!FindEntryByPath(profile, kObjectKindCertificate, *path, pin, &entry)) return CKR_FUNCTION_FAILED;
  return LoadCertificate(slot, profile, store, entry, pin, handle);
}

CK_RV CHandlerSC::CreatePrivateKeyEntry(u32 slot, CProfile* profile, CStoreObject* store,
                                        const CAttributes& templ, u32 flags, PinRef* pin, CardPath* path,
                                        CK_OBJECT_HANDLE* handle) {
  if (!templ.Has(CKA_KEY_TYPE)) {
    TraceMessage("HandlerSC - CKA_KEY_TYPE not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  const u32 keyType = UlongOf(templ, CKA_KEY_TYPE, kNoKeyType);
  KeyGuard record;
  CardKeyRecord& key = record.key;
  if (keyType == CKK_RSA) {
    // Either set of parts describes a whole RSA key. When both are complete the primes win, and
    // form below tells the profile which set to use: 2 for primes with the public exponent, 1 for
    // private exponent with modulus.
    const bool fromPrimes =
        templ.Has(CKA_PUBLIC_EXPONENT) && templ.Has(CKA_PRIME_1) && templ.Has(CKA_PRIME_2);
    const bool fromExponent = templ.Has(CKA_PRIVATE_EXPONENT) && templ.Has(CKA_MODULUS);
    if (!fromPrimes && !fromExponent) {
      TraceMessage("HandlerSC - Either CKA_PUBLIC_EXPONENT, CKA_PRIME_1 and CKA_PRIME_2");
      TraceMessage("HandlerSC - or CKA_PRIVATE_EXPONENT and CKA_MODULUS must be specified");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    // All parts are copied, including optional ones; those missing from the template get length 0.
    // Only a part too long for its field fails here.
    if (!CopyKeyPart(templ, CKA_MODULUS, &key.modulus) ||
        !CopyKeyPart(templ, CKA_PRIVATE_EXPONENT, &key.privateExponent) ||
        !CopyKeyPart(templ, CKA_PUBLIC_EXPONENT, &key.publicExponent) ||
        !CopyKeyPart(templ, CKA_PRIME_1, &key.prime1) || !CopyKeyPart(templ, CKA_PRIME_2, &key.prime2) ||
        !CopyKeyPart(templ, CKA_EXPONENT_1, &key.exponent1) ||
        !CopyKeyPart(templ, CKA_EXPONENT_2, &key.exponent2) ||
        !CopyKeyPart(templ, CKA_COEFFICIENT, &key.coefficient)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    key.keyType = kCardKeyRsa;
    key.form = fromPrimes ? 2 : 1;
    key.modulusBits = 8 * key.modulus.length;
  } else if (keyType == CKK_EC) {
    if (!templ.Has(CKA_EC_PARAMS) || !templ.Has(CKA_EC_POINT) || !templ.Has(CKA_VALUE)) {
      TraceMessage("HandlerSC - Must specify CKA_EC_PARAMS, CKA_EC_POINT and CKA_VALUE");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    const ByteString params = BytesOf(templ, CKA_EC_PARAMS);
    u32 bits = 0;
    if (params.length == 0 || params.length > kEcCurveSize ||
        !EccGetCurveBitsByOid(params.value, params.length, &bits)) {
      TraceMessage("HandlerSC - Bad CKA_EC_PARAMS value");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    // Rounds up to whole bytes: 256 bits need 32, and 521 bits need 66.
    const u32 curveBytes = (bits + 7) / 8;
    const ByteString value = BytesOf(templ, CKA_VALUE);
    const u8* content = nullptr;
    u32 contentLength = 0;
    // Point, private value and curve must agree on one size. For a 256-bit curve the content is 64
    // bytes and the value 32; a shortened value without its leading zeros is refused. The fixed
    // copies below rely on these checks.
    if (!PointContent(BytesOf(templ, CKA_EC_POINT), &content, &contentLength) || contentLength % 2 != 0 ||
        contentLength > 2 * kEcCoordinateSize || contentLength / 2 != value.length ||
        value.length != curveBytes) {
      TraceMessage("HandlerSC - Bad CKA_EC_POINT value");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    key.keyType = kCardKeyEc;
    key.curveLength = params.length;
    std::memcpy(key.curve, params.value, params.length);
    key.coordinateLength = curveBytes;
    std::memcpy(key.x, content, curveBytes);
    std::memcpy(key.y, content + curveBytes, curveBytes);
    key.privateLength = value.length;
    std::memcpy(key.privateValue, value.value, value.length);
    key.modulusBits = bits;
  } else {
    TraceMessage("HandlerSC - Only RSA/EC keys supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  key.objectFlags = flags;
  const ByteString id = BytesOf(templ, CKA_ID);
  const ByteString label = BytesOf(templ, CKA_LABEL);
  CK_RV rv = profile->CreatePrivateKey(&key, &id, &label, flags, pin, path);
  if (rv != CKR_OK) return rv;
  ProfileObjectEntry entry{};
  entry.type = keyType;
  CardPathCopy(&entry.path, *path);
  entry.id = id;
  entry.label = label;
  // The public half is loaded from the same path but without the private bit, so it can be seen
  // without a login. It goes first, so that LoadPrivateKey can find it by identifier. Its result
  // is not checked, because the caller asked for the private key.
  entry.flags = flags & ~kObjectPrivate;
  LoadPublicKey(slot, profile, store, entry, pin, nullptr);
  entry.flags = flags;
  return LoadPrivateKey(slot, profile, store, entry, pin, handle);
}

CK_RV CHandlerSC::CreatePublicKeyEntry(u32 slot, CProfile* profile, CStoreObject* store,
                                       const CAttributes& templ, u32 flags, PinRef* pin, CardPath* path,
                                       CK_OBJECT_HANDLE* handle) {
  const u32 keyType = UlongOf(templ, CKA_KEY_TYPE, kNoKeyType);
  KeyGuard record;
  CardKeyRecord& key = record.key;
  if (keyType == CKK_RSA) {
    if (!templ.Has(CKA_PUBLIC_EXPONENT) || !templ.Has(CKA_MODULUS)) {
      TraceMessage("HandlerSC - CKA_PUBLIC_EXPONENT and CKA_MODULUS must be specified");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    if (!CopyKeyPart(templ, CKA_MODULUS, &key.modulus) ||
        !CopyKeyPart(templ, CKA_PUBLIC_EXPONENT, &key.publicExponent)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    key.keyType = kCardKeyRsa;
    key.modulusBits = 8 * key.modulus.length;
  } else if (keyType == CKK_EC) {
    if (!templ.Has(CKA_EC_PARAMS) || !templ.Has(CKA_EC_POINT)) {
      TraceMessage("HandlerSC - Must specify CKA_EC_PARAMS and CKA_EC_POINT");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    const ByteString params = BytesOf(templ, CKA_EC_PARAMS);
    const u8* content = nullptr;
    u32 contentLength = 0;
    if (params.length == 0 || params.length > kEcCurveSize) {
      TraceMessage("HandlerSC - Bad CKA_EC_PARAMS value");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    // The content is X and Y of equal length, so it must be even and fit two coordinate fields: 64
    // bytes split into 32 and 32. Zero is refused because no key would be left.
    if (!PointContent(BytesOf(templ, CKA_EC_POINT), &content, &contentLength) || contentLength == 0 ||
        contentLength % 2 != 0 || contentLength > 2 * kEcCoordinateSize) {
      TraceMessage("HandlerSC - Bad CKA_EC_POINT value");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    key.keyType = kCardKeyEc;
    key.curveLength = params.length;
    std::memcpy(key.curve, params.value, params.length);
    // Taken from the point itself; there is no private value here to compare it with.
    key.coordinateLength = contentLength / 2;
    std::memcpy(key.x, content, contentLength / 2);
    std::memcpy(key.y, content + contentLength / 2, contentLength / 2);
  } else {
    TraceMessage("HandlerSC - Only RSA/EC keys supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  key.objectFlags = flags;
  const ByteString id = BytesOf(templ, CKA_ID);
  const ByteString label = BytesOf(templ, CKA_LABEL);
  CK_RV rv = profile->CreatePublicKey(&key, &id, &label, flags, pin, path);
  if (rv != CKR_OK) return rv;
  ProfileObjectEntry entry{};
  entry.type = keyType;
  CardPathCopy(&entry.path, *path);
  entry.id = id;
  entry.label = label;
  entry.flags = flags;
  return LoadPublicKey(slot, profile, store, entry, pin, handle);
}

CK_RV CHandlerSC::GenerateKeyPair(u32 slot, CK_MECHANISM_TYPE, CAttributes& publicTemplate,
                                  CAttributes& privateTemplate, CK_OBJECT_HANDLE* publicKey,
                                  CK_OBJECT_HANDLE* privateKey) {
  CK_RV rv = BeginChange(slot, "HandlerSC - You must be logged on to generate objects");
  if (rv != CKR_OK) return rv;
  CStoreObject* store = nullptr;
  CProfile* profile = GetProfile(slot, &store);
  if (!profile || !store) {
    Leave(slot, kLeavePlain);
    return CKR_TOKEN_NOT_PRESENT;
  }
  PinGuard login;
  GetLoginRecord(slot, &login.pin);
  LoadObjects(slot, profile, &login.pin, kAnyClass);
  // The session is opened before the templates are checked, so those failures must not return
  // early: they set rv and run down to the common exit, which closes the session.
  profile->BeginCardSession();
  ReverifyLogins(slot);
  KeyGuard record;
  CardKeyRecord& key = record.key;
  const u32 keyType = UlongOf(publicTemplate, CKA_KEY_TYPE, kNoKeyType);
  u32 publicFlags = 0;
  u32 privateFlags = 0;
  if (!publicTemplate.Has(CKA_KEY_TYPE)) {
    TraceMessage("HandlerSC - CKA_KEY_TYPE not specified");
    rv = CKR_TEMPLATE_INCOMPLETE;
  } else if ((rv = profile->PreparePin(kPinModeVerify, &login.pin)) != CKR_OK) {
    TraceMessage("HandlerSC - Failed to format pin");
  } else {
    // Both halves are treated as generated, so their history bits follow from the present
    // attributes, and derive is granted unless refused.
    publicFlags = TemplateFlags(publicTemplate, CKO_PUBLIC_KEY, true, login.pin.kind);
    privateFlags = TemplateFlags(privateTemplate, CKO_PRIVATE_KEY, true, login.pin.kind);
    if (keyType == CKK_RSA) {
      if (!publicTemplate.Has(CKA_PUBLIC_EXPONENT) || !publicTemplate.Has(CKA_MODULUS_BITS)) {
        TraceMessage("HandlerSC - CKA_PUBLIC_EXPONENT must be specified");
        rv = CKR_TEMPLATE_INCOMPLETE;
      } else if (!CopyKeyPart(publicTemplate, CKA_PUBLIC_EXPONENT, &key.publicExponent)) {
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
      } else {
        key.keyType = kCardKeyRsa;
        key.modulusBits = UlongOf(publicTemplate, CKA_MODULUS_BITS, 0);
      }
    } else if (keyType == CKK_EC) {
      const ByteString params = BytesOf(publicTemplate, CKA_EC_PARAMS);
      DerOid oid{};
      u32 bits = 0;
      if (!publicTemplate.Has(CKA_EC_PARAMS)) {
        TraceMessage("HandlerSC - Must specify CKA_EC_PARAMS");
        rv = CKR_TEMPLATE_INCOMPLETE;
      } else if (params.length == 0 || params.length > kEcCurveSize ||
                 DerDecodeOid(params.value, params.length, &oid) != kDerOk) {
        TraceMessage("HandlerSC - Bad CKA_EC_PARAMS value");
        rv = CKR_TEMPLATE_INCONSISTENT;
      } else if (!EccGetCurveBitsByOid(params.value, params.length, &bits)) {
        TraceMessage("HandlerSC - Unsupported CKA_EC_PARAMS value");
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
      } else {
        key.keyType = kCardKeyEc;
        key.curveLength = params.length;
        std::memcpy(key.curve, params.value, params.length);
        // The coordinate size is needed before any coordinate exists: a 384-bit curve announces 48
        // bytes for each.
        key.coordinateLength = (bits + 7) / 8;
        key.modulusBits = bits;
      }
    } else {
      TraceMessage("HandlerSC - Only RSA/ECC keys are supported");
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  if (rv == CKR_OK) {
    // Marks the record as an order to make a key: it carries the type, size and curve or public
    // exponent, but no key values.
    key.generate = 1;
    key.objectFlags = privateFlags;
    // The public template's identifier serves both halves, and a different CKA_ID in the private
    // template is not looked at. The labels are taken from each template separately.
    const ByteString id = BytesOf(publicTemplate, CKA_ID);
    const ByteString publicLabel = BytesOf(publicTemplate, CKA_LABEL);
    const ByteString privateLabel = BytesOf(privateTemplate, CKA_LABEL);
    CardPath publicPath;
    CardPath privatePath;
    InitPath(&publicPath);
    InitPath(&privatePath);
    rv = profile->GenerateKeyPair(&key, &id, &publicLabel, &privateLabel, publicFlags, privateFlags,
                                  &login.pin, &publicPath, &privatePath);
    if (rv != CKR_OK) {
      TraceMessage("HandlerSC - Failed to generate key pair");
    } else {
      const bool samePath = SamePath(publicPath, privatePath);
      // One shared path means there is no separate public-key file. The public half of a key that
      // stays on the card must then be read from the key itself, which this bit makes
      // LoadPublicKey do.
      if (!(privateFlags & kObjectExtractable) && samePath) publicFlags |= kObjectCardKey;
      ProfileObjectEntry entry{};
      entry.type = keyType;
      entry.id = id;
      CardPathCopy(&entry.path, publicPath);
      entry.label = publicLabel;
      entry.flags = publicFlags;
      CK_OBJECT_HANDLE publicHandle = 0;
      CK_OBJECT_HANDLE privateHandle = 0;
      // The public half is loaded first and its handle is passed to the private one, which copies
      // the modulus or point from it even when the pair has no identifier.
      const CK_RV publicRv = LoadPublicKey(slot, profile, store, entry, &login.pin, &publicHandle);
      if (publicRv != CKR_OK) TraceMessage("HandlerSC - Failed to load generated public key");
      CardPathCopy(&entry.path, privatePath);
      entry.label = privateLabel;
      entry.flags = privateFlags;
      const CK_RV privateRv =
          LoadPrivateKey(slot, profile, store, entry, &login.pin, &privateHandle, publicRv == CKR_OK ? publicHandle : 0);
      if (privateRv != CKR_OK) TraceMessage("HandlerSC - Failed to load generated private key");
      if (publicRv != CKR_OK || privateRv != CKR_OK) {
        // Half a pair helps nobody: both go from the card and the store.
        profile->DeletePrivateKey(&privatePath, &login.pin);
        // With one shared path the deletion above has already covered both halves, so a second one
        // is made only for a separate public key.
        if (!samePath) profile->DeletePublicKey(&publicPath, &login.pin);
        if (publicRv == CKR_OK) {
          CObjectRef loaded(store, publicHandle);
          loaded.Remove();
        }
        if (privateRv == CKR_OK) {
          CObjectRef loaded(store, privateHandle);
          loaded.Remove();
        }
        TraceMessage("HandlerSC - Failed to load generated key pair");
        rv = CKR_FUNCTION_FAILED;
      } else {
        // The caller's handles are written only when both halves are on the card and in the store;
        // after a failure they keep their old contents.
        if (publicKey) *publicKey = publicHandle;
        if (privateKey) *privateKey = privateHandle;
      }
    }
  }
  UpdateUpdateCounter(slot, &login.pin, rv == CKR_OK);
  profile->EndCardSession();
  AfterCardOperation(slot, profile, rv);
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::DestroyObject(u32 slot, CK_OBJECT_HANDLE handle) {
  CK_RV rv = BeginChange(slot, "HandlerSC - You must be logged on to destroy objects");
  if (rv != CKR_OK) return rv;
  CStoreObject* store = nullptr;
  CProfile* profile = GetProfile(slot, &store);
  if (!profile || !store) {
    Leave(slot, kLeavePlain);
    return CKR_TOKEN_NOT_PRESENT;
  }
  PinGuard login;
  GetLoginRecord(slot, &login.pin);
  // Comes before the session and the object reference, so a PIN that cannot be formatted leaves
  // nothing to undo but the entry into the handler.
  rv = profile->PreparePin(kPinModeVerify, &login.pin);
  if (rv != CKR_OK) {
    TraceMessage("HandlerSC - Failed to format pin");
    Leave(slot, kLeavePlain);
    return rv;
  }
  {
    CObjectRef object(store, handle);
    if (!object) {
      TraceMessage("HandlerSC - Object handle invalid");
      Leave(slot, kLeavePlain);
      return CKR_OBJECT_HANDLE_INVALID;
    }
    profile->BeginCardSession();
    ReverifyLogins(slot);
    CardPath path;
    PathOfObject(*object.get(), &path);
    switch (UlongOf(*object.get(), CKA_CLASS, kAnyClass)) {
      case CKO_DATA:
        rv = profile->DeleteDataObject(&path, &login.pin);
        break;
      case CKO_CERTIFICATE:
        rv = profile->DeleteCertificate(&path, &login.pin);
        break;
      case CKO_PUBLIC_KEY:
        rv = profile->DeletePublicKey(&path, &login.pin);
        break;
      case CKO_PRIVATE_KEY:
        rv = profile->DeletePrivateKey(&path, &login.pin);
        break;
      default:
        TraceMessage("HandlerSC - Destroy object failed, object type not supported");
        rv = CKR_FUNCTION_NOT_SUPPORTED;
        break;
    }
    // The stored object goes only after the card has deleted its entry. If the card refuses, the
    // handle stays valid and the caller can try again.
    if (rv == CKR_OK) object.Remove();
    // A PIN the card refuses while deleting does not end the login.
    if (rv == CKR_PIN_INCORRECT_CARD) rv = CKR_FUNCTION_FAILED;
  }
  UpdateUpdateCounter(slot, &login.pin, rv == CKR_OK);
  profile->EndCardSession();
  AfterCardOperation(slot, profile, rv);
  Leave(slot, kLeavePlain);
  return rv;
}

// ---- key operations ---------------------------------------------------------

CK_RV CHandlerSC::RunKeyOperation(u32 slot, u32 operation, CK_MECHANISM_TYPE mechanism, const void* parameter,
                                  CK_OBJECT_HANDLE key, const CBuffer& input, CBuffer& output) {
  // The common course of signing, decrypting, deriving and encrypting: find the card and profile,
  // turn the key handle back into a card path, and let the profile do the work with the slot's
  // login. The public methods below only choose the operation, and Decrypt alone passes a
  // mechanism parameter.
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = card_ ? CKR_OK : DetectCard(false);
  if (rv != CKR_OK) TraceMessage("HandlerSC - Detect failed");
  CStoreObject* store = nullptr;
  CProfile* profile = rv == CKR_OK ? GetProfile(slot, &store) : nullptr;
  if (rv == CKR_OK && (!profile || !store)) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv != CKR_OK) {
    Leave(slot, kLeavePlain);
    return rv;
  }
  PinGuard login;
  GetLoginRecord(slot, &login.pin);
  {
    CObjectRef object(store, key);
    if (!object) {
      TraceMessage("HandlerSC - Object handle invalid");
      rv = CKR_KEY_HANDLE_INVALID;
    } else {
      CardPath path;
      PathOfObject(*object.get(), &path);
      const u32 flags = UlongOf(*object.get(), CKA_ACCESS, 0);
      ByteString in{input.GetLength(), const_cast<u8*>(input.GetData())};
      // The room offered is the buffer's capacity, not its present length, so the caller must
      // allocate the output before the call.
      ByteString out{output.capacity, output.GetData()};
      switch (operation) {
        case kOpSign:
          rv = profile->Sign(mechanism, &path, &login.pin, &in, &out);
          break;
        case kOpDecrypt:
          rv = profile->Decrypt(mechanism, parameter, &path, &login.pin, &in, &out);
          break;
        case kOpDerive:
          rv = profile->Derive(mechanism, &path, &login.pin, &in, &out);
          break;
        default:
          rv = profile->Encrypt(mechanism, &path, &login.pin, &in, &out);
          break;
      }
      // The result may be shorter than the room given. A reported length beyond the capacity is
      // cut to it: 300 with a capacity of 256 becomes 256.
      if (rv == CKR_OK) rv = output.SetLength(out.length <= output.capacity ? out.length : output.capacity);
      // Each signature or derivation with such a key needs a fresh login, so the slot is logged
      // out here whether or not the operation succeeded. Decryption and encryption leave the login
      // in place.
      if ((operation == kOpSign || operation == kOpDerive) && (flags & kObjectAlwaysAuthenticate)) {
        TraceMessage("HandlerSC - Single use of key");
        Logout(slot, true);
      }
    }
  }
  AfterCardOperation(slot, profile, rv);
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::Sign(u32 slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& data,
                       CBuffer& signature) {
  return RunKeyOperation(slot, kOpSign, mechanism, nullptr, key, data, signature);
}

CK_RV CHandlerSC::Decrypt(u32 slot, CK_MECHANISM_TYPE mechanism, const void* parameter, CK_OBJECT_HANDLE key,
                          const CBuffer& input, CBuffer& output) {
  return RunKeyOperation(slot, kOpDecrypt, mechanism, parameter, key, input, output);
}

CK_RV CHandlerSC::DeriveKey(u32 slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& peer,
                            CBuffer& output) {
  return RunKeyOperation(slot, kOpDerive, mechanism, nullptr, key, peer, output);
}

CK_RV CHandlerSC::Encrypt(u32 slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& input,
                          CBuffer& output) {
  return RunKeyOperation(slot, kOpEncrypt, mechanism, nullptr, key, input, output);
}

// ---- token information and update counter -----------------------------------

CK_RV CHandlerSC::GetTokenInfo(u32 slot, bool refresh, CK_TOKEN_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = card_ ? CKR_OK : DetectCard(false);
  if (rv != CKR_OK) {
    TraceMessage("HandlerSC - Detect failed");
    Leave(slot, kLeavePlain);
    return rv;
  }
  CProfile* profile = GetProfile(slot, nullptr);
  const u8 kind = GetPinReference(slot, true);
  // A card without the PIN this slot stands for counts as no token in this slot, even though a
  // card is in the reader.
  if (!profile || !card_ || !profile->HasPinKind(kind)) {
    Leave(slot, kLeavePlain);
    return CKR_TOKEN_NOT_PRESENT;
  }
  if (profile->CheckCardUpdated(false)) {
    TraceMessage("HandlerSC - Card updated by another process");
    ReloadProfile(slot);
  }
  // The PIN's state is asked for only on request and only while nobody is logged in. The answer is
  // not used here; the PIN information is fetched further down, after this call.
  if (refresh && !card_->IsChallengeMode() && !card_->UsePinPad() &&
      !IsLoggedIn(slot, kHandlerAnyUser, nullptr)) {
    profile->GetPinState(kind);
  }
  std::memset(info, 0, sizeof *info);
  char* label = reinterpret_cast<char*>(info->label);
  char* manufacturer = reinterpret_cast<char*>(info->manufacturerID);
  char* model = reinterpret_cast<char*>(info->model);
  char* serial = reinterpret_cast<char*>(info->serialNumber);
  // PKCS#11 text fields are padded with blanks and not terminated, so these two are blanked before
  // they are filled, in case nothing gets written to them.
  std::memset(label, ' ', sizeof info->label);
  std::memset(serial, ' ', sizeof info->serialNumber);
  if (profile->CheckPinPad(kind)) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  card_->GetModel(model, sizeof info->model);
  card_->GetVendor(manufacturer, sizeof info->manufacturerID);
  info->ulMaxSessionCount = MaxSessions();
  info->ulMaxRwSessionCount = info->ulMaxSessionCount;
  // Set in all four sizes first, so they read as unavailable unless FillTokenMemoryInfo supplies
  // figures for a known profile.
  info->ulTotalPublicMemory = 0xFFFFFFFF;
  info->ulFreePublicMemory = 0xFFFFFFFF;
  info->ulTotalPrivateMemory = 0xFFFFFFFF;
  info->ulFreePrivateMemory = 0xFFFFFFFF;
  PinInfo pinInfo{};
  const bool hasPinInfo = profile->GetPinInfo(kind, &pinInfo) == CKR_OK;
  if (profile->GetProfileId() == 0 || !hasPinInfo) {
    // Without a usable profile the card itself has to supply label and serial number. If even its
    // type is unknown, the error is kept in rv, but the function still runs to its end and fills
    // in the remaining fields.
    if (card_->IsType(kCardTypeUnknown) || card_->IsType(kCardTypeUnsupported)) {
      rv = CKR_TOKEN_NOT_RECOGNIZED;
    } else {
      card_->GetVendorModel(label, sizeof info->label);
      card_->GetSerialNumberText(serial, sizeof info->serialNumber);
    }
  } else {
    profile->GetVersion(&info->firmwareVersion.major, &info->firmwareVersion.minor);
    profile->GetSerialNumberText(serial, sizeof info->serialNumber);
    u32 slots = 0;
    // Counts the slots of all profiles up to the first empty place. With more than one,
    // GetPinLabel is told so, as the tokens of one card then need telling apart.
    for (u32 i = 0; i < kHandlerMaxProfiles && profiles_[i]; ++i) slots += slotCount_[i];
    profile->GetPinLabel(kind, label, sizeof info->label, slots > 1);
    profile->GetManufacturer(manufacturer, sizeof info->manufacturerID);
    profile->FillTokenMemoryInfo(info);
    // A personalised card: its token and PIN are set up; a PIN that can be
    // typed asks for a login, and the card gives random numbers.
    info->flags |= CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    // A maximum length of 0 means there is no PIN to enter, so the token must not ask for a login.
    if (pinInfo.maxLength) {
      info->flags |= CKF_LOGIN_REQUIRED | CKF_RNG;
      if (pinInfo.flags & kPinFlagExpired) info->flags |= CKF_USER_PIN_TO_BE_CHANGED;
      if (pinInfo.flags & kPinFlagTwoTriesLeft) info->flags |= CKF_USER_PIN_COUNT_LOW;
      if (pinInfo.flags & kPinFlagOneTryLeft) info->flags |= CKF_USER_PIN_FINAL_TRY;
      if (pinInfo.flags & kPinFlagNoTryLeft) info->flags |= CKF_USER_PIN_LOCKED;
    }
    info->ulMaxPinLen = pinInfo.maxLength;
    info->ulMinPinLen = pinInfo.minLength;
    static const char kUnknownModel[] = "<Unknown>";
    // The name has 9 characters and the rest of the field must be blank: "<Unknown>" with 7 blanks
    // is replaced by the first 16 bytes of the label, while "<Unknown> X" stays as it is.
    bool unknownModel = std::memcmp(model, kUnknownModel, sizeof kUnknownModel - 1) == 0;
    for (u32 i = sizeof kUnknownModel - 1; unknownModel && i < sizeof info->model; ++i) {
      unknownModel = model[i] == ' ';
    }
    if (unknownModel) std::memcpy(model, label, sizeof info->model);
  }
  card_->GetVersion(&info->hardwareVersion.major, &info->hardwareVersion.minor);
  // Translation comes last, because the test for the unknown model compares with the untranslated
  // text.
  TranslatePaddedField(label, sizeof info->label);
  TranslatePaddedField(manufacturer, sizeof info->manufacturerID);
  TranslatePaddedField(model, sizeof info->model);
  Leave(slot, kLeavePlain);
  return rv;
}

// Called after each change with the word whether something was written; without a write there is
// nothing to record.
void CHandlerSC::UpdateUpdateCounter(u32 slot, PinRef* pin, bool flag) {
  if (!flag) return;
  CProfile* profile = GetProfile(slot, nullptr);
  if (!profile) return;
  // When this setting is off, the counter object is brought into the store before the check below.
  // With it on, only the check is made.
  if (!HandlerGetSettings().externCardCacheUpdate) {
    profile->FormatPinRecord(pin, true);
    LoadUpdateCountObject(slot, profile);
  }
  // Called for its effect: the answer is dropped here, while GetTokenInfo and ReadDataObjectValue
  // pass false and act on it.
  profile->CheckCardUpdated(true);
}

void CHandlerSC::LoadUpdateCountObject(u32 slot, CProfile* profile) {
  // Only a slot that stands for the user PIN holds the counter object; for others the call does
  // nothing.
  if (!profile || GetPinReference(slot, false) != kPinKindUser) return;
  CStoreObject* store = profile->GetObjectStore();
  CObjectTemplate search;
  if (search.Prepare() != CKR_OK || search.SetUlong(CKA_CLASS, CKO_DATA) != CKR_OK ||
      search.SetUlong(CKA_DATA_TYPE, kDataTypePlain) != CKR_OK ||
      search.SetString(CKA_LABEL, kUpdateCountLabel) != CKR_OK) {
    return;
  }
  // An earlier load or search may have brought the object in already, which saves the walk over
  // the card's data objects.
  if (store->HasMatch(search)) return;
  PinGuard login;
  GetLoginRecord(slot, &login.pin);
  u32 cursor = 0;
  for (u32 walked = 0; walked < kMaxEntries; ++walked) {
    ProfileObjectEntry entry{};
    InitPath(&entry.path);
    if (profile->NextDataObject(&cursor, &entry) != CKR_OK) return;
    const size_t n = std::strlen(kUpdateCountLabel);
    // Type, length and bytes must all fit, and the walk ends at the first match. The listing
    // itself is asked for without a PIN, but the login goes to LoadDataObject in case the entry is
    // private.
    if (entry.type == kDataTypePlain && entry.label.length == n &&
        std::memcmp(entry.label.value, kUpdateCountLabel, n) == 0) {
      LoadDataObject(slot, profile, store, entry, &login.pin, nullptr);
      return;
    }
  }
}
