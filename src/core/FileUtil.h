// File helpers: whole files and streams, folders, temporary files, the
// remembered current directory and folder listings. Every system call goes
// through the facade. Paths may use '\' or '/'; the helpers write '/'.
#pragma once

#include <cstdio>

#include "core/Types.h"
#include "system/OsFile.h"

// Whole files. A name beginning "storage:" is a block of the host program's
// external storage.
// New buffer with the whole content and a zero byte behind it; returns the
// byte count, 0 and a null buffer for a missing, empty or unreadable file.
u32 HelperReadFile(u8** buffer, const char* path);
// Replaces the file with the n bytes in one step (see OsWriteFileAtomic):
// a crash never leaves a half-written file. True when all were written.
bool HelperWriteFile(const u8* data, u32 n, const char* path);
// Appends the n bytes; a file it creates is the user's alone (mode 0600).
bool HelperAppendFile(const u8* data, u32 n, const char* path);

// Streams of the standard library.
FILE* HelperFileOpen(const char* path, const char* mode);
// "rb" when reading, else "ab"; with `fresh` an existing file is deleted
// first (null when that fails).
FILE* HelperOpenFile(const char* path, bool read, bool fresh);
void HelperCloseFile(FILE* stream);
bool HelperReadChunk(FILE* stream, u8* buffer, u32 n, u32* count);
bool HelperWriteChunk(FILE* stream, const u8* data, u32 n, u32* count);
bool HelperFileEquals(const char* path, const u8* data, u32 n);
bool HelperFileEqualsData(const u8* data, u32 n, const char* path);
u64 HelperGetFileSize(const char* path);
i64 HelperGetFileTime(const char* path);

// Tests.
bool HelperPathExists(const char* path);
bool HelperParentExists(const char* path);

// Folders.
bool HelperCreatePath(const char* path);
bool HelperCreateParentPath(const char* path);
bool HelperDeleteFile(const char* path);
bool HelperDeleteFileEx(const char* path, bool quiet);
// Deletes everything inside the folder; with a trailing separator the
// folder itself as well. Symbolic links are removed, never followed.
bool HelperDeletePath(const char* path);
void HelperLeaveDirectory(const char* path);
// Deletes the files of the folder whose names begin with the temporary-file
// prefix of the process; nothing without a prefix.
void HelperDeleteTempFiles(const char* folder);

// Temporary files.
u32 HelperGetTempPath(char* buffer, u32 size);
// Creates a new empty file (mode 0600) temporary folder + prefix + six
// unique characters + suffix and writes its name.
bool HelperMakeTempFileName(const char* suffix, char* buffer, u32 size);

// The remembered current directory.
bool HelperGetCurrentDirectory(char* buffer, u32 size);
bool HelperSetCurrentDirectory(const char* path);

// Listings and copies.
u32 HelperEnumFiles(const char* folder, const char* pattern, void* context, OsEnumCallback onFolder,
                    OsEnumCallback onFile);
// Append the full path of every matching sub-folder (file) to the text list;
// return the number appended.
u32 HelperListFolders(const char* folder, const char* pattern, char*** list);
u32 HelperListFiles(const char* folder, const char* pattern, char*** list);
bool HelperCopyFile(const char* source, const char* destination, bool failIfExists);
bool HelperMoveFile(const char* source, const char* destination);
