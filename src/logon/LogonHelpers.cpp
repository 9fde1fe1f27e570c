/*
 * Turns text numbers, result codes and system errors into texts for the tiles, and moves strings
 * between UTF-8, UTF-16 and COM task memory. Texts for a caller's buffer are built as std strings
 * and cut to size by Assign, while texts handed over in COM memory are made by
 * CredentialAllocWideCopy. ProtectPin differs: its result comes from Utf8ToWide and is released
 * with std::free. The module's reference count also lives here, changed only by atomic operations.
 */
#include "logon/LogonHelpers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Language.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "pkcs11/HelperPkcs11Texts.h"
#include "platform/PlatformText.h"
#include "system/LoadOle32.h"
#include "system/LoadRpcrt4.h"
#include "system/OsError.h"
#include "system/OsTrust.h"
#include "system/OsWindow.h"
#include "system/Registry.h"

namespace {

constexpr u32 kTextBuffer = 1024;
constexpr u32 kTileIcon = 170;

void Assign(char16_t* buffer, u32 size, const std::u16string& text) {
  // The size must be at least 1, which the callers check, since size - 1 would otherwise wrap. A
  // text of six characters in a buffer of four is cut to three and a terminator.
  const u32 n = text.size() < size ? static_cast<u32>(text.size()) : size - 1;
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
}

std::u16string Translated(u32 number) {
  if (number == 0) return std::u16string();
  // Zeroed, so the result is an empty text if nothing gets written.
  char16_t buffer[kTextBuffer] = {};
  // LogonUI's process loads nothing else that would load the texts.
  LanguageObject().EnsureLoaded();
  LanguageObject().GetTextW(number, buffer, kTextBuffer);
  return buffer;
}

std::string Reduced(u32 code) {
  char text[kTextBuffer] = {};
  OsFormatErrorText(code, text, sizeof text);
  StripParenthesized(text);
  std::string result = text;
  // Keeps the full stop but drops the rest: "Access denied. Try again." becomes "Access denied."
  const size_t sentence = result.find(". ");
  if (sentence != std::string::npos) result.resize(sentence + 1);
  return result;
}

}  // namespace

bool CredentialGetTranslatedText(u32 textNumber, char16_t* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  Assign(buffer, size, Translated(textNumber));
  return buffer[0] != 0;
}

bool CredentialGetErrorText(u32 textNumber, u32 result, char16_t* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  std::u16string text = Translated(textNumber);
  if (result != 0) {
    const std::u16string error = Translated(HelperPkcs11GetErrorTextId(result));
    if (textNumber == 0) {
      text = error;
    } else {
      // The last " (" is taken, and only if the text ends in ")". "Login failed (code)" thus
      // becomes "Login failed", a blank and the error's text, while a bracket in mid-sentence
      // survives.
      const size_t open = text.rfind(u" (");
      if (!text.empty() && text.back() == u')' && open != std::u16string::npos) text.resize(open);
      text += u" ";
      text += error;
    }
  }
  Assign(buffer, size, text);
  return buffer[0] != 0;
}

i32 CredentialAllocStatusText(bool success, u32 textNumber, u32 result, char16_t** text, u32* icon) {
  // Both outputs are reset before the arguments are checked, so a caller that passes one null
  // still finds the other in a defined state.
  if (text) *text = nullptr;
  if (icon) *icon = kStatusIconNone;
  if (!text || !icon) return kCredentialUnexpected;
  if (textNumber == 0 && result == 0) return kCredentialOk;
  char16_t buffer[kTextBuffer];
  bool have = false;
  if (success) have = CredentialGetTranslatedText(textNumber, buffer, kTextBuffer);
  // Also the fallback for a success whose number has no text; the icon still follows the success
  // flag.
  if (!have) have = CredentialGetErrorText(textNumber, result, buffer, kTextBuffer);
  if (!have) return kCredentialUnexpected;
  const i32 rc = CredentialAllocWideCopy(buffer, text);
  // The icon is set after the copy succeeded, so it never appears without a text.
  if (rc == kCredentialOk) *icon = success ? kStatusIconSuccess : kStatusIconError;
  return rc;
}

