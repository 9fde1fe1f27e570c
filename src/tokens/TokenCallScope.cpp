#include "tokens/TokenCallScope.h"

#include "core/Types.h"

namespace {

// A call touches one token, rarely a few; a token beyond the room simply
// looks again.
constexpr u32 kRoom = 8;

struct CallState {
  u32 depth = 0;
  u32 storeHolds = 0;
  u32 count = 0;
  const void* checked[kRoom] = {};
};

thread_local CallState tCall;

}  // namespace

CTokenCallScope::CTokenCallScope() {
  if (tCall.depth++ == 0) tCall.count = 0;
}

CTokenCallScope::~CTokenCallScope() {
  if (--tCall.depth == 0) tCall.count = 0;
}

CTokenStoreHold::CTokenStoreHold() { ++tCall.storeHolds; }

CTokenStoreHold::~CTokenStoreHold() { --tCall.storeHolds; }

bool TokenCallNeedsCheck(const void* token) {
  if (tCall.depth == 0 || tCall.storeHolds != 0) return true;
  for (u32 i = 0; i < tCall.count; ++i) {
    if (tCall.checked[i] == token) return false;
  }
  return true;
}

void TokenCallChecked(const void* token) {
  if (tCall.depth == 0 || tCall.storeHolds != 0 || tCall.count >= kRoom || !TokenCallNeedsCheck(token))
    return;
  tCall.checked[tCall.count++] = token;
}
