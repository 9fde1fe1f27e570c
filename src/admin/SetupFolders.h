// Folder texts of setup's browser steps.
#pragma once

#include <string>

// True when the path names a folder (a link to one counts).
bool SetupIsFolder(const char* path);
// The path with one trailing separator; an empty path stays empty.
std::string SetupFolderText(std::string path);
