/*
 * Passes reader operations on to the callbacks of a host program, holding one recursive lock so
 * that two threads never run callbacks of the same reader together. Initialize comes first and
 * takes name, version and transfer size from the host; a filled name then marks the reader as
 * initialized. OpenCard and CloseCard keep a flag that Release reads to decide whether the host
 * still needs a close before its removal notice. Release wipes the callback table, so later
 * operations find null pointers and take their missing-callback paths.
 */
#include "cards/ReaderExtern.h"

#include <algorithm>
#include <cstring>

#include "core/Trace.h"

CReaderExtern::CReaderExtern(const ExternCallbacks& callbacks) : callbacks_(callbacks) {
  kind_ = kReaderKindExtern;
  // An empty name means "not initialized yet"; Initialize tests it.
  name_.clear();
}

CReaderExtern::~CReaderExtern() {
  // Has to come before Release, which clears the callbacks that the thread could still reach
  // through this object.
  StopLockDelayThread();
  Release();
}

bool CReaderExtern::Initialize() {
  std::lock_guard<std::recursive_mutex> guard(externLock_);
  if (!name_.empty()) return true;
  if (!callbacks_.initialize) {
    TraceMessage("ReaderExtern - Initialize function missing");
    return false;
  }
  u16 version = 0;
  u32 maxTransfer = 0;
  std::memset(nameBuffer_, 0, sizeof nameBuffer_);
  std::memset(manufacturerBuffer_, 0, sizeof manufacturerBuffer_);
  if (callbacks_.initialize(callbacks_.user, nameBuffer_, sizeof nameBuffer_, manufacturerBuffer_,
                            sizeof manufacturerBuffer_, &version, &maxTransfer) != 0) {
    TraceMessage("ReaderExtern - Initialize failed");
    return false;
  }
  // The host's texts need not be terminated.
  nameBuffer_[sizeof nameBuffer_ - 1] = 0;
  manufacturerBuffer_[sizeof manufacturerBuffer_ - 1] = 0;
  name_ = nameBuffer_;
  manufacturer_ = manufacturerBuffer_;
  // The high byte is the major version: 0x0102 gives 1 and 2, traced as 1.02.
  versionMajor_ = static_cast<u8>(version >> 8);
  versionMinor_ = static_cast<u8>(version);
  // A host that leaves the size at 0 gets 64, and one that reports 1024 gets 255. The trace below
  // shows the host's own figure.
  maxTransfer_ = std::clamp<u32>(maxTransfer, 64, 255);
  TraceMessage("ReaderExtern - Added '%s' version %u.%.2u transmit %u", name_.c_str(), versionMajor_, versionMinor_,
               maxTransfer);
  return CReader::Initialize();
}

CK_RV CReaderExtern::OpenCard(u8* atr, u32* atrLength, char*, u32) {
  std::lock_guard<std::recursive_mutex> guard(externLock_);
  if (!callbacks_.open) {
    TraceMessage("ReaderExtern - Open function missing");
    return CKR_GENERAL_ERROR;
  }
  u8 own[64];
  u32 ownLength = sizeof own;
  // The ATR goes to a local buffer unless the caller passes both pointers.
  if (!atr || !atrLength) {
    atr = own;
    atrLength = &ownLength;
  }
  const u32 capacity = *atrLength;
  // Starts out of range, so a host that doesn't report a protocol leaves protocol_ as it was.
  u32 protocol = 0xFFFFFFFF;
  u32 rv = callbacks_.open(callbacks_.user, atr, atrLength, &protocol);
  if (*atrLength > capacity) *atrLength = capacity;
  if (rv == 0 && protocol <= 1) protocol_ = static_cast<i32>(protocol);
  open_ = true;
  return rv;
}

// The caller holds externLock_. A missing close callback is traced but still counts as closed.
CK_RV CReaderExtern::CloseLocked() {
  if (callbacks_.close) {
    callbacks_.close(callbacks_.user);
  } else {
    TraceMessage("ReaderExtern - Close function missing");
  }
  open_ = false;
  return CKR_OK;
}

CK_RV CReaderExtern::CloseCard() {
  std::lock_guard<std::recursive_mutex> guard(externLock_);
  return CloseLocked();
}

CK_RV CReaderExtern::TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32) {
  std::lock_guard<std::recursive_mutex> guard(externLock_);
  if (!callbacks_.send) {
    TraceMessage("ReaderExtern - Send function missing");
    return CKR_GENERAL_ERROR;
  }
  const u32 capacity = responseLength ? *responseLength : 0;
  u32 rv = callbacks_.send(callbacks_.user, command, length, response, responseLength);
  // A host that claims more than the buffer held wrote past it or lies.
  if (responseLength && *responseLength > capacity) {
    *responseLength = 0;
    return CKR_DEVICE_ERROR;
  }
  return rv;
}

bool CReaderExtern::IsCardPresent() {
  std::lock_guard<std::recursive_mutex> guard(externLock_);
  return callbacks_.cardPresent ? callbacks_.cardPresent(callbacks_.user) : false;
}

bool CReaderExtern::Release() {
  std::lock_guard<std::recursive_mutex> guard(externLock_);
  // A second Release, such as the destructor's after an explicit one, finds this pointer null and
  // sends the host nothing more.
  if (callbacks_.removed) {
    if (open_) CloseLocked();
    callbacks_.removed(callbacks_.user);
    TraceMessage("ReaderExtern - Removed '%s'", name_.c_str());
  }
  std::memset(&callbacks_, 0, sizeof callbacks_);
  std::memset(nameBuffer_, 0, sizeof nameBuffer_);
  std::memset(manufacturerBuffer_, 0, sizeof manufacturerBuffer_);
  return true;
}
