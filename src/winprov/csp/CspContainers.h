// What the CryptoAPI provider's container names stand for: a container
// name resolved to a token slot, a key identifier and, where one matches,
// a certificate of the token list; waiting for a token, the default token,
// the insert-token dialog and the soft token of a "\label\name"; and the
// names that PP_ENUMCONTAINERS and PP_CONTAINER give.
//
// Forms of a name, tried in this order: with CRYPT_NEWKEYSET a new key set
// (the first token, or the named reader's); "\\.\reader\container" (an
// empty container: the reader's token itself); "Slot" and a slot id;
// 40 hexadecimal digits, " (", a slot id and ")" (a certificate's
// generated name); anything else a thumbprint (its first 40 characters) or
// a key identifier (the name, or the name with ">" and a digit).
//
// Log tag "CSP".
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

struct CertListEntry;
struct CspContext;

// What a name resolved to. The certificate entry is owned.
struct CspResolution {
  u32 slotId = 0;
  std::vector<u8> keyId;
  CertListEntry* certificate = nullptr;

  CspResolution() = default;
  ~CspResolution();
  CspResolution(const CspResolution&) = delete;
  CspResolution& operator=(const CspResolution&) = delete;
  // The certificate entry handed over (the caller's), or null.
  CertListEntry* TakeCertificate();
};

// The name without a reader prefix, the argument as the caller gave it
// (whose reader prefix names the reader to wait for). True when a slot was
// found; a certificate entry may be found without success.
bool CspResolveContainer(const char* name, const char* argument, bool creating, CspResolution* resolution);
// By [CSP] "RequireTokenPresentMode": a token present in the slot, or in
// the named reader.
bool CspWaitForToken(u32 slotId, const char* readerName);
// The first listed slot with a token of a kind [CSP] "AllowToken" admits;
// 0 when none.
u32 CspSelectSlot();
// Only while [CSP] "DisableInsert" is off: the dialog that asks for the
// token (of the certificate, or any). The slot of the token it reports
// present, else 0.
u32 CspAskInsertToken(const CertListEntry* certificate);
// For a name "\label\anything": a new soft token with that label; its slot,
// else 0.
u32 CspCreateSoftToken(const char* name);
// The reader of a name "\\.\reader\rest" (empty when it has none), and
// where its rest begins.
std::string CspReaderOfName(const char* name, const char** rest);

// The next name of the context's container list (rebuilt with first);
// false at the end, also for a name that does not fit 256 bytes.
bool CspEnumContainers(CspContext* context, bool first, std::string* name);
// The name for PP_CONTAINER (unique: PP_UNIQUE_CONTAINER) as it fits a
// buffer of the size: the container name shaped by [CSP]
// "UniqueContainerName", without one "Slot" and the slot id. False when
// nothing fits.
bool CspGetContainerName(CspContext* context, bool unique, u32 size, std::string* name);
