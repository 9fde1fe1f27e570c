// UTF-16 copies of UTF-8 arguments for the loaders' calls into libraries
// that take wide text. Null stays null.
#pragma once

#include <cstdlib>
#include <cstring>

#include "core/StringUtil.h"
#include "system/Load.h"

class CLoadWideText {
 public:
  // A secret (a password) is wiped before its copy is freed.
  explicit CLoadWideText(const char* text, bool secret = false) : secret_(secret) {
    ok_ = CLoad::ToWide(text, &wide_);
  }
  ~CLoadWideText() {
    if (secret_ && wide_) {
      volatile char16_t* p = wide_;
      for (u32 i = 0, n = WStrLength(wide_); i < n; ++i) p[i] = 0;
    }
    std::free(wide_);
  }
  CLoadWideText(const CLoadWideText&) = delete;
  CLoadWideText& operator=(const CLoadWideText&) = delete;

  bool Ok() const { return ok_; }
  const char16_t* Get() const { return wide_; }
  u32 Units() const { return wide_ ? WStrLength(wide_) : 0; }

 private:
  char16_t* wide_ = nullptr;
  bool ok_ = false;
  bool secret_ = false;
};
