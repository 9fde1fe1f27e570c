/*
 * Turns the token options of a command text into a slot id and, for a thumbprint, into the
 * certificate's bytes or a list entry. A thumbprint is compared with digests computed from the
 * certificate objects on the tokens, while the other options are looked up as slot id, reader
 * name, label or serial. DlgParseTokenSelection and DlgGetTokenOptions share these lookups but
 * treat a failed thumbprint and "-index" differently. Slot 0 stands for "not found" in the whole
 * file.
 */
#include "agent/TokenSelection.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Encoding.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/TokenCommand.h"
#include "pki/Certificate.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

constexpr u32 kThumbprintLength = 20;
// One search takes this many handles, so at most 64 certificate objects of a token are compared.
constexpr u32 kSearchRoom = 64;

// The presence of one of these makes a text name a token. "-index" is not among them, as it only
// shifts a slot found by another option.
const char* const kSelectionOptions[] = {"-logon", "-thumbprint", "-certificate", "-slotid",
                                         "-slot",  "-number",     "-token"};

// The value of a certificate object, or an empty vector.
std::vector<u8> CertificateValue(const CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                 CK_OBJECT_HANDLE object) {
  // The first call has no buffer and only asks for the length. The limit of 0x100000 (1 MiB) also
  // catches the all-ones length that PKCS#11 uses for an unavailable value, before it becomes an
  // allocation size.
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &value, 1) != CKR_OK || value.ulValueLen == 0 ||
      value.ulValueLen > 0x100000)
    return {};
  std::vector<u8> bytes(value.ulValueLen);
  value.pValue = bytes.data();
  if (functions->C_GetAttributeValue(session, object, &value, 1) != CKR_OK) return {};
  // The second call may report fewer bytes than the first, and the digest must not cover the
  // unused rest.
  bytes.resize(value.ulValueLen);
  return bytes;
}

// The certificate of that thumbprint on the slot's token.
bool FindOnSlot(const CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, const u8* thumbprint,
                std::vector<u8>* certificate) {
  CK_SESSION_HANDLE session = 0;
  if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE search{CKA_CLASS, &certificateClass, sizeof certificateClass};
  CK_OBJECT_HANDLE objects[kSearchRoom];
  CK_ULONG count = 0;
  if (functions->C_FindObjectsInit(session, &search, 1) == CKR_OK) {
    // After a failed search the handles are not filled in, so the count goes to 0 and the loop
    // below reads none. The search is ended in both cases, since the session allows no other while
    // it is active.
    if (functions->C_FindObjects(session, objects, kSearchRoom, &count) != CKR_OK) count = 0;
    functions->C_FindObjectsFinal(session);
  }
  bool found = false;
  for (CK_ULONG i = 0; i < count && !found; ++i) {
    std::vector<u8> value = CertificateValue(functions, session, objects[i]);
    u8 digest[kThumbprintLength];
    u32 digestLength = sizeof digest;
    // An object that cannot be read or hashed is passed over, so one bad certificate does not end
    // the search of the token.
    if (value.empty() ||
        !CertificateGetSha1(value.data(), static_cast<u32>(value.size()), digest, &digestLength) ||
        digestLength != kThumbprintLength || std::memcmp(digest, thumbprint, kThumbprintLength) != 0)
      continue;
    *certificate = std::move(value);
    found = true;
  }
  // Nothing between opening and this line returns early; keep it so, or the session stays open on
  // the token.
  functions->C_CloseSession(session);
  return found;
}

CK_SLOT_ID FindByThumbprint(const char* hex, std::vector<u8>* certificate) {
  u8 thumbprint[kThumbprintLength];
  // The text must decode to exactly 20 bytes, that is 40 hexadecimal digits. Anything else ends
  // here, before a token is read.
  if (HexDecode(hex, StrLength(hex), thumbprint, sizeof thumbprint) != static_cast<int>(kThumbprintLength)) {
    TraceMessage("Dialog - Bad thumbprint '%s'", hex);
    return 0;
  }
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return 0;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  CK_SLOT_ID found = 0;
  // Stops at the first match, so the certificate handed back is the one read from the slot
  // returned.
  for (u32 i = 0; i < count && found == 0; ++i) {
    if (FindOnSlot(functions, slots[i], thumbprint, certificate)) found = slots[i];
  }
  std::free(slots);
  return found;
}

