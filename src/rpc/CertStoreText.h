// A certificate store as text, so that it can cross processes where its
// handle cannot: the text form of a certificate list (tokens/CertList.h),
// each certificate with its key-provider information and the custom
// properties that the providers write beside it (slot id, reader name,
// token serial, token flags, flags). The receiving side rebuilds the store
// with CertMemoryStoreFromText (pki/CertStores.h).
#pragma once

#include "core/Types.h"

// A heap text (free) and its length with the NUL; an empty store gives the
// empty text of length 1; null when the store cannot be read.
char* CertStoreToText(void* store, u32* length);
// 40 characters (a thumbprint), a blank and a label in brackets.
bool IsThumbprintContainerName(const char* text);
