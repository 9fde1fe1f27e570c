// The provider text and the mechanism lists of the convenience layer.
#include "pkcs11/HelperPkcs11Mechanisms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/KeyGenBackendName.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

constexpr CK_FLAGS kMechanismInHardware = 0x1;  // CKF_HW
constexpr CK_MECHANISM_TYPE kUnreadable = 0xFFFFFFFF;

bool PutText(const std::string& text, char* buffer, u32 size) {
  if (text.empty() || text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// The wrapper runs on our own bodies rather than on another library; a copy
// of our list counts as well.
bool IsBuiltIn(const CK_FUNCTION_LIST* functions) {
  CK_FUNCTION_LIST* own = nullptr;
  if (Pkcs11GetFunctionList(&own) != CKR_OK || !own) return false;
  return own == functions || (own->C_GetInfo && own->C_GetInfo == functions->C_GetInfo);
}

std::string GeneratorNames() {
  char rsa[kGeneratorNameSize] = {};
  char ec[kGeneratorNameSize] = {};
  KeyGenBackendName(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa, sizeof rsa);
  KeyGenBackendName(CKM_EC_KEY_PAIR_GEN, ec, sizeof ec);
  std::string text = rsa;
  if (ec[0] && text != ec) text += text.empty() ? std::string(ec) : ", " + std::string(ec);
  return text;
}

std::string Trimmed(const u8* field, size_t n) {
  std::string text(reinterpret_cast<const char*>(field), n);
  text.erase(text.find_last_not_of(' ') + 1);
  if (size_t end = text.find('\0'); end != std::string::npos) text.erase(end);
  return text;
}

std::string LibraryText(const CK_FUNCTION_LIST* functions) {
  CK_INFO info{};
  if (!functions->C_GetInfo || functions->C_GetInfo(&info) != CKR_OK) return {};
  char versions[32];
  std::snprintf(versions, sizeof versions, " %u.%u/%u.%u", info.libraryVersion.major,
                info.libraryVersion.minor, info.cryptokiVersion.major, info.cryptokiVersion.minor);
  return Trimmed(info.libraryDescription, sizeof info.libraryDescription) + versions;
}

// The entry of the mechanism in the list; null when it is not listed.
const CK_MECHANISM_INFO* Lookup(u32 count, const CK_MECHANISM_TYPE* mechanisms,
                                const CK_MECHANISM_INFO* infos, CK_MECHANISM_TYPE mechanism) {
  if (!mechanisms || !infos || mechanism == kUnreadable) return nullptr;
  for (u32 i = 0; i < count; ++i) {
    if (mechanisms[i] == mechanism) return &infos[i];
  }
  return nullptr;
}

}  // namespace

bool HelperPkcs11GetProviderInfo(char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return false;
  try {
    return PutText(IsBuiltIn(functions) ? GeneratorNames() : LibraryText(functions), buffer, size);
  } catch (...) {
    return false;
  }
}

u32 HelperPkcs11GetMechanisms(CK_SLOT_ID slot, CK_MECHANISM_TYPE** mechanisms, CK_MECHANISM_INFO** infos) {
  if (mechanisms) *mechanisms = nullptr;
  if (infos) *infos = nullptr;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!mechanisms || !infos || !functions || !functions->C_GetMechanismList) return 0;
  CK_ULONG count = 0;
  if (functions->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0) return 0;
  auto* types = static_cast<CK_MECHANISM_TYPE*>(std::calloc(count, sizeof(CK_MECHANISM_TYPE)));
  auto* details = static_cast<CK_MECHANISM_INFO*>(std::calloc(count, sizeof(CK_MECHANISM_INFO)));
  if (!types || !details || functions->C_GetMechanismList(slot, types, &count) != CKR_OK || count == 0) {
    std::free(types);
    std::free(details);
    return 0;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    if (!functions->C_GetMechanismInfo ||
        functions->C_GetMechanismInfo(slot, types[i], &details[i]) != CKR_OK) {
      types[i] = kUnreadable;
      details[i] = CK_MECHANISM_INFO{};
    }
  }
  *mechanisms = types;
  *infos = details;
  return count;
}

bool HelperPkcs11FindMechanism(u32 count, const CK_MECHANISM_TYPE* mechanisms, const CK_MECHANISM_INFO* infos,
                               CK_MECHANISM_TYPE mechanism, u32 keySize) {
  const CK_MECHANISM_INFO* info = Lookup(count, mechanisms, infos, mechanism);
  if (!info) return false;
  return keySize == 0 || (keySize >= info->ulMinKeySize && keySize <= info->ulMaxKeySize);
}

bool HelperPkcs11IsHardwareMechanism(u32 count, const CK_MECHANISM_TYPE* mechanisms,
                                     const CK_MECHANISM_INFO* infos, CK_MECHANISM_TYPE mechanism) {
  const CK_MECHANISM_INFO* info = Lookup(count, mechanisms, infos, mechanism);
  return info && (info->flags & kMechanismInHardware) != 0;
}

bool HelperPkcs11SlotHasMechanism(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_SESSION_INFO sessionInfo{};
  if (!functions || !functions->C_GetSessionInfo ||
      functions->C_GetSessionInfo(session, &sessionInfo) != CKR_OK)
    return false;
  CK_MECHANISM_TYPE* mechanisms = nullptr;
  CK_MECHANISM_INFO* infos = nullptr;
  const u32 count = HelperPkcs11GetMechanisms(sessionInfo.slotID, &mechanisms, &infos);
  const bool found = HelperPkcs11FindMechanism(count, mechanisms, infos, mechanism, 0);
  std::free(mechanisms);
  std::free(infos);
  return found;
}
