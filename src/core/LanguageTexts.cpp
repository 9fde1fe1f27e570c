#include "core/LanguageTexts.h"

#include <cstring>
#include <iterator>

#include "core/StringUtil.h"

namespace {

struct BuiltInText {
  const char* key;
  const char* text;
};

// Product and company names (102 to 106) match the defaults of the process
// context; 1254 and 1255 are the certificate expiry notices, which carry
// placeholders of their own.
const BuiltInText kEnglish[] = {
    {"id", "0x0409"},
    {"0101", "English"},
    {"0102", "Vemox"},
    {"0103", "Vemox"},
    {"0104", "Quenbridge AB"},
    {"0105", "Vemox"},
    {"0106", "Quenbridge"},
    {"1254", "The certificate expires in {expire:days} days"},
    {"1255", "The certificate has expired"},
};

const BuiltInText kSwedish[] = {
    {"id", "0x041D"},
    {"0101", "Svenska"},
    {"0102", "Vemox"},
    {"0103", "Vemox"},
    {"0104", "Quenbridge AB"},
    {"0105", "Vemox"},
    {"0106", "Quenbridge"},
    {"1254", "Certifikatet går ut om {expire:days} dagar"},
    {"1255", "Certifikatet har gått ut"},
};

struct BuiltInLanguage {
  const char* code;
  const BuiltInText* texts;
  u32 count;
};

const BuiltInLanguage kLanguages[] = {
    {"en_US", kEnglish, static_cast<u32>(std::size(kEnglish))},
    {"sv_SE", kSwedish, static_cast<u32>(std::size(kSwedish))},
};

const BuiltInLanguage* Find(const char* code) {
  if (!code || !code[0]) return nullptr;
  for (const BuiltInLanguage& language : kLanguages) {
    if (StrCompareNoCase(language.code, code) == 0) return &language;
  }
  return nullptr;
}

}  // namespace

const char* LanguageBuiltInText(const char* code, const char* key) {
  const BuiltInLanguage* language = Find(code);
  if (!language || !key) return nullptr;
  for (u32 i = 0; i < language->count; ++i) {
    if (StrCompareNoCase(language->texts[i].key, key) == 0) return language->texts[i].text;
  }
  return nullptr;
}

bool LanguageIsBuiltIn(const char* code) { return Find(code) != nullptr; }

const char* LanguageBuiltInCode(u32 index) {
  return index < std::size(kLanguages) ? kLanguages[index].code : nullptr;
}
