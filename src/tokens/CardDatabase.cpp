/*
 * Searches the card entries that Windows keeps under one registry key and derives from an ATR the
 * card's name, its provider, its token name and its GUID. An ATR arrives as bytes, as hexadecimal
 * text or from a slot's data object, and ends in the same masked comparison. The card name found
 * leads to the provider, and the provider to the GUID of the card in a reader. Nothing is kept
 * between calls: the database is read anew, and a key opened here is closed before the function
 * returns.
 */
#include "tokens/CardDatabase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/CapiNames.h"
#include "platform/Registry.h"
#include "system/LoadAdvapi32.h"
#include "system/Registry.h"
#include "tokens/SmartCardGuid.h"

namespace {

constexpr char kCalaisCards[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr u32 kAtrValueMax = 64;
constexpr u32 kSlotAtrMax = 32;
constexpr u32 kCardTextRoom = 256;  // names and providers: 255 characters
constexpr u32 kPpSmartCardGuid = 45;
constexpr u32 kGuidLength = 16;
constexpr u32 kCryptVerifyContext = 0xF0000000;
constexpr u32 kCryptSilent = 0x40;

// Bits clear in the mask are ignored on both sides: with mask F0 the bytes 3B and 35 agree, since
// both leave 30. The two lengths go in as capacities and come back as the sizes read.
bool Matches(OsHandle calaisKey, const char* card, const u8* atr, u32 length) {
  u8 known[kAtrValueMax], mask[kAtrValueMax];
  u32 knownLength = sizeof known, maskLength = sizeof mask;
  if (RegistryReadBinary(calaisKey, card, "ATR", known, &knownLength) != 0 ||
      RegistryReadBinary(calaisKey, card, "ATRMask", mask, &maskLength) != 0)
    return false;
  // The loop indexes all three arrays by one counter, so the sizes must be equal before it starts.
  if (knownLength != length || maskLength != length) return false;
  for (u32 i = 0; i < length; ++i) {
    if ((atr[i] & mask[i]) != (known[i] & mask[i])) return false;
  }
  return true;
}

// A text value of the card entry of at most 255 characters; false when
// absent, longer or empty.
bool ReadCardText(OsHandle calaisKey, const char* card, const char* value, std::string* text) {
  char buffer[kCardTextRoom] = {};
  u32 length = sizeof buffer;
  if (RegistryReadString(calaisKey, card, value, buffer, &length) != 0) return false;
  // A registry string need not be stored with its terminator, so the last byte is forced to NUL
  // before the buffer is read as text.
  buffer[sizeof buffer - 1] = 0;
  *text = buffer;
  return !text->empty();
}

// The token name when the card name is the prefix of that section, a
// blank and the rest.
bool TokenNameAfterPrefix(const char* section, const char* cardName, std::string* tokenName) {
  CConfig* config = GetConfig();
  char* prefix = config ? config->GetStringDup(section, "RegisterCardPrefix", nullptr, true) : nullptr;
  bool found = false;
  if (prefix && prefix[0]) {
    const size_t n = std::strlen(prefix);
    // With the prefix "Card", the name "Card Blue 2" gives "Blue 2", while "CardBlue" fails for
    // want of the blank. Reading cardName[n] is in bounds because n characters other than NUL have
    // just matched.
    if (std::strncmp(cardName, prefix, n) == 0 && cardName[n] == ' ') {
      *tokenName = cardName + n + 1;
      found = true;
    }
  }
  std::free(prefix);
  if (config) ReleaseConfig(config);
  return found;
}

}  // namespace

bool CalaisOpen(OsHandle* key) { return RegistryOpenKey(kWinHkeyLocalMachine, kCalaisCards, key); }

bool CalaisFindCardByAtr(OsHandle calaisKey, const u8* atr, u32 length, std::string* cardName) {
  cardName->clear();
  if (!calaisKey || !atr || length == 0 || length > kAtrValueMax) return false;
  char card[kCardTextRoom];
  u32 index = 0;
  // The index is passed by address and not advanced here; the call itself moves the enumeration
  // on.
  while (RegistryEnumKey(calaisKey, card, sizeof card, &index)) {
    if (!Matches(calaisKey, card, atr, length)) continue;
    TraceMessage("CAPI - ATR match '%s'", card);
    // The scan goes on after a match so that the result does not depend on the enumeration order:
    // matches "B", "A", "C" leave "A".
    if (cardName->empty() || std::strcmp(card, cardName->c_str()) < 0) *cardName = card;
  }
  return !cardName->empty();
}

bool CalaisFindCardByAtrBytes(const u8* atr, u32 length, std::string* cardName) {
  cardName->clear();
  OsHandle key = nullptr;
  if (!CalaisOpen(&key)) return false;
  const bool found = CalaisFindCardByAtr(key, atr, length, cardName);
  RegistryCloseKey(key);
  return found;
}

bool HelperGetCardNameByAtr(const u8* atr, u32 atrLength, char* name, u32 nameSize, char* serial,
                            u32 serialSize) {
  if (serial && serialSize) serial[0] = 0;
  if (name && nameSize) name[0] = 0;
  if (!name || nameSize == 0) return false;
  std::string best;
  // The name is given whole or not at all: ten characters need a nameSize of at least 11, for the
  // terminator.
  if (!CalaisFindCardByAtrBytes(atr, atrLength, &best) || best.size() >= nameSize) return false;
  std::memcpy(name, best.c_str(), best.size() + 1);
  return true;
}

bool CalaisCardNameForSlot(u32 slotId, std::string* cardName) {
  cardName->clear();
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !HelperPkcs11IsWrapperInitialized() || !HelperPkcs11IsBuiltIn()) return false;
  CK_SESSION_HANDLE session = 0;
  if (HelperPkcs11OpenSession(slotId, &session) != CKR_OK) return false;
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = 1;
  char label[] = "ATR";
  CK_ATTRIBUTE search[3] = {
      {CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, 3}};
  const std::vector<CK_OBJECT_HANDLE> objects = HelperPkcs11FindObjects(session, search, 3);
  u8 atr[kSlotAtrMax];
  CK_ATTRIBUTE value{CKA_VALUE, atr, sizeof atr};
  // The count is tested first because objects[0] exists only then. Two "ATR" objects would leave
  // the choice open, so they count as a failed read.
  const bool read = objects.size() == 1 &&
                    functions->C_GetAttributeValue(session, objects[0], &value, 1) == CKR_OK &&
                    value.ulValueLen != CK_UNAVAILABLE_INFORMATION && value.ulValueLen <= sizeof atr;
  // The bytes are already in the local buffer, so the session can end before the registry search,
  // whether or not the read worked.
  HelperPkcs11CloseSession(session);
  return read && CalaisFindCardByAtrBytes(atr, static_cast<u32>(value.ulValueLen), cardName);
}

