// The Windows credential prompt that asks for a smart-card PIN, pre-filled
// with the certificate logon of the key's container.
#pragma once

#include "core/Types.h"

struct CertificateRecord;

// Asks for the PIN of the certificate's key (or of the provider's container
// when there is no record) with the caption and the message; the PKCS#11
// result of the last try (0: none) is shown as the reason of a repeated
// prompt. The PIN goes into the buffer when it fits; true when it is not
// empty, false when the prompt was cancelled, failed or answered nothing
// readable. Texts are UTF-8.
bool PromptPinByCredUI(void* owner, const char* caption, const char* message, CertificateRecord* certificate,
                       const char* provider, const char* container, u32 lastResult, char* pin, u32 size);
