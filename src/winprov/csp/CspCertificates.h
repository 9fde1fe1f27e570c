// The certificates of a CryptoAPI context's token as the provider hands
// them out: the end-entity or the CA certificates of the context's slot
// (every token for a context without one), filtered by [CSP] "AllowToken"
// and "AllowCertificate" and ordered by "SortCertificate", as a memory
// store (PP_USER_CERTSTORE, PP_ROOT_CERTSTORE) or as the text form of a
// certificate list (the two vendor buffer parameters).
#pragma once

#include "core/Types.h"

struct CspContext;

// 0 or an NTE_ code. Two-call rule: a null buffer gives the length (the
// final NUL counted), a short one the length and NTE_BUFFER_TOO_SMALL.
// Without a certificate from the token list the length is 0: 0 with [CSP]
// "AllowEmptyMemoryStore" (default on), else NTE_FAIL.
u32 CspCertificateBuffer(const CspContext* context, bool endEntity, u8* data, u32* length);
// True with a new memory store (the caller closes it); false with NTE_FAIL
// as the thread's last error.
bool CspCertificateStoreParam(const CspContext* context, bool endEntity, void** store);
