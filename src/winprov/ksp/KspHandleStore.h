// The key storage provider's handle table: the 32-bit handles that CNG sees
// for provider contexts (kind 1) and for keys and secrets (kind 2), from
// 0x80000001 through 0x80000001 + "MaxContext". The table lives in the
// process context, built with the settings record; releasing it frees every
// provider context still open.
#pragma once

#include <cstdint>

#include "core/Types.h"
#include "pkcs11/Store.h"

constexpr u32 kKspFirstHandle = 0x80000001;
constexpr u32 kKspProviderKind = 1;
constexpr u32 kKspKeyKind = 2;

struct KspHandleEntry {
  u32 kind;
  void* context;
  u32 handle;
};

class CKspHandleStore : public CStore {
 public:
  ~CKspHandleStore() override;
  // Frees every provider context of the whole table (their keys go with
  // them), then every entry left.
  void RemoveAll(bool force) override;

 protected:
  // The entry only: the operations free the contexts.
  void DestroyObject(void* object) override;
};

// Builds the table for maxContext + 1 handles into the process context,
// unless it exists. The settings record calls it when it is built.
bool KspCreateHandles(u32 maxContext);
// A new handle of the kind for the context; false when the table is missing
// or full.
bool KspNewHandle(u32 kind, void* context, u32* handle);
// The context of a live handle of that kind; null (and a log line) for a
// missing handle or another kind.
void* KspLookupHandle(uintptr_t handle, u32 kind);
void KspRemoveHandle(u32 handle);
// Destroys the table (every provider still open is freed) and clears its
// place in the process context.
void KspReleaseHandles();
// The number of live handles, for the table's own checks.
u32 KspHandleCount();