// The slot whose description (the reader's name) is the text, case aside.
CK_SLOT_ID FindSlotByReader(const char* name) {
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(false, &slots);
  CK_SLOT_ID found = 0;
  char description[80];
  for (u32 i = 0; i < count && found == 0; ++i) {
    if (HelperPkcs11GetSlotDescription(slots[i], description, sizeof description) &&
        StrCompareNoCase(description, name) == 0)
      found = slots[i];
  }
  std::free(slots);
  return found;
}

// The slot that "-slotid", "-slot", "-number" or "-token" names; *indexed
// tells whether "-index" counts for it.
CK_SLOT_ID SelectSlotByName(const char* text, bool* indexed) {
  *indexed = false;
  // No option value can be longer than the text it stands in, so this size fits each of them.
  std::vector<char> value(StrLength(text) + 1, 0);
  auto get = [&](const char* name) {
    // An option that is present with an empty value counts as absent, and the next one gets its
    // turn.
    return HelperGetOption(text, name, value.data(), static_cast<u32>(value.size())) && value[0];
  };
  if (get("-slotid")) return HelperPkcs11ParseSlotId(value.data());
  *indexed = true;
  // The value is tried as reader name, then as label, then as serial. When all three fail the
  // answer is 0, and "-number" or "-token" in the same text are not consulted.
  if (get("-slot")) {
    CK_SLOT_ID slot = FindSlotByReader(value.data());
    if (!slot) slot = HelperPkcs11FindSlotByLabel(value.data());
    return slot ? slot : HelperPkcs11FindSlotBySerial(value.data());
  }
  // Both options fill the same buffer and "-token" is read only when "-number" gave nothing, so
  // the buffer holds the one that counted.
  if (get("-number") || get("-token")) {
    GuidTextToHex(value.data());
    return HelperPkcs11FindSlotBySerial(value.data());
  }
  return 0;
}

bool GetThumbprintOption(const char* text, std::vector<char>* value) {
  value->assign(StrLength(text) + 1, 0);
  const u32 size = static_cast<u32>(value->size());
  return (HelperGetOption(text, "-thumbprint", value->data(), size) && (*value)[0]) ||
         (HelperGetOption(text, "-certificate", value->data(), size) && (*value)[0]);
}

CK_SLOT_ID SelectSlot(const char* text, std::vector<u8>* certificate, bool* indexed) {
  *indexed = false;
  if (HelperHasOption(text, "-logon")) {
    TraceMessage("Dialog - No logon certificate for the token selection");
    return 0;
  }
  std::vector<char> value;
  // A thumbprint decides alone: without a match the result is 0, even when "-slot" or another name
  // is given too.
  if (GetThumbprintOption(text, &value)) return FindByThumbprint(value.data(), certificate);
  return SelectSlotByName(text, indexed);
}

bool NamesToken(const char* text) {
  for (const char* option : kSelectionOptions) {
    if (HelperHasOption(text, option)) return true;
  }
  return false;
}

}  // namespace

