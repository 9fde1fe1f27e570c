#include "profiles/ProfileFactory.h"

#include <new>

#include "profiles/Profile.h"

// Not built yet: no family has a fixed profile and discovery finds nothing.

ProfileSettings& ProfileGetSettings() {
  static ProfileSettings settings;
  return settings;
}

void ProfileLoadSettings(CConfig*) {}

CProfile* ProfileFind(CCard*, CCardCache*, u32, ProfileDetection*) { return nullptr; }

bool ProfileCreateByType(CCard*, CCardCache*, u32, CProfile** profile) {
  if (profile) *profile = nullptr;
  return false;
}

CProfile* ProfileCreateByName(CCard* card, CCardCache* cache) { return new (std::nothrow) CProfile(card, cache); }
