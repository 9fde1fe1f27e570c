/*
 * Keeps certificates and the data of their tokens in linked lists of heap entries, where an entry
 * owns its certificate record, its texts, its key id and a list of children. Entries are made from
 * PKCS#11 slots, from DER bytes, by copying, or from a text form of base64 fields. Functions that
 * may change a list return its head, which the caller must use in place of the old one. Two
 * registered hooks, shared by the process, choose a provider for a certificate and replace the
 * reading of a source. The last part hands such entries to the logon code as its credential
 * records, registered during static initialisation.
 */
#include "tokens/CertList.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Buffer.h"
#include "core/Encoding.h"
#include "core/LogonRecord.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "platform/RemoteSession.h"
#include "system/LoadWTS.h"
#include "tokens/TokenList.h"

namespace {

// Certificate, provider name and type, container, key spec, slot, reader, serial, token flags, one
// text that is written as null and not read back, and flags.
constexpr u32 kTextFields = 11;
constexpr u32 kSlotDescriptionSize = 64;
constexpr u32 kContainerNameSize = 256;

// Registering and reading may happen on different threads. A reader loads the pointer once into a
// local, so the one it tests is the one it calls.
std::atomic<CertListProviderFor> g_providerFor{nullptr};
std::atomic<CertListSourceReader> g_sourceReader{nullptr};

char* CopyText(const char* text) {
  if (!text) return nullptr;
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy) std::memcpy(copy, text, length + 1);
  return copy;
}

// The key id with the NUL kept after its bytes.
bool CopyKeyId(const u8* keyId, u32 length, CertListEntry* entry) {
  // A null key id is a success and leaves the entry without one. A non-null id of length 0 still
  // allocates one byte, so the pointer is set while the length is 0.
  if (!keyId) return true;
  entry->keyId = static_cast<u8*>(std::malloc(static_cast<size_t>(length) + 1));
  if (!entry->keyId) return false;
  if (length) std::memcpy(entry->keyId, keyId, length);
  entry->keyId[length] = 0;
  entry->keyIdLength = length;
  return true;
}

// The zeroed memory makes every pointer null, which lets CertListFreeEntry release an entry that
// is only partly filled.
CertListEntry* NewEntry() { return static_cast<CertListEntry*>(std::calloc(1, sizeof(CertListEntry))); }

// The cast is there because GetData is called on a non-const certificate. Callers do not free the
// bytes; they use them while the record lives.
bool CertificateDer(const CertificateRecord* record, const u8** der, u32* length) {
  if (!record) return false;
  u8* bytes = nullptr;
  if (const_cast<CertificateRecord*>(record)->cert.GetData(&bytes, length) != 0 || !bytes || !*length)
    return false;
  *der = bytes;
  return true;
}

// Asks twice, as PKCS#11 provides: with a null pValue the call returns only the length, then the
// sized buffer is filled.
bool ReadAttribute(const CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::vector<u8>* value) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
      a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return false;
  value->assign(a.ulValueLen, 0);
  // An empty value ends here, because data() of an empty vector may be null and the second call
  // would again ask for the length only.
  if (a.ulValueLen == 0) return true;
  a.pValue = value->data();
  return functions->C_GetAttributeValue(session, object, &a, 1) == CKR_OK;
}

// Exactly one public-key token object of the slot carries the key id.
bool HasSinglePublicKey(u32 slotId, const u8* keyId, u32 keyIdLength) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !slotId) return false;
  CK_SESSION_HANDLE session = 0;
  if (functions->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return false;
  CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[3] = {{CKA_CLASS, &publicKey, sizeof publicKey},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_ID, const_cast<u8*>(keyId), keyIdLength}};
  CK_OBJECT_HANDLE found[2] = {};
  CK_ULONG count = 0;
  bool single = false;
  // Two handles are enough to tell one object from several. The search has to be ended once it was
  // started, or it would stay active in the session. A search that fails counts as not single.
  if (functions->C_FindObjectsInit(session, search, 3) == CKR_OK) {
    single = functions->C_FindObjects(session, found, 2, &count) == CKR_OK && count == 1;
    functions->C_FindObjectsFinal(session);
  }
  functions->C_CloseSession(session);
  return single;
}

// The slot's description without its trailing blanks; empty when unknown.
std::string SlotDescription(const CK_FUNCTION_LIST* functions, u32 slotId) {
  CK_SLOT_INFO info{};
  if (functions->C_GetSlotInfo(slotId, &info) != CKR_OK) return std::string();
  // The field is 64 bytes padded with blanks and has no terminator, so the length must be given
  // explicitly.
  std::string text(reinterpret_cast<const char*>(info.slotDescription), kSlotDescriptionSize);
  const size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  // Covers a module that pads with NUL bytes instead: the text is cut at the first one. Without a
  // NUL, find returns npos and the whole text is kept.
  return text.substr(0, text.find('\0'));
}