bool DlgParseTokenSelection(const char* text, CK_SLOT_ID* slot, u8** certificate, u32* length) {
  if (slot) *slot = 0;
  if (certificate) *certificate = nullptr;
  if (length) *length = 0;
  // The outputs are cleared before this check, so each return of false leaves them at 0 and null.
  if (!text || !slot || !NamesToken(text)) return false;
  if (HelperPkcs11EnsureInitialized() != CKR_OK) return false;
  std::vector<u8> found;
  bool indexed = false;
  CK_SLOT_ID selected = SelectSlot(text, &found, &indexed);
  if (selected == 0) return false;
  u32 index = 0;
  // The index is added to the slot id itself: slot 5 with "-index 2" gives 7. The value 0xFFFFFFFF
  // counts as no index. How the slot was found does not matter here, unlike in DlgGetTokenOptions.
  if (HelperGetOptionNumber(text, "-index", &index) && index != 0xFFFFFFFF) selected += index;
  *slot = selected;
  if (certificate && length && !found.empty()) {
    *certificate = static_cast<u8*>(std::malloc(found.size()));
    // Without memory for the copy the call still succeeds with the slot, leaving the certificate
    // null and its length 0.
    if (*certificate) {
      std::memcpy(*certificate, found.data(), found.size());
      *length = static_cast<u32>(found.size());
    }
  }
  return true;
}

bool DlgGetTokenOptions(const char* text, u32* slotId, CertListEntry** certificates) {
  if (slotId) *slotId = 0;
  if (certificates) *certificates = nullptr;
  if (!text) return false;
  if (NamesToken(text) && !HelperPkcs11IsWrapperInitialized() && HelperPkcs11EnsureInitialized() != CKR_OK)
    return false;
  if (certificates) {
    std::vector<char> value;
    if (HelperHasOption(text, "-logon")) {
      TraceMessage("Dialog - No logon certificate for the token selection");
    } else if (GetThumbprintOption(text, &value)) {
      // The token list is asked first; the tokens themselves are searched only when it has no such
      // entry.
      CertListEntry* entry = TokenListFindByThumbprint(value.data());
      if (!entry) {
        // A token the list does not show yet: its certificate objects.
        std::vector<u8> der;
        const CK_SLOT_ID slot = FindByThumbprint(value.data(), &der);
        if (slot) {
          CertListEntry* read = CertListReadSlot(static_cast<u32>(slot), nullptr);
          // The entry is copied out before the list read from the slot is freed, so the caller's
          // entry does not hang on that list.
          entry = CertListCopyEntry(CertListFindByText(read, value.data()));
          CertListFree(read);
        }
      }
      if (entry) {
        *certificates = entry;
        if (slotId) *slotId = entry->slotId;
        return true;
      }
    }
  }
  // A thumbprint without a match also arrives here, so a "-slot" or "-number" beside it can still
  // give the slot. Without a list asked for, the thumbprint is not looked at.
  if (!slotId) return false;
  bool indexed = false;
  u32 slot = static_cast<u32>(SelectSlotByName(text, &indexed));
  u32 index = 0;
  // A slot 5 found by "-number" becomes 7 with "-index 2", while one given by "-slotid" stays 5. A
  // failed lookup is not shifted, else 0 plus the index would pass for a slot.
  if (slot && indexed && HelperGetOptionNumber(text, "-index", &index) && index != 0xFFFFFFFF) slot += index;
  *slotId = slot;
  return slot != 0;
}

u32 DlgFindSlotOfCertificate(const u8* certificate, u32 length, u32 firstSlot) {
  u8 thumbprint[kThumbprintLength];
  u32 digestLength = sizeof thumbprint;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!certificate || !length || !functions ||
      !CertificateGetSha1(certificate, length, thumbprint, &digestLength) || digestLength != kThumbprintLength)
    return 0;
  std::vector<u8> found;
  if (firstSlot && FindOnSlot(functions, firstSlot, thumbprint, &found)) return firstSlot;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  u32 slot = 0;
  for (u32 i = 0; i < count && slot == 0; ++i) {
    // The first slot was already searched above, so its token is not read a second time.
    if (slots[i] != firstSlot && FindOnSlot(functions, slots[i], thumbprint, &found)) slot = static_cast<u32>(slots[i]);
  }
  std::free(slots);
  return slot;
}

namespace {

// The token commands select their token with this form until the dialogs
// bring their own.
[[maybe_unused]] const bool g_selection = (TokenCommandRegisterSelection(DlgParseTokenSelection), true);

}  // namespace
