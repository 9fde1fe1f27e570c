// Profile discovery: which profile classes serve the card in a reader. A
// card family with a fixed profile gets it at index 0; otherwise the
// applications listed in EF(DIR) are matched against the kinds of
// "ProfileOrder", and for index 0 the kinds are probed by SELECT of their
// AIDs. A new profile family is one class pair and one row of the kind or
// card-type table of ProfileFactory.cpp.
#pragma once

#include "cards/CardRecords.h"
#include "core/Buffer.h"
#include "core/Types.h"

class CCard;
class CCardCache;
class CConfig;
class CProfile;

// The process-wide profile settings of section "SmartCard".
struct ProfileSettings {
  u32 pinType = 0;
  u32 maxProfiles = 3;
  char defaultProfile[32] = {};
  char profileOrder[48] = {};
  bool createUpdateCounter = true;
  u32 objectSortMode = 2;
  bool labelFromEfDir = false;
  bool ignoreEfDir = false;
  bool useLastUpdate = true;
  // Joined command lines of section "SmartCard PreIdentify" (";"-separated).
  CBuffer preIdentify;
};
ProfileSettings& ProfileGetSettings();
// Reads the keys present (absent ones keep their defaults) and the
// pre-identification list.
void ProfileLoadSettings(CConfig* config);

// What one card detection keeps between the indexes 0, 1 and 2.
struct ProfileDetection {
  CBuffer efDir;  // the content of 3F00 2F00, empty when unread or missing
};

// The card's profile at the index, or null (the caller owns it).
CProfile* ProfileFind(CCard* card, CCardCache* cache, u32 index, ProfileDetection* detection);
// True when the card's type has a fixed profile class (*profile may still
// be null: the family declined).
bool ProfileCreateByType(CCard* card, CCardCache* cache, u32 index, CProfile** profile);
// The profile named by "DefaultProfile", else the plain base; null only
// when memory runs out.
CProfile* ProfileCreateByName(CCard* card, CCardCache* cache);

// test hook (stand-in until discovery lands; the discovery's own version
// replaces this block)
// One row of the card types with a fixed profile class; a row without a
// function ends the table.
struct ProfileTypeEntry {
  CardType type;  // tested with CCard::IsType
  // Null: every card of the type; otherwise the family looks at the card.
  bool (*accepts)(CCard* card);
  CProfile* (*create)(CCard* card, CCardCache* cache);
};
namespace profile_factory_internal {
// Replaces the table of card types with a fixed profile class (null: the
// built-in one); for tests only.
void SetTypeTable(const ProfileTypeEntry* table);
}  // namespace profile_factory_internal