// The link that holds the entry, searched depth first; null when absent.
CertListEntry** LinkOf(CertListEntry** link, const CertListEntry* entry) {
  // Returns the address of the pointer that leads to the entry, be it the head, a next or a
  // children field. The caller can then unlink with one assignment and no special case for the
  // first entry.
  for (; *link; link = &(*link)->next) {
    if (*link == entry) return link;
    if (CertListEntry** inner = LinkOf(&(*link)->children, entry)) return inner;
  }
  return nullptr;
}

// For an empty list this is the address of the head itself, so storing through it makes the new
// entry the list.
CertListEntry** Tail(CertListEntry** link) {
  while (*link) link = &(*link)->next;
  return link;
}

// A copy of every field but the children; null when memory runs out.
CertListEntry* CopyFields(const CertListEntry* entry) {
  CertListEntry* copy = NewEntry();
  if (!copy) return nullptr;
  copy->certificate = entry->certificate ? CertificateDuplicate(entry->certificate) : nullptr;
  copy->providerName = CopyText(entry->providerName);
  copy->providerType = entry->providerType;
  copy->containerName = CopyText(entry->containerName);
  copy->keySpec = entry->keySpec;
  copy->slotId = entry->slotId;
  copy->readerName = CopyText(entry->readerName);
  copy->tokenSerial = CopyText(entry->tokenSerial);
  copy->tokenFlags = entry->tokenFlags;
  copy->flags = entry->flags;
  const bool keyIdCopied = CopyKeyId(entry->keyId, entry->keyIdLength, copy);
  // A null copy of a field that was set means that memory ran out. The partial copy is released,
  // so callers never get an entry with a text silently lost.
  const bool complete =
      keyIdCopied && (!entry->certificate || copy->certificate) &&
      (!entry->providerName || copy->providerName) && (!entry->containerName || copy->containerName) &&
      (!entry->readerName || copy->readerName) && (!entry->tokenSerial || copy->tokenSerial);
  if (!complete) {
    CertListFreeEntry(copy);
    return nullptr;
  }
  return copy;
}

// A whole copy of the list: every entry with its children.
CertListEntry* CopyTree(const CertListEntry* list) {
  CertListEntry* copy = nullptr;
  // The tail points at the field that takes the next copy, first the head and then each next,
  // which keeps the order of the source.
  CertListEntry** tail = &copy;
  for (; list; list = list->next) {
    CertListEntry* entry = CopyFields(list);
    if (!entry) break;
    entry->children = CopyTree(list->children);
    *tail = entry;
    tail = &entry->next;
  }
  return copy;
}

// A serial number outweighs the slot. Asked for slot 5 and serial "12", an entry of slot 5 with
// serial "34" is refused, while one of slot 5 without a serial is accepted by its slot. With
// neither given, every entry matches.
bool Matches(const CertListEntry* entry, u32 slotId, const char* tokenSerial) {
  const bool serialGiven = tokenSerial && tokenSerial[0];
  if (slotId == 0 && !serialGiven) return true;
  if (serialGiven && entry->tokenSerial && entry->tokenSerial[0])
    return std::strcmp(entry->tokenSerial, tokenSerial) == 0;
  if (slotId == 0) return false;
  // Both sides are reduced to their main slot, so entries read through different slots of one main
  // slot belong together.
  return entry->slotId != 0 && GetMainSlotId(entry->slotId) == GetMainSlotId(slotId);
}

// ---- The text form ----

bool AppendField(CBuffer* buffer, bool first, const void* bytes, u32 length) {
  // The comma is written even for an empty field, so later fields keep their position. Base64 uses
  // neither ',' nor ';', which leaves both free as separators.
  if (!first && buffer->AppendByte(',') != CKR_OK) return false;
  if (length == 0) return true;
  char* encoded = Base64Encode(bytes, length);
  if (!encoded) return false;
  const bool ok = buffer->AppendText(encoded) == CKR_OK;
  std::free(encoded);
  return ok;
}

bool AppendText(CBuffer* buffer, const char* text) {
  // A null text is written as a single NUL byte, just as an empty text is with its terminator.
  // ReadText therefore returns null for both.
  static const char kNul = 0;
  if (!text) return AppendField(buffer, false, &kNul, 1);
  return AppendField(buffer, false, text, static_cast<u32>(std::strlen(text) + 1));
}

bool AppendNumber(CBuffer* buffer, u32 value) {
  // Lowest byte first, whatever the processor: 258 becomes 02 01 00 00.
  const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                       static_cast<u8>(value >> 24)};
  return AppendField(buffer, false, bytes, 4);
}

u32 ReadNumber(const std::string& field) {
  u8 bytes[4] = {};
  // A missing or undecodable field counts as 0.
  if (field.empty() || Base64DecodeTo(bytes, 4, field.data(), static_cast<u32>(field.size())) < 0) return 0;
  // The top byte is widened to unsigned before the shift, since 128 or more shifted by 24 would
  // run into the sign bit of an int.
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<u32>(bytes[3]) << 24);
}

// The bytes up to their first NUL; null for an empty text.
char* ReadText(const std::string& field) {
  if (field.empty()) return nullptr;
  u8* bytes = nullptr;
  const int n = Base64Decode(&bytes, field.data(), static_cast<u32>(field.size()));
  char* text = nullptr;
  if (n > 0 && bytes[0]) text = CopyText(reinterpret_cast<char*>(bytes));
  std::free(bytes);
  return text;
}

