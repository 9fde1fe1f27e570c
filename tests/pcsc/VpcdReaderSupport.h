// A vpcd reader of the shared pcscd as the module's tests use it: waiting
// until it holds a card or none, and finding the slot of its token.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cards/PcscSettings.h"
#include "cards/Reader.h"
#include "cards/ReaderFactory.h"
#include "core/Config.h"
#include "pkcs11/FunctionList.h"

// Waits until the reader is listed and holds a card or, with present
// false, none. The reader settings come from the configuration as it stands.
inline void WaitForReaderCard(const std::string& name, bool present) {
  CConfig* config = GetConfig();
  ReaderLoadSettings(config);
  LoadReaderTypes(config);
  ReleaseConfig(config);
  bool listed = false;
  for (int attempt = 0; attempt < 400 && !listed; ++attempt) {
    std::vector<char> names(8192);
    u32 size = static_cast<u32>(names.size());
    listed = ListAllReaders(names.data(), &size) == CKR_OK && IsNameInReaderList(name.c_str(), names.data(), size);
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::unique_ptr<CReader> reader(CreateReaderByName(name.c_str()));
  const bool ready = listed && reader && reader->Initialize();
  bool reached = false;
  for (int attempt = 0; ready && attempt < 400 && !(reached = reader->IsCardPresent() == present); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  reader.reset();
  ReleaseReaderTypes();
  ASSERT_TRUE(ready) << name;
  ASSERT_TRUE(reached) << (present ? "no card comes into " : "a card stays in ") << name;
}

// Waits until the reader holds no card: the card the reader's previous test
// took out may still be in pcscd's view, and a card put in before pcscd saw
// it go would keep the old ATR.
inline void WaitForEmptyReader(const std::string& name) { WaitForReaderCard(name, false); }

// The first slot with a token whose description begins with the reader's
// name.
inline bool FindSlotOfReader(CK_FUNCTION_LIST* functions, const std::string& name, CK_SLOT_ID* slot) {
  CK_ULONG count = 0;
  if (functions->C_GetSlotList(true, nullptr, &count) != CKR_OK || !count) return false;
  std::vector<CK_SLOT_ID> slots(count);
  if (functions->C_GetSlotList(true, slots.data(), &count) != CKR_OK) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_SLOT_INFO info{};
    if (functions->C_GetSlotInfo(slots[i], &info) != CKR_OK) continue;
    const std::string description(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
    if (description.rfind(name, 0) == 0) {
      *slot = slots[i];
      return true;
    }
  }
  return false;
}

// The reader's slot once a token shows in it; 0 when none does within 20
// seconds.
inline CK_SLOT_ID WaitForSlotOfReader(CK_FUNCTION_LIST* functions, const std::string& name) {
  CK_SLOT_ID slot = 0;
  for (int attempt = 0; attempt < 80 && !FindSlotOfReader(functions, name, &slot); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return slot;
}
