// Deleting the key set of a CryptoAPI context: for each key spec
// whose key the context's container names, the certificate objects of that
// key and, unless only certificates go, the key pair.
//
// Log tag "CSP".
#pragma once

#include "core/Types.h"

struct CspContext;

// The number of key specs whose objects were deleted; *refused
// tells that one was left because it needed a PIN dialog in a silent call.
u32 CspDeleteKeySet(CspContext* context, bool certificatesOnly, bool silent, bool* refused);
