// One element of a minidriver context's card file system: a file, a
// directory or a key container. Every element and each of its texts,
// contents and key identifiers is a block of the caller's allocator, so the
// record holds only plain values.
//
// Log tag "MD".
#pragma once

#include "core/Types.h"

constexpr u32 kMdElementContainer = 1;
constexpr u32 kMdElementFile = 2;

// A file's content holds at most this many bytes.
constexpr u32 kMdMaxFileSize = 16384;
// Names of files and directories the caller gives.
constexpr u32 kMdMaxNameLength = 8;

// File access conditions.
constexpr u32 kMdFileInvalid = 0;
constexpr u32 kMdFileEveryoneReadUserWrite = 1;
constexpr u32 kMdFileUserWriteExecute = 2;
constexpr u32 kMdFileEveryoneReadAdminWrite = 3;
constexpr u32 kMdFileUnknown = 4;
constexpr u32 kMdFileUserReadWrite = 5;
constexpr u32 kMdFileAdminReadWrite = 6;
// Directory access conditions.
constexpr u32 kMdDirectoryUserCreateDelete = 1;
constexpr u32 kMdDirectoryAdminCreateDelete = 2;

struct MiniDriverElement {
  u32 kind;
  char* directoryName;  // a file's directory, a directory's own name; null for a root file
  char* fileName;       // null for a directory; a container's name text
  u32 access;
  u8* content;
  u32 contentLength;
  u32 role;  // the role whose stored objects hold it; a container's PIN id
  u32 index;
  u32 containerFlags;
  u32 keySpec;
  u32 keyBits;
  u8* keyId;
  u32 keyIdLength;

  bool IsContainer() const { return kind == kMdElementContainer; }
  bool IsDirectory() const { return kind == kMdElementFile && !fileName; }
  bool IsFile() const { return kind == kMdElementFile && fileName; }
};

// The role of a new file (or directory) of that access condition.
u32 MiniDriverElementRole(bool directory, u32 access);
// A file of access 2, 5 or 6: its content lives only in its role's
// private object.
bool MiniDriverIsPrivateAccess(u32 access);
// 1 to 8 characters, none a control character or one of "*/:<>?\|.
bool MiniDriverValidName(const char* name);
// Null and "" are the root.
bool MiniDriverIsRoot(const char* directory);
// ASCII case does not matter; null equals "".
bool MiniDriverSameName(const char* a, const char* b);
// "kxcNN"/"kscNN" in "mscp" (exactly): *index and *keySpec (1 or 2) when given.
bool MiniDriverIsCertificateFile(const char* directory, const char* file, u32* index, u32* keySpec);
// "\dir", "\file" or "\dir\file" for log lines.
void MiniDriverPathText(const char* directory, const char* file, char* buffer, u32 size);
