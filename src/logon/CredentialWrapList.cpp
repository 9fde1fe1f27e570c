/*
 * Keeps a list of text records that tie a CSP and container to the token and certificate behind
 * them. Local records hang on the process context, newest first, and BuildWrapRecord writes them
 * as nine fields separated by ';'. Functions with a forceLocal argument hand the call to a
 * registered remote table when it reports itself active, and otherwise use the local list under
 * one lock. Lookups return copies that the caller frees. Functions that take an owner leave the
 * records of other accounts alone, unless the owner is kWrapAnyOwner.
 */
#include "logon/CredentialWrapList.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Encoding.h"
#include "core/GlobalLockTable.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "crypto/SoftDigest.h"
#include "pki/Certificate.h"
#include "system/OsIdentity.h"
#include "tokens/TokenList.h"

namespace {

// Index into the global lock table. The lock covers the context's list and the texts of its
// records, so a pointer to a record is valid only while the lock is held.
constexpr u32 kWrapListLock = 17;
// Longest field text that a lookup compares. Unusable refuses longer names, labels and serial
// numbers, so BuildWrapRecord stores none that would be compared in part.
constexpr u32 kFieldCompare = 255;
constexpr u32 kFieldThumbprint = 7;
constexpr u32 kFieldCertificate = 8;
constexpr u32 kFieldTokenFlags = 6;
// The user and security-officer PIN states among the token flags.
constexpr u32 kPinStateMask = 0x770000;
// Neither value is 0, because 0 in ctx->wrapMode means that the setting has not been read yet.
constexpr u8 kModeOn = 1;
constexpr u8 kModeOff = 2;

// The field numbers, here and above, are positions in the record text and must match the order of
// the fields array in BuildWrapRecord.
constexpr u32 kFieldCsp = 0;
constexpr u32 kFieldContainer = 1;
constexpr u32 kFieldReader = 2;
constexpr u32 kFieldKeySpec = 3;
constexpr u32 kFieldLabel = 4;
constexpr u32 kFieldSerial = 5;

struct WrapRecord {
  u32 key;
  u32 owner;  // the writer's account
  char* text;
  WrapRecord* next;
};

std::atomic<const WrapListRemote*> g_remote{nullptr};

// A record text the service answered with, or null.
char* RemoteRecord(u32 key, u32 field, const char* text) {
  char* record = nullptr;
  // Callers test IsWrapListRemote first, so a table is registered here. A text left behind by a
  // failed call is freed.
  if (g_remote.load()->find(key, field, text, &record) != 0) {
    std::free(record);
    return nullptr;
  }
  return record;
}

WrapRecord*& Head(ProcessContext* ctx) { return reinterpret_cast<WrapRecord*&>(ctx->wrapList); }

WrapRecord* FindByKey(ProcessContext* ctx, u32 key) {
  // Two containers can share a key, and the newest record wins here; FindByNames tells them apart.
  for (WrapRecord* r = Head(ctx); r; r = r->next)
    if (r->key == key) return r;
  return nullptr;
}

// The length of "CSP;container" at the start of a text.
u32 NamesLength(const char* text) {
  // "A;B;C" and "A;B" both give 3, which lets a full record be compared with bare names.
  const char* first = std::strchr(text, ';');
  const char* second = first ? std::strchr(first + 1, ';') : nullptr;
  return second ? static_cast<u32>(second - text) : StrLength(text);
}

// The key only indexes: a record is its CSP and container's.
WrapRecord* FindByNames(ProcessContext* ctx, u32 key, const char* names) {
  const u32 length = NamesLength(names);
  for (WrapRecord* r = Head(ctx); r; r = r->next)
    if (r->key == key && NamesLength(r->text) == length && std::memcmp(r->text, names, length) == 0) return r;
  return nullptr;
}

bool OwnedBy(const WrapRecord* record, u32 owner) { return owner == kWrapAnyOwner || record->owner == owner; }

// Start and length of field `index`; false when the text has fewer.
bool FieldSpan(const char* text, u32 index, u32* start, u32* length) {
  u32 at = 0;
  // "a;bc;d" at index 1 gives start 2 and length 2. An empty field is found with length 0; too few
  // separators make the call fail.
  for (u32 i = 0; i < index; ++i) {
    const char* sep = std::strchr(text + at, ';');
    if (!sep) return false;
    at = static_cast<u32>(sep - text) + 1;
  }
  const char* end = std::strchr(text + at, ';');
  *start = at;
  *length = end ? static_cast<u32>(end - text) - at : StrLength(text + at);
  return true;
}

bool FieldEquals(const char* text, u32 index, const char* value) {
  u32 start = 0, length = 0;
  if (!FieldSpan(text, index, &start, &length) || length == 0) return false;
  if (length > kFieldCompare) length = kFieldCompare;
  return StrLength(value) == length && std::memcmp(text + start, value, length) == 0;
}

// The newest record with the field; the caller holds the lock.
WrapRecord* FindByField(ProcessContext* ctx, u32 index, const char* value) {
  for (WrapRecord* r = Head(ctx); r; r = r->next)
    if (FieldEquals(r->text, index, value)) return r;
  return nullptr;
}

void FreeOf(ProcessContext* ctx, u32 owner) {
  // The loop holds the address of the link that leads to the record, so removing the head needs no
  // case of its own, and the address stays put after a removal. The caller holds the lock.
  for (WrapRecord** at = &Head(ctx); *at;) {
    WrapRecord* r = *at;
    if (!OwnedBy(r, owner)) {
      at = &r->next;
      continue;
    }
    *at = r->next;
    SecureWipe(r->text, StrLength(r->text));
    std::free(r->text);
    std::free(r);
  }
}

// Each hex field at the index (followed by another field) merged in place;
// false when the new text would not have the old one's length.
bool UpdateNumber(WrapRecord* found, u32 index, u32 value, u32 mask) {
  u32 start = 0, length = 0;
  // The text is overwritten without reallocation, so the new digits must fill the same room. The
  // byte after the field has to be a separator, which rules out the last field.
  if (!found || !FieldSpan(found->text, index, &start, &length) || found->text[start + length] != ';') return false;
  char old[16] = {};
  if (length == 0 || length >= sizeof old) return false;
  std::memcpy(old, found->text + start, length);
  // Bits inside the mask come from value and the rest stay: old 0x4040D with value 0x10000 and
  // mask 0x770000 gives 0x1040D.
  const u32 merged = (value & mask) | (HexToNumber(old) & ~mask);
  char text[16];
  if (!NumberToHex(merged, text, sizeof text) || StrLength(text) != length) return false;
  std::memcpy(found->text + start, text, length);
  return true;
}

// A text field of a record: present, within the compared length and free
// of the separator.
bool Unusable(const char* text) { return !text || std::strchr(text, ';') != nullptr || StrLength(text) > kFieldCompare; }

std::string Names(const char* cspName, const char* containerName) {
  return std::string(cspName) + ";" + containerName;
}

// Copies of the wanted fields of a record text: texts, a hex number and
// Base64 bytes; false when a wanted one is missing or does not decode.
bool TextOut(const char* record, u32 index, char** out) {
  // A null out pointer means that the caller does not want the field, which counts as success.
  if (!out) return true;
  *out = GetWrapRecordField(record, index);
  return *out != nullptr;
}

bool NumberOut(const char* record, u32 index, u32* out) {
  if (!out) return true;
  char* text = GetWrapRecordField(record, index);
  const bool ok = text && text[0];
  if (ok) *out = HexToNumber(text);
  std::free(text);
  return ok;
}

bool BytesOut(const char* record, u32 index, u8** out, u32* length) {
  if (!out) return true;
  u32 start = 0, n = 0;
  int decoded = -1;
  if (FieldSpan(record, index, &start, &n) && n) decoded = Base64Decode(out, record + start, n);
  if (decoded <= 0) {
    // A failure frees *out, even when nothing was decoded, so callers must set it to null
    // beforehand.
    std::free(*out);
    *out = nullptr;
    return false;
  }
  if (length) *length = static_cast<u32>(decoded);
  return true;
}

// The list goes with the context's release.
void ReleaseWrapList() { ClearWrapRecords(true); }
// Registered while statics are built. The release step passes true, so it clears this process's
// list and leaves the remote table alone.
const bool kReleaseStep = ContextAddReleaseStep(ReleaseWrapList);

}  // namespace

