#include "tokens/SupervisorOwner.h"

#include <atomic>

namespace {

std::atomic<TokenChangeCounter> gChangeCounter{nullptr};

}  // namespace

CSupervisorOwner::~CSupervisorOwner() = default;

void TokenRegisterChangeCounter(TokenChangeCounter counter) { gChangeCounter.store(counter); }

void TokenCountChange() {
  if (TokenChangeCounter counter = gChangeCounter.load()) counter();
}