bool CredentialAllocWideFromUtf8(const char* text, char16_t** out) {
  if (!out) return false;
  char16_t* wide = nullptr;
  const u32 units = Utf8ToWide(text ? text : "", &wide);
  const bool ok = wide && CredentialAllocWideCopy(wide, out) == kCredentialOk;
  // The conversion result is a second copy on the heap and must be wiped before it is freed; the
  // COM copy is the caller's to wipe.
  if (wide) SecureWipe(wide, units * static_cast<u32>(sizeof(char16_t)));
  std::free(wide);
  return ok;
}

bool CredentialWideToUtf8Buffer(const char16_t* text, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (!text || !text[0]) return true;
  char* narrow = nullptr;
  const u32 length = WideToUtf8(text, &narrow);
  // A text that does not fit is refused, not cut: with a size of 8, seven bytes pass and eight
  // leave the buffer empty.
  const bool fits = narrow && length > 0 && length < size;
  if (fits) std::memcpy(buffer, narrow, length + 1);
  if (narrow) SecureWipe(narrow, length);
  std::free(narrow);
  return fits;
}

i32 CredentialAllocWideCopy(const char16_t* text, char16_t** out) {
  if (!out) return kCredentialUnexpected;
  *out = nullptr;
  // Null gives a block with just the terminator, so success always means a readable text. Three
  // characters take (3 + 1) * 2 = 8 bytes.
  const u32 units = text ? WStrLength(text) : 0;
  auto* copy = static_cast<char16_t*>(LoadOle32().CoTaskMemAlloc((units + 1) * sizeof(char16_t)));
  if (!copy) return kCredentialNoMemory;
  if (units) std::memcpy(copy, text, units * sizeof(char16_t));
  copy[units] = 0;
  *out = copy;
  return kCredentialOk;
}

void CredentialFreeText(char* text) {
  if (!text) return;
  // The length is found by the terminator, so this has to run while the text is intact and before
  // the block is freed.
  SecureWipe(text, StrLength(text));
  LoadOle32().CoTaskMemFree(text);
}

void CredentialFreeWideText(char16_t* text) {
  if (!text) return;
  SecureWipe(text, WStrLength(text) * static_cast<u32>(sizeof(char16_t)));
  LoadOle32().CoTaskMemFree(text);
}

void* CredentialLoadTileBitmap(i32 size) { return OsLoadIconBitmap(kTileIcon, size, false); }

void CredentialHexText(const u8* bytes, u32 count, char* buffer) {
  if (!buffer) return;
  static const char kDigits[] = "0123456789ABCDEF";
  char* p = buffer;
  for (u32 i = 0; bytes && i < count; ++i) {
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0xF];
    // Three bytes 12 AB 3F give "12AB 3F"; the second condition prevents a blank at the end.
    if (i % 2 == 1 && i + 1 < count) *p++ = ' ';
  }
  *p = 0;
}

bool CredentialGetSystemErrorText(u32 code, u32 second, char16_t* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  std::string text = Reduced(code);
  if (second) text += " " + Reduced(second);
  Assign(buffer, size, PlatformToUtf16(text));
  return buffer[0] != 0;
}

void StripParenthesized(char* text) {
  if (!text) return;
  char* open = StrFind(text, " (");
  if (!open) return;
  // "Error (card removed) now" becomes "card removed"; without a ")" everything after the bracket
  // is kept. The result is shorter than the source, so it is moved down within the same buffer.
  const char* start = open + 2;
  const char* close = StrFindChar(start, ')');
  const u32 n = close ? static_cast<u32>(close - start) : StrLength(start);
  MemMove(text, start, n);
  text[n] = 0;
}

