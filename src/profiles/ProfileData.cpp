/*
 * Carries the generic data path of a profile: file reads and writes pass through a cache keyed by
 * card identity and path, and key operations run on the card under one shared routine for PIN
 * handling and retry. A read looks first at a value held inside the path, then at the three-byte
 * property tags, then in the cache and last on the card, and stores what the card returned. A
 * write goes to the card and then drops the cached copy, so the next read fetches it again.
 * Operations that depend on a token's layout answer here with a fixed error code, and a derived
 * profile overrides the ones it can perform.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cards/Card.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/Profile.h"

namespace {

constexpr const char* kSection = "SmartCard";
// A composed key is a prefix plus a two-byte file identifier, so a prefix of at most 62 bytes
// fits.
constexpr u32 kCacheKeyRoom = 64;
// The inline storage of a path has to hold this many bytes on top of the three tag bytes in front
// of them.
constexpr u32 kAtrInlineRoom = 32;
// ISO 7816 tag of an application label in a directory record; FindCachedApplication expects it
// directly behind the AID.
constexpr u8 kTagApplicationLabel = 0x50;

const char kAtrLabel[] = "ATR";

// A null record and a record of kind kPinKindNone both mean that no PIN is to be presented.
bool NeedsPin(const PinRef* pin) { return pin && pin->kind != kPinKindNone; }

// A PIN verified on the pin pad holds no value to present again.
bool VerifiedOnPad(const PinRef* pin) { return pin && pin->verified && pin->empty; }

// The PIN record ready for the card: formatted, its reference, the PIN's
// directory and the local flag.
CK_RV PreparePinRecord(CProfile& profile, PinRef* pin, PinInfo* info) {
  CK_RV rv = profile.PreparePin(kPinModeVerify, pin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to format pin");
    return rv;
  }
  rv = profile.GetPinInfo(pin->kind, info);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to get pin info");
    return rv;
  }
  rv = profile.GetPinReference(pin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to get pin reference");
    return rv;
  }
  // Taken from the record that GetPinInfo filled above, so it has to come after that call. If an
  // earlier step fails, pin->local keeps its old value.
  pin->local = (info->flags & kPinFlagLocal) ? 1 : 0;
  return CKR_OK;
}

// Sign, decrypt, derive and encrypt alike: one card call, and one more
// after a pin-pad verification when the card refused a PIN that was to
// come from the pad.
template <typename Call>
CK_RV RunKeyOperation(CProfile& profile, CardPath* key, PinRef* pin, ByteString* output, const char* failure,
                      Call call) {
  // The output is needed even before the call, because its length is read as the capacity. A null
  // pin is accepted and means an operation without a PIN.
  if (!key || !output) return CKR_ARGUMENTS_BAD;
  if (!profile.GetCard()) return CKR_FUNCTION_FAILED;
  PinInfo info{};
  if (NeedsPin(pin)) {
    const CK_RV rv = PreparePinRecord(profile, pin, &info);
    if (rv != CKR_OK) return rv;
    ProfileCopyPinInfo(info, pin);
  }
  if (profile.NeedsApplicationSelect(key)) profile.SelectApplication(key);
  // The call gets the same output object and can change its length. Without this copy a first
  // attempt that left the length at 0 would offer the second attempt no room.
  const u32 capacity = output->length;
  CK_RV rv = call();
  // A second attempt needs a PIN kind, a record without a value and a pin pad that serves this
  // kind. A PIN whose value was supplied is not tried again.
  if (rv != CKR_OK && NeedsPin(pin) && pin->empty && profile.CheckPinPad(pin->kind)) {
    // Cleared before the pad is asked, so a failed verification leaves the record unverified. The
    // caller then gets the error of the first call, as rv is not replaced.
    pin->verified = 0;
    if (profile.VerifyPin(pin, false) == CKR_OK) {
      pin->verified = 1;
      output->length = capacity;
      rv = call();
    }
  }
  if (rv != CKR_OK) TraceMessage("%s", failure);
  return rv;
}

}  // namespace

// Answers false without a card, in challenge mode, or when the cache holds nothing for this
// identity, since nothing can then be out of date. Otherwise the cache's own counter check
// decides, joined by the IsUpdateCounterChanged hook.
bool CProfile::CheckCardUpdated(bool force) {
  if (!card_ || card_->IsChallengeMode()) return false;
  if (!cache_ || !cache_->HasCardData(identity_)) return false;
  const bool changed = cache_->SetUpdateCounter(identity_, kCacheCounterLast);
  // The hook stands left of the ||, so it runs even when the change is already known, and its
  // false cannot hide that change.
  if (force || changed) return IsUpdateCounterChanged(force) || changed;
  return changed;
}

bool CProfile::IsUpdateCounterChanged(bool) { return false; }

// Zero stands for a card without a counter; FormatPinRecord then stores nothing.
u32 CProfile::UpdateCounter(PinRef*, bool) { return 0; }

// Has no result: a PIN that cannot be formatted shows up in the trace alone, and the counter is
// left as it was.
void CProfile::FormatPinRecord(PinRef* pin, bool flag) {
  if (PreparePin(kPinModeVerify, pin) != CKR_OK) {
    TraceMessage("Profile - Failed to format pin");
    return;
  }
  const u32 counter = UpdateCounter(pin, flag);
  if (counter && cache_) cache_->StoreUpdateCounter(identity_, counter);
}

CK_RV CProfile::ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) {
  if (!path || !out || (out->length && !out->value)) return CKR_ARGUMENTS_BAD;
  if (!card_) return CKR_FUNCTION_FAILED;
  // out->length is the capacity on entry and the byte count on success, so the capacity must be
  // kept for the later attempts.
  const u32 capacity = out->length;
  if (path->hasInlineValue) {
    // A value longer than the buffer is cut without an error: 40 inline bytes read into a 32-byte
    // buffer give 32.
    const u32 n = std::min(capacity, path->inlineLength);
    if (n) std::memmove(out->value, path->inlineValue, n);
    out->length = n;
    // Expansion happens in place in the caller's buffer. It works on its own length variable, so
    // out->length stays at n when nothing was decompressed.
    u32 expanded = n;
    if (card_->DecompressData(out->value, &expanded, capacity)) {
      TraceMessage("Profile - Uncompressed data (%u bytes)", expanded);
      out->length = expanded;
    }
    return CKR_OK;
  }
  if (IsTag3(path, kTagSerialNumber))
    return GetSerialNumber(reinterpret_cast<char*>(out->value), &out->length);
  if (IsTag3(path, kTagAtr)) return card_->GetAtr(out->value, &out->length);
  if (IsTag3(path, kTagPinLabel)) {
    if (!capacity) return CKR_BUFFER_TOO_SMALL;
    char label[kPinLabelSize] = {};
    // One byte less than the array is offered, so the zero in the last place remains and strlen
    // below stays inside the array.
    const CK_RV rv = GetPinLabelTrimmed(static_cast<u8>(path->reference), label, sizeof label - 1, true);
    if (rv != CKR_OK) return rv;
    const u32 n = std::min<u32>(capacity, static_cast<u32>(std::strlen(label)));
    std::memset(out->value, 0, capacity);
    std::memcpy(out->value, label, n);
    out->length = n;
    return CKR_OK;
  }

  PinInfo info{};
  // A PIN already verified on the pad has no value to format, so its record is left as it is.
  if (NeedsPin(pin) && !VerifiedOnPad(pin)) {
    const CK_RV rv = PreparePinRecord(*this, pin, &info);
    if (rv != CKR_OK) return rv;
  }
  if (ReadObjectByPath(path, out, flag)) return CKR_OK;
  out->length = capacity;
  if (NeedsApplicationSelect(path)) SelectApplication(path);

  PinRef none{};
  CK_RV rv = card_->ReadFile(path, out, &none, flag);
  // Public files must not cost a PIN verification: the PIN is presented
  // only when the card refused the read without it.
  if (rv != CKR_OK && NeedsPin(pin) && !VerifiedOnPad(pin)) {
    // The refused read may have altered the length, so the full capacity is offered again.
    out->length = capacity;
    rv = card_->ReadFile(path, out, pin, flag);
  }
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to read file");
    return rv;
  }
  // The entry is marked private whenever a PIN kind was given, even if the card allowed the read
  // without it. A failure to store it does not fail the read.
  WriteObjectByPath(path, out, NeedsPin(pin));
  return CKR_OK;
}

CK_RV CProfile::ReadKey(CardPath* path, CardKeyRecord* key, PinRef* pin) {
  if (!path || !key) return CKR_ARGUMENTS_BAD;
  if (!card_) return CKR_FUNCTION_FAILED;
  if (NeedsApplicationSelect(path)) SelectApplication(path);
  // Unlike ReadData, this verifies the PIN up front instead of waiting for the card to refuse.
  if (NeedsPin(pin)) {
    CK_RV rv = PreparePin(kPinModeVerify, pin);
    if (rv != CKR_OK) {
      TraceMessage("Profile - Failed to format pin");
      return rv;
    }
    // The key's path is selected before the verification, so the PIN is checked with that path
    // current. An empty path leaves the selection alone.
    if (path->length) {
      rv = card_->SelectPath(path);
      if (rv != CKR_OK) {
        TraceMessage("Profile - Failed to select path");
        return rv;
      }
    }
    rv = card_->VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("Profile - Failed to verify pin");
      return rv;
    }
  }
  const CK_RV rv = card_->ReadPublicKey(path, key);
  if (rv != CKR_OK) TraceMessage("Profile - Failed to read key");
  return rv;
}

CK_RV CProfile::WriteData(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !data || (data->length && !data->value)) return CKR_ARGUMENTS_BAD;
  if (!card_) return CKR_FUNCTION_FAILED;
  if (path->length == 3 && path->value && path->value[0] == 0xFF && path->value[1] == 0xFF) {
    return SetSerialNumber(data->value, data->length, pin);
  }
  PinInfo info{};
  if (NeedsPin(pin) && !VerifiedOnPad(pin)) {
    const CK_RV rv = PreparePinRecord(*this, pin, &info);
    if (rv != CKR_OK) return rv;
  }
  if (NeedsApplicationSelect(path)) SelectApplication(path);
  PinRef none{};
  // A missing PIN or one verified on the pad is replaced by an empty record, so the card layer
  // gets a valid pointer but no PIN to present.
  const CK_RV rv = card_->WriteFile(path, data, pin && !VerifiedOnPad(pin) ? pin : &none);
  if (rv != CKR_OK) TraceMessage("Profile - Failed to write data");
  // Also after a failure: a partly written file is read from the card.
  WriteObjectByPath(path, nullptr, false);
  return rv;
}

// The walks use this code for "no further entry", so a profile that overrides none of these four
// lists no keys and no certificates.
CK_RV CProfile::NextPrivateKey(u32*, ProfileObjectEntry*, PinRef*) { return CKR_FUNCTION_FAILED; }
CK_RV CProfile::NextPublicKey(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_FAILED; }
CK_RV CProfile::NextSecretKey(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_FAILED; }
CK_RV CProfile::NextCertificate(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_FAILED; }

// Yields a single object, the card's ATR: cursor 0 gives the entry and becomes 1, and any other
// cursor ends the walk.
CK_RV CProfile::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (*cursor != 0 || !card_) return CKR_FUNCTION_FAILED;
  std::memset(entry, 0, sizeof *entry);
  entry->type = kDataTypePlain;
  MakeTag3(&entry->path, kTagAtr);
  // The content travels behind the three path bytes.
  u8* content = entry->path.inlineStorage + 3;
  u32 length = kAtrInlineRoom;
  // An ATR that cannot be read still gives an entry, with empty content.
  if (card_->GetAtr(content, &length) != CKR_OK) length = 0;
  entry->path.hasInlineValue = 1;
  // Points into the entry itself, so the entry must stay in place while this path is used.
  // ReadData serves such a path from here without reading a file.
  entry->path.inlineValue = content;
  entry->path.inlineLength = length;
  // The label refers to static text without its terminator; a receiver must neither write to it
  // nor free it.
  entry->label = ByteString{sizeof kAtrLabel - 1, reinterpret_cast<u8*>(const_cast<char*>(kAtrLabel))};
  entry->flags = kObjectSlotMask;
  *cursor = 1;
  return CKR_OK;
}

CK_RV CProfile::CreatePrivateKey(CardKeyRecord*, const ByteString*, const ByteString*, u32, PinRef*,
                                 CardPath*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CProfile::CreatePublicKey(CardKeyRecord*, const ByteString*, const ByteString*, u32, PinRef*,
                                CardPath*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CProfile::WriteCertificate(u32, const ByteString*, const ByteString*, const ByteString*, u32, PinRef*,
                                 CardPath*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CProfile::CreateDataObject(u32, const ByteString*, const ByteString*, const ByteString*,
                                 const ByteString*, u32, PinRef*, CardPath*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CProfile::DeletePrivateKey(CardPath*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::DeletePublicKey(CardPath*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::DeleteCertificate(CardPath*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::DeleteDataObject(CardPath*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
// Changes to existing objects are refused as read-only attributes, not as a missing function.
CK_RV CProfile::UpdateValue(CardPath*, u32, const ByteString*, PinRef*) { return CKR_ATTRIBUTE_READ_ONLY; }
CK_RV CProfile::UpdateLabel(CardPath*, u32, const ByteString*, PinRef*) { return CKR_ATTRIBUTE_READ_ONLY; }
CK_RV CProfile::UpdateId(CardPath*, u32, const ByteString*, PinRef*) { return CKR_ATTRIBUTE_READ_ONLY; }

CK_RV CProfile::Encrypt(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                        ByteString* output) {
  return RunKeyOperation(*this, key, pin, output, "Profile - Failed to encrypt",
                         [&] { return card_->SecretKeyDecrypt(mechanism, key, pin, input, output); });
}

CK_RV CProfile::Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin,
                        const ByteString* input, ByteString* output) {
  return RunKeyOperation(*this, key, pin, output, "Profile - Failed to decrypt",
                         [&] { return card_->Decrypt(mechanism, parameter, key, pin, input, output); });
}

// The lambda captures by reference and can run twice, so it must leave the input as it found it
// for the second attempt.
CK_RV CProfile::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  return RunKeyOperation(*this, key, pin, output, "Profile - Failed to sign",
                         [&] { return card_->Sign(mechanism, key, pin, input, output); });
}

CK_RV CProfile::Derive(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                       ByteString* output) {
  return RunKeyOperation(*this, key, pin, output, "Profile - Failed to derive key",
                         [&] { return card_->DeriveKey(mechanism, key, pin, input, output); });
}

CK_RV CProfile::GenerateKeyPair(CardKeyRecord*, const ByteString*, const ByteString*, const ByteString*, u32,
                                u32, PinRef*, CardPath*, CardPath*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfile::ResetToken(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CProfile::GetNewObjectPath(u32 objectKind, u32 flags, u32 size, const CardKeyRecord*, CardPath* path) {
  if (!path) return CKR_ARGUMENTS_BAD;
  // A path that the caller already chose is kept unchanged and needs no card.
  if (path->suggested) {
    TraceMessage("Profile - Will use suggested path for new object");
    return CKR_OK;
  }
  if (!card_) return CKR_FUNCTION_FAILED;
  return card_->FindFreeFileId(objectKind, flags, size, path);
}

namespace {

// The cache key of a path: a bare file identifier stands below the
// application's path, or its AID when it has no path.
void CacheKeyPath(const CardPath& path, const CBuffer& applicationPath, const CBuffer& applicationId,
                  u8* room, CardPath* key) {
  CardPathCopy(key, path);
  // A path of any length other than two bytes is its own key.
  if (path.length != 2 || !path.value) return;
  const CBuffer& prefix = applicationPath.GetLength() ? applicationPath : applicationId;
  const u32 n = prefix.GetLength();
  // With a 62-byte prefix the key fills the room exactly; a longer prefix, or none, leaves the
  // bare identifier as the key.
  if (!n || n + 2 > kCacheKeyRoom) return;
  // Prefix 3F 00 50 15 and file 50 31 give the six-byte key 3F 00 50 15 50 31, so equal file
  // identifiers in two applications stay apart.
  std::memcpy(room, prefix.GetData(), n);
  room[n] = path.value[0];
  room[n + 1] = path.value[1];
  // The key now borrows the caller's room, which must live as long as the key is used.
  key->value = room;
  key->length = n + 2;
}

}  // namespace

bool CProfile::ReadObjectByPath(CardPath* path, ByteString* out, u32 flag) {
  if (!cache_ || !path || !out) return false;
  u8 room[kCacheKeyRoom];
  CardPath key{};
  CacheKeyPath(*path, applicationPath_, applicationId_, room, &key);
  const u32 capacity = out->length;
  if (cache_->GetValue(identity_, key, out, flag) == CKR_OK) return true;
  // After a miss the caller hands the same buffer on to the card, so its capacity is put back.
  out->length = capacity;
  return false;
}

CK_RV CProfile::WriteObjectByPath(CardPath* path, const ByteString* data, bool isPrivate) {
  if (!path) return CKR_ARGUMENTS_BAD;
  if (!cache_) return CKR_FUNCTION_FAILED;
  u8 room[kCacheKeyRoom];
  CardPath key{};
  CacheKeyPath(*path, applicationPath_, applicationId_, room, &key);
  // Null data means removal. The key is built just as in ReadObjectByPath; if the two differed,
  // stale entries would survive a write.
  if (!data) return cache_->RemoveValue(identity_, key);
  return cache_->SetValue(identity_, key, data->value, data->length, isPrivate);
}

// Returns the application label from the directory record as malloc memory that the caller must
// free, or null when the setting is off or no label is found.
char* CProfile::FindCachedApplication() {
  bool on = false;
  if (!GetSettingBool(kSection, "LabelFromEFDIR", 0, &on) || !on) return nullptr;
  const u32 length = dirRecord_.GetLength();
  const u32 aidLength = applicationId_.GetLength();
  if (!length || !aidLength || aidLength > length) return nullptr;
  const u8* record = dirRecord_.GetData();
  const u8* end = record + length;
  const u8* at = std::search(record, end, applicationId_.GetData(), applicationId_.GetData() + aidLength);
  if (at == end) return nullptr;
  const u8* label = at + aidLength;
  // The label has to follow the AID at once, as tag, one length byte and text: 50 04 54 45 53 54
  // gives "TEST".
  if (end - label < 2 || label[0] != kTagApplicationLabel) return nullptr;
  const u32 labelLength = label[1];
  // A length byte that reaches past the end of the record is refused: with 6 bytes behind the AID,
  // 4 is the longest label.
  if (static_cast<u32>(end - label - 2) < labelLength) return nullptr;
  char* text = static_cast<char*>(std::malloc(labelLength + 1));
  if (!text) return nullptr;
  std::memcpy(text, label + 2, labelLength);
  text[labelLength] = 0;
  return text;
}

void CProfile::MakeTag3(CardPath* path, u32 tag) {
  if (!path) return;
  // High byte first, with the top 8 bits of the tag dropped: 0x010203 becomes 01 02 03. IsTag3
  // compares in the same order.
  const u8 bytes[3] = {static_cast<u8>(tag >> 16), static_cast<u8>(tag >> 8), static_cast<u8>(tag)};
  CardPathSet(path, bytes, sizeof bytes);
}

bool CProfile::IsTag3(const CardPath* path, u32 tag) {
  return path && path->length == 3 && path->value && path->value[0] == static_cast<u8>(tag >> 16) &&
         path->value[1] == static_cast<u8>(tag >> 8) && path->value[2] == static_cast<u8>(tag);
}