bool IsModeWrapping() {
  (void)kReleaseStep;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  // The setting is read once and kept in the context; after that, a change in the configuration
  // has no effect here, and SetModeWrapping is the way to switch.
  if (ctx->wrapMode == 0) {
    u32 mode = 0;
    const bool on = GetConfigNumber("CredentialProvider", "ModeWrapping", &mode, false) && mode != 0;
    ctx->wrapMode = on ? kModeOn : kModeOff;
  }
  return ctx->wrapMode == kModeOn;
}

void SetModeWrapping(bool on) {
  if (ProcessContext* ctx = ContextGet()) ctx->wrapMode = on ? kModeOn : kModeOff;
}

u32 WrapRecordKey(const char* cspName, const char* containerName) {
  if (!cspName || !containerName) return 0;
  Sha1State state;
  Sha1Init(&state);
  // No separator goes into the digest, so "ab" with "c" and "a" with "bc" share a key; the
  // comparison of names in FindByNames keeps such records apart.
  Sha1Update(&state, cspName, StrLength(cspName));
  Sha1Update(&state, containerName, StrLength(containerName));
  u8 digest[kSha1Length];
  Sha1Final(&state, digest);
  // The first four digest bytes, lowest first: 01 02 03 04 gives 0x04030201. The functions that
  // take a key treat 0 as no key.
  return digest[0] | (digest[1] << 8) | (digest[2] << 16) | (static_cast<u32>(digest[3]) << 24);
}

