// CSlot: the PKCS#11 face of one token: its id, its CK_SLOT_INFO and the
// token it owns. Slots are reference counted: whoever uses a slot or its token
// outside the core lock holds a reference, and a removed slot is deleted only
// when the last reference is given back.
#pragma once

#include <atomic>

#include "pkcs11/Pkcs11Definitions.h"

class CConfig;
class CToken;

class CSlot {
 public:
  CSlot();
  virtual ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // 5 when the slot is already in use; takes over the token.
  CK_RV Assign(u32 slotId, CToken* token, const CK_SLOT_INFO& info);
  // With refresh, CKF_TOKEN_PRESENT follows the token's presence. Always 0.
  CK_RV GetSlotInfo(CK_SLOT_INFO* info, bool refresh);
  CToken* GetToken(bool force, bool any);
  bool IsTokenPresent(bool freshCheck);
  CK_RV ReinitializeToken(CConfig* config);
  // The description without trailing blanks equals the text.
  bool MatchDescription(const char* text) const;
  void Reset(bool keepToken);
  // True when the stored flags changed.
  bool UpdateFlags(u32 setBits, u32 clearBits);

  u32 GetSlotId() const { return slotId_; }
  void SetSlotId(u32 slotId) { slotId_ = slotId; }
  bool IsInUse() const { return inUse_; }
  CToken* PeekToken() const { return token_; }

  // References of the calls that use the slot outside the core lock.
  void AddRef() { references_.fetch_add(1, std::memory_order_acq_rel); }
  void Release() { references_.fetch_sub(1, std::memory_order_acq_rel); }
  u32 References() const { return references_.load(std::memory_order_acquire); }

 private:
  bool inUse_ = false;
  u32 slotId_ = 0;
  CK_SLOT_INFO info_{};
  CToken* token_ = nullptr;  // owned
  std::atomic<u32> references_{0};
};

// Blank-padded copy of a text into a fixed field (longer texts are cut).
void SlotCopyPadded(u8* field, u32 size, const char* text);
// The slot information of a kind built from its description and flags; the
// manufacturer and versions come from the library information.
void SlotBuildInfo(CK_SLOT_INFO* info, const char* description, u32 flags, const CK_INFO& library);