bool CalaisCardProvider(OsHandle calaisKey, const char* cardName, std::string* providerName,
                        u32* providerType, std::string* tokenName) {
  providerName->clear();
  tokenName->clear();
  if (providerType) *providerType = 0;
  if (!calaisKey || !cardName) return false;
  std::string provider;
  u32 type = 0;
  if (!ReadCardText(calaisKey, cardName, "Crypto Provider", &provider) ||
      !CapiProviderRegistered(provider.c_str(), &type))
    return false;
  // The [CSP] prefix is tried first and [MiniDriver] only when it does not fit. The provider
  // outputs are set after this test, so a failure leaves them empty.
  if (!TokenNameAfterPrefix("CSP", cardName, tokenName) &&
      !TokenNameAfterPrefix("MiniDriver", cardName, tokenName))
    return false;
  *providerName = provider;
  if (providerType) *providerType = type;
  return true;
}

bool CalaisReadTokenGuid(const char* providerName, u32 providerType, const char* readerName, char* text,
                         u32 length) {
  if (text && length) text[0] = 0;
  if (!providerName || !readerName || !text) return false;
  ProcessContext* ctx = ContextGet();
  // An empty product name has to skip the test: strstr finds an empty string in any text, and
  // every provider would be refused.
  if (ctx && ctx->productName[0] && std::strstr(providerName, ctx->productName)) return false;
  // "Reader 0" becomes "\\.\Reader 0\", the form by which a smart-card provider is told the reader
  // instead of a container.
  const std::string container = std::string("\\\\.\\") + readerName + "\\";
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  // The verify context needs no key container, and the silent flag keeps the provider from showing
  // a window.
  if (!advapi.CryptAcquireContextW(&prov, container.c_str(), providerName, providerType,
                                   kCryptVerifyContext | kCryptSilent))
    return false;
  u8 guid[kGuidLength] = {};
  u32 size = sizeof guid;
  const bool read = advapi.CryptGetProvParam(prov, kPpSmartCardGuid, guid, &size, 0) && size == kGuidLength;
  advapi.CryptReleaseContext(prov, 0);
  return read && SmartCardGuidToText(guid, kGuidLength, text, length);
}

bool CalaisLookupAtr(const char* readerName, const char* atrHex, char* tokenName, u32 tokenNameLength,
                     char* guidText, u32 guidTextLength) {
  if (tokenName && tokenNameLength) tokenName[0] = 0;
  if (guidText && guidTextLength) guidText[0] = 0;
  if (!atrHex || !tokenName || !tokenNameLength) return false;
  u8 atr[kAtrValueMax];
  const size_t digits = std::strlen(atrHex);
  // 128 digits fill the 64 bytes exactly; 130 are refused before decoding.
  if (digits / 2 > sizeof atr) return false;
  const int n = HexDecode(atrHex, static_cast<u32>(digits), atr, sizeof atr);
  if (n <= 0) return false;
  OsHandle key = nullptr;
  if (!CalaisOpen(&key)) return false;
  std::string card, provider, token;
  u32 type = 0;
  const bool found = CalaisFindCardByAtr(key, atr, static_cast<u32>(n), &card) &&
                     CalaisCardProvider(key, card.c_str(), &provider, &type, &token);
  RegistryCloseKey(key);
  if (!found) return false;
  // One byte is held back for the terminator: "Blue 2048" in a buffer of 5 becomes "Blue".
  const size_t copied = std::min<size_t>(token.size(), tokenNameLength - 1);
  std::memcpy(tokenName, token.data(), copied);
  tokenName[copied] = 0;
  // The GUID is an extra: failing to read it empties its text but leaves the lookup successful.
  if (readerName && guidText && guidTextLength &&
      !CalaisReadTokenGuid(provider.c_str(), type, readerName, guidText, guidTextLength))
    guidText[0] = 0;
  return true;
}

bool CalaisCountProviders(bool useCryptoProvider, const char* providerName, u32* same, u32* other) {
  if (same) *same = 0;
  if (other) *other = 0;
  OsHandle key = nullptr;
  if (!CalaisOpen(&key)) return false;
  const char* value = useCryptoProvider ? "Crypto Provider" : "Smart Card Key Storage Provider";
  char card[kCardTextRoom];
  u32 index = 0;
  while (RegistryEnumKey(key, card, sizeof card, &index)) {
    std::string provider;
    if (!ReadCardText(key, card, value, &provider)) continue;
    // Picks the counter by pointer, so a null one simply drops its count. Without a provider name
    // each entry that has the value counts as other.
    u32* counter = providerName && provider == providerName ? same : other;
    if (counter) ++*counter;
  }
  RegistryCloseKey(key);
  return true;
}