// The table is kept by pointer and not copied, so it must stay alive as long as it is registered.
void WrapListRegisterRemote(const WrapListRemote* remote) { g_remote.store(remote); }

bool IsWrapListRemote(bool forceLocal) {
  const WrapListRemote* remote = g_remote.load();
  return !forceLocal && ContextGet() && remote && remote->isRemote && remote->isRemote();
}

bool SetWrapRecord(bool forceLocal, u32 key, const char* text) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || key == 0 || !text) return false;
  if (IsWrapListRemote(forceLocal)) return g_remote.load()->insert(key, text) == 0;
  return WrapListSetAs(OsGetUserId(), key, text);
}

bool WrapListSetAs(u32 owner, u32 key, const char* text) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || key == 0 || !text) return false;
  // Copied before the lock is taken. The record takes this copy over, and the paths that fail free
  // it.
  char* copy = StrDuplicate(text);
  if (!copy) return false;
  IndexLock lock(kWrapListLock);
  if (WrapRecord* found = FindByNames(ctx, key, text)) {
    // Another account's record stays as it is.
    if (!OwnedBy(found, owner)) {
      std::free(copy);
      return false;
    }
    // The old text is wiped before its memory goes back. The record keeps its owner and its place,
    // so the list order follows the first storing and not the last change.
    SecureWipe(found->text, StrLength(found->text));
    std::free(found->text);
    found->text = copy;
    return true;
  }
  auto* record = static_cast<WrapRecord*>(std::calloc(1, sizeof(WrapRecord)));
  if (!record) {
    std::free(copy);
    return false;
  }
  record->key = key;
  // kWrapAnyOwner is a wildcard for matching and not an account, so a new record gets the current
  // user instead.
  record->owner = owner == kWrapAnyOwner ? OsGetUserId() : owner;
  record->text = copy;
  record->next = Head(ctx);
  Head(ctx) = record;
  return true;
}

char* WrapListGetByNames(u32 key, const char* names) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || key == 0 || !names) return nullptr;
  IndexLock lock(kWrapListLock);
  WrapRecord* found = FindByNames(ctx, key, names);
  return found ? StrDuplicate(found->text) : nullptr;
}

char* FindWrapRecordByNames(bool forceLocal, const char* cspName, const char* containerName) {
  const u32 key = WrapRecordKey(cspName, containerName);
  if (!ContextGet() || key == 0) return nullptr;
  // Built after the key test: a null name gives key 0 and must not reach std::string.
  const std::string names = Names(cspName, containerName);
  if (IsWrapListRemote(forceLocal)) return RemoteRecord(key, 0, names.c_str());
  return WrapListGetByNames(key, names.c_str());
}

char* GetWrapRecord(bool forceLocal, u32 key) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || key == 0) return nullptr;
  if (IsWrapListRemote(forceLocal)) return RemoteRecord(key, 0, nullptr);
  IndexLock lock(kWrapListLock);
  WrapRecord* found = FindByKey(ctx, key);
  return found ? StrDuplicate(found->text) : nullptr;
}

