/*
 * Keeps the process-wide user table behind one mutex; it is set and read as whole copies, so
 * callers hold no reference into it.
 */
#include "platform/PlatformDirectory.h"

#include <mutex>

namespace {

std::mutex g_lock;
std::vector<PlatformDirectoryUser> g_users;

}  // namespace

std::string PlatformDirectoryLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void PlatformDirectorySetUsers(const std::vector<PlatformDirectoryUser>& users) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_users = users;
}

std::vector<PlatformDirectoryUser> PlatformDirectoryUsers() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_users;
}

bool PlatformDirectoryAccountOf(const std::string& principalName, std::string* nt4Name) {
  const std::string wanted = PlatformDirectoryLower(principalName);
  std::lock_guard<std::mutex> hold(g_lock);
  for (const PlatformDirectoryUser& user : g_users) {
    // An empty name matches nobody. A user without an NT4 name is passed over, so a later entry
    // may still match.
    if (wanted.empty() || PlatformDirectoryLower(user.principalName) != wanted || user.nt4Name.empty()) continue;
    *nt4Name = user.nt4Name;
    return true;
  }
  return false;
}
