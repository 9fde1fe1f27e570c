#include "winprov/minidriver/MiniDriverPropertyCalls.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/Encoding.h"
#include "core/MdNames.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "system/OsWindow.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverElement.h"

namespace {

constexpr u32 kUnknown = 0xFFFFFFFF;
constexpr u32 kHighestKeySpec = 8;
constexpr u32 kHighestCacheMode = 3;
constexpr u32 kShownName = 132;
constexpr u32 kWindowHandleSize = 8;
constexpr char kCardIdFile[] = "cardid";

enum class Property {
  kFreeSpace,
  kCapabilities,
  kKeySizes,
  kReadOnlyMode,
  kCacheMode,
  kEnrollment,
  kCardIdentifier,
  kPinInformation,
  kPinList,
  kAuthenticatedState,
  kPinStrengthVerify,
  kPinStrengthOther,
  kParentWindow,
  kPinContext,
  kUnknown,
};

struct PropertyName {
  const char16_t* name;
  Property property;
  bool takesFlags;  // the flags are a key spec or PIN id
};

const PropertyName kProperties[] = {
    {u"Free Space", Property::kFreeSpace, false},
    {u"Capabilities", Property::kCapabilities, false},
    {u"Key Sizes", Property::kKeySizes, true},
    {u"Read Only Mode", Property::kReadOnlyMode, false},
    {u"Cache Mode", Property::kCacheMode, false},
    {u"Supports Windows x.509 Enrollment", Property::kEnrollment, false},
    {u"Card Identifier", Property::kCardIdentifier, false},
    {u"Card Serial Number", Property::kCardIdentifier, false},
    {u"PIN Information", Property::kPinInformation, true},
    {u"PIN List", Property::kPinList, false},
    {u"Authenticated State", Property::kAuthenticatedState, false},
    {u"PIN Strength Verify", Property::kPinStrengthVerify, true},
    {u"PIN Strength Change", Property::kPinStrengthOther, true},
    {u"PIN Strength Unblock", Property::kPinStrengthOther, true},
    {u"Parent Window", Property::kParentWindow, false},
    {u"PIN Context String", Property::kPinContext, false},
};

bool SameText(const char16_t* a, const char16_t* b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

const PropertyName* Find(const char16_t* name) {
  for (const PropertyName& entry : kProperties) {
    if (SameText(name, entry.name)) return &entry;
  }
  return nullptr;
}

void LogName(const char* verb, const char16_t* name, u32 flags) {
  char shown[kShownName] = {};
  // Never read an unbounded caller text: the names are short.
  char16_t bounded[kShownName / 4 + 1] = {};
  for (u32 i = 0; i + 1 < sizeof bounded / sizeof bounded[0] && name[i]; ++i) bounded[i] = name[i];
  WideToUtf8Buffer(bounded, shown, sizeof shown);
  TraceMessage("MD - %s '%s' (0x%.8X)", verb, shown, flags);
}

u32 Unsupported() {
  TraceMessage("MD - Unsupported property");
  return SCARD_E_UNSUPPORTED_FEATURE;
}

u32 Put(const void* value, u32 valueSize, u8* buffer, u32 size, u32* length) {
  if (size < valueSize) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, value, valueSize);
  *length = valueSize;
  return SCARD_S_SUCCESS;
}

u32 CountContainers(CMiniDriverContext* context) {
  u32 cursor = 0;
  u32 count = 0;
  while (context->NextContainer(&cursor)) ++count;
  return count;
}

u32 CurveBits(u32 keySpec) {
  switch (keySpec) {
    case 3:
    case 6:
      return 256;
    case 4:
    case 7:
      return 384;
    default:
      return 521;
  }
}

// A PIN id of the flags that the card has.
u32 CheckPinId(const CMiniDriverContext* context, u32 pinId) {
  if (pinId > kMaxPinId) return SCARD_E_INVALID_PARAMETER;
  if (!(context->pinList & PinSetOf(pinId))) {
    TraceMessage("MD - Requested pin not available");
    return SCARD_E_INVALID_PARAMETER;
  }
  return SCARD_S_SUCCESS;
}

u32 ReadU32(const u8* data) {
  u32 value = 0;
  std::memcpy(&value, data, sizeof value);
  return value;
}

bool AdminIn(const CMiniDriverContext* context) {
  return (context->authenticated & PinSetOf(ROLE_ADMIN)) != 0;
}

u32 SetCardIdentifier(CMiniDriverContext* context, const u8* data, u32 length) {
  MiniDriverElement* file = context->FindFile(nullptr, kCardIdFile);
  if (!file) {
    TraceMessage("MD - Failed to get cardid file");
    return SCARD_E_UNEXPECTED;
  }
  if (length != file->contentLength) {
    TraceMessage("MD - Bad length of GUID");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (context->SlotOfRole(ROLE_ADMIN) == 0) {
    TraceMessage("MD - Failed to get admin slot");
    return SCARD_E_INVALID_PARAMETER;
  }
  char* text = HexEncodeDup(data, length);
  if (!text) {
    TraceMessage("MD - Out of memory");
    return SCARD_E_NO_MEMORY;
  }
  const bool written = HelperPkcs11SetSerialNumberObject(context->binding.firstSlot, nullptr, text);
  std::free(text);
  if (!written) {
    TraceMessage("MD - Failed to set card serial number");
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  std::memcpy(file->content, data, length);
  if (!context->StoreFileSystem(ROLE_ADMIN)) {
    TraceMessage("MD - Failed to write virtual file system");
    return SCARD_E_NO_MEMORY;
  }
  return SCARD_S_SUCCESS;
}

u32 SetPinContext(CMiniDriverContext* context, const u8* data, u32 length) {
  context->Free(context->pinContext);
  context->pinContext = nullptr;
  if (!data || length == 0 || data[0] == 0) return SCARD_S_SUCCESS;
  if (length > kUnknown - 2) return SCARD_E_INVALID_PARAMETER;
  char* copy = static_cast<char*>(context->Alloc(length + 2));
  if (!copy) {
    TraceMessage("MD - Out of memory");
    return SCARD_E_NO_MEMORY;
  }
  std::memcpy(copy, data, length);
  context->pinContext = copy;
  return SCARD_S_SUCCESS;
}

u32 Set(CMiniDriverContext* context, const PropertyName* entry, const u8* data, u32 length, u32 flags) {
  if (!entry) return Unsupported();
  switch (entry->property) {
    case Property::kCacheMode:
    case Property::kEnrollment: {
      if (!AdminIn(context)) return SCARD_W_SECURITY_VIOLATION;
      if (length != sizeof(u32)) return SCARD_E_INVALID_PARAMETER;
      const u32 value = ReadU32(data);
      if (entry->property == Property::kCacheMode) {
        if (value < 1 || value > kHighestCacheMode) return SCARD_E_INVALID_PARAMETER;
        context->cacheMode = value;
      } else {
        if (value > 1) return SCARD_E_INVALID_PARAMETER;
        context->x509Enrollment = value;
      }
      return SCARD_S_SUCCESS;
    }
    case Property::kCardIdentifier:
      if (!AdminIn(context)) return SCARD_W_SECURITY_VIOLATION;
      return SetCardIdentifier(context, data, length);
    case Property::kPinInformation: {
      if (!AdminIn(context)) return SCARD_W_SECURITY_VIOLATION;
      const u32 rv = CheckPinId(context, flags);
      if (rv != SCARD_S_SUCCESS) return rv;
      return length == sizeof(PIN_INFO) ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_E_INVALID_PARAMETER;
    }
    case Property::kParentWindow: {
      if (data == reinterpret_cast<const u8*>(UINTPTR_MAX)) {
        context->parentWindow = nullptr;
        return SCARD_S_SUCCESS;
      }
      if (length != kWindowHandleSize) return SCARD_E_INVALID_PARAMETER;
      void* window = nullptr;
      std::memcpy(&window, data, sizeof window);
      if (window && !OsIsWindow(window)) return SCARD_E_INVALID_PARAMETER;
      context->parentWindow = window;
      return SCARD_S_SUCCESS;
    }
    case Property::kPinContext:
      return SetPinContext(context, data, length);
    case Property::kPinStrengthVerify: {
      if (!AdminIn(context)) return SCARD_W_SECURITY_VIOLATION;
      const u32 rv = CheckPinId(context, flags);
      if (rv != SCARD_S_SUCCESS) return rv;
      if (length != sizeof(u32)) return SCARD_E_INVALID_PARAMETER;
      const u32 value = ReadU32(data);
      if (value != 1 && value != 2) return SCARD_E_INVALID_PARAMETER;
      context->pinStrength[flags] = value;
      return SCARD_S_SUCCESS;
    }
    default:
      return Unsupported();
  }
}

}  // namespace

u32 MiniDriverGetProperty(CMiniDriverContext* context, const char16_t* name, u8* buffer, u32 size,
                          u32* length, u32 flags) {
  if (!name || !buffer || !length) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  LogName("Get", name, flags);
  const PropertyName* entry = Find(name);
  if (flags != 0 && !(entry && entry->takesFlags)) {
    TraceMessage("MD - Bad flag value");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (!entry) return Unsupported();
  switch (entry->property) {
    case Property::kFreeSpace: {
      const CARD_FREE_SPACE_INFO info{CARD_FREE_SPACE_INFO_CURRENT_VERSION, kUnknown,
                                      CountContainers(context), kUnknown};
      return Put(&info, sizeof info, buffer, size, length);
    }
    case Property::kCapabilities:
      return Put(&context->capabilities, sizeof context->capabilities, buffer, size, length);
    case Property::kKeySizes: {
      if (flags < 1 || flags > kHighestKeySpec) {
        TraceMessage("MD - Bad key spec");
        return SCARD_E_INVALID_PARAMETER;
      }
      if (!context->IsKeySpecSupported(flags)) {
        TraceMessage("MD - Unsupported key spec");
        return SCARD_E_UNSUPPORTED_FEATURE;
      }
      CARD_KEY_SIZES sizes = context->keySizes;
      if (flags > 2) {
        const u32 bits = CurveBits(flags);
        sizes = CARD_KEY_SIZES{CARD_KEY_SIZES_CURRENT_VERSION, bits, bits, bits, 1};
      }
      return Put(&sizes, sizeof sizes, buffer, size, length);
    }
    case Property::kReadOnlyMode:
      return Put(&context->readOnlyMode, sizeof(u32), buffer, size, length);
    case Property::kCacheMode:
      return Put(&context->cacheMode, sizeof(u32), buffer, size, length);
    case Property::kEnrollment:
      return Put(&context->x509Enrollment, sizeof(u32), buffer, size, length);
    case Property::kCardIdentifier: {
      const MiniDriverElement* file = context->FindFile(nullptr, kCardIdFile);
      if (!file) {
        TraceMessage("MD - Failed to get cardid file");
        return SCARD_E_UNEXPECTED;
      }
      return Put(file->content, file->contentLength, buffer, size, length);
    }
    case Property::kPinInformation: {
      const u32 rv = CheckPinId(context, flags);
      if (rv != SCARD_S_SUCCESS) return rv;
      const PIN_INFO& info = context->pinInfo[flags];
      const u32 put = Put(&info, sizeof info, buffer, size, length);
      if (put != SCARD_S_SUCCESS) return put;
      TraceMessage("MD - Pin role:    %s", MdRoleName(flags));
      TraceMessage("MD - Pin type:    %s", MdPinTypeName(info.PinType));
      TraceMessage("MD - Pin purpose: %s", MdPinPurposeName(info.PinPurpose));
      TraceMessage("MD - Pin policy:  %s", MdPinCacheName(info.PinCachePolicy.PinCachePolicyType));
      return SCARD_S_SUCCESS;
    }
    case Property::kPinList:
      return Put(&context->pinList, sizeof(u32), buffer, size, length);
    case Property::kAuthenticatedState:
      for (u32 role = 0; role <= kMaxPinId; ++role) {
        if (context->pinList & PinSetOf(role))
          TraceMessage("MD - Authenticated %s: %s", MdRoleName(role),
                       (context->authenticated & PinSetOf(role)) ? "true" : "false");
      }
      return Put(&context->authenticated, sizeof(u32), buffer, size, length);
    case Property::kPinStrengthVerify: {
      const u32 rv = CheckPinId(context, flags);
      if (rv != SCARD_S_SUCCESS) return rv;
      return Put(&context->pinStrength[flags], sizeof(u32), buffer, size, length);
    }
    default:
      return Unsupported();
  }
}

u32 MiniDriverSetProperty(CMiniDriverContext* context, const char16_t* name, const u8* data, u32 length,
                          u32 flags) {
  context->CheckFreshness(false);
  if (!name) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  LogName("Set", name, flags);
  const PropertyName* entry = Find(name);
  const bool pinProperty = entry && (entry->property == Property::kPinInformation ||
                                     entry->property == Property::kPinStrengthVerify ||
                                     entry->property == Property::kPinStrengthOther);
  if (flags != 0 && !pinProperty) {
    TraceMessage("MD - Bad flag value");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (!data && !(entry && entry->property == Property::kPinContext)) {
    TraceMessage("MD - Bad value");
    return SCARD_E_INVALID_PARAMETER;
  }
  const u32 rv = Set(context, entry, data, length, flags);
  context->CheckFreshness(true);
  return rv;
}

u32 MiniDriverQueryCapabilities(CMiniDriverContext* context, CARD_CAPABILITIES* capabilities) {
  if (!capabilities) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (capabilities->dwVersion > CARD_CAPABILITIES_CURRENT_VERSION) {
    TraceMessage("MD - Unsupported info structure (%u)", capabilities->dwVersion);
    return ERROR_REVISION_MISMATCH;
  }
  capabilities->fCertificateCompression = context->capabilities.fCertificateCompression;
  capabilities->fKeyGen = context->capabilities.fKeyGen;
  return SCARD_S_SUCCESS;
}

u32 MiniDriverQueryFreeSpace(CMiniDriverContext* context, u32 flags, CARD_FREE_SPACE_INFO* info) {
  if (!info) {
    TraceMessage("MD - Bad structure");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (info->dwVersion > CARD_FREE_SPACE_INFO_CURRENT_VERSION) {
    TraceMessage("MD - Bad structure version");
    return ERROR_REVISION_MISMATCH;
  }
  u32 length = 0;
  return MiniDriverGetProperty(context, u"Free Space", reinterpret_cast<u8*>(info), sizeof *info, &length,
                               flags);
}

u32 MiniDriverQueryKeySizes(CMiniDriverContext* context, u32 keySpec, u32 flags, CARD_KEY_SIZES* sizes) {
  if (flags != 0 || !sizes) {
    TraceMessage("MD - Bad parameter");
    return SCARD_E_INVALID_PARAMETER;
  }
  if (sizes->dwVersion > CARD_KEY_SIZES_CURRENT_VERSION) {
    TraceMessage("MD - Bad structure version %u", sizes->dwVersion);
    return ERROR_REVISION_MISMATCH;
  }
  u32 length = 0;
  const u32 rv = MiniDriverGetProperty(context, u"Key Sizes", reinterpret_cast<u8*>(sizes), sizeof *sizes,
                                       &length, keySpec);
  if (rv == SCARD_S_SUCCESS)
    TraceMessage("MD - Default size %u (%u -> %u)", sizes->dwDefaultBitlen, sizes->dwMinimumBitlen,
                 sizes->dwMaximumBitlen);
  return rv;
}
