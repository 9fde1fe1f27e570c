// The shared-memory objects a test left behind, by a part of their names.
#pragma once

#include <filesystem>
#include <string>

inline void RemoveSharedObjects(const std::string& part) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    if (entry.path().filename().string().find(part) != std::string::npos) std::filesystem::remove(entry.path(), error);
  }
}
