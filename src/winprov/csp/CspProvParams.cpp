#include "winprov/csp/CspProvParams.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "core/Context.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/Certificate.h"
#include "rpc/SerializeCSP.h"
#include "system/LoadAdvapi32.h"
#include "system/OsError.h"
#include "tokens/TokenList.h"
#include "winprov/CspAlgorithms.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspApi.h"
#include "winprov/csp/CspCertificates.h"
#include "winprov/csp/CspContainers.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspGenKey.h"
#include "winprov/csp/CspNames.h"

namespace {

constexpr char kEnhancedProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char kBaseProvider[] = "Microsoft Base Cryptographic Provider v1.0";
constexpr u32 kProvRsaFull = 1;
constexpr u32 kNteBadFlagsCode = kNteBadFlags;
constexpr u32 kKeySpecBoth = 3;
constexpr u32 kGuidLength = 16;

bool Fail(u32 code) {
  OsSetLastError(code);
  return false;
}

bool Fail(const char* line, u32 code) {
  TraceMessage("%s", line);
  return Fail(code);
}

// The two-call rule: a null buffer gets the length, a short one the needed
// length and NTE_BUFFER_TOO_SMALL.
bool AnswerBytes(const void* value, u32 size, u8* data, u32* length) {
  if (!data) {
    *length = size;
    return true;
  }
  if (*length < size) {
    TraceMessage("CSP - Buffer too small, %u bytes needed", size);
    *length = size;
    return Fail(kNteBufferTooSmall);
  }
  if (size) std::memcpy(data, value, size);
  *length = size;
  return true;
}

bool AnswerNumber(u32 value, u8* data, u32* length) {
  const bool ok = AnswerBytes(&value, 4, data, length);
  if (ok && data) TraceMessage("CSP - Value 0x%.8X", value);
  return ok;
}

bool AnswerText(const std::string& text, u8* data, u32* length) {
  const bool ok = AnswerBytes(text.c_str(), static_cast<u32>(text.size()) + 1, data, length);
  if (ok && data) TraceMessage("CSP - Value '%s'", text.c_str());
  return ok;
}

u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

bool EnumAlgorithms(CspContext* context, bool extended, u32 flags, u8* data, u32* length) {
  const bool first = (flags & kCspCryptFirst) != 0;
  const u32 size = extended ? kCspEnumAlgsExSize : kCspEnumAlgsSize;
  u32 code = 0;
  const bool ok = extended ? CspEnumAlgorithmEx(&context->enumAlgorithmsEx, first, data, length, &code)
                           : CspEnumAlgorithm(&context->enumAlgorithms, first, data, length, &code);
  if (!ok) {
    if (code == kNteBufferTooSmall) {
      TraceMessage("CSP - Buffer too small, %u bytes needed", size);
      *length = size;
    }
    return Fail(code ? code : kNteFail);
  }
  if (!data) return true;
  if (extended) {
    TraceMessage("CSP - Algorithm '%.20s' (%u > %u)", reinterpret_cast<const char*>(data + 24), ReadLe32(data + 8),
                 ReadLe32(data + 12));
  } else {
    TraceMessage("CSP - Algorithm '%.20s' (%u)", reinterpret_cast<const char*>(data + 12), ReadLe32(data + 4));
  }
  return true;
}

// A length query or a short buffer stays on the name: the caller asks for
// it again.
bool EnumContainers(CspContext* context, u32 flags, u8* data, u32* length) {
  std::string name;
  if (!CspEnumContainers(context, (flags & kCspCryptFirst) != 0, &name))
    return Fail("CSP - No more containers", kNteNoMoreItems);
  const u32 size = static_cast<u32>(name.size()) + 1;
  if (!data || *length < size) {
    --context->containerIndex;
    if (!data) {
      *length = kCspContainerNameRoom;
      return true;
    }
    return AnswerBytes(name.c_str(), size, data, length);
  }
  return AnswerText(name, data, length);
}

bool Version(u8* data, u32* length) {
  const CspSettings* settings = CspGetSettings();
  u32 version = settings ? settings->version : 0;
  if (!version) {
    const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
    CK_INFO info{};
    if (!functions || functions->C_GetInfo(&info) != CKR_OK) return Fail(kNteFail);
    const u32 major = info.libraryVersion.major, minor = info.libraryVersion.minor;
    version = (major / 10 % 10) * 0x1000000 + (major % 10) * 0x10000 + (minor / 100) * 0x100 + minor % 100;
  }
  return AnswerNumber(version, data, length);
}

bool HardwareRandom(const CspContext* context, u32* length) {
  const CspSettings* settings = CspGetSettings();
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_TOKEN_INFO info{};
  if (!settings || !settings->randomAllowed || !functions || !context->slotId ||
      functions->C_GetTokenInfo(context->slotId, &info) != CKR_OK || !(info.flags & CKF_RNG))
    return Fail(kNteNotFound);
  *length = 0;
  return true;
}

bool Reader(const CspContext* context, u8* data, u32* length) {
  char description[65] = {};
  if (!context->slotId || !HelperPkcs11GetSlotDescription(context->slotId, description, sizeof description))
    return Fail("CSP - Failed to get slot description", kNteFail);
  std::string text(description, strnlen(description, 64));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return AnswerText(text, data, length);
}

bool SmartCardGuid(const CspContext* context, u8* data, u32* length) {
  TokenListEntry entry{};
  if (!context->slotId || !TokenListFind(context->slotId, nullptr, &entry))
    return Fail("CSP - Failed to get token serial number", kNteFail);
  entry.serialNumber[sizeof entry.serialNumber - 1] = 0;
  u8 guid[kGuidLength];
  CspSmartCardGuid(entry.serialNumber, guid);
  const bool ok = AnswerBytes(guid, sizeof guid, data, length);
  if (ok && data) TraceMessage("CSP - Value size %u bytes", kGuidLength);
  return ok;
}

bool CertificateStore(const CspContext* context, bool endEntity, u8* data, u32* length) {
  if (!data || *length < sizeof(u64)) return AnswerBytes(nullptr, sizeof(u64), data, length);
  void* store = nullptr;
  if (!CspCertificateStoreParam(context, endEntity, &store)) return false;
  std::memset(data, 0, sizeof(u64));
  std::memcpy(data, &store, sizeof store);
  *length = sizeof(u64);
  return true;
}

bool CertificateBuffer(const CspContext* context, bool endEntity, u8* data, u32* length) {
  const u32 code = CspCertificateBuffer(context, endEntity, data, length);
  if (code == kNteBufferTooSmall) TraceMessage("CSP - Buffer too small, %u bytes needed", *length);
  if (code) return Fail(code);
  if (data) TraceMessage("CSP - Value size %u bytes", *length);
  return true;
}

// The errors the system provider's open may leave to the caller; any other
// becomes NTE_BAD_TYPE.
bool KeptOpenError(u32 code) {
  return code == kNteBadUid || code == kNteBadFlagsCode || code == kNteInvalidHandle ||
         code == kNteInvalidParameter || code == kNteBufferTooSmall || code == kNteNoMoreItems;
}

bool PassOn(CspContext* context, u32 param, u8* data, u32* length, u32 flags) {
  TraceMessage("CSP - Redirect call to Microsoft provider");
  const uintptr_t system = CspSystemProvider(context);
  if (!system) return false;
  if (LoadAdvapi32().CryptGetProvParam(system, param, data, length, flags)) return true;
  const u32 error = OsGetLastError();
  TraceMessage("CSP - Failed to get provider parameter from Microsoft provider %s", OsGetErrorText(error));
  CspReleaseSystemProvider(context);
  return Fail(error);
}

bool GetWithContext(CspContext* context, u32 param, u8* data, u32* length, u32 flags) {
  switch (param) {
    case kCspPpEnumAlgs: return EnumAlgorithms(context, false, flags, data, length);
    case kCspPpEnumAlgsEx: return EnumAlgorithms(context, true, flags, data, length);
    case kCspPpEnumContainers: return EnumContainers(context, flags, data, length);
    case kCspPpContainer:
    case kCspPpUniqueContainer: {
      std::string name;
      if (!CspGetContainerName(context, param == kCspPpUniqueContainer, kCspContainerNameRoom, &name))
        return Fail("CSP - No container name", kNteFail);
      return AnswerText(name, data, length);
    }
    case kCspPpProvType: {
      const CspSettings* settings = CspGetSettings();
      return AnswerNumber(settings ? settings->type : kProvRsaFull, data, length);
    }
    case kCspPpKeysetType: return AnswerNumber(0, data, length);
    case kCspPpUseHardwareRng: return HardwareRandom(context, length);
    case kCspPpKeySpec: return AnswerNumber(kKeySpecBoth, data, length);
    case kCspPpUserCertStore: return CertificateStore(context, true, data, length);
    case kCspPpRootCertStore: return CertificateStore(context, false, data, length);
    case kCspPpSmartCardReader: return Reader(context, data, length);
    case kCspPpSmartCardGuid: return SmartCardGuid(context, data, length);
    case kCspPpUserCertBuffer: return CertificateBuffer(context, true, data, length);
    case kCspPpRootCertBuffer: return CertificateBuffer(context, false, data, length);
    case 0x8000:
    case 0x8001:
    case 0x8002:
    case 0x8003:
    case 0x8004: return Fail(kNteFail);
    default: return PassOn(context, param, data, length, flags);
  }
}

// PP_CONTAINER: a cached certificate the text names becomes the default of
// its kind.
void SetDefaultCertificate(const u8* data) {
  if (!data) return;
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), 256));
  CertificateRecord* record = nullptr;
  u32 tag = 0;
  if (text.empty() || !CertificateFindCached(text.c_str(), nullptr, 0, &record, &tag) || !record) return;
  u8* der = nullptr;
  u32 n = 0;
  const bool ok = record->cert.GetData(&der, &n) == kDerOk && der && CspSetDefaultCertificate(der, n);
  CertificateFree(record);
  if (ok) TraceMessage("CSP - Default certificate updated");
}

