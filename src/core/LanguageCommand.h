// The "-language" tool command: compares the languages of the main
// configuration and converts language files between the configuration
// text form (".cfg", section 'Language <code>') and a flat JSON object
// (".json", one '"key": "value"' member per line).
//
//   -language compare <path>
//   -language convert -type cfg|json (-path <folder> | -source <folder> -destination <folder>)
//
// A language file is named by its code: 'sv_SE.json' or 'Texts sv_SE.cfg'
// (the part after the first blank). Texts keep every character: JSON
// values are written with JSON escapes and read back through them; a file
// that is not what its extension says is refused whole, with its line in
// the trace, and nothing is written for it.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

// One text of a language file: "id" or a four-digit text number, and its
// value.
struct LanguageEntry {
  std::string key;
  std::string value;
};
using LanguageEntries = std::vector<LanguageEntry>;

// The command; the number of texts converted, 0 otherwise.
u32 LanguageCommand(const char* arguments);

// For each text number that a language of the main configuration has, the
// configuration at the path gets in section "Language" one key
// '<number>-<code>' per language with its text, "###" where it lacks one.
// False when the target could not be opened or written.
bool LanguageCompare(const char* path);

// Converts every language file of the source folder with the other
// extension into `type` ("cfg" or "json") in the destination folder (made
// when missing). Returns the number of texts written.
u32 ConvertLanguageFiles(const char* type, const char* source, const char* destination);

// The code of a language file name (path or name): the part after the first
// blank must be longer than 5 characters with '.' at 5 and '-' or '_' at 2.
// "-" becomes "_". False when the name carries no code.
bool LanguageCodeFromFileName(const char* path, char* code, u32 size);

// By the extension of the path. False with `error` set when the file
// cannot be read or is malformed.
bool ReadLanguageTexts(const char* path, LanguageEntries* entries, std::string* error);
// The number of entries written; 0 with `error` set on failure.
u32 WriteLanguageTexts(const char* path, const LanguageEntries& entries, std::string* error);

// The first 'Language ' section of a configuration file (empty path: the
// main configuration): "id" and the keys 0001..9999 in number order; a
// double quote of a value becomes an apostrophe.
bool ReadCfgTexts(const char* path, LanguageEntries* entries, std::string* error);
bool ReadJsonTexts(const char* path, LanguageEntries* entries, std::string* error);
// Into section 'Language <code of the file name>' of the configuration at
// the path. The configuration form holds one line per value: line breaks
// and other control characters of a text become blanks there.
u32 WriteCfgTexts(const char* path, const LanguageEntries& entries, std::string* error);
u32 WriteJsonTexts(const char* path, const LanguageEntries& entries, std::string* error);

// JSON string content of a text (without the quotes): '"', '\' and control
// characters escaped.
std::string LanguageJsonEscape(const std::string& text);
