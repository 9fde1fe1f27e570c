#include "cards/CardFactory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cards/AtrTable.h"
#include "cards/Card.h"
#include "cards/CardActivId.h"
#include "cards/CardBuypass.h"
#include "cards/CardCrescendo.h"
#include "cards/CardDotNet.h"
#include "cards/CardEstEID.h"
#include "cards/CardFeitian.h"
#include "cards/CardFineid.h"
#include "cards/CardGemplus.h"
#include "cards/CardIasEcc.h"
#include "cards/CardIdentiv.h"
#include "cards/CardJcop.h"
#include "cards/CardMifare.h"
#include "cards/CardMyEID.h"
#include "cards/CardPassport.h"
#include "cards/CardPIV.h"
#include "cards/CardSettings.h"
#include "cards/CardSND.h"
#include "cards/CardSetec.h"
#include "cards/CardSiemens.h"
#include "cards/CardSwissbit.h"
#include "cards/CardUnknown.h"
#include "cards/CardUnsupported.h"
#include "cards/CardYubiKey.h"
#include "cards/Reader.h"
#include "core/Config.h"
#include "core/StringUtil.h"
#include "core/Trace.h"

namespace {

constexpr const char* kAtrSection = "ATR";
constexpr const char* kCardSection = "SmartCard";
constexpr u32 kAtrEntryMax = 256;
constexpr u32 kModelField = 31;

// The families join their rows as they are built; a row without functions
// is a family not yet present and is passed over.
const CardTypeEntry kTable[] = {
    {kCardTypeSetec, &CCardSetec::AtrList, &CCardSetec::CreateForAtr, &CCardSetec::CreateByName, true},
    {kCardTypeFineid, &CCardFineid::AtrList, &CCardFineid::CreateForAtr, &CCardFineid::CreateByName, true},
    {kCardTypeCardOs, &CCardSiemens::AtrList, &CCardSiemens::CreateForAtr, &CCardSiemens::CreateByName, true},
    {3, &CCardGemplus::GetGemplusAtrList, &CCardGemplus::CreateGemplusCardForAtr,
     &CCardGemplus::CreateGemplusCardByName, true},
    {kCardTypeDotNet, &CCardDotNet::AtrList, &CCardDotNet::CreateForAtr, &CCardDotNet::CreateByName, true},
    {5, &CCardIasEcc::AtrList, &CCardIasEcc::CreateForAtr, &CCardIasEcc::CreateByName, true},
    {kCardTypePiv, &CCardPIV::AtrList, &CCardPIV::CreateForAtr, &CCardPIV::CreateByName, true},
    {kCardTypeYubiKey, &CCardYubiKey::AtrList, &CCardYubiKey::CreateForAtr, &CCardYubiKey::CreateByName, true},
    {kCardTypeBuypass, &CCardBuypass::AtrList, &CCardBuypass::CreateForAtr, &CCardBuypass::CreateByName, true},
    {kCardTypeCosmopolIc, &CCardSND::AtrList, &CCardSND::CreateForAtr, &CCardSND::CreateByName, true},
    {kCardTypeMyEid, &CCardMyEID::AtrList, &CCardMyEID::CreateForAtr, &CCardMyEID::CreateByName, true},
    {kCardTypeEstEid, &EstEidGetAtrList, &EstEidCreateForAtr, &EstEidCreateByName, true},
    {kCardTypeActivId, &CCardActivId::AtrList, &CCardActivId::CreateForAtr, &CCardActivId::CreateByName, true},
    {kCardTypeJcop, &JcopGetAtrList, &JcopCreateForAtr, &JcopCreateByName, true},
    {kCardTypeFeitian, &CCardFeitian::AtrList, &CCardFeitian::CreateForAtr, &CCardFeitian::CreateByName, true},
    {kCardTypeCrescendo, &CCardCrescendo::AtrList, &CCardCrescendo::CreateForAtr, &CCardCrescendo::CreateByName,
     true},
    {kCardTypeIdentiv, &CCardIdentiv::AtrList, &CCardIdentiv::CreateForAtr, &CCardIdentiv::CreateByName, true},
    {kCardTypeSwissbit, &CCardSwissbit::AtrList, &CCardSwissbit::CreateForAtr, &CCardSwissbit::CreateByName,
     true},
    {kCardTypeMifare, nullptr, nullptr, &CCardMifare::CreateByName, false},
    {kCardTypePassport, nullptr, nullptr, &CCardPassport::CreateByName, false},
    {kCardTypeEnd, nullptr, nullptr, nullptr, false},
};

std::atomic<const CardTypeEntry*> gTable{kTable};

// The row's pattern list (with or without names) as a string; false when
// the row has none or it cannot be read.
bool RowPatterns(const CardTypeEntry& row, bool withNames, std::string* out) {
  if (!row.atrList) return false;
  u32 length = 0;
  if (row.atrList(nullptr, &length, withNames) != CKR_OK || length == 0) return false;
  std::unique_ptr<char[]> text(new (std::nothrow) char[length]);
  if (!text) return false;
  if (row.atrList(text.get(), &length, withNames) != CKR_OK) return false;
  text[length - 1] = 0;
  *out = text.get();
  return true;
}

// A version text "X.Y" or "X.Y.Z" as major and minor byte.
bool ParseVersion(const char* text, u8* major, u8* minor) {
  unsigned parts[3] = {};
  int count = 0;
  const char* c = text;
  while (count < 3) {
    if (*c < '0' || *c > '9') return false;
    unsigned value = 0;
    while (*c >= '0' && *c <= '9') value = value * 10 + static_cast<unsigned>(*c++ - '0');
    parts[count++] = value;
    if (*c != '.') break;
    ++c;
  }
  if (count < 2) return false;
  *major = static_cast<u8>(parts[0]);
  *minor = static_cast<u8>(count == 3 ? parts[1] * 10 + parts[2] % 10 : parts[1]);
  return true;
}

CCard* CreateByName(CReader* reader, const char* name, const u8* atr, u32 length) {
  for (const CardTypeEntry* row = gTable.load(); row->id != kCardTypeEnd; ++row) {
    if (!row->createByName) continue;
    if (CCard* card = row->createByName(name, reader, atr, length)) return card;
  }
  return nullptr;
}

CCard* TryConfig(CConfig* config, CReader* reader, const char* atrText, const u8* atr, u32 length) {
  if (!config) return nullptr;
  const size_t atrLength = std::strlen(atrText);
  u32 counter = 0;
  while (const char* value = config->GetNumbered(kAtrSection, &counter)) {
    if (std::strlen(value) >= kAtrEntryMax) break;
    const std::string entry = value;
    const size_t comma = entry.find(',');
    if (comma == std::string::npos) continue;
    const std::string pattern = entry.substr(0, comma);
    size_t nameStart = comma + 1;
    while (nameStart < entry.size() && entry[nameStart] == ' ') ++nameStart;
    const std::string name = entry.substr(nameStart);
    if (pattern.size() < atrLength || !AtrPatternCompare(pattern.c_str(), atrText, static_cast<u32>(atrLength))) {
      continue;
    }
    CCard* card = nullptr;
    if (StrCompareNoCaseN(name.c_str(), "Unsupported", 11) == 0) {
      card = new (std::nothrow) CCardUnsupported(reader);
    } else {
      card = CreateByName(reader, name.c_str(), atr, length);
    }
    if (!card) continue;
    const size_t v = name.find(" v");
    u8 major = 0;
    u8 minor = 0;
    if (v != std::string::npos && ParseVersion(name.c_str() + v + 2, &major, &minor)) card->SetVersion(major, minor);
    if (card->SetAtr(atr, length) != CKR_OK) {
      delete card;
      continue;
    }
    return card;
  }
  return nullptr;
}

void TrimBlanks(char* text) {
  size_t n = std::strlen(text);
  while (n && text[n - 1] == ' ') text[--n] = 0;
  size_t start = 0;
  while (text[start] == ' ') ++start;
  if (start) std::memmove(text, text + start, n - start + 1);
}

}  // namespace

