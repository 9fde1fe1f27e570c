#include "rpc/ConnectionLogins.h"

#include <algorithm>

namespace {

thread_local void* t_serving = nullptr;

}  // namespace

void CConnectionLogins::Add(void* connection, u32 slotId) {
  if (!connection || !slotId) return;
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<u32>& slots = logins_[connection];
  if (std::find(slots.begin(), slots.end(), slotId) == slots.end()) slots.push_back(slotId);
}

bool CConnectionLogins::Holds(void* connection, u32 slotId) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = logins_.find(connection);
  return found != logins_.end() && std::find(found->second.begin(), found->second.end(), slotId) != found->second.end();
}

bool CConnectionLogins::OtherHolds(void* connection, u32 slotId) const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [holder, slots] : logins_) {
    if (holder != connection && std::find(slots.begin(), slots.end(), slotId) != slots.end()) return true;
  }
  return false;
}

bool CConnectionLogins::Remove(void* connection, u32 slotId) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = logins_.find(connection);
  if (found == logins_.end()) return false;
  std::vector<u32>& slots = found->second;
  auto at = std::find(slots.begin(), slots.end(), slotId);
  const bool held = at != slots.end();
  if (held) slots.erase(at);
  if (slots.empty()) logins_.erase(found);
  return held;
}

std::vector<u32> CConnectionLogins::TakeAll(void* connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<u32> slots;
  auto found = logins_.find(connection);
  if (found == logins_.end()) return slots;
  slots = std::move(found->second);
  logins_.erase(found);
  return slots;
}

void CConnectionLogins::RemoveSlot(u32 slotId) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto at = logins_.begin(); at != logins_.end();) {
    std::vector<u32>& slots = at->second;
    slots.erase(std::remove(slots.begin(), slots.end(), slotId), slots.end());
    if (slots.empty())
      at = logins_.erase(at);
    else
      ++at;
  }
}

CConnectionLogins& ConnectionLogins() {
  // Never destroyed: serving threads may still end connections while the
  // process's statics go.
  static CConnectionLogins* table = new CConnectionLogins;
  return *table;
}

void* ServingConnection() { return t_serving; }

CServingConnectionScope::CServingConnectionScope(void* connection) : previous_(t_serving) {
  t_serving = connection;
}

CServingConnectionScope::~CServingConnectionScope() { t_serving = previous_; }
