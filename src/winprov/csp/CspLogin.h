// The login of a CryptoAPI context's token when a private key needs it:
// with the PIN the context holds for the key (PP_KEYEXCHANGE_PIN,
// PP_SIGNATURE_PIN), else [CSP] "DefaultPin", else the PIN dialog, which
// a silent context may not show.
//
// In a serving process a token counts as logged in only for the
// connection that logged it in (or proved the same PIN): another
// connection's login leaves this one to prove the PIN itself.
//
// Log tag "CSP".
#pragma once

#include <string>

#include "core/Types.h"

struct CspContext;

// Operation kinds, for the login and the PIN dialog.
constexpr u32 kCspOpSign = 0;
constexpr u32 kCspOpSignRaw = 1;
constexpr u32 kCspOpSignSsl = 2;
constexpr u32 kCspOpDecrypt = 3;
constexpr u32 kCspOpExport = 4;
constexpr u32 kCspOpGenerate = 6;
constexpr u32 kCspOpDerive = 7;

// The PIN the context holds for the key spec's kind; with
// fallback [CSP] "DefaultPin" when it holds none. Empty: none.
std::string CspStoredPin(const CspContext* context, u32 keySpec, bool fallback);
// Forgets the PIN the context holds for the key spec's kind.
void CspClearPin(CspContext* context, u32 keySpec);
// The context was acquired with CRYPT_SILENT and [CSP] "DisableSilent" is off.
bool CspIsSilent(const CspContext* context);

// True when the session's token is logged in afterwards; *silentRefused
// tells that only a dialog the silent context may not show could have
// done it. A cancelled dialog leaves ERROR_CANCELLED as the last error.
bool CspLogin(CspContext* context, u32 session, u32 kind, u32 keySpec, bool* silentRefused);
// Whether the caller may use the session's private objects now: in a
// served call only through the connection's own login.
bool CspCallerHoldsLogin(u32 session);
