// The local key storage function table: the provider operations in the
// order of the CNG key storage interface (version 1.0).
#pragma once

#include "rpc/SerializeKSP.h"

constexpr u32 kKspInterfaceVersion = 0x00010000;  // major 1, minor 0

const KspFunctionTable* KspLocalFunctionTable();
// Copies the local table; false for a null target.
bool KspFillFunctionTable(KspFunctionTable* table);

namespace kspop {
// Gives a block of KspAllocate back; anything else is left alone. Always 0.
u32 FreeBuffer(void* buffer);
}  // namespace kspop