// A wide text of at most 256 characters, for the log.
std::string WideText(const u8* data) {
  std::string text;
  if (!data) return text;
  for (u32 i = 0; i < 256; ++i) {
    const u32 c = data[2 * i] | (data[2 * i + 1] << 8);
    if (!c) break;
    text += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return text;
}

std::atomic<void*> g_parentWindow{nullptr};

[[maybe_unused]] const bool g_setter = (CspRegisterProvParamSetter(CspSetOtherProvParam), true);

}  // namespace

bool GetProvParam(u32 context, u32 param, u8* data, u32* length, u32 flags) {
  CCspApiCall call("GetProvParam");
  TraceMessage("CSP - Parameter %s requested (0x%.8X, 0x%.8X)", CspProvParamName(param), param, flags);
  if (!length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  // What a caller may ask without a context.
  if (param == kCspPpImpType) return call.Leave(AnswerNumber(kCspImplRemovable, data, length));
  if (param == kCspPpName) {
    const CspSettings* settings = CspGetSettings();
    if (!settings) return call.Leave(Fail(kNteFail));
    return call.Leave(AnswerText(settings->providerName, data, length));
  }
  if (param == kCspPpVersion) return call.Leave(Version(data, length));
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  return call.Leave(GetWithContext(ref.get(), param, data, length, flags));
}

bool CspSetOtherProvParam(u32 context, u32 param, const u8* data, u32 flags) {
  CCspApiCall call("SetProvParam");
  if (param == kCspPpClientHwnd) {
    void* window = nullptr;
    if (data) std::memcpy(&window, data, sizeof window);
    g_parentWindow.store(window);
    return call.Leave(true);
  }
  CCspContextRef ref(context);
  // Without a context nothing is set: that is no success.
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  TraceMessage("CSP - Set provider parameter %s (0x%.8X 0x%.8X)", CspProvParamName(param), param, flags);
  switch (param) {
    case kCspPpContainer: SetDefaultCertificate(data); break;
    case kCspPpKeysetSecDescr:
    case kCspPpUseHardwareRng: break;
    case kCspPpUiPrompt: TraceMessage("CSP - UI prompt string: '%s'", WideText(data).c_str()); break;
    case kCspPpPinPromptString: TraceMessage("CSP - PIN prompt string: '%s'", WideText(data).c_str()); break;
    case 0x8000:
    case 0x8002:
    case 0x8003:
    case 0x8004: {
      u32 count = 0;
      const char* text = nullptr;
      if (data) {
        std::memcpy(&count, data, 4);
        std::memcpy(&text, data + 8, sizeof text);
      }
      TraceMessage("CSP - Value: '%.*s'", text ? static_cast<int>(std::min<u32>(count, 256)) : 0, text ? text : "");
      break;
    }
    case 0x8001: TraceMessage("CSP - Recover mode enabled"); break;
    case kCspPpWinStation:
      // No text (as a caller in another process sends it) changes nothing.
      if (data)
        ref->windowStation.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), 256));
      break;
    default: TraceMessage("CSP - Unsupported parameter"); break;
  }
  return call.Leave(true);
}

