// Setup's registrations of the library with the system: the CryptoAPI
// provider with its smart-card entries, the key storage provider, the
// minidriver's smart-card entries, the credential provider and its filter,
// the scriptable control and the COM server. Every step logs one line
// "Setup - <Install|Uninstall> <what> <OK|FAILED>" and answers the same.
//
// The image path is the install directory and the library's file name. A
// removal takes away only the keys that are ours: whose provider name is
// ours or whose image path is exactly ours, never another product's
// registration of a file of the same name.
//
// Configuration read: [CSP] RegisterCardPrefix, AllowToken; [MiniDriver]
// through its settings record; [KSP] ProviderName and RegisterCardCSP
// through its record; [ATR] numbered "atr,model" entries (one extra card).
//
// Log tag "Setup".
#pragma once

#include <string>

#include "core/Types.h"

class CConfig;

constexpr char kSmartCardsKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr char kProvidersKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr char kBaseSmartCardProvider[] = "Microsoft Base Smart Card Crypto Provider";
constexpr u32 kSetupAtrMax = 64;

// The ATR text as bytes and mask: pairs of characters, a non-hexadecimal
// high character a zero nibble with mask 0x0F, a non-hexadecimal low one
// (other than ':' or ';') a zero nibble with the low mask bits cleared; a
// last single character is a byte of its own. At most 64 bytes.
u32 SetupParseAtr(const char* text, u8* atr, u8* mask);
// Install directory + library file name; empty when unknown or too long.
std::string SetupImagePath();

bool SetupCsp(bool install, CConfig* config);
bool SetupKsp(bool install, CConfig* config);
bool SetupMinidriver(bool install);
bool SetupCredentialProvider(bool install);
// Without a folder in this process; with one through the host program of
// the install directory ("-setup activex -install"), which registers it.
bool SetupActiveX(bool install, CConfig* config, const char* folder);
bool SetupCom(bool install);

// The card keys of the "model,atr;" list: the index counts up while the
// model repeats. The KSP name (may be null) goes into each key. False at
// the first card that cannot be written.
bool CalaisRegisterCards(const char* provider, const char* image, const char* prefix, const char* list,
                         const char* kspName);
// One card key "<prefix> <model> <index>"; false (nothing written) for an
// ATR of fewer than 4 bytes or a failed "Crypto Provider" write.
bool CalaisRegisterCard(const char* provider, const char* image, const char* prefix, const char* model,
                        u32 index, const char* atrText, const char* kspName);
// Removes the CryptoAPI provider's cards (minidriver cards stay); false
// when the database does not open.
bool CspUnregisterCards(const char* provider, const char* image);
bool CspUnregisterProvider(const char* provider, const char* image);
bool MinidriverUnregisterCards(const char* image);

// The single steps of the setup command.
bool SetupCspCommand(bool install);
bool SetupKspCommand(bool install);
bool SetupActiveXCommand(bool install);
