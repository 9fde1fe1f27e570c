// The base of the CryptoAPI provider's three handle tables (contexts,
// hashes, keys): a CStore whose range begins at its kind's first handle and
// holds MaxSessions + 1 handles, so that the kinds never share a value.
#pragma once

#include <atomic>
#include <vector>

#include "core/Types.h"
#include "pkcs11/Store.h"

constexpr u32 kCspFirstContextHandle = 0x80000001;
constexpr u32 kCspFirstHashHandle = 0x81000001;
constexpr u32 kCspFirstKeyHandle = 0x82000001;

// "MaxSessions" of section "PKCS11" (256 by default), 255 without a process
// context.
u32 CspMaxSessions();

class CCspHandleStore : public CStore {
 public:
  explicit CCspHandleStore(u32 firstHandle) : firstHandle_(firstHandle) {}

  // Sets the range first .. first + MaxSessions, unless the table holds
  // records (their handles stay valid). True when the range is set.
  bool SetRange();
  // The range is set (at the first use at the latest).
  bool EnsureRange();
  // The live handles, read before any of them is changed.
  std::vector<u32> Handles();
  // The record of a live handle, the access taken by the lookup given back.
  void* Find(u32 handle);

  // The steps of a record's life with their log line (a format with the
  // handle): added with its handle written into it (false when the table
  // is full), looked up, and its handle removed.
  bool AddRecord(void* record, u32* handle, const char* line);
  void* GetRecord(u32 handle, const char* line);
  void RemoveRecord(u32 handle, const char* line);

 private:
  const u32 firstHandle_;
  std::atomic<bool> ranged_{false};
};