// Yields at least one field and keeps empty ones: "a,,b" gives "a", "" and "b", and a separator at
// the end gives a last empty field.
std::vector<std::string> SplitFields(const char* text, size_t length, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const void* found = std::memchr(text + start, separator, length - start);
    const size_t stop = found ? static_cast<const char*>(found) - text : length;
    fields.emplace_back(text + start, stop - start);
    if (!found) break;
    start = stop + 1;
  }
  return fields;
}

// One entry of its text; null when its certificate cannot be read.
CertListEntry* EntryFromFields(const std::string& text) {
  std::vector<std::string> fields = SplitFields(text.data(), text.size(), ',');
  // Texts with fewer fields are filled up with empty ones, read as null or 0, and surplus fields
  // are dropped. The fixed indexes below are valid for that reason.
  fields.resize(kTextFields);
  u8* der = nullptr;
  const int n =
      fields[0].empty() ? -1 : Base64Decode(&der, fields[0].data(), static_cast<u32>(fields[0].size()));
  CertificateRecord* record = n > 0 ? CertificateCreate(der, static_cast<u32>(n)) : nullptr;
  std::free(der);
  if (!record) return nullptr;
  CertListEntry* entry = NewEntry();
  if (!entry) {
    // The record belongs to no entry yet, so CertListFreeEntry could not release it.
    CertificateFree(record);
    return nullptr;
  }
  entry->certificate = record;
  entry->providerName = ReadText(fields[1]);
  entry->providerType = ReadNumber(fields[2]);
  entry->containerName = ReadText(fields[3]);
  entry->keySpec = ReadNumber(fields[4]);
  entry->slotId = ReadNumber(fields[5]);
  entry->readerName = ReadText(fields[6]);
  entry->tokenSerial = ReadText(fields[7]);
  entry->tokenFlags = ReadNumber(fields[8]);
  // Field 9 is skipped: CertListEntryToText writes a null text in that place.
  entry->flags = ReadNumber(fields[10]);
  return entry;
}

}  // namespace

// ---- Reading the tokens ----

CertListEntry* CertListAddDer(CertListEntry* list, const char* providerName, u32 providerType, u32 slotId,
                              const char* readerName, const char* tokenSerial, u32 tokenFlags,
                              const u8* keyId, u32 keyIdLength, u32 flags, const u8* der, u32 derLength) {
  if (!der || !derLength) return list;
  CertificateRecord* record = CertificateCreate(der, derLength);
  if (!record) return list;
  record->tag = slotId;
  // The record takes the key id only if it is shorter than its fixed array. A longer one is left
  // out there, while the list entry still receives it in full.
  if (keyId && keyIdLength && keyIdLength < kCertificateIdentifierSize) {
    std::memcpy(record->identifier, keyId, keyIdLength);
    record->identifierLength = keyIdLength;
  }
  // A name of one character is no name: the provider that reaches the key.
  char* chosen = nullptr;
  if (!providerName || std::strlen(providerName) <= 1) {
    // The type given with an unusable name is dropped, so that it cannot be paired with the
    // provider the hook chooses. Without a hook the certificate is listed with no provider.
    providerType = 0;
    const CertListProviderFor providerFor = g_providerFor.load();
    chosen = providerFor ? providerFor(der, derLength, &providerType) : nullptr;
    providerName = chosen;
  }
  char container[kContainerNameSize] = {};
  const bool named = providerName && CertificateContainerName(
                                         providerName, der, derLength, reinterpret_cast<const char*>(keyId),
                                         keyId ? keyIdLength : 0, slotId, container, sizeof container);
  // The key spec 0 lets CertListAdd derive it from the certificate. The record is handed over with
  // this call and must not be used afterwards.
  list =
      CertListAdd(list, providerName, providerName ? providerType : 0, named ? container : nullptr, 0, slotId,
                  readerName, tokenSerial, tokenFlags, keyId, keyId ? keyIdLength : 0, flags, record);
  // providerName may point to this text, so it can be freed only after CertListAdd has made its
  // own copy.
  std::free(chosen);
  return list;
}

CertListEntry* CertListReadSlotAs(u32 slotId, const char* providerName, u32 providerType,
                                  CertListEntry* list) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return list;
  CK_SESSION_HANDLE session = 0;
  if (functions->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
      CKR_OK)
    return list;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ULONG x509 = CKC_X_509;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[3] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                            {CKA_TOKEN, &yes, 1}};
  const std::vector<CK_OBJECT_HANDLE> objects = HelperPkcs11FindObjects(session, search, 3);
  const std::string reader = SlotDescription(functions, slotId);
  // Adding puts entries in front: on the reversed list, reversed back at
  // the end, they keep the order found after the entries already listed.
  list = CertListReverse(list);
  for (CK_OBJECT_HANDLE object : objects) {
    std::vector<u8> value, id;
    // An object is skipped when either attribute cannot be read or the certificate is empty. An
    // empty key id is accepted and passed on as null.
    if (!ReadAttribute(functions, session, object, CKA_ID, &id) ||
        !ReadAttribute(functions, session, object, CKA_VALUE, &value) || value.empty())
      continue;
    list = CertListAddDer(list, providerName, providerType, slotId, reader.empty() ? nullptr : reader.c_str(),
                          nullptr, 0, id.empty() ? nullptr : id.data(), static_cast<u32>(id.size()), 0,
                          value.data(), static_cast<u32>(value.size()));
  }
  functions->C_CloseSession(session);
  // With A, B listed and C, D found: the list is turned to B, A, adding makes it D, C, B, A, and
  // this last reversal gives A, B, C, D.
  return CertListReverse(list);
}

