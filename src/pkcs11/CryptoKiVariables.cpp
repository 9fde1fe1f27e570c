// The named variables of the core: system and token facts, the process-wide
// named values, configuration and environment values, and the actions.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/Buffer.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextVariables.h"
#include "core/Expand.h"
#include "core/HelperText.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/StorageDb.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "pkcs11/CallerScope.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/HelperPkcs11Variables.h"
#include "pkcs11/Slot.h"
#include "system/OsEnvironment.h"
#include "system/OsError.h"
#include "tokens/Token.h"
#include "tokens/VscAdmin.h"

namespace {

using Guard = std::lock_guard<CRecursiveSpinMutex>;

constexpr u32 kPrefixLength = sizeof kVariablePrefix - 1;
constexpr u32 kNameRoom = 256;
// Detail lines show at most this much of a value.
constexpr int kShownValue = 1024;
// A "chv-rsp-" answer needs room for "999,99999".
constexpr u32 kChallengeAnswerRoom = 11;
constexpr u32 kMaxModelPrefix = 16;
constexpr char kMifare[] = "MIFARE";
constexpr u32 kMifareLength = sizeof kMifare - 1;
constexpr char kMasked[] = "***";

// The part after "vemox-", or null for a plain name.
const char* PrefixedRest(const char* name) {
  return std::strncmp(name, kVariablePrefix, kPrefixLength) == 0 ? name + kPrefixLength : nullptr;
}

bool StartsWith(const char* text, std::string_view start) {
  return std::strncmp(text, start.data(), start.size()) == 0;
}

// The text after "MIFARE:" (any case), or null.
const char* MifareName(const char* rest) {
  if (StrCompareNoCaseN(rest, kMifare, kMifareLength) != 0 || rest[kMifareLength] != ':') return nullptr;
  return rest + kMifareLength + 1;
}

// Values that are secrets: PINs, PUKs, initialisation and reset secrets and
// the requests that carry them. The modules that need them read the list
// directly; nobody reads them back through a variable.
constexpr const char* kSecretNames[] = {"puk", "init", "reset", "createtoken", "importtoken"};
constexpr const char* kSecretWords[] = {"pin", "puk", "password", "secret", "passphrase"};

bool IsSecretName(const char* name) {
  for (const char* secret : kSecretNames) {
    if (std::strcmp(name, secret) == 0) return true;
  }
  for (const char* word : kSecretWords) {
    if (StrFindNoCase(name, word)) return true;
  }
  return false;
}

// Machine-changing actions are for the application in its own process only.
bool RefusedForCaller(const char* name) {
  if (CallerIsLocal()) return false;
  TraceMessage("CryptoKi - Variable '%s' refused for a remote caller", name);
  return true;
}

void TraceValue(const char* name, const char* value) {
  if (IsSecretName(name)) value = kMasked;
  const u32 length = StrLength(value);
  const int shown = length > static_cast<u32>(kShownValue) ? kShownValue : static_cast<int>(length);
  TraceMessage("CryptoKi - Variable '%s' = '%.*s%s' (%u bytes)", name, shown, value,
               length > static_cast<u32>(kShownValue) ? " ..." : "", length);
}

void TraceReadOutcome(const char* name, CK_RV result, const char* value) {
  if (!DiagnosticMode()) return;
  if (result != CKR_OK) {
    TraceMessage("CryptoKi - Variable '%s' missing", name);
  } else if (!value || !value[0]) {
    TraceMessage("CryptoKi - Variable '%s' empty", name);
  } else {
    TraceValue(name, value);
  }
}

// Copies a text when it fits with its terminator.
CK_RV CopyText(const char* text, char* buffer, u32 size) {
  const u32 length = StrLength(text);
  if (!buffer || length >= size) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text, length + 1);
  return CKR_OK;
}

// "{name}" expanded by the placeholder engine; empty when it fails.
void ReadPlaceholder(const char* name, char* buffer, u32 size) {
  const u32 length = StrLength(name);
  if (!buffer || length + 2 >= size) return;
  buffer[0] = '{';
  std::memcpy(buffer + 1, name, length);
  buffer[length + 1] = '}';
  buffer[length + 2] = 0;
  if (!ExpandVariables(buffer, size)) buffer[0] = 0;
}

// "Custom" key from the writable configuration, else from the shared one.
void ReadCustom(const char* key, char* buffer, u32 size) {
  if (!buffer || size == 0) return;
  if (!GetConfigString("Custom", key, buffer, size, true) &&
      !GetConfigString("Custom", key, buffer, size, false))
    buffer[0] = 0;
}

CK_RV ReadEnvironment(const char* name, char* buffer, u32 size) {
  const char* value = OsGetEnvironmentVariable(name);
  if (!value || !value[0]) return CKR_FUNCTION_FAILED;
  return CopyText(value, buffer, size);
}