char* FindWrapRecordByField(bool forceLocal, u32 index, const char* value) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !value) return nullptr;
  // Key 0 stands for no key: the remote search goes by field and value.
  if (IsWrapListRemote(forceLocal)) return RemoteRecord(0, index, value);
  IndexLock lock(kWrapListLock);
  WrapRecord* found = FindByField(ctx, index, value);
  return found ? StrDuplicate(found->text) : nullptr;
}

bool UpdateWrapRecordNumber(bool forceLocal, u32 key, u32 index, u32 value, u32 mask) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || key == 0) return false;
  if (IsWrapListRemote(forceLocal)) return g_remote.load()->update(key, index, value, mask) == 0;
  return WrapListUpdateAs(kWrapAnyOwner, key, index, value, mask);
}

bool WrapListUpdateAs(u32 owner, u32 key, u32 index, u32 value, u32 mask) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || key == 0) return false;
  IndexLock lock(kWrapListLock);
  WrapRecord* found = FindByKey(ctx, key);
  return found && OwnedBy(found, owner) && UpdateNumber(found, index, value, mask);
}

void ClearWrapRecords(bool forceLocal) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  if (IsWrapListRemote(forceLocal)) {
    g_remote.load()->clear();
    return;
  }
  WrapListClearOf(kWrapAnyOwner);
}

void WrapListClearOf(u32 owner) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  IndexLock lock(kWrapListLock);
  FreeOf(ctx, owner);
}

char* GetWrapRecordField(const char* text, u32 index) {
  u32 start = 0, length = 0;
  // A field that exists but is empty gives an empty text, while a record with too few fields gives
  // null.
  if (!text || !FieldSpan(text, index, &start, &length)) return nullptr;
  return StrDuplicateN(text + start, length);
}

bool BuildWrapRecord(const char* cspName, const char* containerName, const char* slotName, u32 keySpec,
                     const char* tokenLabel, const char* serialNumber, u32 tokenFlags, const u8* der,
                     u32 length) {
  if (!IsModeWrapping() || !der || length == 0) return false;
  // A ';' inside a name would shift the fields behind it, so such input is refused before anything
  // is stored.
  if (Unusable(cspName) || Unusable(containerName) || Unusable(slotName) || Unusable(tokenLabel) ||
      Unusable(serialNumber))
    return false;
  const u32 key = WrapRecordKey(cspName, containerName);
  char thumbprint[41];
  if (key == 0 || !CertificateGetThumbprintText(der, length, thumbprint, sizeof thumbprint)) return false;
  char spec[9], flags[9];
  char* certificate = Base64Encode(der, length);
  if (!certificate || !NumberToHex(keySpec, spec, sizeof spec) || !NumberToHex(tokenFlags, flags, sizeof flags)) {
    std::free(certificate);
    return false;
  }
  const char* fields[] = {cspName, containerName, slotName, spec, tokenLabel, serialNumber, flags, thumbprint,
                          certificate};
  u32 total = 0;
  // One extra byte per field pays for the eight separators and the terminator: nine fields, nine
  // bytes.
  for (const char* f : fields) total += StrLength(f) + 1;
  char* text = static_cast<char*>(std::malloc(total));
  bool stored = false;
  if (text) {
    text[0] = 0;
    for (u32 i = 0; i < 9; ++i) {
      if (i) StrCat(text, ";");
      StrCat(text, fields[i]);
    }
    stored = SetWrapRecord(false, key, text);
    std::free(text);
  }
  std::free(certificate);
  return stored;
}

bool GetWrapRecordCertificate(const char* thumbprint, u8** der, u32* length) {
  if (!thumbprint || !der || !length || !IsModeWrapping()) return false;
  // The local search compares bytes, so the thumbprint must have the letter case in which it was
  // stored.
  char* text = FindWrapRecordByField(false, kFieldThumbprint, thumbprint);
  if (!text) return false;
  u32 start = 0, n = 0;
  u8* bytes = nullptr;
  int decoded = -1;
  if (FieldSpan(text, kFieldCertificate, &start, &n) && n) decoded = Base64Decode(&bytes, text + start, n);
  std::free(text);
  if (decoded <= 0) {
    std::free(bytes);
    return false;
  }
  *der = bytes;
  *length = static_cast<u32>(decoded);
  return true;
}

CertificateRecord* WrapGetCertificate(const char* thumbprint) {
  u8* der = nullptr;
  u32 length = 0;
  if (!GetWrapRecordCertificate(thumbprint, &der, &length)) return nullptr;
  CertificateRecord* record = CertificateCreate(der, length);
  std::free(der);
  return record;
}