CertListEntry* CertListReadSlot(u32 slotId, CertListEntry* list) {
  // Without a provider name, CertListAddDer asks the registered hook for each certificate.
  return CertListReadSlotAs(slotId, nullptr, 0, list);
}

void CertListRegisterProviderFor(CertListProviderFor providerFor) { g_providerFor.store(providerFor); }

void CertListRegisterSourceReader(CertListSourceReader reader) { g_sourceReader.store(reader); }

CertListEntry* CertListReadSource(u32 kind, const char* providerName, u32 providerType, u32 slotFilter) {
  // A registered reader takes over completely, even when it returns nothing; the reading below is
  // only the default.
  if (const CertListSourceReader reader = g_sourceReader.load())
    return reader(kind, providerName, providerType, slotFilter);
  // Only the high four bits of the low byte select the source: 0x21 counts as 0x20 and is read
  // from the slots, while 0x10 gives null.
  const u32 source = kind & 0xF0;
  if (source != 0x00 && source != 0x20) return nullptr;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return nullptr;
  CK_ULONG count = 0;
  if (functions->C_GetSlotList(1, nullptr, &count) != CKR_OK || count == 0) return nullptr;
  std::vector<CK_SLOT_ID> slots(count);
  if (functions->C_GetSlotList(1, slots.data(), &count) != CKR_OK) return nullptr;
  CertListEntry* list = nullptr;
  // The second call sets count again, and it may be lower than the first if a token was removed in
  // between. Both limits together keep the loop on slots that were really returned.
  for (CK_ULONG i = 0; i < count && i < slots.size(); ++i) {
    // A filter of 0 takes every slot with a token; otherwise slots that share the filter's main
    // slot are read too.
    if (slotFilter && GetMainSlotId(static_cast<u32>(slots[i])) != GetMainSlotId(slotFilter)) continue;
    list = CertListReadSlotAs(static_cast<u32>(slots[i]), providerName, providerType, list);
  }
  return list;
}

// ---- Adding and merging ----

CertListEntry* CertListAdd(CertListEntry* list, const char* providerName, u32 providerType,
                           const char* containerName, u32 keySpec, u32 slotId, const char* readerName,
                           const char* tokenSerial, u32 tokenFlags, const u8* keyId, u32 keyIdLength,
                           u32 flags, CertificateRecord* certificate) {
  // From here on the certificate belongs to this function: on each path it ends up in the new
  // entry or is freed, so the caller must not free it.
  if (!certificate) return list;
  CertListEntry* old = nullptr;
  // Slot 0 searches the entries of any slot, children included, so a certificate is found even if
  // it was listed for another token.
  if (CertListFindCertificate(list, certificate, 0, &old)) {
    // The first entry stands while its key does: a second certificate
    // object of the same key adds nothing.
    if (old->slotId != 0 && HasSinglePublicKey(old->slotId, old->keyId, old->keyIdLength)) {
      CertificateFree(certificate);
      return list;
    }
    // The old entry may be a child, so its link is looked up through the whole tree.
    CertListEntry** link = LinkOf(&list, old);
    *link = old->next;
    // CertListFree walks along next, so the entry must be cut off first or the rest of the list
    // would be freed with it.
    old->next = nullptr;
    CertListFree(old);
  }
  if (keySpec == 0) keySpec = CapiKeySpecForCertificate(certificate);
  if (providerName && containerName) {
    if (readerName)
      TraceMessage("Helper - Certificate '%s/%s' (%s) from '%s'", providerName, containerName,
                   CapiAlgName(keySpec), readerName);
    else
      TraceMessage("Helper - Certificate '%s/%s' (%s)", providerName, containerName, CapiAlgName(keySpec));
  }
  CertListEntry* entry = NewEntry();
  if (!entry) {
    CertificateFree(certificate);
    return list;
  }
  entry->certificate = certificate;
  entry->providerName = CopyText(providerName);
  entry->providerType = providerType;
  entry->containerName = CopyText(containerName);
  entry->keySpec = keySpec;
  entry->slotId = slotId;
  entry->readerName = CopyText(readerName);
  entry->tokenSerial = CopyText(tokenSerial);
  entry->tokenFlags = tokenFlags;
  entry->flags = flags;
  // CopyText gives null both for a null source and for lack of memory; only a null copy of a given
  // text is a failure. The entry then releases the certificate as well.
  const bool complete = CopyKeyId(keyId, keyIdLength, entry) && (!providerName || entry->providerName) &&
                        (!containerName || entry->containerName) && (!readerName || entry->readerName) &&
                        (!tokenSerial || entry->tokenSerial);
  if (!complete) {
    CertListFreeEntry(entry);
    return list;
  }
  // New entries go in front. Callers that need the order found reverse the list around the
  // additions, as CertListReadSlotAs does.
  entry->next = list;
  return entry;
}

