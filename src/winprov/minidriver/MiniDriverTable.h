// The process's minidriver contexts: up to 30 bound in the table of the
// process context, the least recently used one released automatically
// when a new one needs its place and restored, with its token, at its next
// use; the binding of each context to an external PKCS#11 slot on its
// caller's PC/SC handles, re-attached when the caller's handles change or
// its token went away. Every operation runs under global lock 21 (the
// minidriver's entry frame takes it).
//
// A context the process did not make is never read: the table and the
// list of the process's other live contexts are compared by address only.
//
// Log tag "MD".
#pragma once

#include "core/Types.h"
#include "platform/CardData.h"

class CMiniDriverContext;

// How the minidriver starts and ends the process's PKCS#11 wrapper, which
// lives in a higher floor; the wrapper registers it.
struct MiniDriverPkcs11Calls {
  u32 (*initializeCount)();
  // Loads the wrapper without a configuration object and never in send
  // mode: a wrapper that is loaded already stays as it is.
  bool (*load)();
  // C_Initialize with null callbacks and these initialisation flags.
  u32 (*initialize)(u32 flags);
  u32 (*finalize)();
  // The wrapper forwards its calls to another process.
  bool (*isSending)();
};
void MiniDriverRegisterPkcs11Calls(const MiniDriverPkcs11Calls* calls);

// The virtual file system of a context, which its own module registers:
// loading it at a new context, its freshness check (before a use, or after
// a write) and freeing its elements. Without a registration a context has
// no files.
struct MiniDriverFileSystemCalls {
  void (*load)(CMiniDriverContext* context);
  void (*checkFreshness)(CMiniDriverContext* context, bool beforeUse);
  void (*freeElements)(CMiniDriverContext* context);
};
void MiniDriverRegisterFileSystem(const MiniDriverFileSystemCalls* calls);

// The PKCS#11 initialisation flags of the minidriver's own start: no empty
// slots, no reader detection and only the slots it adds (0x80000002); 0x1
// leaves the card's cache counter to the caller.
constexpr u32 kMiniDriverInitializeFlags = 0x80000002;
constexpr u32 kMiniDriverInitializeCardCacheFlag = 0x1;

// The context of the record: SCARD_E_INVALID_PARAMETER when there is none.
// With validation (or for a context that comes back from automatic
// release) the caller's PC/SC handles are compared with the binding's.
u32 MiniDriverGetContext(CARD_DATA* cardData, bool validate, CMiniDriverContext** context);
// The context for a new acquisition (the record's own, with one use more,
// or a new one bound to its token); null when none can be made.
CMiniDriverContext* MiniDriverAcquire(CARD_DATA* cardData);
// Binds the context to the card of the record's handles: true when a slot
// is bound.
bool MiniDriverAttachToken(CARD_DATA* cardData, CMiniDriverContext* context);
// One deletion: false when the record has no context.
bool MiniDriverRelease(CARD_DATA* cardData);
// Puts the context into the table, releasing the oldest other context when
// the table is full.
void MiniDriverSetContext(CARD_DATA* cardData, CMiniDriverContext* context);
// Takes the least recently used table context but `spare` out of the
// table and detaches its token.
void MiniDriverReleaseOldest(CMiniDriverContext* spare);
void MiniDriverFreeContext(CARD_DATA* cardData, CMiniDriverContext* context);
void MiniDriverDetachToken(CMiniDriverContext* context);
void MiniDriverCheckHandles(CARD_DATA* cardData, CMiniDriverContext* context);
// Binds the context again: on the record's new handles as a new external
// slot, or on the same slot reinitialised.
bool MiniDriverReattach(CARD_DATA* cardData, CMiniDriverContext* context);
// Whether another context on the context's slot has taken the update
// counter already: the token it shares is current then, whoever changed it.
bool MiniDriverSlotHasCounter(const CMiniDriverContext* context, u32 counter);
// Detaches every table context whose token is gone.
void MiniDriverDropAbsentTokens();
u32 MiniDriverCountContexts();
