#include "testcard/TestCardTables.h"

#include <mutex>

#include "cards/CardFactory.h"
#include "profiles/ProfileFactory.h"
#include "testcard/CardTestCard.h"
#include "testcard/ProfileTestCard.h"

namespace {

constexpr size_t kMaxRows = 64;

CardTypeEntry gCardRows[kMaxRows];
const ProfileTypeEntry kProfileRows[] = {
    {kTestCardFamily, nullptr, &CProfileTestCard::Create},
    {0, nullptr, nullptr},
};
std::mutex gLock;

}  // namespace

void TestCardInstallTables() {
  std::lock_guard<std::mutex> guard(gLock);
  card_factory_internal::SetTable(nullptr);
  const CardTypeEntry* builtIn = CardTypeTable();
  const CardTypeEntry mine = {kTestCardFamily, &CCardTestCard::AtrList, &CCardTestCard::CreateForAtr,
                              &CCardTestCard::CreateByName, true};
  size_t n = 0;
  bool placed = false;
  for (const CardTypeEntry* row = builtIn; n + 2 < kMaxRows; ++row) {
    if (!placed && (!row->byAtr || row->id == kCardTypeEnd)) {
      gCardRows[n++] = mine;
      placed = true;
    }
    gCardRows[n++] = *row;
    if (row->id == kCardTypeEnd) break;
  }
  card_factory_internal::SetTable(gCardRows);
  profile_factory_internal::SetTypeTable(kProfileRows);
}

void TestCardRemoveTables() {
  std::lock_guard<std::mutex> guard(gLock);
  card_factory_internal::SetTable(nullptr);
  profile_factory_internal::SetTypeTable(nullptr);
}
