// The part of the CryptoAPI provider's settings (section "CSP") that is
// answered without a provider: its name and the algorithm overrides.
#pragma once

#include "core/Types.h"

struct CspProviderSettings {
  // "ProviderName", by default the product name followed by " CSP".
  char providerName[256];
  // "AlgorithmInfo", by default "DES,off;MD5,off;ECDH,off;ECDSA,off".
  char algorithmInfo[256];
};

// Fills the record from the shared configuration; false (and the defaults)
// when the provider is off: section "CSP" missing or disabled.
bool CspGetProviderSettings(CspProviderSettings* settings);
