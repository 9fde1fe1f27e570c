// A certificate store as text, so that it can cross processes where its
// handle cannot: the text form of a certificate list (tokens/CertList.h),
// each certificate with its key-provider information and the custom
// properties that the providers write beside it (slot id, reader name,
// token serial, token flags, flags).
#pragma once

#include "core/Types.h"

struct WinCertContext;

// A heap text (free) and its length with the NUL; an empty store gives the
// empty text of length 1; null when the store cannot be read.
char* CertStoreToText(void* store, u32* length);
// A new memory store holding the certificates of the text (of `length`
// bytes with its NUL) with their key-provider information (for entries
// that name a provider or container) and custom properties. A text without
// its NUL gives an empty store; an entry that cannot be read is skipped and
// logged. Null when no store can be opened, or for a text below 2 bytes
// while [CSP] "AllowEmptyMemoryStore" (default on) is off. The caller
// closes it.
void* CertStoreFromText(const u8* text, u32 length);
// Logs every certificate of the store and returns how many there were:
// with key-provider information its provider, container, description,
// reader and token serial; else its friendly name, or a bad-certificate
// line when the DER gives none.
u32 CertStoreTrace(void* store);
// The key container name of the certificate's key-provider information as
// UTF-8 into the buffer (cut to fit); false when it has none.
bool CertGetKeyProvInfo(const WinCertContext* certificate, char* container, u32 size);
// 40 characters (a thumbprint), a blank and a label in brackets.
bool IsThumbprintContainerName(const char* text);
