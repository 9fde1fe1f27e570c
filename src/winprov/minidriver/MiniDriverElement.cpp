/*
 * Turns access conditions into roles, checks and compares names, and builds log paths for the card
 * file system, working from its arguments alone. The role picked here decides which store an
 * element is later written to, and the name tests decide what can be created, what counts as the
 * root and which files stand for certificates. A null name is handled by each function that takes
 * one.
 */
#include "winprov/minidriver/MiniDriverElement.h"

#include <cstdio>
#include <cstring>

#include "platform/CardData.h"

// The flag is needed because file and directory conditions share numbers: 3 is the admin role for
// a file but ROLE_EVERYONE for a directory.
u32 MiniDriverElementRole(bool directory, u32 access) {
  if (directory) {
    return access == kMdDirectoryUserCreateDelete || access == kMdDirectoryAdminCreateDelete ? ROLE_USER
                                                                                             : ROLE_EVERYONE;
  }
  switch (access) {
    case kMdFileEveryoneReadAdminWrite:
    case kMdFileAdminReadWrite:
      return ROLE_ADMIN;
    case kMdFileEveryoneReadUserWrite:
    case kMdFileUserWriteExecute:
    case kMdFileUserReadWrite:
      return ROLE_USER;
    default:
      return ROLE_EVERYONE;
  }
}

bool MiniDriverIsPrivateAccess(u32 access) {
  return access == kMdFileUserWriteExecute || access == kMdFileUserReadWrite || access == kMdFileAdminReadWrite;
}

bool MiniDriverValidName(const char* name) {
  if (!name) return false;
  const size_t length = std::strlen(name);
  if (length < 1 || length > kMdMaxNameLength) return false;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned, so bytes from 0x80 up are not taken for control characters.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || std::strchr("\"*/:<>?\\|", c)) return false;
  }
  return true;
}

bool MiniDriverIsRoot(const char* directory) { return !directory || !*directory; }

bool MiniDriverSameName(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  for (; *a && *b; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return *a == *b;
}

bool MiniDriverIsCertificateFile(const char* directory, const char* file, u32* index, u32* keySpec) {
  // The length test comes before file[3] and file[4] are read. "ksc07" gives index 7 and keySpec
  // 2; "kxcAB" still matches, with index 0xFFFFFFFF.
  if (!directory || std::strcmp(directory, "mscp") != 0 || !file || std::strlen(file) != 5) return false;
  if (file[0] != 'k' || (file[1] != 'x' && file[1] != 's') || file[2] != 'c') return false;
  if (index) {
    const bool digits = file[3] >= '0' && file[3] <= '9' && file[4] >= '0' && file[4] <= '9';
    *index = digits ? static_cast<u32>((file[3] - '0') * 10 + (file[4] - '0')) : 0xFFFFFFFF;
  }
  if (keySpec) *keySpec = file[1] == 's' ? 2 : 1;
  return true;
}

void MiniDriverPathText(const char* directory, const char* file, char* buffer, u32 size) {
  if (!buffer || size == 0) return;
  if (MiniDriverIsRoot(directory)) {
    std::snprintf(buffer, size, "\\%s", file ? file : "");
  } else if (!file) {
    std::snprintf(buffer, size, "\\%s", directory);
  } else {
    std::snprintf(buffer, size, "\\%s\\%s", directory, file);
  }
}
