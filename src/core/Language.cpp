#include "core/Language.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/LanguageTexts.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "system/OsEnvironment.h"
#include "system/OsTime.h"

namespace {

constexpr const char* kSection = "Language";
constexpr const char* kSectionPrefix = "Language ";
constexpr u32 kPrefixLength = 9;
constexpr u32 kCodeMax = 5;
constexpr u32 kOfferedMax = 250;

// Copies the text cut to the buffer; false when nothing could be copied.
bool CopyCut(const char* text, char* buffer, u32 size) {
  if (!buffer || !size) return false;
  std::snprintf(buffer, size, "%s", text ? text : "");
  return true;
}

std::string NormalizedCode(const char* code) {
  std::string copy = code ? code : "";
  for (char& c : copy) {
    if (c == '-') c = '_';
  }
  return copy;
}

std::string SectionOf(const std::string& code) { return kSectionPrefix + code; }

}  // namespace

// Takes the object's lock for one operation. The lock object is created on
// first use, as the global object is built before the process context.
class CLanguage::Guard {
 public:
  explicit Guard(CLanguage& language) : language_(language) {
    {
      std::lock_guard<std::mutex> create(language_.createLock_);
      language_.lock_.Create();
    }
    locked_ = language_.lock_.Lock() == CKR_OK;
  }
  ~Guard() {
    if (locked_) language_.lock_.Unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  CLanguage& language_;
  bool locked_ = false;
};

CLanguage::~CLanguage() {
  // At the end of the process the configuration may already be gone with
  // its context; only a live context gets its object back.
  if (config_ && ContextGet()) ReleaseConfig(config_);
  config_ = nullptr;
}

bool CLanguage::Load() {
  Guard guard(*this);
  if (config_) return true;
  config_ = GetConfig();
  if (!config_) return false;
  showStringId_ = config_->GetBoolDefault(kSection, "ShowStringID", false) ? 1 : 0;

  char text[64] = {};
  config_->GetStringCopy(kSection, "Default", text, sizeof text, nullptr);
  std::string fallback = NormalizedCode(text);
  if (fallback.empty() || fallback.size() > kCodeMax) fallback = "en_US";
  CopyCut(fallback.c_str(), default_, sizeof default_);

  text[0] = 0;
  if (!GetConfigString(kSection, "Current", text, sizeof text, true) || !text[0]) {
    config_->GetStringCopy(kSection, "Current", text, sizeof text, nullptr);
  }
  if (StrCompareNoCase(text, "auto") == 0) {
    char locale[64] = {};
    if (!OsGetLocaleName(locale, sizeof locale)) locale[0] = 0;
    locale[kCodeMax] = 0;
    CopyCut(locale, text, sizeof text);
  }
  // A longer value is no code: the default is taken instead.
  if (std::strlen(text) > kCodeMax) text[0] = 0;

  if (Select(text) || Select(default_)) return true;
  default_[0] = 0;
  char first[16] = {};
  u32 index = 0;
  if (EnumLanguages(first, sizeof first, nullptr, 0, &index)) {
    CopyCut(first, default_, sizeof default_);
    CopyCut(first, current_, sizeof current_);
    Select(first);
  }
  return true;
}

void CLanguage::Unload() {
  Guard guard(*this);
  if (config_) ReleaseConfig(config_);
  config_ = nullptr;
  offered_[0] = 0;
  current_[0] = 0;
  default_[0] = 0;
  showStringId_ = 0;
}

bool CLanguage::EnsureLoaded() { return Load(); }

bool CLanguage::Reload() {
  Guard guard(*this);
  Unload();
  return Load();
}

bool CLanguage::HasLanguage(const char* code) {
  if (!code || !code[0]) return false;
  if (LanguageIsBuiltIn(code)) return true;
  return config_ && config_->HasSection(SectionOf(code).c_str());
}

bool CLanguage::Select(const char* code) {
  Guard guard(*this);
  if (!code || !code[0] || std::strlen(code) >= 16 || !config_) return false;
  std::string chosen = NormalizedCode(code);
  if (!HasLanguage(chosen.c_str())) {
    char alias[64] = {};
    if (!config_->GetMappedString(kSection, "Map", chosen.c_str(), alias, sizeof alias, nullptr))
      return false;
    std::string mapped = NormalizedCode(alias);
    if (!HasLanguage(mapped.c_str())) return false;
    chosen = mapped;
  }
  if (chosen.size() > kCodeMax) return false;
  CopyCut(chosen.c_str(), current_, sizeof current_);
  std::string section = SectionOf(chosen);
  TraceMessage("Language - Using '%s' config section '%s'", current_, section.c_str());
  char format[64] = {};
  config_->GetStringCopy(section.c_str(), "0106", format, sizeof format, nullptr);
  // Longer than a time format can be: it is no format.
  if (std::strlen(format) > 23) format[0] = 0;
  OsSetTimeFormat(current_, format);
  return true;
}

bool CLanguage::LookupIn(const char* code, const char* key, char* buffer, u32 size) {
  if (!code || !code[0]) return false;
  const char* value = nullptr;
  if (config_ && config_->GetString(SectionOf(code).c_str(), key, &value, nullptr) && value) {
    return CopyCut(value, buffer, size);
  }
  const char* builtIn = LanguageBuiltInText(code, key);
  return builtIn && CopyCut(builtIn, buffer, size);
}

bool CLanguage::LookupKey(const char* key, char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  if (!key || !key[0]) return false;
  Guard guard(*this);
  if (!config_) return false;
  if (LookupIn(current_, key, buffer, size)) return true;
  if (StrCompareNoCase(default_, current_) != 0 && LookupIn(default_, key, buffer, size)) return true;
  buffer[0] = 0;
  return false;
}

char* CLanguage::GetText(u32 id, char* buffer, u32 size) {
  if (!buffer || !size) return buffer;
  buffer[0] = 0;
  Guard guard(*this);
  if (id > 9999 || !config_) return buffer;
  if (id == 100) {
    if (size > 6) CopyCut(current_, buffer, size);
    return buffer;
  }
  char key[8];
  std::snprintf(key, sizeof key, "%04u", id);
  if (!LookupKey(key, buffer, size) || !buffer[0]) return buffer;
  size_t length = std::strlen(buffer);
  if (length + 8 >= size) return buffer;
  char* end = buffer + length;
  u32 room = static_cast<u32>(size - length);
  if (id >= 1300 && id <= 1399) {
    std::snprintf(end, room, " (E%02u)", id % 100);
  } else if (id >= 1400 && id <= 1499) {
    std::snprintf(end, room, " (M%02u)", id % 100);
  } else if (showStringId_ && id >= 1000 && !std::strchr(buffer, ';')) {
    std::snprintf(end, room, " [%04u]", id);
  }
  return buffer;
}

char16_t* CLanguage::GetTextW(u32 id, char16_t* buffer, u32 units) {
  if (!buffer || !units) return buffer;
  buffer[0] = 0;
  std::string work(units, '\0');
  GetText(id, work.data(), units);
  char16_t* wide = nullptr;
  u32 n = Utf8ToWide(work.c_str(), &wide);
  if (wide && n < units) std::memcpy(buffer, wide, (n + 1) * sizeof(char16_t));
  std::free(wide);
  return buffer;
}

bool CLanguage::GetTextByKey(const char* key, char* buffer, u32 size) { return LookupKey(key, buffer, size); }

char* CLanguage::GetTitle(u32 id, char* buffer, u32 size) {
  GetText(id, buffer, size);
  ProcessContext* ctx = ContextGet();
  if (!buffer || !buffer[0] || !ctx) return buffer;
  std::string title = std::string(buffer) + " - " + ctx->productName;
  if (title.size() < size) std::memcpy(buffer, title.c_str(), title.size() + 1);
  return buffer;
}

void CLanguage::RebuildOffered() {
  offered_[0] = 0;
  if (!config_) return;
  char active[sizeof offered_] = {};
  bool listed = config_->GetStringCopy(kSection, "Active", active, sizeof active, nullptr) && active[0] &&
                StrCompareNoCase(active, "auto") != 0;
  if (listed) {
    CopyCut(NormalizedCode(active).c_str(), offered_, sizeof offered_);
    return;
  }
  std::string list;
  auto add = [&list](const char* code) {
    if (list.size() >= kOfferedMax) return;
    std::string probe = ";" + list + ";";
    std::string needle = ";" + std::string(code) + ";";
    for (char& c : probe) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (probe.find(needle) != std::string::npos) return;
    if (!list.empty()) list += ';';
    list += code;
  };
  u32 cursor = 0;
  while (const char* name = config_->EnumSections(&cursor)) {
    size_t length = std::strlen(name);
    if (length >= 10 && length <= 14 && StrCompareNoCaseN(name, kSectionPrefix, kPrefixLength) == 0) {
      add(name + kPrefixLength);
    }
  }
  // The built-in languages are offered after those of the configuration.
  for (u32 i = 0; const char* code = LanguageBuiltInCode(i); ++i) add(code);
  CopyCut(list.c_str(), offered_, sizeof offered_);
}

bool CLanguage::EnumLanguages(char* code, u32 codeSize, char* name, u32 nameSize, u32* index) {
  if (code && codeSize) code[0] = 0;
  if (name && nameSize) name[0] = 0;
  if (!index) return false;
  Guard guard(*this);
  u32 at = (*index)++;
  if (at >= 100 || !config_) return false;
  if (at == 0) RebuildOffered();
  char field[sizeof offered_] = {};
  if (!StrGetField(offered_, ';', at, field, sizeof field)) return false;
  if (std::strlen(field) > kCodeMax) return false;
  if (code && codeSize > std::strlen(field)) CopyCut(field, code, codeSize);
  if (name && nameSize) LookupIn(field, "0101", name, nameSize);
  return true;
}

bool CLanguage::GetCurrent(char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  Guard guard(*this);
  if (size <= 6 || !config_ || !current_[0]) return false;
  return CopyCut(current_, buffer, size);
}

u16 CLanguage::GetLanguageId(const char* code) {
  Guard guard(*this);
  std::string chosen = code ? NormalizedCode(code) : std::string(current_);
  char text[32] = {};
  if (!config_ || !LookupIn(chosen.c_str(), "id", text, sizeof text) || !text[0]) return 0;
  return static_cast<u16>(ParseNumber(text));
}

bool CLanguage::IsAvailable(const char* code) {
  if (!code || !code[0]) return false;
  std::string wanted = NormalizedCode(code);
  Guard guard(*this);
  char offered[16];
  for (u32 index = 0; EnumLanguages(offered, sizeof offered, nullptr, 0, &index);) {
    if (StrCompareNoCase(offered, wanted.c_str()) == 0) return true;
  }
  return false;
}

bool CLanguage::SectionName(const char* code, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!code || !code[0] || !buffer) return false;
  std::string section = SectionOf(code);
  if (section.size() >= size) return false;
  std::memcpy(buffer, section.c_str(), section.size() + 1);
  return true;
}

