// The library's own remote-token table: the present PKCS#11 tokens with
// certificates, listed as remote tokens, with logins and the private-key
// operations of each listed certificate's key. The ten functions run on a
// private PKCS#11 wrapper (the built-in provider, or the library named by
// "PKCS11" of section "TokenRTK") under global lock 22.
//
// Served to another process, a login belongs to the connection that made it:
// a connection signs, decrypts and derives only on tokens it opened itself.
//
// Log tag "RTK".
#pragma once

#include "rpc/SerializeRTK.h"

// Fills a table whose size is at least 88 (the size becomes 88); false for
// a null or smaller table.
bool RtkFillFunctionList(RtkFunctionList* list);

// Drops the logins that a served connection left behind.
void RtkEndConnection(void* connection);
