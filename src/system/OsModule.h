// Operating-system facade: code libraries, the module itself and its host
// program.
#pragma once

#include "core/Types.h"

// The one place where sibling module names get their Linux suffixes: a
// Windows ".dll" is a ".so" here, an ".exe" has no suffix.
constexpr const char* kOsLibrarySuffix = ".so";
constexpr const char* kOsProgramSuffix = "";

// Binary types of OsGetBinaryType (the Windows values).
constexpr u32 kOsBinary32Bit = 0;
constexpr u32 kOsBinary64Bit = 6;

// Libraries: handles of dlopen; null on failure. With `ownSymbols` the
// library binds its own definitions first, so that a symbol of the same name
// exported by a module of the program (a PKCS#11 module loading another one)
// does not take the place of the library's own. Sanitizer runtimes refuse
// that mode; there the library loads as usual.
OsHandle OsLoadLibrary(const char* path, bool ownSymbols = false);
// OsLoadLibrary; when that fails, `retry` is set and the file exists, the
// current directory is set to the file's folder (and left there) and the
// load is tried once more with the full path.
OsHandle OsLoadLibraryRetry(const char* path, bool retry, bool ownSymbols = false);
// Loads a file of the system library folder.
OsHandle OsLoadSystemLibrary(const char* name);
bool OsFreeLibrary(OsHandle module);
void* OsGetProcAddress(OsHandle module, const char* name);
// The dialogs run in a host program of their own, which needs no system
// dialog library: always true.
bool OsCheckOleDlg();

// Full path of this library (from the module handle kept in the context, else
// the module that holds this code); cached in the context.
bool OsGetLibraryPath(char* buffer, u32 size);
// Full path of the host program; cached in the context.
bool OsGetProgramPath(char* buffer, u32 size);
// The handle of the module that holds this code.
OsHandle OsGetOwnModule();
// File-name parts of the cached paths (pointers into the cache), null when
// unknown.
const char* OsGetProgramName();
const char* OsGetLibraryName();
// The folders of the cached paths with their trailing separator.
bool OsGetProgramDirectory(char* buffer, u32 size);
bool OsGetLibraryDirectory(char* buffer, u32 size);
// Store a path shorter than 260 characters in the context.
bool OsSetProgramPath(const char* path);
bool OsSetLibraryPath(const char* path);
// The ELF class of the file (null: the host program) as kOsBinary32Bit or
// kOsBinary64Bit; false for other files.
bool OsGetBinaryType(const char* path, u32* type);
// True when the program's file name equals the name, or does without the
// part from its first '.'; ASCII case ignored.
bool OsIsProgramName(const char* name);
// True when the path, its %NAME% references expanded, is the program path.
bool OsIsProgramPath(const char* path);
// True when an entry of the ';'-separated list names the program (a path
// when it holds a separator, else a name); an empty entry ends the list.
bool OsIsProgramInList(const char* list);
// A new copy of the process's command line, the arguments joined by blanks
// (quoted when they hold a blank); null on failure.
char* OsGetCommandLine();
// The number of arguments after the program's own name; false on failure.
bool OsGetArgumentCount(u32* count);
