// A certificate store as text, so that it can cross processes where its
// handle cannot: one line per certificate, its DER in hexadecimal, each
// line ending in a line feed; the text ends with a NUL.
#pragma once

#include "core/Types.h"

// A heap text (free) and its length with the NUL; null when the store
// cannot be read.
char* CertStoreToText(void* store, u32* length);
// A memory store holding the certificates of the text (of `length` bytes,
// a NUL allowed at its end); null for a malformed text or one without
// certificates. The caller closes the store.
void* CertStoreFromText(const u8* text, u32 length);
