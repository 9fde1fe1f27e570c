// The names of CryptoAPI parameter numbers and provider types in the
// provider's log lines.
#pragma once

#include "core/Types.h"

// The parameter's name, "[Unknown]" for a number without one.
const char* CspHashParamName(u32 parameter);
const char* CspKeyParamName(u32 parameter);
const char* CspProvParamName(u32 parameter);
// "KSP", "CSP/RSA-FULL", "CSP/RSA-SCHANNEL", "CSP/RSA-AES", else "0x" and
// eight upper-case hexadecimal digits in a buffer of the thread, valid until
// its next call.
const char* CspProviderTypeName(u32 type);
