#include "winprov/ksp/KspProperties.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/Buffer.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "rpc/ConnectionLogins.h"
#include "tokens/TokenList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ksp/KspCall.h"
#include "winprov/ksp/KspCertificates.h"
#include "winprov/ksp/KspHandleStore.h"
#include "winprov/ksp/KspKey.h"
#include "winprov/ksp/KspKeyAccess.h"
#include "winprov/ksp/KspKeyList.h"
#include "winprov/ksp/KspProvider.h"
#include "winprov/ksp/KspSettings.h"

namespace {

constexpr u32 kMaxPropertyName = 64;
constexpr u32 kPersistOnlyFlag = 0x40000000;
constexpr u32 kMaxNameLength = 256;
constexpr u32 kVersion = 0x104;
constexpr char16_t kUserStore[] = u"SmartCardUserCertStore";
constexpr char16_t kRootStore[] = u"SmartcardRootCertStore";

// A provider property's bytes; false for a name the table does not hold.
// status is set for a name the provider cannot answer.
bool ProviderValue(KspProvider* provider, const std::u16string& name, bool write, std::vector<u8>* value,
                   u32* status) {
  auto number = [&](u64 v, u32 size) {
    value->resize(size);
    for (u32 i = 0; i < size; ++i) (*value)[i] = static_cast<u8>(v >> (8 * i));
  };
  auto text = [&](const std::u16string& t) {
    const auto* bytes = reinterpret_cast<const u8*>(t.c_str());
    value->assign(bytes, bytes + (t.size() + 1) * sizeof(char16_t));
  };
  *status = 0;
  if (name == u"Impl Type" || name == u"NgcKeyImplType") {
    number(provider->implementationType, 4);
  } else if (name == u"Max Name Length") {
    number(kMaxNameLength, 4);
  } else if (name == u"Name") {
    text(provider->name);
  } else if (name == u"Version") {
    number(kVersion, 4);
  } else if (name == u"Use Context") {
    if (!provider->hasUseContext) *status = kNteInvalidParameter;
    text(provider->useContext);
  } else if (name == u"HWND Handle") {
    number(provider->window, 8);
  } else if (name == kUserStore || name == kRootStore) {
    // The store is made only when it is handed out.
    u64 store = 0;
    if (write) {
      store = reinterpret_cast<uintptr_t>(KspCertificateStore(provider, name == kUserStore));
      if (!store) *status = kNteFail;
    }
    number(store, 8);
  } else if (name == u"UI Policy") {
    *status = kNteNotSupported;
  } else {
    return false;
  }
  return true;
}


void TraceInput(const u8* input, u32 length) {
  if (DiagnosticMode()) TraceHex("KSP - Input data", input, input ? length : 0);
}

// The property value into the caller's buffer by the two-call rule; a
// 4-byte value fits a 1-byte buffer as 0 or 1 when asked.
u32 AnswerValue(const std::vector<u8>& value, u8* output, u32 outputLength, u32* result, bool oneByte) {
  const u32 size = static_cast<u32>(value.size());
  if (!output) {
    *result = size;
    TraceMessage("KSP - Property require %u bytes buffer", size);
    return 0;
  }
  if (outputLength < size) {
    if (oneByte && outputLength == 1 && size == 4) {
      output[0] = (value[0] | value[1] | value[2] | value[3]) ? 1 : 0;
      *result = 1;
      return 0;
    }
    *result = size;
    TraceMessage("KSP - Property require %u bytes buffer (provided only %u bytes)", size, outputLength);
    return kNteBufferTooSmall;
  }
  std::memcpy(output, value.data(), size);
  *result = size;
  return 0;
}

// The input bytes as UTF-16 text ending at the first NUL.
std::u16string InputText(const u8* input, u32 length) {
  std::u16string text(length / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), input, text.size() * sizeof(char16_t));
  return std::u16string(text.c_str());
}

u32 DoGetProviderProperty(KspHandle handle, const char16_t* name, u8* output, u32 outputLength, u32* result,
                          u32 flags) {
  TraceMessage("KSP - Property name '%s'", KspUtf8(name).c_str());
  KspTraceFlags(flags);
  KspProvider* provider = KspGetProvider(handle, nullptr, true);
  if (!provider) return kNteInvalidHandle;
  if (!name || !result) return kNteInvalidParameter;
  if (flags & ~kKspSilentFlag) return kNteBadFlags;
  const std::u16string wanted = name;
  std::vector<u8> value;
  u32 status = 0;
  if (ProviderValue(provider, wanted, false, &value, &status)) {
    if (status != 0) return status;
    const u32 size = static_cast<u32>(value.size());
    if (!output) {
      *result = size;
      TraceMessage("KSP - Property require %u bytes buffer", size);
      return 0;
    }
    if ((provider->flags & kKspUseAutoCorrect) && outputLength == 0 && *result == size) {
      TraceMessage("KSP - Auto correct of bad output buffer length value (%u changed to %u)", outputLength, size);
      outputLength = size;
    }
    *result = size;
    if (outputLength < size) {
      TraceMessage("KSP - Property require %u bytes buffer (provided only %u bytes)", size, outputLength);
      return kNteBufferTooSmall;
    }
    if (!ProviderValue(provider, wanted, true, &value, &status) || status != 0) return status;
    std::memcpy(output, value.data(), size);
    KspTracePropertyData(wanted, output, size);
    return 0;
  }
  KspKey* first = provider->keys[0];
  if (!first) return kNteInvalidParameter;
  TraceMessage("KSP - Unknown property will assume requesting information about default key");
  KspProperty* property = nullptr;
  if (const u32 rv = KspFindProperty(first, name, &property); rv != 0) return rv;
  const u32 rv = AnswerValue(property->value, output, outputLength, result, false);
  if (rv == 0) KspTracePropertyData(wanted, output, *result);
  return rv;
}

