// Slot lists and slot facts for the rest of the system. Every PKCS#11 call
// goes through the registered wrapper; the list operations answer 0 or false
// when a call fails and log nothing.
#include "pkcs11/HelperPkcs11Slots.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/StringUtil.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Token.h"

namespace {

constexpr u32 kSlotListRounds = 10;
constexpr u32 kSlotsPerReader = 3;
constexpr u32 kExternalProtection = 0x80000000;
constexpr u32 kSlotIdTextLimit = 8;

struct SlotKindRange {
  u32 first;
  u32 last;
  u32 kind;
};

constexpr SlotKindRange kSlotKinds[] = {
    {1, 90, kSlotKindSmartCard}, {91, 99, kSlotKindTpm},   {100, 199, kSlotKindVsc},
    {200, 299, kSlotKindLocal},  {300, 399, kSlotKindCsp}, {400, 431, kSlotKindRtk},
};

// Configuration sections by kind number.
constexpr const char* kKindNames[] = {"SmartCard", "TokenVSC",   "TokenCSP",
                                      "TokenTPM",  "TokenLocal", "TokenRTK"};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using SlotArray = std::unique_ptr<CK_SLOT_ID, FreeDeleter>;

bool BeginsWith(const u8* field, u32 n, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return length <= n && std::memcmp(field, prefix, length) == 0;
}

// Calls the function for each present-token slot until it answers true;
// the slot that stopped the walk, or 0.
template <typename Visit>
CK_SLOT_ID FindPresentSlot(Visit visit) {
  CK_SLOT_ID* raw = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &raw);
  SlotArray slots(raw);
  for (u32 i = 0; i < count; ++i) {
    if (visit(slots.get()[i])) return slots.get()[i];
  }
  return 0;
}

}  // namespace

u32 HelperPkcs11GetSlotList(bool tokenPresent, CK_SLOT_ID** slots) {
  if (!slots) return 0;
  *slots = nullptr;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_GetSlotList) return 0;
  const CK_BBOOL present = tokenPresent ? 1 : 0;
  for (u32 round = 0; round < kSlotListRounds; ++round) {
    CK_ULONG count = 0;
    if (functions->C_GetSlotList(present, nullptr, &count) != CKR_OK || count == 0) return 0;
    SlotArray array(static_cast<CK_SLOT_ID*>(std::malloc(count * sizeof(CK_SLOT_ID))));
    if (!array) return 0;
    const CK_RV rv = functions->C_GetSlotList(present, array.get(), &count);
    if (rv == CKR_OK) {
      if (count == 0) return 0;
      *slots = array.release();
      return count;
    }
    // A slot appeared between the two calls: ask again.
    if (rv != CKR_BUFFER_TOO_SMALL) return 0;
  }
  return 0;
}

u32 HelperPkcs11GetSlotInfos(bool tokenPresent, CK_SLOT_ID** slots, CK_SLOT_INFO** infos) {
  if (slots) *slots = nullptr;
  if (!slots || !infos) return 0;
  *infos = nullptr;
  CK_SLOT_ID* raw = nullptr;
  const u32 count = HelperPkcs11GetSlotList(tokenPresent, &raw);
  SlotArray ids(raw);
  if (count == 0) return 0;
  std::unique_ptr<CK_SLOT_INFO, FreeDeleter> table(
      static_cast<CK_SLOT_INFO*>(std::malloc(count * sizeof(CK_SLOT_INFO))));
  if (!table) return 0;
  for (u32 i = 0; i < count; ++i) {
    if (HelperPkcs11GetSlotInfo(ids.get()[i], &table.get()[i]) != CKR_OK) return 0;
  }
  *slots = ids.release();
  *infos = table.release();
  return count;
}

CK_SLOT_ID HelperPkcs11SelectSlot() {
  CK_SLOT_ID candidate = 0;
  CK_SLOT_ID fallback = 0;
  const CK_SLOT_ID virtualSlot = FindPresentSlot([&](CK_SLOT_ID slot) {
    CK_SLOT_INFO info;
    if (HelperPkcs11GetSlotInfo(slot, &info) != CKR_OK) return false;
    if (HelperPkcs11IsVirtualSlot(info)) return true;
    if ((info.flags & kExternalProtection) == 0) {
      candidate = slot;
    } else if (fallback == 0) {
      fallback = slot;
    }
    return false;
  });
  if (virtualSlot) return virtualSlot;
  return candidate ? candidate : fallback;
}

