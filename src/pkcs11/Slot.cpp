#include "pkcs11/Slot.h"

#include <algorithm>
#include <cstring>

#include "core/Trace.h"
#include "pki/Certificate.h"
#include "tokens/Token.h"

void SlotCopyPadded(u8* field, u32 size, const char* text) {
  std::memset(field, ' ', size);
  if (!text) return;
  const size_t n = std::min<size_t>(std::strlen(text), size);
  std::memcpy(field, text, n);
}

void SlotBuildInfo(CK_SLOT_INFO* info, const char* description, u32 flags, const CK_INFO& library) {
  *info = CK_SLOT_INFO{};
  SlotCopyPadded(info->slotDescription, sizeof info->slotDescription, description);
  std::memcpy(info->manufacturerID, library.manufacturerID, sizeof info->manufacturerID);
  info->flags = flags;
  info->hardwareVersion = library.libraryVersion;
  info->firmwareVersion = library.libraryVersion;
}

namespace {

u32 TrimmedLength(const u8* field, u32 size) {
  while (size > 0 && field[size - 1] == ' ') --size;
  return size;
}

}  // namespace

CSlot::CSlot() = default;

CSlot::~CSlot() { Reset(false); }

CK_RV CSlot::Assign(u32 slotId, CToken* token, const CK_SLOT_INFO& info) {
  if (inUse_) return CKR_GENERAL_ERROR;
  slotId_ = slotId;
  token_ = token;
  info_ = info;
  inUse_ = true;
  return CKR_OK;
}

CK_RV CSlot::GetSlotInfo(CK_SLOT_INFO* info, bool refresh) {
  if (refresh) {
    if (token_ && token_->IsPresent(false)) {
      info_.flags |= CKF_TOKEN_PRESENT;
    } else {
      info_.flags &= ~CKF_TOKEN_PRESENT;
    }
  }
  *info = info_;
  if (TraceIsMessageOn()) {
    const u32 length = TrimmedLength(info_.slotDescription, sizeof info_.slotDescription);
    TraceMessage("Slot - Info slot id %u: flags 0x%.2X, '%.*s'", slotId_, info_.flags,
                 static_cast<int>(length), reinterpret_cast<const char*>(info_.slotDescription));
  }
  return CKR_OK;
}

CToken* CSlot::GetToken(bool force, bool any) {
  if (!token_) return nullptr;
  if (any || token_->IsPresent(false)) return token_;
  if (!force) return nullptr;
  if (token_->IsPresent(true)) return token_;
  // The first slot of a smart-card reader may have lost its card object;
  // reopen it once before giving up. Other kinds have no such step.
  const bool smartCardMain = slotId_ >= 1 && slotId_ <= 90 && GetMainSlotId(slotId_) == slotId_;
  if (smartCardMain && token_->Reinitialize(nullptr) == CKR_OK && token_->IsPresent(true)) return token_;
  return nullptr;
}

bool CSlot::IsTokenPresent(bool freshCheck) { return token_ && token_->IsPresent(freshCheck); }

CK_RV CSlot::ReinitializeToken(CConfig* config) {
  if (!token_) return CKR_TOKEN_NOT_PRESENT;
  return token_->Reinitialize(config);
}

bool CSlot::MatchDescription(const char* text) const {
  if (!text) return false;
  const u32 length = TrimmedLength(info_.slotDescription, sizeof info_.slotDescription);
  return std::strlen(text) == length && std::memcmp(text, info_.slotDescription, length) == 0;
}

void CSlot::Reset(bool keepToken) {
  if (!keepToken) delete token_;
  token_ = nullptr;
  slotId_ = 0;
  inUse_ = false;
  info_ = CK_SLOT_INFO{};
}

bool CSlot::UpdateFlags(u32 setBits, u32 clearBits) {
  const u32 before = info_.flags;
  info_.flags = (info_.flags | setBits) & ~clearBits;
  return info_.flags != before;
}