CK_RV ReadList(const char* rest, char* buffer, u32 size) {
  if (!rest[0]) return CKR_OK;
  // Without room the answer still tells whether a value exists.
  char probe[1];
  if (!buffer || size == 0) return ContextVariableGet(rest, probe, sizeof probe);
  return ContextVariableGet(rest, buffer, size);
}

// True when the value is one of the ";"-separated entries of the text.
bool IsListEntry(const char* list, const char* value) {
  const std::string_view entries(list ? list : "");
  const std::string_view wanted(value);
  size_t start = 0;
  while (start <= entries.size()) {
    size_t end = entries.find(';', start);
    if (end == std::string_view::npos) end = entries.size();
    if (list && entries.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

CK_RV SetEnvironment(const char* name, const char* value) {
  if (RefusedForCaller(name)) return CKR_FUNCTION_FAILED;
  if (IsListEntry(OsGetEnvironmentVariable(name), value)) return CKR_OK;
  return OsSetEnvironmentVariable(name, value) ? CKR_OK : CKR_FUNCTION_FAILED;
}

bool MifareEnabled() { return GetConfigDword("SmartCard Mifare", "Enable", false) != 0; }

// "vemox-" and the short name; false when it cannot be built.
bool BuildPrefixed(const char* shortName, char* full, u32 size) {
  return HelperPkcs11MakeVariableName(nullptr, shortName, 0, full, size);
}

}  // namespace

CK_RV CCryptoKi::GetVariable(const char* name, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!name || !name[0]) return CKR_OK;
  if (!buffer) size = 0;
  try {
    Guard guard(lock_);
    CK_RV result = CKR_OK;
    if (const char* rest = PrefixedRest(name)) {
      if (std::strcmp(rest, "system-info") == 0) {
        if (size && !HelperBuildSystemInfo(buffer, size)) buffer[0] = 0;
      } else if (std::strcmp(rest, "soft-token-type") == 0) {
        if (size && !VscGetTokenKinds(buffer, size)) buffer[0] = 0;
      } else if (StartsWith(rest, "chv-rsp-")) {
        u32 length = 0, second = 0;
        const i64 slotId = TextToNumber(rest + 8);
        if (size > kChallengeAnswerRoom && slotId > 0 && slotId <= 0xFFFFFFFF &&
            GetChallengeInfo(static_cast<u32>(slotId), &length, &second) && length <= 999 && second <= 99999)
          std::snprintf(buffer, size, "%u,%u", length, second);
      } else if (StartsWith(rest, "pin-") || IsSecretName(rest)) {
        // Never read back.
      } else if (const char* mifare = MifareName(rest)) {
        result = GetMifareVariable(kMifare, mifare, buffer, size);
      } else {
        result = ReadList(rest, buffer, size);
      }
    } else if (StartsWith(name, "string:")) {
      ReadPlaceholder(name, buffer, size);
    } else if (StartsWith(name, "custom:")) {
      ReadCustom(name + 7, buffer, size);
    } else {
      result = ReadEnvironment(name, buffer, size);
    }
    if (result != CKR_OK && size) buffer[0] = 0;
    TraceReadOutcome(name, result, size ? buffer : nullptr);
    return result;
  } catch (...) {
    if (size) buffer[0] = 0;
    return CKR_GENERAL_ERROR;
  }
}

CK_RV CCryptoKi::SetVariable(const char* name, const char* value) {
  if (!name || !name[0]) return CKR_OK;
  const char* text = value ? value : "";
  try {
    Guard guard(lock_);
    if (const char* rest = PrefixedRest(name)) {
      if (std::strcmp(rest, "trace") == 0) {
        TraceReloadPath();
        return CKR_OK;
      }
      if (std::strcmp(rest, "refresh") == 0) {
        if (RefusedForCaller(name)) return CKR_FUNCTION_FAILED;
        HelperClearTemp();
        return CKR_OK;
      }
      if (std::strcmp(rest, "importtoken") == 0) {
        if (RefusedForCaller(name)) return CKR_FUNCTION_FAILED;
        const CK_RV result = VscImportSoftToken(text);
        if (result == CKR_OK && initialised_) {
          SoftTokenEvents();
          Reinitialize(0, true);
        }
        return result;
      }
      if (const char* mifare = MifareName(rest)) {
        SetTokenVariable(kMifare, mifare, value);
        return CKR_OK;
      }
      if ((std::strcmp(rest, "createtoken") == 0 || std::strcmp(rest, "deletetoken") == 0) &&
          RefusedForCaller(name))
        return CKR_FUNCTION_FAILED;
      if (!ContextGet() || !rest[0]) return CKR_OK;
      // A lost entry must not look like a request that was taken.
      return ContextVariablePut(rest, value) == CKR_HOST_MEMORY ? CKR_HOST_MEMORY : CKR_OK;
    }
    CK_RV result = CKR_OK;
    if (std::strcmp(name, "language") == 0) {
      LanguageObject().Select(text);
    } else if (std::strcmp(name, "sleep") == 0) {
      const i64 milliseconds = TextToNumber(text);
      if (milliseconds > 0) OsSleep(milliseconds > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<u32>(milliseconds));
    } else {
      result = SetEnvironment(name, text);
    }
    if (result == CKR_OK && DiagnosticMode()) {
      if (text[0]) {
        TraceValue(name, text);
      } else {
        TraceMessage("CryptoKi - Variable '%s' = ''", name);
      }
    }
    return result;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV CCryptoKi::GetPrefixedVariable(const char* shortName, char* buffer, u32 size) {
  char full[kNameRoom];
  if (!BuildPrefixed(shortName, full, sizeof full)) {
    if (buffer && size) buffer[0] = 0;
    return CKR_FUNCTION_FAILED;
  }
  // The modules that consume a secret (the initialisation script, the PUK)
  // ask here; applications read variables through GetVariable, which never
  // gives a secret back.
  const char* rest = PrefixedRest(full);
  if (rest && IsSecretName(rest)) {
    if (buffer && size) buffer[0] = 0;
    if (!buffer) size = 0;
    try {
      Guard guard(lock_);
      const CK_RV result = ReadList(rest, buffer, size);
      if (result != CKR_OK && size) buffer[0] = 0;
      return result;
    } catch (...) {
      if (size) buffer[0] = 0;
      return CKR_GENERAL_ERROR;
    }
  }
  return GetVariable(full, buffer, size);
}

CK_RV CCryptoKi::SetPrefixedVariable(const char* shortName, const char* value) {
  char full[kNameRoom];
  if (!BuildPrefixed(shortName, full, sizeof full)) return CKR_FUNCTION_FAILED;
  return SetVariable(full, value);
}

CK_RV CCryptoKi::GetMifareVariable(const char* kind, const char* name, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!kind || !name) return CKR_FUNCTION_FAILED;
  if (!buffer) size = 0;
  try {
    Guard guard(lock_);
    if (StrCompareNoCase(name, "supported") == 0) {
      if (size < 6) return CKR_FUNCTION_FAILED;
      const bool supported = StrCompareNoCase(kind, kMifare) == 0 && MifareEnabled();
      std::strcpy(buffer, supported ? "true" : "false");
      return CKR_OK;
    }
    CToken* token = FindTokenByText(kind);
    if (!token) return CKR_FUNCTION_FAILED;
    CBuffer value;
    CK_RV result = token->GetVariable(name, value);
    if (result != CKR_OK) return result;
    if (value.GetLength() >= size) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, value.GetData(), value.GetLength());
    buffer[value.GetLength()] = 0;
    return CKR_OK;
  } catch (...) {
    if (size) buffer[0] = 0;
    return CKR_GENERAL_ERROR;
  }
}

CK_RV CCryptoKi::SetTokenVariable(const char* kind, const char* name, const char* value) {
  if (!kind || !name) return CKR_FUNCTION_FAILED;
  Guard guard(lock_);
  if (StrCompareNoCase(name, "reader") == 0 || StrCompareNoCase(name, "slot") == 0)
    return SelectSlotByText(value);
  CToken* token = FindTokenByText(kind);
  return token ? token->SetVariable(name, value) : CKR_FUNCTION_FAILED;
}

CToken* CCryptoKi::FindTokenByText(const char* modelPrefix) {
  if (!modelPrefix) return nullptr;
  const u32 length = StrLength(modelPrefix);
  if (length >= kMaxModelPrefix) return nullptr;
  Guard guard(lock_);
  auto match = [&](u32 index) -> CToken* {
    CSlot* slot = slotTable_[index];
    CToken* token = slot ? slot->GetToken(false, false) : nullptr;
    CK_TOKEN_INFO info{};
    if (!token || token->GetTokenInfo(&info) != CKR_OK) return nullptr;
    return StrCompareNoCaseN(reinterpret_cast<const char*>(info.model), modelPrefix, length) == 0 ? token
                                                                                                  : nullptr;
  };
  if (selectedSlot_ >= 0 && static_cast<u32>(selectedSlot_) < kSlotTableSize) {
    if (CToken* token = match(static_cast<u32>(selectedSlot_))) return token;
  }
  selectedSlot_ = -1;
  for (u32 index = 0; index < kSlotTableSize; ++index) {
    if (CToken* token = match(index)) return token;
  }
  return nullptr;
}

CK_RV CCryptoKi::SelectSlotByText(const char* description) {
  Guard guard(lock_);
  selectedSlot_ = -1;
  if (!description) return CKR_FUNCTION_FAILED;
  for (u32 index = 0; index < kSlotTableSize; ++index) {
    if (slotTable_[index] && slotTable_[index]->MatchDescription(description)) {
      selectedSlot_ = static_cast<int>(index);
      return CKR_OK;
    }
  }
  return CKR_FUNCTION_FAILED;
}