// ---- the global object and the plain functions ----

CLanguage& LanguageObject() {
  static CLanguage language;
  return language;
}

namespace {

bool ServiceText(u32 id, char* buffer, u32 size) {
  CLanguage& language = LanguageObject();
  language.EnsureLoaded();
  return language.GetText(id, buffer, size)[0] != 0;
}

bool ServiceCurrent(char* buffer, u32 size) {
  CLanguage& language = LanguageObject();
  language.EnsureLoaded();
  return language.GetCurrent(buffer, size);
}

}  // namespace

void LanguageRegisterServices() {
  ExpandServices services{};
  services.translatedText = ServiceText;
  services.currentLanguage = ServiceCurrent;
  ExpandRegisterServices(services);
}

u32 TranslateText(char* text, u32 size) {
  if (!text || !size) return 0;
  if (!text[0]) return 0;
  CLanguage& language = LanguageObject();
  language.EnsureLoaded();
  std::string translated(size, '\0');
  if (language.LookupKey(text, translated.data(), size) && translated[0])
    CopyCut(translated.c_str(), text, size);
  return static_cast<u32>(std::strlen(text));
}

void CopyPaddedTextEx(const char* field, u32 n, char* buffer, u32 size, bool translate) {
  CopyPaddedText(field, n, buffer, size);
  if (translate) TranslateText(buffer, size);
}

void TranslatePaddedField(char* field, u32 n) {
  if (!field || !n) return;
  std::string text(n + 1, '\0');
  CopyPaddedText(field, n, text.data(), n + 1);
  CLanguage& language = LanguageObject();
  language.EnsureLoaded();
  char translated[1024] = {};
  if (language.GetTextByKey(text.c_str(), translated, sizeof translated) && translated[0]) {
    CopyToField(translated, field, n, true);
  }
}