CertListEntry* CertListAddCertificate(CertListEntry* list, CertificateRecord* certificate) {
  return CertListAdd(list, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, certificate);
}

CertListEntry* CertListMerge(CertListEntry* list, const CertListEntry* other) {
  std::vector<const CertListEntry*> wanted;
  // The entries are gathered before anything is appended, so this walk cannot run into copies that
  // the merge itself adds.
  for (; other; other = other->next) wanted.push_back(other);
  CertListEntry** tail = Tail(&list);
  for (const CertListEntry* entry : wanted) {
    CertListEntry* present = nullptr;
    // The search covers the growing list, so a certificate that occurs twice in the other list is
    // added once. Entries without a certificate are passed over.
    if (!entry->certificate || CertListFindCertificate(list, entry->certificate, 0, &present)) continue;
    // Copies are taken without their children, and the other list remains the caller's.
    CertListEntry* copy = CopyFields(entry);
    if (!copy) break;
    *tail = copy;
    tail = &copy->next;
  }
  return list;
}

CertListEntry* CertListMergeEntry(CertListEntry* list, const CertListEntry* entry) {
  if (!entry) return list;
  // A shallow copy on the stack, its next cleared so that only this entry is merged. It shares its
  // pointers with the original and must not be freed.
  CertListEntry single = *entry;
  single.next = nullptr;
  return CertListMerge(list, &single);
}

CertListEntry* CertListAppend(CertListEntry* list, CertListEntry* other) {
  // The entries are linked, not copied, so the other list has no separate owner afterwards. It
  // must not already be part of this list, or the chain would become a loop.
  if (!list) return other;
  *Tail(&list) = other;
  return list;
}

CertListEntry* CertListReverse(CertListEntry* list) {
  CertListEntry* reversed = nullptr;
  while (list) {
    CertListEntry* next = list->next;
    // Only the next pointers change, in place; the caller's old head is the last entry afterwards.
    list->next = reversed;
    reversed = list;
    list = next;
  }
  return reversed;
}

CertListEntry* CertListRemoveEntry(CertListEntry* list, CertListEntry* entry) {
  // Finds the entry by its address and among the top-level entries only. It is unlinked but not
  // freed, so the caller has to release it; an entry that is not found leaves the list as it was.
  for (CertListEntry** link = &list; *link; link = &(*link)->next) {
    if (*link != entry) continue;
    *link = entry->next;
    entry->next = nullptr;
    break;
  }
  return list;
}

CertListEntry* CertListRemoveCertificate(CertListEntry* list, CertificateRecord* certificate) {
  if (!certificate) return list;
  for (CertListEntry** link = &list; *link; link = &(*link)->next) {
    CertListEntry* entry = *link;
    // Compares the certificates, not the addresses. The first equal top-level entry is removed
    // and, unlike in CertListRemoveEntry, freed.
    if (!CertificateIsEqual(entry->certificate, certificate)) continue;
    *link = entry->next;
    entry->next = nullptr;
    CertListFree(entry);
    break;
  }
  return list;
}

// ---- Copies ----

CertListEntry* CertListCopyMatching(const CertListEntry* list, u32 slotId, const char* tokenSerial) {
  CertListEntry* copy = nullptr;
  CertListEntry** tail = &copy;
  for (; list; list = list->next) {
    // The filter applies to top-level entries; the children of a match are copied without being
    // tested.
    if (!Matches(list, slotId, tokenSerial)) continue;
    CertListEntry* entry = CopyFields(list);
    // When memory runs out the copy ends here, and the entries copied so far are returned.
    if (!entry) break;
    entry->children = CopyTree(list->children);
    *tail = entry;
    tail = &entry->next;
  }
  return copy;
}

CertListEntry* CertListCopy(const CertListEntry* list) { return CertListCopyMatching(list, 0, nullptr); }

CertListEntry* CertListCopyForSlot(const CertListEntry* list, u32 slotId) {
  return CertListCopyMatching(list, slotId, nullptr);
}

// The children are not copied and the copy's next is null, so it is a list of one entry.
CertListEntry* CertListCopyEntry(const CertListEntry* entry) { return entry ? CopyFields(entry) : nullptr; }

// ---- Queries ----

u32 CertListCount(const CertListEntry* list) {
  u32 count = 0;
  for (; list; list = list->next) ++count;
  return count;
}

bool CertListEqual(const CertListEntry* a, const CertListEntry* b) {
  // Only the certificates count, and their order matters: A, B differs from B, A. Both lists must
  // end together, so A does not equal A, B.
  for (; a && b; a = a->next, b = b->next) {
    if (!CertificateIsEqual(a->certificate, b->certificate)) return false;
  }
  return !a && !b;
}

