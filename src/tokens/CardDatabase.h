// The system's smart-card database as the token list reads it: the card
// name registered for an ATR under HKLM
// "SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<name>", whose "ATR"
// and "ATRMask" values have the ATR's length and agree with it on every
// masked bit.
#pragma once

#include <string>

#include "core/Types.h"

// Of several matches the smallest name (byte order). The serial buffer is
// emptied: the database holds no serial numbers. False when none matches
// or the name does not fit.
bool HelperGetCardNameByAtr(const u8* atr, u32 atrLength, char* name, u32 nameSize, char* serial,
                            u32 serialSize);

// ---- The card entries of the database ----

// The open key of the database (RegistryCloseKey), or false.
bool CalaisOpen(OsHandle* key);
// The card entry for the ATR under the open database key: "ATR" and
// "ATRMask" (each at most 64 bytes) of exactly its length that agree on
// every masked bit; each match is traced, the smallest name wins.
bool CalaisFindCardByAtr(OsHandle calaisKey, const u8* atr, u32 length, std::string* cardName);
bool CalaisFindCardByAtrBytes(const u8* atr, u32 length, std::string* cardName);
// The card entry of the ATR of the slot's token (its data object "ATR"),
// while the library's PKCS#11 layer runs in this process.
bool CalaisCardNameForSlot(u32 slotId, std::string* cardName);
// True for a card registered by the system: its "Crypto Provider" is a
// registered provider (with its type) and its name the [CSP] or
// [MiniDriver] "RegisterCardPrefix", a blank and the token name.
bool CalaisCardProvider(OsHandle calaisKey, const char* cardName, std::string* providerName,
                        u32* providerType, std::string* tokenName);
// The token name of the system's card entry for the ATR (hexadecimal
// text), cut to the buffer; with a reader the card GUID text of its token
// through the card's provider (empty when it cannot be read).
bool CalaisLookupAtr(const char* readerName, const char* atrHex, char* tokenName, u32 tokenNameLength,
                     char* guidText, u32 guidTextLength);
// PP_SMARTCARD_GUID of the reader's card through the provider as text;
// never through a provider of this product (its name holds the product
// name), which would call back into the library.
bool CalaisReadTokenGuid(const char* providerName, u32 providerType, const char* readerName, char* text,
                         u32 length);
// The card entries whose "Crypto Provider" (or, without useCryptoProvider,
// "Smart Card Key Storage Provider") is the name (case-sensitive) and
// those with another; entries without the value count in neither. False
// when the database cannot be opened.
bool CalaisCountProviders(bool useCryptoProvider, const char* providerName, u32* same, u32* other);
