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
  // discovery
  u32 validateUpdateCounter = 0;
  bool autoUpdateKeyId = true;
};
ProfileSettings& ProfileGetSettings();
// Puts every setting back to its default, then reads the keys present and
// the pre-identification list (null: the shared configuration).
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

// discovery tables

// A card type whose cards always get one profile class.
struct ProfileTypeEntry {
  CardType type;  // tested with CCard::IsType
  // Null: every card of the type; otherwise the family looks at the card.
  bool (*accepts)(CCard* card);
  // Null ends the table. May decline (null): the card then has no profile.
  CProfile* (*create)(CCard* card, CCardCache* cache);
};

// One application identifier of a profile kind.
struct ProfileAid {
  const u8* bytes;
  u32 length;
};

constexpr u32 kProfileKindAids = 2;

// A profile kind that "ProfileOrder" names.
struct ProfileKindEntry {
  const char* name;  // null ends the table
  u8 code;
  // The first is looked for in EF(DIR) and probed; the second is probed only.
  ProfileAid aids[kProfileKindAids];
  // record: the EF(DIR) template the kind was found in, or null. variant:
  // 0 created directly (by name, no checks), n the kind's n-th AID or
  // version was found or named. May decline (null).
  CProfile* (*create)(CCard* card, CCardCache* cache, const u8* record, u32 recordLength, u32 variant);
};

namespace profile_factory_internal {
// Replace the built-in tables (null: the built-in one); for tests only.
void SetTypeTable(const ProfileTypeEntry* table);
void SetKindTable(const ProfileKindEntry* table);
}  // namespace profile_factory_internal
