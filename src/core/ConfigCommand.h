// The tool command "-config" and the small functions around configuration
// paths that other modules use.
//
// A configuration path is a file path (path macros allowed, fewer than 260
// characters), a registry path beginning with "HK" ('HKLM\SOFTWARE\...'),
// or "static" (the built-in configuration). Every function opens its own
// configuration object and releases it, which writes a change back.
#pragma once

#include "core/Types.h"

// The text after "-config ": a verb ("set ", "get ", "delete ", "merge ",
// "sort ", "condition ", compared without letter case, the blank included)
// and its options. Prints nothing. The answer is that of the function behind
// the verb (false for a text that begins with no verb); the dispatcher's
// result does not depend on it.
bool ConfigCommand(const char* text);
// Whether the text begins with one of the verbs, and with "condition ".
bool ConfigCommandHasVerb(const char* text);
bool ConfigCommandIsCondition(const char* text);

// Functions behind the verbs.
// A value "0x..." is hexadecimal text of the value's bytes; any other value
// is taken from the ANSI code page and every "'" becomes a double quote.
bool ConfigSetValue(const char* path, const char* section, const char* key, const char* value);
bool ConfigSetDataFromFile(const char* path, const char* name, const char* file);
bool ConfigSetData(const char* path, const char* name, const u8* bytes, u32 length);
// False, and no file written, when the key is missing.
bool ConfigGetValueToFile(const char* path, const char* section, const char* key, const char* file);
// New copy of the data entry's bytes (NUL-terminated behind them).
bool ConfigReadData(const char* path, const char* name, u8** bytes, u32* length);
bool ConfigGetDataToFile(const char* path, const char* name, const char* file);
// A section with a key deletes the key, without key the section ('*'
// patterns allowed); no section and no key deletes the whole configuration;
// no section but a key deletes that key of the unnamed section.
bool DeleteConfigEntry(const char* path, const char* section, const char* key);
bool DeleteConfigData(const char* path, const char* name);
// Copies the sections of the ';' list ("_DATA_" for the data entries) from
// the source configuration, which must exist, into the target.
bool MergeConfig(const char* target, const char* source, const char* sections);
// The option text of "sort ": sorts the configuration of "-path" or "-file".
bool ConfigSortCommand(const char* options);

// Configuration path utilities.
// 2 for a registry path, 1 otherwise.
u32 GetConfigPathKind(const char* path);
bool DeleteConfigPath(const char* path);
// Deletes the key with all its subkeys and then every parent that is left
// with neither values nor subkeys.
bool RegistryDeleteKeyPath(const char* path);
// The path holds a separator and exists as a file or folder.
bool ConfigFileExists(const char* path);
// 'ROOT\a\...\b': b is among the subkeys of 'ROOT\a\...' (letter case
// significant).
bool RegistryKeyPathExists(const char* path);
// Seconds since 1970 (UTC) of the last change of the main (local false) or
// the user configuration; with touch, the configuration is marked changed
// now first. 0 when unknown.
i64 GetConfigTime(bool local, bool touch);
i64 GetConfigPathTime(const char* path, bool touch);
i64 GetConfigFileTime(const char* path, bool touch);
// A registry configuration keeps its time as the data entry "ModifyTime":
// eight bytes, least significant first.
i64 GetConfigRegistryTime(const char* path, bool touch);
bool ConfigSelfTest();
