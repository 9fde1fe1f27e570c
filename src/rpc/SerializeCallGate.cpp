#include "rpc/SerializeCallGate.h"

namespace {

struct OwnEntry {
  const CSerializeCallGate* gate;
  u32 calls;
};

// Few gates are entered by one thread at a time: a short table serves. It
// has no destructor, as the library may be unloaded before the thread
// ends.
constexpr u32 kOwnEntries = 16;
thread_local OwnEntry ownCalls[kOwnEntries];

}  // namespace

u32 CSerializeCallGate::OwnCalls() const {
  for (const OwnEntry& entry : ownCalls)
    if (entry.gate == this) return entry.calls;
  return 0;
}

void CSerializeCallGate::CountOwn(i32 step) const {
  OwnEntry* free = nullptr;
  for (OwnEntry& entry : ownCalls) {
    if (entry.gate == this) {
      entry.calls += step;
      if (entry.calls == 0) entry.gate = nullptr;
      return;
    }
    if (!entry.gate && !free) free = &entry;
  }
  if (step > 0 && free) *free = OwnEntry{this, static_cast<u32>(step)};
}

void CSerializeCallGate::Enter() {
  std::unique_lock<std::mutex> hold(lock_);
  const std::thread::id self = std::this_thread::get_id();
  changed_.wait(hold, [&] { return closeDepth_ == 0 || closer_ == self; });
  ++calls_;
  CountOwn(1);
}

void CSerializeCallGate::Leave() {
  std::lock_guard<std::mutex> hold(lock_);
  if (calls_) --calls_;
  CountOwn(-1);
  changed_.notify_all();
}

void CSerializeCallGate::Close() {
  std::unique_lock<std::mutex> hold(lock_);
  const std::thread::id self = std::this_thread::get_id();
  if (closeDepth_ && closer_ == self) {
    ++closeDepth_;
    return;
  }
  // A call of this thread that reopens the object from inside is not
  // waited for: it would wait for itself.
  const u32 own = OwnCalls();
  changed_.wait(hold, [&] { return closeDepth_ == 0 && calls_ <= own; });
  closeDepth_ = 1;
  closer_ = self;
}

void CSerializeCallGate::Open() {
  std::lock_guard<std::mutex> hold(lock_);
  if (closeDepth_ && --closeDepth_ == 0) {
    closer_ = std::thread::id();
    changed_.notify_all();
  }
}

bool CSerializeCallGate::IsClosed() {
  std::lock_guard<std::mutex> hold(lock_);
  return closeDepth_ != 0;
}