bool BuildWrapRecordForSlot(const char* cspName, const char* containerName, u32 keySpec, u32 slotId,
                            u32 tokenFlags, const u8* der, u32 length) {
  if (!IsModeWrapping() || slotId == 0) return false;
  TokenListEntry entry{};
  if (!TokenListFind(slotId, nullptr, &entry)) return false;
  // Flags of 0 count as not given, and those of the token list are used.
  if (tokenFlags == 0) tokenFlags = entry.tokenFlags;
  return BuildWrapRecord(cspName, containerName, entry.description, keySpec, entry.label, entry.serialNumber,
                         tokenFlags, der, length);
}

bool WrapListUpdatePinState(const char* cspName, const char* containerName, u32 tokenFlags) {
  if (!IsModeWrapping()) return false;
  const u32 key = WrapRecordKey(cspName, containerName);
  ProcessContext* ctx = ContextGet();
  if (!ctx || key == 0) return false;
  const std::string names = Names(cspName, containerName);
  if (!IsWrapListRemote(false)) {
    IndexLock lock(kWrapListLock);
    // Flags outside the mask survive the update. When no record has these names, UpdateNumber gets
    // null and answers false.
    return UpdateNumber(FindByNames(ctx, key, names.c_str()), kFieldTokenFlags, tokenFlags, kPinStateMask);
  }
  // The service's update knows only the key, which two containers may
  // share: the container's own record is changed and written back.
  char* text = RemoteRecord(key, 0, names.c_str());
  // A record on the stack lends the text to UpdateNumber, which reads nothing else of it. It is
  // not linked into the list, and the text is freed below.
  WrapRecord record{key, 0, text, nullptr};
  const bool ok = text && UpdateNumber(&record, kFieldTokenFlags, tokenFlags, kPinStateMask) &&
                  g_remote.load()->insert(key, text) == 0;
  std::free(text);
  return ok;
}

bool FindWrapRecordByReader(const char* readerName, char** cspName, char** containerName, u32* keySpec,
                            u8** der, u32* length) {
  // Cleared before the first return, so the cleanup at the end frees just what was set, and a
  // caller can free its outputs after a failure too.
  for (char** out : {cspName, containerName})
    if (out) *out = nullptr;
  if (der) *der = nullptr;
  if (length) *length = 0;
  if (!readerName || !readerName[0] || !IsModeWrapping()) return false;
  char* text = FindWrapRecordByField(false, kFieldReader, readerName);
  // The bytes come last: BytesOut cleans up after itself, and with no step behind it the cleanup
  // below need not free der. *keySpec may already be written when the certificate fails, so use it
  // only after true.
  const bool ok = text && TextOut(text, kFieldCsp, cspName) && TextOut(text, kFieldContainer, containerName) &&
                  NumberOut(text, kFieldKeySpec, keySpec) && BytesOut(text, kFieldCertificate, der, length);
  std::free(text);
  if (!ok) {
    for (char** out : {cspName, containerName})
      if (out) {
        std::free(*out);
        *out = nullptr;
      }
  }
  return ok;
}

bool GetWrapRecordInfo(const char* cspName, const char* containerName, char** tokenLabel, char** serialNumber,
                       char** slotName, u32* tokenFlags, u8** der, u32* length) {
  for (char** out : {tokenLabel, serialNumber, slotName})
    if (out) *out = nullptr;
  if (der) *der = nullptr;
  if (length) *length = 0;
  if (!cspName || !containerName || !IsModeWrapping()) return false;
  char* text = FindWrapRecordByNames(false, cspName, containerName);
  // A wanted field that is missing fails the whole call, while a null argument skips its field, so
  // a caller can ask for the flags alone. The bytes are decoded last here too, for the same
  // cleanup.
  const bool ok = text && TextOut(text, kFieldLabel, tokenLabel) && TextOut(text, kFieldSerial, serialNumber) &&
                  TextOut(text, kFieldReader, slotName) && NumberOut(text, kFieldTokenFlags, tokenFlags) &&
                  BytesOut(text, kFieldCertificate, der, length);
  std::free(text);
  if (!ok) {
    for (char** out : {tokenLabel, serialNumber, slotName})
      if (out) {
        std::free(*out);
        *out = nullptr;
      }
  }
  return ok;
}
