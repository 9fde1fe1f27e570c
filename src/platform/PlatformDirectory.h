// The directory of the stand-ins: a small table of users, each known by its
// NT4 account name ("DOMAIN\user") and its user principal name. A
// standalone machine has none; tests (and a host that stands in for a
// domain) set one. The directory-service stand-in converts between the two
// forms, and the account lookups accept a principal name through it.
#pragma once

#include <string>
#include <vector>

struct PlatformDirectoryUser {
  std::string nt4Name;  // "DOMAIN\user"
  std::string principalName;
};

// Replaces the directory; an empty list leaves the machine without one.
void PlatformDirectorySetUsers(const std::vector<PlatformDirectoryUser>& users);
// A copy of the directory's users.
std::vector<PlatformDirectoryUser> PlatformDirectoryUsers();
// The NT4 name of the user whose principal name is the name (letter case
// does not count); false when the directory has no such user.
bool PlatformDirectoryAccountOf(const std::string& principalName, std::string* nt4Name);
// Lower-case ASCII, as the directory compares names.
std::string PlatformDirectoryLower(std::string text);