const CardTypeEntry* CardTypeTable() { return gTable.load(); }

void card_factory_internal::SetTable(const CardTypeEntry* table) { gTable.store(table ? table : kTable); }

bool CardMatchName(const char* name, const char* family, const char* second) {
  if (!name || !family) return false;
  const u32 n = static_cast<u32>(std::strlen(family));
  if (StrCompareNoCaseN(name, family, n) != 0 || std::strlen(name) < n) return false;
  if (!second) return true;
  const u32 m = static_cast<u32>(std::strlen(second));
  return name[n] == ' ' && StrCompareNoCaseN(name + n + 1, second, m) == 0 && std::strlen(name + n + 1) >= m;
}

bool IsAtrAllowed(const char* atrText, CConfig* config, const char* section) {
  if (!atrText) return false;
  std::unique_ptr<CConfig, bool (*)(CConfig*)> own(nullptr, ReleaseConfig);
  if (!config) {
    own.reset(GetConfig());
    config = own.get();
  }
  if (!config) return true;
  if (!section) section = kCardSection;
  const char* allow = nullptr;
  if (config->GetString(section, "AtrAllow", &allow, nullptr) && allow && allow[0] &&
      !MatchAtrPattern(allow, atrText)) {
    return false;
  }
  const char* deny = nullptr;
  if (config->GetString(section, "AtrDeny", &deny, nullptr) && deny && deny[0] && MatchAtrPattern(deny, atrText)) {
    return false;
  }
  return true;
}