u32 DoSetProviderProperty(KspHandle handle, const char16_t* name, const u8* input, u32 inputLength, u32 flags) {
  TraceMessage("KSP - Property name '%s'", KspUtf8(name).c_str());
  KspTraceFlags(flags);
  KspProvider* provider = KspGetProvider(handle, nullptr, true);
  if (!provider) return kNteInvalidHandle;
  if (flags & ~kKspSilentFlag) return kNteBadFlags;
  if (!name || KspWideLength(name, kMaxPropertyName) > kMaxPropertyName || !input) return kNteInvalidParameter;
  const std::u16string wanted = name;
  if (wanted == u"Use Context") {
    provider->useContext = InputText(input, inputLength);
    provider->hasUseContext = true;
    TraceMessage("KSP - Context '%s'", KspUtf8(provider->useContext).c_str());
    return 0;
  }
  if (wanted == u"HWND Handle") {
    provider->window = 0;
    if (inputLength != 8) return kNteInvalidParameter;
    std::memcpy(&provider->window, input, 8);
    return 0;
  }
  if (wanted == u"SmartCardReader") {
    const std::u16string reader = InputText(input, inputLength);
    if (!(provider->flags & kKspUseLimitReader)) {
      TraceMessage("KSP - Ignore limit reader '%s'", KspUtf8(reader).c_str());
      return 0;
    }
    provider->limitReader = reader;
    provider->hasLimitReader = true;
    TraceMessage("KSP - Limit reader '%s' so will reload certificates", KspUtf8(reader).c_str());
    KspLoadKeys(provider);
    return 0;
  }
  TraceInput(input, inputLength);
  return kNteInvalidParameter;
}

u32 DoGetKeyProperty(KspHandle providerHandle, KspHandle keyHandle, const char16_t* name, u8* output,
                     u32 outputLength, u32* result, u32 flags) {
  TraceMessage("KSP - Property name '%s'", KspUtf8(name).c_str());
  KspTraceFlags(flags);
  KspProvider* provider = KspGetProvider(providerHandle, nullptr, true);
  if (!provider) return kNteInvalidHandle;
  auto* key = static_cast<KspKey*>(KspLookupHandle(keyHandle, kKspKeyKind));
  if (!key || !result) return kNteInvalidHandle;
  if (flags & ~(kKspSilentFlag | kPersistOnlyFlag)) return kNteBadFlags;
  KspProperty* property = nullptr;
  if (const u32 rv = KspFindProperty(key, name, &property); rv != 0) return rv;
  const u32 rv = AnswerValue(property->value, output, outputLength, result, true);
  if (rv == 0) KspTracePropertyData(name, output, *result);
  return rv;
}

// The UTF-16 PIN up to its first NUL as UTF-8 with a NUL, straight into a
// buffer that wipes itself: no other copy of the PIN is left behind.
bool PinText(const u8* input, u32 length, CBuffer* pin) {
  for (u32 i = 0; i + 1 < length; i += 2) {
    u32 unit = input[i] | static_cast<u32>(input[i + 1]) << 8;
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < length) {
      const u32 low = input[i + 2] | static_cast<u32>(input[i + 3]) << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    char bytes[4];
    u32 n = Utf8FromCodePoint(unit, bytes);
    if (n == 0) n = Utf8FromCodePoint(0xFFFD, bytes);
    if (pin->Append(bytes, n) != 0) return false;
    SecureWipe(bytes, sizeof bytes);
  }
  return pin->AppendByte(0) == 0;
}

