// The provider's operations as the CryptoAPI entry points call them: the
// table that the CryptoAPI face runs in process and that its serving side
// serves to other processes. Handles are pointer-sized there and 32-bit
// here; one that does not fit names nothing.
#pragma once

struct CspFunctionTable;

// Fills the entries of every operation the provider has; the others stay
// null (the face answers them as not supported). True on success.
bool CspFillFunctionTable(CspFunctionTable* table);
