#include "pkcs11/HelperPkcs11Variables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/HelperText.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"

namespace {

constexpr CK_RV kNotInitialized = 0x190;

// Accepted ranges of the challenge/response facts; anything else counts as 0.
constexpr u32 kMinResponseLength = 4;
constexpr u32 kMaxResponseLength = 32;
constexpr u32 kMinTimeout = 10;
constexpr u32 kMaxTimeout = 3600;

u32 InRange(i64 value, u32 low, u32 high) {
  return value >= low && value <= high ? static_cast<u32>(value) : 0;
}

// "vemox-part-", or "vemox-" without a part.
std::string PrefixOf(const char* part) {
  std::string text = kVariablePrefix;
  if (part && *part) text.append(part).append("-");
  return text;
}

}  // namespace

bool HelperPkcs11MakeVariableName(const char* part, const char* name, u32 number, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (!name || !*name) return false;
  std::string text = PrefixOf(part) + name;
  if (number != 0) text += std::to_string(number);
  if (text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

CK_RV HelperPkcs11GetVariableNumbered(const char* name, u32 number, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  char full[128];
  if (!HelperPkcs11MakeVariableName(nullptr, name, number, full, sizeof full)) return CKR_FUNCTION_FAILED;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_GetVariable) return kNotInitialized;
  return functions->C_GetVariable(full, buffer, size);
}

bool HelperPkcs11IsVariableName(const char* text, const char* part, const char* name) {
  if (!text || !part || !name) return false;
  return PrefixOf(part) + name == text;
}

bool HelperPkcs11HasVariablePrefix(const char* part, const char* text, u32* length) {
  if (length) *length = 0;
  if (!text || !part || !*part) return false;
  const std::string prefix = PrefixOf(part);
  if (std::strncmp(text, prefix.c_str(), prefix.size()) != 0) return false;
  if (length) *length = static_cast<u32>(prefix.size());
  return true;
}

bool HelperPkcs11GetChallengeResponseInfo(CK_SLOT_ID slot, u32* length, u32* timeout) {
  u32 responseLength = 0, seconds = 0;
  char value[64];
  if (HelperPkcs11GetVariableNumbered("chv-rsp-", slot, value, sizeof value) == CKR_OK) {
    const char* comma = std::strchr(value, ',');
    if (comma) {
      responseLength = InRange(TextToNumberN(value, static_cast<u32>(comma - value)), kMinResponseLength,
                               kMaxResponseLength);
      seconds = InRange(TextToNumber(comma + 1), kMinTimeout, kMaxTimeout);
    }
  }
  if (length) *length = responseLength;
  if (timeout) *timeout = seconds;
  return responseLength != 0 && seconds != 0;
}

char* HelperPkcs11BuildSystemInfo() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  try {
    char version[32];
    if (!HelperFormatVersion(4, true, version, sizeof version)) version[0] = 0;
    // The library is installed under its Windows name beside the programs.
    char directory[kMaxPath];
    bool installed = false;
    if (OsGetInstallDirectory(directory, sizeof directory) && directory[0]) {
      std::string path = directory;
      if (path.back() != '/') path += '/';
      path.append(ContextGetKey()).append(".dll");
      installed = OsFileExists(path.c_str());
    }
    char language[16];
    if (!LanguageObject().GetCurrent(language, sizeof language)) language[0] = 0;
    std::string text = std::string(ctx->productName) + ";" + ctx->companyName + ";" + version + "," +
                       ctx->installSpecial + "," + ctx->installPackage + "," +
                       (installed ? "true" : "false") + ";" + language;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (...) {
    return nullptr;
  }
}