CCard* CreateCardFromConfig(CReader* reader, const char* atrText, const u8* atr, u32 length) {
  if (!atrText || !atrText[0]) return nullptr;
  {
    CardConfigHold shared(GetConfig());
    if (CCard* card = TryConfig(shared.config, reader, atrText, atr, length)) return card;
  }
  CardConfigHold writable(GetWritableConfig(false));
  return TryConfig(writable.config, reader, atrText, atr, length);
}

bool FormatVersionText(char* text, u32 capacity, const char* prefix, u16 version) {
  if (!text || !prefix) return false;
  const size_t used = std::strlen(text);
  if (used + std::strlen(prefix) + 6 >= capacity) return false;
  const unsigned major = version >> 8;
  const unsigned minor = version & 0xFF;
  char number[32];
  if (StrCompareNoCaseN(text, "VSC", 3) == 0 || StrCompareNoCaseN(text, "Virtual", 7) == 0) {
    std::snprintf(number, sizeof number, "%s%u.%u", prefix, major, minor % 10);
  } else if (StrCompareNoCaseN(text, "CardOS", 6) == 0 || StrCompareNoCaseN(text, "GemXpresso", 10) == 0) {
    std::snprintf(number, sizeof number, "%s%u.%u%u", prefix, major, (minor / 10) % 10, minor % 10);
  } else {
    std::snprintf(number, sizeof number, "%s%u.%u.%u", prefix, major, (minor / 10) % 10, minor % 10);
  }
  if (used + std::strlen(number) >= capacity) return false;
  std::strcat(text, number);
  return true;
}

CCard* CreateCard(CReader* reader) {
  if (!reader) return nullptr;
  u8 atr[kAtrMaxBytes];
  u32 length = sizeof atr;
  if (reader->ReadAtr(atr, &length) != CKR_OK || length == 0 || length > kAtrMaxBytes) return nullptr;
  char atrText[2 * kAtrMaxBytes + 1];
  if (!AtrToHex(atr, length, atrText, sizeof atrText)) return nullptr;
  if (!IsAtrAllowed(atrText, nullptr, nullptr)) {
    TraceMessage("Card - ATR %s not allowed", atrText);
    return nullptr;
  }
  TraceMessage("Card - ATR %s", atrText);
  CCard* card = CreateCardFromConfig(reader, atrText, atr, length);
  for (const CardTypeEntry* row = gTable.load(); !card && row->id != kCardTypeEnd && row->byAtr; ++row) {
    if (!row->atrList || !row->createForAtr) continue;
    std::string patterns;
    if (!RowPatterns(*row, false, &patterns) || !MatchAtrPattern(patterns.c_str(), atrText)) continue;
    CCard* made = row->createForAtr(reader, atr, length);
    if (!made) continue;
    if (made->SetAtr(atr, length) != CKR_OK) {
      TraceMessage("Card - Initialize failed");
      delete made;
      continue;
    }
    card = made;
  }
  if (!card) {
    SetConfigValue(kAtrSection, "LastUnknown", atrText, true);
    card = new (std::nothrow) CCardUnknown(reader);
    if (card) card->SetAtr(atr, length);
    return card;
  }
  char model[kModelField + 1 + 16] = {};
  card->GetModel(model, kModelField);
  model[kModelField] = 0;
  TrimBlanks(model);
  u8 major = 0;
  u8 minor = 0;
  card->GetVersion(&major, &minor);
  if (major || minor) FormatVersionText(model, sizeof model, " v", static_cast<u16>((major << 8) | minor));
  TraceMessage("Card - Last '%s'", model);
  const std::string lastUsed = std::string(atrText) + "," + model;
  SetConfigValue(kAtrSection, "LastUsed", lastUsed.c_str(), true);
  return card;
}

char* GetSupportedAtrList() {
  std::string joined;
  for (const CardTypeEntry* row = gTable.load(); row->id != kCardTypeEnd && row->id <= 17; ++row) {
    std::string patterns;
    if (RowPatterns(*row, true, &patterns)) joined += patterns;
  }
  CardConfigHold hold(GetConfig());
  std::string result;
  size_t at = 0;
  while (at < joined.size()) {
    size_t end = joined.find(';', at);
    if (end == std::string::npos) end = joined.size();
    const std::string entry = joined.substr(at, end - at);
    at = end + 1;
    const size_t comma = entry.find(',');
    const std::string pattern = comma == std::string::npos ? entry : entry.substr(comma + 1);
    if (entry.empty()) continue;
    if (hold.config && !IsAtrAllowed(pattern.c_str(), hold.config, nullptr)) continue;
    result += entry;
    result += ';';
  }
  if (result.empty()) return nullptr;
  char* text = static_cast<char*>(std::malloc(result.size() + 1));
  if (text) std::memcpy(text, result.c_str(), result.size() + 1);
  return text;
}