// The PIN, a UTF-16 text: logs the key's token in; empty, out.
u32 SetPin(KspKey* key, const u8* input, u32 inputLength) {
  bool loggedIn = false;
  const u32 session = KspKeySession(key, &loggedIn);
  if (session == 0) return kNteInvalidParameter;
  const KspSettings* settings = KspGetSettings();
  void* connection = ServingConnection();
  if (inputLength == 0) {
    // A connection gives up its own login only; one that another
    // connection also holds stays.
    if (connection) {
      const bool held = ConnectionLogins().Remove(connection, key->slotId);
      if (!held || ConnectionLogins().OtherHolds(connection, key->slotId)) return 0;
    }
    if (!loggedIn || (settings && settings->ignoreLogout)) return 0;
    const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
    return functions && functions->C_Logout(session) == CKR_OK ? 0 : kNteInternalError;
  }
  if (inputLength == 1 || (inputLength & 1)) return kNteInvalidParameter;
  CBuffer pin;
  if (!PinText(input, inputLength, &pin)) return kNteNoMemory;
  KspProperty* certificate = nullptr;
  KspFindProperty(key, u"SmartCardKeyCertificate", &certificate);
  const u8* der = certificate ? certificate->value.data() : nullptr;
  const u32 derLength = certificate ? static_cast<u32>(certificate->value.size()) : 0;
  u32 status = 0;
  const char* text = reinterpret_cast<const char*>(pin.GetData());
  if (text[0] != '\0') {
    CK_FLAGS pinFlags = 0;
    const CK_RV rv = HelperPkcs11LoginWithReport(key->slotId, der, derLength, session, CKU_USER, text, &pinFlags);
    status = rv == CKR_OK ? 0 : KspMapLoginResult(rv);
    if (status == 0) KspHoldLogin(key->slotId);
  } else if (der && HelperPkcs11IsKeyPublic(der, derLength)) {
    TraceMessage("KSP - Empty pin specified (no pin needed for private key)");
  } else {
    status = kNteInvalidParameter;
  }
  return status;
}

u32 DoSetKeyProperty(KspHandle providerHandle, KspHandle keyHandle, const char16_t* name, const u8* input,
                     u32 inputLength, u32 flags) {
  TraceMessage("KSP - Property name '%s'", KspUtf8(name).c_str());
  KspTraceFlags(flags);
  KspProvider* provider = KspGetProvider(providerHandle, nullptr, true);
  auto* key = provider ? static_cast<KspKey*>(KspLookupHandle(keyHandle, kKspKeyKind)) : nullptr;
  if (!key) return kNteInvalidHandle;
  KspProperty* window = nullptr;
  if (const u32 rv = KspFindProperty(key, u"HWND Handle", &window); rv != 0) return rv;
  if (!name || (!input && inputLength)) return kNteInvalidParameter;
  const std::u16string wanted = name;
  if (wanted == u"SmartCardPin") return SetPin(key, input, inputLength);
  if (wanted == u"HWND Handle") {
    if (inputLength != window->value.size()) return kNteInvalidParameter;
    std::memcpy(window->value.data(), input, inputLength);
    return 0;
  }
  TraceInput(input, inputLength);
  return kNteInvalidParameter;
}

}  // namespace

void KspTracePropertyData(const std::u16string& name, const u8* output, u32 size) {
  if (!output) return;
  if (name == u"Name" || name == u"Unique Name" || name == u"Algorithm Name" || name == u"SmartCardReader") {
    std::u16string text(reinterpret_cast<const char16_t*>(output), size / sizeof(char16_t));
    text = text.c_str();
    TraceMessage("KSP - Property data '%s' (%u bytes)", KspUtf8(text).c_str(), size);
  } else if (name == kUserStore || name == kRootStore) {
  } else if (DiagnosticMode()) {
    TraceHex("KSP - Property data", output, size);
  } else {
    TraceMessage("KSP - Property data %u bytes", size);
  }
}

u32 KspMapLoginResult(u32 result) {
  switch (result) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
      return kScardWWrongChv;
    case CKR_PIN_LOCKED:
      return kScardWChvBlocked;
    case CKR_USER_ALREADY_LOGGED_IN:
      return 0;
    default:
      return kNteInternalError;
  }
}

void* KspCertificateStore(KspProvider* provider, bool endEntity) {
  const KspSettings* settings = KspGetSettings();
  if (!settings) return nullptr;
  u32 slot = 0;
  if (provider->hasLimitReader) {
    const std::string reader = KspUtf8(provider->limitReader);
    if (!reader.empty()) slot = TokenListGetSlotByDescription(reader.c_str());
  }
  return KspCertificateStoreForSlot(*settings, endEntity, slot);
}

namespace kspop {

u32 GetProviderProperty(KspHandle provider, const char16_t* name, u8* output, u32 outputLength, u32* result,
                        u32 flags) {
  return KspRun("GetProviderProperty",
                [&] { return DoGetProviderProperty(provider, name, output, outputLength, result, flags); });
}

u32 SetProviderProperty(KspHandle provider, const char16_t* name, const u8* input, u32 inputLength, u32 flags) {
  return KspRun("SetProviderProperty",
                [&] { return DoSetProviderProperty(provider, name, input, inputLength, flags); });
}

u32 GetKeyProperty(KspHandle provider, KspHandle key, const char16_t* name, u8* output, u32 outputLength,
                   u32* result, u32 flags) {
  return KspRun("GetKeyProperty",
                [&] { return DoGetKeyProperty(provider, key, name, output, outputLength, result, flags); });
}

u32 SetKeyProperty(KspHandle provider, KspHandle key, const char16_t* name, const u8* input, u32 inputLength,
                   u32 flags) {
  return KspRun("SetKeyProperty",
                [&] { return DoSetKeyProperty(provider, key, name, input, inputLength, flags); });
}

}  // namespace kspop