bool CertListFindDer(CertListEntry* list, const u8* der, u32 length, u32 slotId, CertListEntry** entry) {
  if (entry) *entry = nullptr;
  if (!der || !length) return false;
  for (; list; list = list->next) {
    const u8* own = nullptr;
    u32 ownLength = 0;
    // The lengths are compared first because memcmp reads that many bytes from both sides.
    if (CertificateDer(list->certificate, &own, &ownLength) && ownLength == length &&
        std::memcmp(own, der, length) == 0 && (slotId == 0 || list->slotId == slotId)) {
      if (entry) *entry = list;
      return true;
    }
    // An entry's children are searched before its next sibling. The inner call clears the result
    // again, which loses nothing, as a match would already have returned.
    if (CertListFindDer(list->children, der, length, slotId, entry)) return true;
  }
  return false;
}

bool CertListFindCertificate(CertListEntry* list, CertificateRecord* certificate, u32 slotId,
                             CertListEntry** entry) {
  if (entry) *entry = nullptr;
  const u8* der = nullptr;
  u32 length = 0;
  if (!CertificateDer(certificate, &der, &length)) return false;
  // The comparison is by encoded bytes, so a different record object of the same certificate is
  // found too.
  return CertListFindDer(list, der, length, slotId, entry);
}

bool CertListFindEntry(CertListEntry* list, const CertListEntry* wanted, u32 slotId, CertListEntry** entry) {
  if (entry) *entry = nullptr;
  return wanted && CertListFindCertificate(list, wanted->certificate, slotId, entry);
}

CertListEntry* CertListFindNewest(CertListEntry* list) {
  CertListEntry* newest = nullptr;
  for (; list; list = list->next) {
    // Skipping entries without a certificate also keeps newest->certificate from being null in the
    // comparison below. Of equal times the first entry stays.
    if (!list->certificate) continue;
    // Kept only while its time is known to be no earlier: a time that
    // cannot be compared replaces the choice.
    if (!newest || !newest->certificate->cert.IsNotBeforeNotEarlier(list->certificate->cert)) newest = list;
  }
  return newest;
}

CertListEntry* CertListFindByText(CertListEntry* list, const char* hexText) {
  if (!hexText || !hexText[0]) return nullptr;
  u8* id = nullptr;
  u32 idLength = 0;
  // The text may be a key id or a thumbprint, both hexadecimal. If it cannot be decoded, the
  // thumbprint comparison is still tried.
  const bool decoded = HexDecodeDup(hexText, &id, &idLength);
  CertListEntry* found = nullptr;
  // Only top-level entries are looked at, and the first match ends the search.
  for (; list && !found; list = list->next) {
    const bool idMatch = decoded && list->keyId && list->keyIdLength == idLength &&
                         std::memcmp(list->keyId, id, idLength) == 0;
    if (idMatch || (list->certificate && list->certificate->cert.MatchThumbprint(hexText))) found = list;
  }
  std::free(id);
  return found;
}

// ---- Releasing ----

void CertListFreeEntry(CertListEntry* entry) {
  if (!entry) return;
  // Frees the children and all below them, but not the entry's own next. The caller must have
  // saved or unlinked the rest of the list before.
  CertListFree(entry->children);
  if (entry->certificate) CertificateFree(entry->certificate);
  std::free(entry->providerName);
  std::free(entry->containerName);
  std::free(entry->readerName);
  std::free(entry->tokenSerial);
  std::free(entry->keyId);
  std::free(entry);
}

void CertListFree(CertListEntry* list) {
  while (list) {
    // Read before the entry is freed, since the entry holds the link to the rest.
    CertListEntry* next = list->next;
    CertListFreeEntry(list);
    list = next;
  }
}

bool CertListSetText(char** field, const char* text) {
  // The copy is made before the old text is freed: the new text may lie inside the old one, and on
  // failure the field keeps its value. A null text clears the field.
  char* copy = CopyText(text);
  if (text && !copy) return false;
  std::free(*field);
  *field = copy;
  return true;
}

// ---- The text form ----

bool CertListEntryToText(const CertListEntry* entry, CBuffer* buffer) {
  if (!entry || !buffer) return false;
  const u8* der = nullptr;
  u32 length = 0;
  // Without a certificate the first field stays empty. Such a text can be written, but
  // EntryFromFields gives null for it.
  if (!CertificateDer(entry->certificate, &der, &length)) length = 0;
  // The order has to agree with the indexes in EntryFromFields. The chain stops at the first
  // failure, and what was appended before stays in the buffer.
  return AppendField(buffer, true, der, length) && AppendText(buffer, entry->providerName) &&
         AppendNumber(buffer, entry->providerType) && AppendText(buffer, entry->containerName) &&
         AppendNumber(buffer, entry->keySpec) && AppendNumber(buffer, entry->slotId) &&
         AppendText(buffer, entry->readerName) && AppendText(buffer, entry->tokenSerial) &&
         AppendNumber(buffer, entry->tokenFlags) && AppendText(buffer, nullptr) &&
         AppendNumber(buffer, entry->flags);
}

