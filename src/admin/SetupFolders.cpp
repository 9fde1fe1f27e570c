/*
 * Tells whether a path leads to a directory and closes folder texts with '/'.
 */
#include "admin/SetupFolders.h"

#include "system/OsFile.h"

bool SetupIsFolder(const char* path) {
  OsFileInfo info{};
  return path && path[0] && OsGetFileInfo(path, &info) && info.directory;
}

std::string SetupFolderText(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}
