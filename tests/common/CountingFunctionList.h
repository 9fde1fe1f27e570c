// A function list that counts and records every call before passing it on to
// a real list (the built-in one, or an external library's in the internal
// form). Register List() where the real list would go and read the counts
// afterwards: Count("C_EncryptUpdate"), or Calls() for the order of the calls
// with their integer arguments (handles, lengths, mechanism types), so that a
// test can see how many pieces went through which entry and how long each was.
//
// The entries are plain functions and cannot carry an object, so one counting
// list is active at a time; a second one replaces the first until it goes.
// An entry that is null in the real list stays null.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkcs11/FunctionListLayout.h"

class CountingFunctionList {
 public:
  struct Call {
    std::string entry;          // the list's member name, "C_Sign"
    std::vector<u64> integers;  // the arguments passed by value that are integers, in order
  };

  explicit CountingFunctionList(const CK_FUNCTION_LIST* real) : real_(real) {
    std::memset(&list_, 0, sizeof list_);
    list_.version = real->version;
    u32 index = 0;
#define VEMOX_COUNTING_FILL(field, name, trace, rule, params, args) \
  {                                                                 \
    auto entry = real->field;                                       \
    if (entry != nullptr) list_.field = &Counted##field;            \
    names_[index++] = #field;                                       \
  }
    VEMOX_PKCS11_FUNCTIONS(VEMOX_COUNTING_FILL)
#undef VEMOX_COUNTING_FILL
    previous_ = Active();
    Active() = this;
  }
  ~CountingFunctionList() {
    if (Active() == this) Active() = previous_;
  }
  CountingFunctionList(const CountingFunctionList&) = delete;
  CountingFunctionList& operator=(const CountingFunctionList&) = delete;

  const CK_FUNCTION_LIST* List() const { return &list_; }
  CK_FUNCTION_LIST* List() { return &list_; }

  // Calls of one entry since the last Reset.
  u32 Count(const std::string& entry) const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<u32>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const Call& call) { return call.entry == entry; }));
  }
  // Calls of every entry whose name is listed, since the last Reset.
  u32 Count(std::initializer_list<const char*> entries) const {
    u32 total = 0;
    for (const char* entry : entries) total += Count(entry);
    return total;
  }
  u32 Total() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<u32>(calls_.size());
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  // The calls of the listed entries only, in order.
  std::vector<Call> Calls(std::initializer_list<const char*> entries) const {
    std::vector<Call> picked;
    for (const Call& call : Calls()) {
      if (std::find(entries.begin(), entries.end(), call.entry) != entries.end()) picked.push_back(call);
    }
    return picked;
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }

 private:
  static CountingFunctionList*& Active() {
    static CountingFunctionList* active = nullptr;
    return active;
  }

  template <typename T>
  static void Collect(std::vector<u64>& integers, T value) {
    if constexpr (std::is_integral_v<T>) integers.push_back(static_cast<u64>(value));
  }

  void Record(u32 index, std::vector<u64> integers) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(Call{names_[index], std::move(integers)});
  }

  enum : u32 {
#define VEMOX_COUNTING_INDEX(field, name, trace, rule, params, args) kIndex##field,
    VEMOX_PKCS11_FUNCTIONS(VEMOX_COUNTING_INDEX)
#undef VEMOX_COUNTING_INDEX
  };

#define VEMOX_COUNTING_ENTRY(field, name, trace, rule, params, args)       \
  static CK_RV Counted##field params {                                     \
    CountingFunctionList* self = Active();                                 \
    if (self == nullptr) return CKR_GENERAL_ERROR;                         \
    std::vector<u64> integers;                                             \
    std::apply([&](auto... value) { (Collect(integers, value), ...); },    \
               std::make_tuple args);                                      \
    self->Record(kIndex##field, std::move(integers));                      \
    auto entry = self->real_->field;                                       \
    return entry args;                                                     \
  }
  VEMOX_PKCS11_FUNCTIONS(VEMOX_COUNTING_ENTRY)
#undef VEMOX_COUNTING_ENTRY

  const CK_FUNCTION_LIST* real_;
  CK_FUNCTION_LIST list_;
  std::array<const char*, kFunctionListEntries> names_{};
  CountingFunctionList* previous_ = nullptr;
  mutable std::mutex lock_;
  std::vector<Call> calls_;
};