bool HelperPkcs11IsEmptySlot(const CK_SLOT_INFO& info, bool emptyOnly) {
  if (BeginsWith(info.slotDescription, sizeof info.slotDescription, "Empty Slot")) return true;
  return !emptyOnly && HelperPkcs11IsVirtualSlot(info);
}

bool HelperPkcs11IsVirtualSlot(const CK_SLOT_INFO& info) {
  return BeginsWith(info.slotDescription, sizeof info.slotDescription, "Virtual Slot");
}

bool HelperPkcs11GetSlotKind(CK_SLOT_ID slot, u32* kind) {
  u32 found = kSlotKindNone;
  for (const SlotKindRange& range : kSlotKinds) {
    if (slot >= range.first && slot <= range.last) found = range.kind;
  }
  if (kind) *kind = found;
  return found != kSlotKindNone;
}

bool HelperPkcs11IsSlotOfKind(CK_SLOT_ID slot, u32 kind) {
  u32 found = 0;
  return HelperPkcs11GetSlotKind(slot, &found) && found == kind;
}

bool HelperPkcs11IsSlotOfKinds(CK_SLOT_ID slot, u32 mask) {
  u32 found = 0;
  return HelperPkcs11GetSlotKind(slot, &found) && (mask & (1u << found)) != 0;
}

bool HelperPkcs11IsVscSlot(CK_SLOT_ID slot) { return HelperPkcs11IsSlotOfKind(slot, kSlotKindVsc); }
bool HelperPkcs11IsTpmSlot(CK_SLOT_ID slot) { return HelperPkcs11IsSlotOfKind(slot, kSlotKindTpm); }
bool HelperPkcs11IsRtkSlot(CK_SLOT_ID slot) { return HelperPkcs11IsSlotOfKind(slot, kSlotKindRtk); }

const char* HelperPkcs11GetTokenKindName(u32 kind) {
  return kind < sizeof kKindNames / sizeof kKindNames[0] ? kKindNames[kind] : nullptr;
}

u32 HelperPkcs11GetReaderSlotIndex(CK_SLOT_ID slot) {
  return HelperPkcs11IsSmartCardSlot(slot) ? (slot - 1) % kSlotsPerReader : 0;
}

bool HelperPkcs11GetSlotDescription(CK_SLOT_ID slot, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  CK_SLOT_INFO info;
  if (slot == 0 || HelperPkcs11GetSlotInfo(slot, &info) != CKR_OK) return false;
  CopyPaddedText(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription, buffer,
                 size);
  return buffer[0] != 0;
}

CK_SLOT_ID HelperPkcs11FindSlotByLabel(const char* label) {
  if (!label || !*label) return 0;
  return FindPresentSlot([label](CK_SLOT_ID slot) {
    char found[65] = {};
    return HelperPkcs11GetTokenLabel(slot, found, sizeof found, true) && std::strcmp(found, label) == 0;
  });
}

CK_SLOT_ID HelperPkcs11FindSlotBySerial(const char* text) {
  if (!text || !*text) return 0;
  std::string serial(text);
  u32 offset = 0;
  const size_t length = serial.size();
  if (length > 2 && serial[length - 2] == ' ' &&
      std::isdigit(static_cast<unsigned char>(serial[length - 1]))) {
    offset = static_cast<u32>(serial[length - 1] - '0');
    serial.resize(length - 2);
  }
  const CK_SLOT_ID slot = FindPresentSlot([&serial](CK_SLOT_ID candidate) {
    char found[65] = {};
    return HelperPkcs11GetTokenSerial(candidate, found, sizeof found) && serial == found;
  });
  return slot ? slot + offset : 0;
}

CK_SLOT_ID HelperPkcs11ParseSlotId(const char* text) {
  if (!text || !*text) return 0;
  if (std::strlen(text) >= kSlotIdTextLimit) return HelperPkcs11FindSlotBySerial(text);
  CK_SLOT_ID slot = 0;
  for (const char* p = text; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    slot = slot * 10 + static_cast<u32>(*p - '0');
  }
  return slot;
}
