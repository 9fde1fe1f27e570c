// CLanguage: the user-interface language and its texts. Translations live
// in the configuration, one section 'Language <code>' per language (keys
// "0001" to "9999" by text number, "0101" the display name, "0106" the
// time format, "id" the numeric identifier), so that an administrator can
// add or change a language by configuration alone; the built-in English
// and Swedish texts (LanguageTexts.h) answer what the configuration lacks.
//
// Section "Language": ShowStringID, Default ("en_US"), Current (user
// configuration first; "auto" is the user's locale), Active (';' list of
// offered codes, "auto" or missing: every language section), Map (pair
// list of aliases for codes without a section).
//
// Codes are up to 5 characters, "xx_YY"; a "-" given in a code becomes "_".
// One global object serves every thread; its recursive lock serialises
// every operation. Texts are UTF-8 copies in the caller's buffers.
#pragma once

#include <mutex>

#include "core/MutexCounter.h"
#include "core/Types.h"

class CConfig;

class CLanguage final {
 public:
  CLanguage() = default;
  ~CLanguage();
  CLanguage(const CLanguage&) = delete;
  CLanguage& operator=(const CLanguage&) = delete;

  // Loads once until Unload; true when a configuration is held.
  virtual bool Load();
  // Releases the configuration, frees the offered list, clears both codes.
  virtual void Unload();
  virtual bool EnsureLoaded();
  virtual bool Reload();
  // GetText into a work buffer of `units` bytes, as UTF-16; copied when
  // shorter than `units`. Returns the buffer.
  virtual char16_t* GetTextW(u32 id, char16_t* buffer, u32 units);
  // Text 100 is the current code; 1300..1399 get " (Enn)", 1400..1499
  // " (Mnn)", others from 1000 on " [nnnn]" with ShowStringID. Empty when
  // nothing is loaded or there is no text. Returns the buffer.
  virtual char* GetText(u32 id, char* buffer, u32 size);
  // The text of any key name; empty and false when not found.
  virtual bool GetTextByKey(const char* key, char* buffer, u32 size);
  // GetText, then " - " and the product name when the text is not empty
  // and the whole fits. Returns the buffer.
  virtual char* GetTitle(u32 id, char* buffer, u32 size);
  // The offered code at *index and, when a name buffer is given, its
  // display name; *index is raised on every call. False at the end.
  virtual bool EnumLanguages(char* code, u32 codeSize, char* name, u32 nameSize, u32* index);
  virtual bool Select(const char* code);
  // The current code when the size exceeds 6 and a language is loaded.
  virtual bool GetCurrent(char* buffer, u32 size);
  // The "id" of the language (null: the current one); 0 when missing.
  virtual u16 GetLanguageId(const char* code);
  virtual bool IsAvailable(const char* code);
  // "Language " and the code; false for an empty code or when it does not
  // fit.
  virtual bool SectionName(const char* code, char* buffer, u32 size);
  // The key of the current language, else of the default language; true
  // when found.
  virtual bool LookupKey(const char* key, char* buffer, u32 size);

 private:
  class Guard;
  // The key of one language: its section, else its built-in text.
  bool LookupIn(const char* code, const char* key, char* buffer, u32 size);
  bool HasLanguage(const char* code);
  void RebuildOffered();

  CMutexCounter lock_;
  std::mutex createLock_;  // creates lock_ once, also when made before the context
  CConfig* config_ = nullptr;
  char offered_[256] = {};
  u8 showStringId_ = 0;
  char current_[6] = {};
  char default_[6] = {};
};

// The one language object of the process.
CLanguage& LanguageObject();

// Registers the language object with the placeholder engine ("{language}",
// "{string:n}" and the texts that name a number). Call once at start-up.
void LanguageRegisterServices();

// Replaces a non-empty text by the non-empty value of the language key of
// that exact text (labels are translated by naming them as keys); returns
// the resulting length.
u32 TranslateText(char* text, u32 size);
// CopyPaddedText, then TranslateText when asked.
void CopyPaddedTextEx(const char* field, u32 n, char* buffer, u32 size, bool translate);
// A non-empty translation of the field's text replaces the field,
// blank-padded.
void TranslatePaddedField(char* field, u32 n);
