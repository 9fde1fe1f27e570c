#include "profiles/ProfileFactory.h"

#include <atomic>
#include <new>

#include "cards/Card.h"
#include "profiles/Profile.h"

// Not built yet: no family has a fixed profile and discovery finds nothing.

ProfileSettings& ProfileGetSettings() {
  static ProfileSettings settings;
  return settings;
}

void ProfileLoadSettings(CConfig*) {}

// test hook (stand-in until discovery lands): the fixed profile classes by
// card type, replaceable by tests.
namespace {
constexpr ProfileTypeEntry kTypeTable[] = {{0, nullptr, nullptr}};
std::atomic<const ProfileTypeEntry*> gTypeTable{kTypeTable};
}  // namespace

void profile_factory_internal::SetTypeTable(const ProfileTypeEntry* table) {
  gTypeTable.store(table ? table : kTypeTable);
}

CProfile* ProfileFind(CCard* card, CCardCache* cache, u32 index, ProfileDetection*) {
  CProfile* profile = nullptr;
  ProfileCreateByType(card, cache, index, &profile);
  if (profile) profile->SetIndex(index);
  return profile;
}

bool ProfileCreateByType(CCard* card, CCardCache* cache, u32 index, CProfile** profile) {
  if (profile) *profile = nullptr;
  if (!card) return false;
  for (const ProfileTypeEntry* row = gTypeTable.load(); row->create; ++row) {
    if (!card->IsType(row->type) || (row->accepts && !row->accepts(card))) continue;
    if (profile && index == 0) *profile = row->create(card, cache);
    return true;
  }
  return false;
}

CProfile* ProfileCreateByName(CCard* card, CCardCache* cache) { return new (std::nothrow) CProfile(card, cache); }
