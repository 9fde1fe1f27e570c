// Operating-system facade: files and folders.
#pragma once

#include <cstdio>

#include "core/Types.h"

// Called with the context object and the full path of each entry.
using OsEnumCallback = void (*)(void* context, const char* path);

struct OsFileInfo {
  u64 size;
  i64 modified;  // seconds since 1970 UTC
  bool directory;
};

// True when the name exists (a symbolic link counts, whatever it points
// at). Names beginning "storage:" are asked of the host program's storage.
bool OsFileExists(const char* path);
// Copies a regular file; the destination is replaced in one step, so it is
// either the old file or the whole copy. The source's mode is kept.
bool OsCopyFile(const char* source, const char* destination);
// Renames the source onto the destination (an existing file there is
// replaced in one step); without a destination the source is deleted.
bool OsMoveFile(const char* source, const char* destination);
// True when the path does not exist or could be deleted. A link is removed,
// never what it points at.
bool OsDeleteFile(const char* path);
// True when the path exists (folder or file) or the folder was created.
bool OsCreateDirectory(const char* path);
// True when the folder is gone afterwards (removed, or absent before).
bool OsRemoveDirectory(const char* path);
// Lists the entries of `folder` that match the wildcard `pattern` ('*', '?',
// case ignored); "." and ".." are skipped. Sub-folders go to `onFolder`,
// everything else to `onFile`; a symbolic link is an entry of its own and
// goes to `onFile` whatever it points at, so that no walker leaves the tree.
// Returns the number of callbacks made.
u32 OsEnumDirectory(const char* folder, const char* pattern, void* context, OsEnumCallback onFolder,
                    OsEnumCallback onFile);
// True when the file name's part from its first '.' is the library suffix.
bool OsIsDllPath(const char* path);
// True for a null path and for the file of a library or of a program.
bool OsIsModulePath(const char* path);
bool OsSetCurrentDirectory(const char* path);

// The standard library's stream of the file; the descriptor is not passed
// on to child processes. A file it creates in the user's state (see
// OsIsUserStatePath) is the user's alone.
FILE* OsFileOpen(const char* path, const char* mode);
// The same, but a file it creates is the user's alone (mode 0600): logs and
// other files that may carry what the user handled.
FILE* OsFileOpenPrivate(const char* path, const char* mode);
// Replaces the file's content in one step: the bytes go to a new file of a
// unique name in the same folder, are flushed to the disk and the new file
// is then renamed over the old one. A crash at any point leaves either the
// old or the new content whole. The file keeps its mode (a new one gets
// the default mode); a link is written through. Files that are no regular
// files (devices, pipes) are written in place.
bool OsWriteFileAtomic(const char* path, const u8* data, u64 length);
// The same for a file only its owner may read and write (mode 0600, also
// when it existed with another one).
bool OsWritePrivateFile(const char* path, const u8* data, u64 length);
// The size of a stream by seeking to its end and back; -1 when unknown.
i64 OsStreamSize(FILE* stream);
// Reads the whole stream (from its start) into a new heap block with a zero
// byte behind it; its length, 0 for nothing read or an error.
u32 OsReadStream(FILE* stream, u8** buffer);
// Whole files by name (trimmed of blanks and quotes); a "storage:" name is
// the host program's storage (OsStorageRead and OsStorageWrite).
u32 OsReadWholeFile(u8** buffer, const char* path);
bool OsWriteWholeFile(const u8* data, u32 n, const char* path);
// A path exists (a trailing separator ignored); its parent folder exists.
bool OsPathExists(const char* path);
bool OsParentExists(const char* path);
// Creates the folders of a path up to its last separator; true when they
// exist afterwards or the path has no separator.
bool OsCreatePath(const char* path);

// Status of the file or folder (links followed).
bool OsGetFileInfo(const char* path, OsFileInfo* info);
// What tells one version of a file from the next: a replacing write gives
// a new file (another inode), an in-place one another time or size.
struct OsFileStamp {
  u64 device;
  u64 inode;
  u64 size;
  i64 modifiedNs;
  bool operator==(const OsFileStamp&) const = default;
};
bool OsGetFileStamp(const char* path, OsFileStamp* stamp);
// True when the stamp's modification lies far enough back that any later
// write must give the file another stamp (modification times advance in
// clock ticks, so two writes within one tick may show the same one).
bool OsIsStampSettled(const OsFileStamp& stamp);
// Creates a new empty file folder + prefix + six unique characters + suffix
// (mode 0600) and writes its name into the buffer.
bool OsMakeTempFile(const char* folder, const char* prefix, const char* suffix, char* buffer, u32 size);
// Sets the permission bits of a regular file (a link is refused).
bool OsSetFileMode(const char* path, u32 mode);
// Creates a new folder folder + prefix + six unique characters that only
// its owner may enter (mode 0700); its name with a trailing separator goes
// into the buffer.
bool OsMakeTempFolder(const char* folder, const char* prefix, char* buffer, u32 size);
// Deletes everything inside a folder, depth first, without ever following a
// symbolic link: a link is removed, its target is never touched. The folder
// itself stays. True when every entry could be deleted.
bool OsDeleteFolderContents(const char* folder);
