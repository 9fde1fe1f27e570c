// Registry helpers: every registry read, write, enumeration and deletion of
// the library goes through them, with UTF-8 names and text values, on top
// of the registry loader (system/LoadRegistry.h).
//
// Roots are the predefined handles of platform/Registry.h. A full path is a
// root name, a backslash and a key path ("HKCU\Software\Vendor"), possibly
// followed by a backslash and a value name. Root names: "HKEY_CLASSES_ROOT"
// or "HKCR", "HKEY_CURRENT_USER" or "HKCU", "HKEY_LOCAL_MACHINE" or "HKLM",
// "HKEY_USERS" or "HKU", in any letter case; any other name, the empty one
// included, selects no root, and every helper given no root fails.
//
// Results are Windows error codes (0 for success) unless said otherwise;
// kRegistryFail (NTE_FAIL) for missing arguments and failed copies.
// Deletions never create the key they work in.
#pragma once

#include "core/Types.h"
#include "system/LoadRegistry.h"

// Access masks of the helpers: reads and existence tests, opened keys for
// enumeration, writes and deletions.
constexpr u32 kRegistryReadAccess = 0x1;
constexpr u32 kRegistryOpenAccess = 0x9;
constexpr u32 kRegistryWriteAccess = 0xF003F;

// The answer of RegistryReadBinary and RegistryGetDword for a value of
// another type.
constexpr i32 kRegistryWrongType = -1;

// Size of the buffer of RegistryGetPathValue.
constexpr u32 kRegistryPathValueSize = 2560;

// The root that a name, or the first component of a full path, selects;
// null when it names no root.
OsHandle RegistryParseRoot(const char* text);
// The first `length` characters of the text are the root name (ASCII case
// ignored), no more and no less.
bool RegistryRootMatches(const char* text, u32 length, const char* name);

bool RegistryKeyExists(OsHandle root, const char* keyPath);
bool RegistryPathExists(const char* fullPath);
// Opens with kRegistryOpenAccess; *key is null on failure.
bool RegistryOpenKey(OsHandle root, const char* keyPath, OsHandle* key);
i32 RegistryCloseKey(OsHandle key);
// The subkey or value name at *index (which always advances); true on
// success.
bool RegistryEnumKey(OsHandle key, char* name, u32 capacity, u32* index);
bool RegistryEnumValue(OsHandle key, char* name, u32 capacity, u32* type, u32* index);
bool RegistryIsKeyEmpty(OsHandle root, const char* keyPath, bool subkeysAllowed);

// A value as text: REG_SZ as stored, REG_EXPAND_SZ expanded, REG_DWORD as
// signed decimal, other types as their bytes. Without a buffer *length
// becomes the size to pass in (17 for a REG_DWORD); with one, it holds the
// capacity on entry and the text length on return.
i32 RegistryReadString(OsHandle root, const char* keyPath, const char* valueName, char* buffer, u32* length);
i32 RegistryGetString(OsHandle root, const char* keyPath, const char* valueName, char* buffer, u32* length);
bool RegistryHasValue(OsHandle root, const char* keyPath, const char* valueName);
// New kRegistryPathValueSize-byte text of the value that the full path
// names (std::free), or null.
char* RegistryGetPathValue(const char* fullPath);
i32 RegistryReadBinary(OsHandle root, const char* keyPath, const char* valueName, u8* buffer, u32* length);
i32 RegistryGetDword(OsHandle root, const char* keyPath, const char* valueName, u32* value);

// Writes a value, creating the key. REG_SZ and REG_EXPAND_SZ data are UTF-8
// bytes. REG_SZ with length 0 under the empty name deletes the default value.
i32 RegistrySetValue(OsHandle root, const char* keyPath, const char* valueName, u32 type, const void* data,
                     u32 length);
i32 RegistrySetDword(OsHandle root, const char* keyPath, const char* valueName, u32 value);
i32 RegistrySetBinary(OsHandle root, const char* keyPath, const char* valueName, const u8* data, u32 length);
// A value from script text: "dword:" hex digits, "hex:" comma-separated
// bytes, anything else REG_SZ; the name "@" is the default value.
i32 RegistrySetTypedValue(OsHandle root, const char* keyPath, const char* valueName, const char* valueText);

// Deletes the value of that name (the empty name: the default value), or
// without a value name the key and its whole tree.
i32 RegistryDelete(OsHandle root, const char* path, const char* valueName);
i32 RegistryDeleteKey(OsHandle root, const char* path);
// Deletes every subkey of the key, depth first; the key stays.
i32 RegistryDeleteSubkeys(OsHandle rootOrKey, const char* path);
// "HKCU\Software\Test\" deletes that key tree, "HKCU\Software\Test\Level"
// the value Level of HKCU\Software\Test.
i32 RegistryDeletePath(const char* fullPath);

// Registry scripts: sections headed by a full key path ("[-path]" deletes
// that key tree) with 'name=value' entries ("@" the default value, a value
// "-" deletes it; value texts as for RegistrySetTypedValue, one pair of
// double quotes and backslash escapes removed, otherwise taken literally:
// no placeholders, no alternatives). A section whose root is unknown or an
// entry whose text is malformed ("dword:" without 1 to 8 hex digits, "hex:"
// with other characters) fails and the script goes on. True when every
// operation succeeded; a script the configuration text cannot hold (too
// large, or a header or name longer than 255 characters) changes nothing
// and answers false.
bool RegistryImportText(const char* text, u32 size);
// Reads the file (HelperReadFile) and applies it; a file that cannot be
// read changes nothing and answers true.
bool RegistryImportFile(const char* fileName);
// Removes one pair of enclosing double quotes in place.
void RegistryStripQuotes(char* text);
// Removes each backslash in place, keeping the character after it.
void RegistryUnescape(char* text);

// The tool command "-registry ": "delete <full path>" or "import <file>".
// True when the sub-command ran and succeeded.
bool RegistryCommand(const char* arguments);
