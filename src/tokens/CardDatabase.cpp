#include "tokens/CardDatabase.h"

#include <cstring>
#include <string>

#include "core/Trace.h"
#include "platform/Registry.h"
#include "system/Registry.h"

namespace {

constexpr char kCalaisCards[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr u32 kAtrValueMax = 64;

bool Matches(const std::string& cardKey, const u8* atr, u32 length) {
  u8 known[kAtrValueMax], mask[kAtrValueMax];
  u32 knownLength = sizeof known, maskLength = sizeof mask;
  if (RegistryReadBinary(kWinHkeyLocalMachine, cardKey.c_str(), "ATR", known, &knownLength) != 0 ||
      RegistryReadBinary(kWinHkeyLocalMachine, cardKey.c_str(), "ATRMask", mask, &maskLength) != 0)
    return false;
  if (knownLength != length || maskLength != length) return false;
  for (u32 i = 0; i < length; ++i) {
    if ((atr[i] & mask[i]) != (known[i] & mask[i])) return false;
  }
  return true;
}

}  // namespace

bool HelperGetCardNameByAtr(const u8* atr, u32 atrLength, char* name, u32 nameSize, char* serial,
                            u32 serialSize) {
  if (serial && serialSize) serial[0] = 0;
  if (name && nameSize) name[0] = 0;
  if (!atr || atrLength == 0 || atrLength > kAtrValueMax || !name || nameSize == 0) return false;
  OsHandle key = nullptr;
  if (!RegistryOpenKey(kWinHkeyLocalMachine, kCalaisCards, &key)) return false;
  std::string best;
  char card[256];
  u32 index = 0;
  while (RegistryEnumKey(key, card, sizeof card, &index)) {
    if (!Matches(std::string(kCalaisCards) + "\\" + card, atr, atrLength)) continue;
    TraceMessage("CAPI - ATR match '%s'", card);
    if (best.empty() || std::strcmp(card, best.c_str()) < 0) best = card;
  }
  RegistryCloseKey(key);
  if (best.empty() || best.size() >= nameSize) return false;
  std::memcpy(name, best.c_str(), best.size() + 1);
  return true;
}