char* CertListEntryToString(const CertListEntry* entry, u32* length) {
  if (length) *length = 0;
  CBuffer text;
  // The terminator is part of the length returned, and CertListFromText demands it at the end of
  // its data. The caller frees the copy.
  if (!CertListEntryToText(entry, &text) || text.AppendByte(0) != CKR_OK) return nullptr;
  char* copy = static_cast<char*>(std::malloc(text.GetLength()));
  if (!copy) return nullptr;
  std::memcpy(copy, text.GetData(), text.GetLength());
  if (length) *length = text.GetLength();
  return copy;
}

CertListEntry* CertListFromText(const u8* data, u32 length) {
  // The data must end with a NUL, which is then left out of the splitting.
  if (!data || length < 2 || data[length - 1] != 0) return nullptr;
  const std::vector<std::string> texts = SplitFields(reinterpret_cast<const char*>(data), length - 1, ';');
  CertListEntry* list = nullptr;
  CertListEntry** tail = &list;
  // The position counts unreadable texts too, so the trace names the place in the data and not in
  // the resulting list. A bad text is skipped and the rest is still read.
  for (u32 position = 0; position < texts.size(); ++position) {
    CertListEntry* entry = EntryFromFields(texts[position]);
    if (!entry) {
      TraceMessage("CSP - Bad certificate store data at position %u", position);
      continue;
    }
    *tail = entry;
    tail = &entry->next;
  }
  return list;
}

CertListEntry* CertListEntryFromText(const char* text) { return text ? EntryFromFields(text) : nullptr; }

// ---- The logon credential records ----

