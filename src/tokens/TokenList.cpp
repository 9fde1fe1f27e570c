#include "tokens/TokenList.h"

#include <map>
#include <mutex>

namespace {

struct TokenListState {
  std::mutex lock;
  std::map<u32, u32> pinFlags;
  u32 refreshes = 0;
};

TokenListState& State() {
  static TokenListState* state = new TokenListState;  // used until the very end of the process
  return *state;
}

}  // namespace

void TokenListRefresh(u32 slot) {
  TokenListState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (slot == 0) {
    state.pinFlags.clear();
  } else {
    state.pinFlags.erase(slot);
  }
  ++state.refreshes;
}

u32 TokenListSetPinFlags(u32 slot, u32 flags) {
  TokenListState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.pinFlags[slot] = flags;
  return flags;
}

bool TokenListGetPinFlags(u32 slot, u32* flags) {
  TokenListState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.pinFlags.find(slot);
  if (found == state.pinFlags.end()) return false;
  if (flags) *flags = found->second;
  return true;
}

u32 TokenListRefreshCount() {
  TokenListState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.refreshes;
}