bool GenRandom(u32 context, u32 length, u8* buffer) {
  CCspApiCall call("GenRandom");
  const CspSettings* settings = CspGetSettings();
  if (!settings) return call.Leave(Fail(kNteInternalError));
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  if (!settings->randomAllowed) return call.Leave(Fail("CSP - Generate random disabled", kNteNotSupported));
  if (!buffer && length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  if (!length) return call.Leave(true);
  const uintptr_t system = CspSystemProvider(ref.get());
  if (system && LoadAdvapi32().CryptGenRandom(system, length, buffer)) return call.Leave(true);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (functions && ref->session && functions->C_GenerateRandom(ref->session, buffer, length) == CKR_OK)
    return call.Leave(true);
  return call.Leave(Fail("CSP - Failed to generate random data", kNteFail));
}

void* CspParentWindow() { return g_parentWindow.load(); }

void CspSmartCardGuid(const char* serial, u8 guid[16]) {
  std::memset(guid, 0, kGuidLength);
  const size_t n = serial ? std::strlen(serial) : 0;
  const char* text = n > 32 ? serial + n - 32 : serial;
  const size_t length = n > 32 ? 32 : n;
  bool hex = true;
  for (size_t i = 0; i < length && hex; ++i) hex = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  if (!hex) {
    // 0xEE and the last 15 characters; a shorter text leaves zero bytes.
    guid[0] = 0xEE;
    const size_t take = length > 15 ? 15 : length;
    std::memcpy(guid + 1, text + length - take, take);
    return;
  }
  char digits[33];
  std::memset(digits, 'F', 32);
  std::memcpy(digits + 32 - length, text, length);
  digits[32] = 0;
  auto value = [](char c) -> u8 {
    if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
    return static_cast<u8>((c | 0x20) - 'a' + 10);
  };
  for (u32 i = 0; i < kGuidLength; ++i) guid[i] = static_cast<u8>(value(digits[2 * i]) << 4 | value(digits[2 * i + 1]));
  if (length == 32) {
    // The little-endian fields of a GUID.
    std::reverse(guid, guid + 4);
    std::reverse(guid + 4, guid + 6);
    std::reverse(guid + 6, guid + 8);
  }
}

uintptr_t CspSystemProvider(CspContext* context) {
  if (!context) return 0;
  if (context->systemProvider) return context->systemProvider;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv provider = 0;
  if (advapi.CryptAcquireContextW(&provider, nullptr, kEnhancedProvider, kProvRsaFull, kCryptVerifyContext) ||
      advapi.CryptAcquireContextW(&provider, nullptr, kBaseProvider, kProvRsaFull, kCryptVerifyContext)) {
    context->systemProvider = provider;
    return provider;
  }
  u32 error = OsGetLastError();
  TraceMessage("CSP - Failed to open Microsoft provider %s", OsGetErrorText(error));
  if (!KeptOpenError(error)) {
    TraceMessage("CSP - Changed error return value, old %s", OsGetErrorText(error));
    error = kNteBadType;
  }
  OsSetLastError(error);
  return 0;
}

void CspReleaseSystemProvider(CspContext* context) {
  if (!context || !context->systemProvider) return;
  const u32 error = OsGetLastError();
  LoadAdvapi32().CryptReleaseContext(context->systemProvider, 0);
  context->systemProvider = 0;
  OsSetLastError(error);
}

void CspLogProviderAlgorithms() {
  char name[256] = {};
  u32 type = 0;
  if (!CspGetProviderName(name, sizeof name, &type)) return;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv provider = 0;
  if (!advapi.CryptAcquireContextW(&provider, nullptr, name, type, kCryptVerifyContext)) {
    TraceMessage("CSP - Last error 0x%.8X (expected ERROR_NO_MORE_ITEMS) ", OsGetLastError());
    return;
  }
  u8 row[kCspEnumAlgsExSize];
  // A provider that never ends its table is not followed for ever.
  for (u32 flags = kCspCryptFirst, rows = 0; rows < 256; flags = 0, ++rows) {
    u32 length = sizeof row;
    if (!advapi.CryptGetProvParam(provider, kCspPpEnumAlgsEx, row, &length, flags)) break;
    if (length < kCspEnumAlgsExSize) break;
    TraceMessage("CSP - Algorithm 0x%.4X '%.20s' '%.40s'", ReadLe32(row), reinterpret_cast<const char*>(row + 24),
                 reinterpret_cast<const char*>(row + 48));
  }
  const u32 error = OsGetLastError();
  if (error != kCspNoMoreItems) TraceMessage("CSP - Last error 0x%.8X (expected ERROR_NO_MORE_ITEMS) ", error);
  advapi.CryptReleaseContext(provider, 0);
}
