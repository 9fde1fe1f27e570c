#include "core/ThreadSignal.h"

void CThreadSignal::Notify() {
  // Under the lock, so that a waiter between its check and its sleep cannot
  // miss the change.
  Apply([] {});
}