bool IsCredentialProviderClsid(const GUID* clsid) {
  if (!clsid) return false;
  // Skips the four bytes of the first field and compares the other twelve, so CLSIDs differing
  // only in that field all match.
  return std::memcmp(reinterpret_cast<const u8*>(clsid) + 4, reinterpret_cast<const u8*>(&kClsidCredentialProvider) + 4,
                     12) == 0;
}

bool ParseGuidText(const char* text, GUID* guid) {
  if (!guid) return false;
  *guid = GUID{};
  if (!text) return false;
  std::string value = text;
  // UuidFromStringW accepts no braces, while registry and configuration texts often have them.
  if (value.size() >= 2 && value.front() == '{' && value.back() == '}') value = value.substr(1, value.size() - 2);
  if (value.empty()) return false;
  const std::u16string wide = PlatformToUtf16(value);
  // Parsed into a local first, so that *guid stays zero when the text is rejected.
  GUID parsed{};
  if (LoadRpcrt4().UuidFromStringW(wide.c_str(), &parsed) != 0) return false;
  *guid = parsed;
  return true;
}

void CredentialProviderNameFromRegistry(const char* clsidText, char* buffer, u32 size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (!clsidText || !clsidText[0]) return;
  const std::string key =
      std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\") + clsidText;
  u32 length = size;
  // The empty value name reads the key's default value.
  if (RegistryReadString(RegistryParseRoot("HKLM"), key.c_str(), "", buffer, &length) != 0) buffer[0] = 0;
}

bool ProtectPin(bool protect, const char16_t* text, char16_t** out) {
  if (!out) return false;
  *out = nullptr;
  if (!text) return false;
  char* narrow = nullptr;
  const u32 length = WideToUtf8(text, &narrow);
  if (!narrow) return false;
  // The data is transformed in place and protection makes it longer, so 257 spare bytes follow the
  // text: 263 for a PIN of six. The zeroed tail also terminates it.
  const u32 size = length + 257;
  char* work = static_cast<char*>(std::calloc(size, 1));
  bool ok = work != nullptr;
  if (ok) {
    std::memcpy(work, narrow, length);
    ok = OsProtectUserData(protect, work, size);
  }
  if (ok) {
    char16_t* wide = nullptr;
    Utf8ToWide(work, &wide);
    ok = wide != nullptr;
    *out = wide;
  }
  // Either buffer may hold the PIN in clear, depending on the direction, so both are wiped on
  // success and failure alike.
  SecureWipe(narrow, length);
  std::free(narrow);
  if (work) SecureWipe(work, size);
  std::free(work);
  return ok;
}

namespace {

std::atomic<u32> g_globalReferences{0};

}  // namespace

bool CredentialTraceReferences() {
  const ProcessContext* ctx = ContextGet();
  return ctx && (ctx->settings.referenceCountMode & 1) != 0;
}

bool CredentialDropReference(std::atomic<u32>* count, u32* left) {
  u32 value = count->load();
  // A failed exchange reloads the value, and the test for 0 runs again. If two threads release the
  // last reference, one gets 0 in *left and the other false; a plain subtraction would wrap to
  // 4294967295.
  while (value > 0 && !count->compare_exchange_weak(value, value - 1)) {
  }
  if (value == 0) return false;
  *left = value - 1;
  return true;
}

void CredentialProviderGlobalAddRef(const char* objectName) {
  const u32 count = g_globalReferences.fetch_add(1) + 1;
  if (CredentialTraceReferences())
    TraceMessage("CredentialProvider - Global reference '%s' increase (%u)", objectName ? objectName : "",
                 count);
}

void CredentialProviderGlobalRelease(const char* objectName) {
  // Never below 0, even for an unbalanced release.
  u32 left = 0;
  // The result can be ignored: left stays 0 when nothing was taken, which is then the count to
  // log.
  CredentialDropReference(&g_globalReferences, &left);
  if (CredentialTraceReferences())
    TraceMessage("CredentialProvider - Global reference '%s' decrease (%u)", objectName ? objectName : "",
                 left);
}

u32 CredentialProviderGlobalCount() { return g_globalReferences.load(); }
