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

namespace {

constexpr u32 kThumbprintLength = 20;
constexpr u32 kSearchRoom = 64;

const char* const kSelectionOptions[] = {"-logon", "-thumbprint", "-certificate", "-slotid",
                                         "-slot",  "-number",     "-token"};

// The value of a certificate object, or an empty vector.
std::vector<u8> CertificateValue(const CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                 CK_OBJECT_HANDLE object) {
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &value, 1) != CKR_OK || value.ulValueLen == 0 ||
      value.ulValueLen > 0x100000)
    return {};
  std::vector<u8> bytes(value.ulValueLen);
  value.pValue = bytes.data();
  if (functions->C_GetAttributeValue(session, object, &value, 1) != CKR_OK) return {};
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
    if (functions->C_FindObjects(session, objects, kSearchRoom, &count) != CKR_OK) count = 0;
    functions->C_FindObjectsFinal(session);
  }
  bool found = false;
  for (CK_ULONG i = 0; i < count && !found; ++i) {
    std::vector<u8> value = CertificateValue(functions, session, objects[i]);
    u8 digest[kThumbprintLength];
    u32 digestLength = sizeof digest;
    if (value.empty() ||
        !CertificateGetSha1(value.data(), static_cast<u32>(value.size()), digest, &digestLength) ||
        digestLength != kThumbprintLength || std::memcmp(digest, thumbprint, kThumbprintLength) != 0)
      continue;
    *certificate = std::move(value);
    found = true;
  }
  functions->C_CloseSession(session);
  return found;
}

CK_SLOT_ID FindByThumbprint(const char* hex, std::vector<u8>* certificate) {
  u8 thumbprint[kThumbprintLength];
  if (HexDecode(hex, StrLength(hex), thumbprint, sizeof thumbprint) != static_cast<int>(kThumbprintLength)) {
    TraceMessage("Dialog - Bad thumbprint '%s'", hex);
    return 0;
  }
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return 0;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  CK_SLOT_ID found = 0;
  for (u32 i = 0; i < count && found == 0; ++i) {
    if (FindOnSlot(functions, slots[i], thumbprint, certificate)) found = slots[i];
  }
  std::free(slots);
  return found;
}

CK_SLOT_ID SelectSlot(const char* text, std::vector<u8>* certificate) {
  std::vector<char> value(StrLength(text) + 1, 0);
  auto get = [&](const char* name) {
    return HelperGetOption(text, name, value.data(), static_cast<u32>(value.size())) && value[0];
  };
  if (HelperHasOption(text, "-logon")) {
    TraceMessage("Dialog - No logon certificate for the token selection");
    return 0;
  }
  if (get("-thumbprint") || get("-certificate")) return FindByThumbprint(value.data(), certificate);
  if (get("-slotid")) return HelperPkcs11ParseSlotId(value.data());
  if (get("-slot")) {
    const CK_SLOT_ID slot = HelperPkcs11FindSlotByLabel(value.data());
    return slot ? slot : HelperPkcs11FindSlotBySerial(value.data());
  }
  if (get("-number") || get("-token")) {
    GuidTextToHex(value.data());
    return HelperPkcs11FindSlotBySerial(value.data());
  }
  return 0;
}

}  // namespace

bool DlgParseTokenSelection(const char* text, CK_SLOT_ID* slot, u8** certificate, u32* length) {
  if (slot) *slot = 0;
  if (certificate) *certificate = nullptr;
  if (length) *length = 0;
  if (!text || !slot) return false;
  bool named = false;
  for (const char* option : kSelectionOptions) named = named || HelperHasOption(text, option);
  if (!named) return false;
  if (HelperPkcs11EnsureInitialized() != CKR_OK) return false;
  std::vector<u8> found;
  CK_SLOT_ID selected = SelectSlot(text, &found);
  if (selected == 0) return false;
  u32 index = 0;
  if (HelperGetOptionNumber(text, "-index", &index) && index != 0xFFFFFFFF) selected += index;
  *slot = selected;
  if (certificate && length && !found.empty()) {
    *certificate = static_cast<u8*>(std::malloc(found.size()));
    if (*certificate) {
      std::memcpy(*certificate, found.data(), found.size());
      *length = static_cast<u32>(found.size());
    }
  }
  return true;
}

namespace {

// The token commands select their token with this form until the dialogs
// bring their own.
[[maybe_unused]] const bool g_selection = (TokenCommandRegisterSelection(DlgParseTokenSelection), true);

}  // namespace