namespace {

CertRecord* LogonRecordFromText(const char* text) {
  // The logon code knows an entry only as a CertRecord pointer. The casts merely rename it, so a
  // record handed back has to be a CertListEntry made by the list functions.
  return reinterpret_cast<CertRecord*>(CertListEntryFromText(text));
}

char* LogonRecordToText(const CertRecord* record) {
  return CertListEntryToString(reinterpret_cast<const CertListEntry*>(record), nullptr);
}

// Frees the record and whatever is linked behind it, so a record taken out of a list must have its
// next cleared.
void LogonRecordFree(CertRecord* record) { CertListFree(reinterpret_cast<CertListEntry*>(record)); }

const CertListEntry* AsEntry(const CertRecord* record) { return reinterpret_cast<const CertListEntry*>(record); }

// The token list entry of the token holding the record's certificate. A
// question about a record never makes the process read its tokens.
bool CertificateTokenEntry(const CertListEntry* record, TokenListEntry* entry) {
  u8* der = nullptr;
  u32 length = 0;
  return record && record->certificate && TokenListExists() && record->certificate->cert.GetData(&der, &length) == 0 &&
         der && TokenListFindByCertificate(der, length, entry);
}

// By the record's serial number, else by its certificate.
bool RecordTokenEntry(const CertListEntry* record, TokenListEntry* entry) {
  if (record && record->tokenSerial && record->tokenSerial[0] && TokenListExists() &&
      TokenListFindBySerial(record->tokenSerial, entry))
    return true;
  return CertificateTokenEntry(record, entry);
}

// The record keeps no label: it is its token's, valid until this thread's
// next question.
const char* LogonRecordTokenLabel(const CertRecord* record) {
  thread_local char label[sizeof TokenListEntry::label];
  TokenListEntry entry{};
  // Cleared on each call, so a question without an answer does not return the label of the one
  // before.
  label[0] = 0;
  if (RecordTokenEntry(AsEntry(record), &entry)) std::memcpy(label, entry.label, sizeof label);
  return label[0] ? label : nullptr;
}

bool LogonRecordComplete(CertRecord* record) {
  auto* node = reinterpret_cast<CertListEntry*>(record);
  TokenListEntry entry{};
  if (!CertificateTokenEntry(node, &entry)) return false;
  // The slot and token flags are overwritten with the token's present values, while reader name
  // and serial number are filled in only where the record has none.
  node->slotId = entry.slotId;
  node->tokenFlags = entry.tokenFlags;
  if ((!node->readerName || !node->readerName[0]) && entry.description[0]) {
    // The field may hold an allocated empty text, so it is freed before being replaced.
    std::free(node->readerName);
    node->readerName = CopyText(entry.description);
  }
  if ((!node->tokenSerial || !node->tokenSerial[0]) && entry.serialNumber[0]) {
    std::free(node->tokenSerial);
    node->tokenSerial = CopyText(entry.serialNumber);
  }
  return true;
}

bool LogonTokenLabelByCertificate(const CertRecord* record, char* buffer, u32 size) {
  TokenListEntry entry{};
  // A label that does not fit is refused, not cut: eight characters need a size of at least 9.
  // This also bounds the strcpy below.
  if (!buffer || size == 0 || !CertificateTokenEntry(AsEntry(record), &entry) || std::strlen(entry.label) >= size)
    return false;
  std::strcpy(buffer, entry.label);
  return buffer[0] != 0;
}

// The token's certificate it used last, else its first.
CertRecord* LogonTokenRecordByName(const char* label) {
  if (!label || !label[0] || !TokenListExists()) return nullptr;
  TokenListEntry* entries = nullptr;
  const u32 count = TokenListGetEntries(true, &entries);
  u32 slot = 0;
  // The first token with this label and a slot other than 0 ends the loop.
  for (u32 i = 0; i < count && entries && !slot; ++i)
    if (std::strcmp(entries[i].label, label) == 0) slot = entries[i].slotId;
  std::free(entries);
  CertListEntry* list = slot ? TokenListGetCertificates(slot) : nullptr;
  // The first certificate is the fallback. The loop runs to the end of the list, so of several
  // entries with the flag the last one wins.
  CertListEntry* chosen = list;
  for (CertListEntry* node = list; node; node = node->next)
    if (node->flags & 1) chosen = node;
  // Nothing is left to free here: chosen is null only if the list is empty.
  if (!chosen) return nullptr;
  // The chosen node alone leaves the list.
  CertListEntry** link = &list;
  while (*link != chosen) link = &(*link)->next;
  *link = chosen->next;
  // Unlinked first and then cut off, so that freeing the rest does not touch the chosen entry and
  // the caller receives a single record.
  chosen->next = nullptr;
  CertListFree(list);
  return reinterpret_cast<CertRecord*>(chosen);
}

bool LogonCertificateField(const CertRecord* record, u32 field, char* buffer, u32 size) {
  const CertListEntry* node = AsEntry(record);
  if (!buffer || size == 0 || !node || !node->certificate) return false;
  buffer[0] = 0;
  CDerCertificate& cert = node->certificate->cert;
  // Starts as an error, so a field that the switch does not know ends in an empty buffer and
  // false.
  int rv = kDerBadTag;
  switch (field) {
    case kLogonFieldPrincipalName:
      rv = cert.GetAltName(buffer, size, false);
      break;
    case kLogonFieldEmailAttribute:
      rv = cert.GetNameAttribute(true, "1.2.840.113549.1.9.1", buffer, size);
      break;
    case kLogonFieldEmailAltName:
      rv = cert.GetAltName(buffer, size, true);
      break;
    case kLogonFieldSecurityId:
      rv = cert.GetNtdsSecurityId(buffer, size);
      break;
    case kLogonFieldCommonName:
      rv = cert.GetNameAttribute(true, "2.5.4.3", buffer, size);
      break;
    case kLogonFieldThumbprint:
      rv = cert.GetThumbprintHex(buffer, size);
      break;
    default:
      break;
  }
  // A getter that fails may have written part of the text, so the buffer is emptied before it is
  // judged.
  if (rv != kDerOk) buffer[0] = 0;
  return buffer[0] != 0;
}

bool LogonEnumerateSessions(LogonSession** sessions, u32* count) {
  if (!sessions || !count) return false;
  *sessions = nullptr;
  *count = 0;
  CLoadWTS& wts = LoadWTS();
  WtsSessionInfo* found = nullptr;
  u32 n = 0;
  if (!wts.WTSEnumerateSessionsW(nullptr, 0, 1, &found, &n) || !found) return false;
  // At least one element is asked for, because calloc of 0 may return null and would look like
  // lack of memory. The zeroed names are empty until filled.
  auto* out = static_cast<LogonSession*>(std::calloc(n ? n : 1, sizeof(LogonSession)));
  for (u32 i = 0; out && i < n; ++i) {
    char* name = nullptr;
    // A station name that cannot be converted or does not fit is left empty; the session is still
    // listed with its state.
    if (found[i].winStationName && CLoad::ToText(found[i].winStationName, &name) && name &&
        std::strlen(name) < sizeof out[i].winStation)
      std::strcpy(out[i].winStation, name);
    std::free(name);
    out[i].active = found[i].state == kWtsActive;
  }
  // Released before the allocation is checked, so both ways out have given the session array back.
  wts.WTSFreeMemory(found);
  if (!out) return false;
  *sessions = out;
  *count = n;
  return true;
}

// The logon records kept in the cache service are certificate-list entries
// in their text form, completed from the token list.
LogonCredentialServices LogonServices() {
  LogonCredentialServices services{};
  services.CertRecordFromText = LogonRecordFromText;
  services.CertRecordToText = LogonRecordToText;
  services.CertListFree = LogonRecordFree;
  services.RecordTokenLabel = LogonRecordTokenLabel;
  services.CompleteFromTokenList = LogonRecordComplete;
  services.TokenListExists = TokenListExists;
  services.TokenLabelByCertificate = LogonTokenLabelByCertificate;
  services.TokenRecordByName = LogonTokenRecordByName;
  services.GetCertificateField = LogonCertificateField;
  services.EnumerateSessions = LogonEnumerateSessions;
  return services;
}

// Objects in one source file are initialised in the order of their definitions, so this table is
// filled before the next line passes its address. It has static storage, so the address stays
// valid after the registration.
const LogonCredentialServices kLogonServices = LogonServices();

// The comma expression makes the registration the initialiser of a variable, which runs it without
// anyone having to call it.
[[maybe_unused]] const bool g_logonServices = (LogonRegisterCredentialServices(&kLogonServices), true);

}  // namespace
