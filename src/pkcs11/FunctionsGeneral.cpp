#include "pkcs11/FunctionsGeneral.h"

#include <bit>
#include <cstring>
#include <string>

#include "core/CallTrace.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/GlobalLockTable.h"
#include "core/Trace.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/NameTables.h"
#include "pkcs11/Slot.h"
#include "tokens/Token.h"

namespace {

constexpr u32 kInitLock = 0;
constexpr u32 kLabelFieldSize = 32;

// A blank-padded field as text without its trailing blanks.
std::string PaddedText(const u8* field, u32 size) {
  u32 length = size;
  while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == 0)) --length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

void TraceSlotInfo(const CK_SLOT_INFO& info) {
  TraceMessage("PKCS11 - Description: '%s'",
               PaddedText(info.slotDescription, sizeof(info.slotDescription)).c_str());
  TraceMessage("PKCS11 - Flags:       0x%.8X", info.flags);
}

void TraceTokenInfo(const CK_TOKEN_INFO& info) {
  TraceMessage("PKCS11 - Label:    '%s'", PaddedText(info.label, sizeof(info.label)).c_str());
  TraceMessage("PKCS11 - Model:    '%s'", PaddedText(info.model, sizeof(info.model)).c_str());
  TraceMessage("PKCS11 - Number:   '%s'", PaddedText(info.serialNumber, sizeof(info.serialNumber)).c_str());
  TraceMessage("PKCS11 - Flags:    0x%.8X", info.flags);
  TraceMessage("PKCS11 - Sessions: %u / %u", info.ulSessionCount, info.ulMaxSessionCount);
  TraceMessage("PKCS11 - PIN size: %u -> %u bytes", info.ulMinPinLen, info.ulMaxPinLen);
}

// The per-slot lines of a returned slot list, from the slots' stored
// information (their token-present flags are not refreshed).
void TraceListedSlots(const CK_SLOT_ID* slots, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    CSlotHold hold(slots[i]);
    if (hold.Slot() == nullptr) continue;
    CK_SLOT_INFO scratch{};
    if (hold.Slot()->GetSlotInfo(&scratch, false) == CKR_OK) TraceSlotInfo(scratch);
  }
}

// A token label: PKCS#11 passes 32 blank-padded bytes that need not be
// terminated, so at most 32 bytes are read, up to a terminating zero.
u32 LabelLength(const u8* label) {
  if (label == nullptr) return 0;
  const void* zero = std::memchr(label, 0, kLabelFieldSize);
  return zero ? static_cast<u32>(static_cast<const u8*>(zero) - label) : kLabelFieldSize;
}

}  // namespace

CK_RV Pkcs11Initialize(void* initArgs) {
  ContextEnsure(false);
  CCallFrame frame(kEntryInitialize);
  CK_RV rv = CKR_OK;
  {
    IndexLock lock(kInitLock);
    TraceStartup(false);
    const u32 count = Pkcs11GetInitializeCount();
    if (count != 0) {
      TraceMessage("PKCS11 - Already initialized");
      Pkcs11SetInitializeCount(count + 1);
    } else {
      TraceMessage("PKCS11 - %s endian build (%u-bits architecture, %u-bits CK_ULONG)",
                   std::endian::native == std::endian::little ? "Little" : "Big",
                   static_cast<u32>(sizeof(void*) * 8), static_cast<u32>(sizeof(CK_ULONG) * 8));
      auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs);
      rv = Pkcs11Guard([&] { return CryptoKiGet()->Initialize(args); });
      if (rv == CKR_OK) {
        Pkcs11SetInitializeCount(1);
      } else {
        TraceMessage("PKCS11 - Failed to initialize");
      }
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11Finalize(void* reserved) {
  CCallFrame frame(kEntryFinalize);
  CK_RV rv = CKR_OK;
  {
    IndexLock lock(kInitLock);
    const u32 count = ContextGet() != nullptr ? Pkcs11GetInitializeCount() : 0;
    if (count == 0) {
      TraceMessage("PKCS11 - Not initialized");
      rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    } else if (count >= 2) {
      Pkcs11SetInitializeCount(count - 1);
      TraceMessage("PKCS11 - Multiple initialize (%u left)", count - 1);
    } else if (reserved != nullptr) {
      TraceMessage("PKCS11 - Bad argument");
      rv = CKR_ARGUMENTS_BAD;
    } else {
      Pkcs11SetInitializeCount(0);
      rv = Pkcs11Guard([] { return CryptoKiGet()->Finalize(); });
      if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to finalize");
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11GetInfo(CK_INFO* info) {
  CCallFrame frame(kEntryGetInfo);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = info == nullptr ? CKR_ARGUMENTS_BAD : Pkcs11Guard([&] { return CryptoKiGet()->GetInfo(info); });
  if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to get info");
  return frame.Finish(rv);
}

CK_RV Pkcs11GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) {
  CCallFrame frame(kEntryGetSlotList);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = count == nullptr ? CKR_ARGUMENTS_BAD : Pkcs11Guard([&] {
    // Tokens polled at slot-list time ("Events" bit 1) may add or lose slots first.
    CryptoKiGet()->PollTokenEvents(2);
    return CryptoKiGet()->GetSlotList(tokenPresent != 0, slots, count);
  });
  if (rv != CKR_OK) {
    TraceMessage("PKCS11 - Failed to get slot list");
  } else if (slots != nullptr && TraceIsMessageOn()) {
    TraceListedSlots(slots, *count);
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info) {
  CCallFrame frame(kEntryGetSlotInfo);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = info == nullptr ? CKR_ARGUMENTS_BAD
                             : Pkcs11Guard([&] { return CryptoKiGet()->GetSlotInfo(slotId, info); });
  if (rv == CKR_OK && TraceIsMessageOn()) TraceSlotInfo(*info);
  return frame.Finish(rv);
}

CK_RV Pkcs11GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info) {
  CCallFrame frame(kEntryGetTokenInfo);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = info == nullptr
                 ? CKR_ARGUMENTS_BAD
                 : Pkcs11Guard([&] { return CryptoKiGet()->GetTokenInfo(slotId, info, false, false); });
  if (rv == CKR_OK && TraceIsMessageOn()) TraceTokenInfo(*info);
  return frame.Finish(rv);
}

CK_RV Pkcs11GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count) {
  CCallFrame frame(kEntryGetMechanismList);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CFrameToken target(slotId);
  CK_RV rv = target.Result();
  if (rv == CKR_OK) {
    rv = count == nullptr ? CKR_ARGUMENTS_BAD
                          : Pkcs11Guard([&] { return target.Token()->GetMechanismList(mechanisms, count); });
    if (rv != CKR_OK) {
      TraceMessage("PKCS11 - Failed to get mechanism list");
    } else if (mechanisms != nullptr && TraceIsMessageOn()) {
      for (u32 i = 0; i < *count; ++i) TraceMessage("PKCS11 - Found %s", Pkcs11MechanismName(mechanisms[i]));
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  CCallFrame frame(kEntryGetMechanismInfo);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CFrameToken target(slotId);
  CK_RV rv = target.Result();
  if (rv == CKR_OK) {
    rv = info == nullptr ? CKR_ARGUMENTS_BAD
                         : Pkcs11Guard([&] { return target.Token()->GetMechanismInfo(type, info); });
    if (rv != CKR_OK) {
      TraceMessage("PKCS11 - Failed to get mechanism info");
    } else {
      TraceMessage("PKCS11 - Mechanism %s %u-%u 0x%.8X", Pkcs11MechanismName(type), info->ulMinKeySize,
                   info->ulMaxKeySize, info->flags);
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11InitToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength, u8* label) {
  CCallFrame frame(kEntryInitToken);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  // The label is not optional: without it the token would be wiped all the same.
  if (label == nullptr) {
    TraceMessage("PKCS11 - Label missing");
    return frame.Finish(CKR_ARGUMENTS_BAD);
  }
  CFrameInput pinBuffer;
  CFrameInput labelBuffer;
  CFrameToken target(slotId);
  CK_RV rv = target.Result();
  if (target.Slot() == nullptr) return frame.Finish(rv);
  if (rv == CKR_OK) {
    // Initialising wipes the token: not under a session that still uses it.
    CK_TOKEN_INFO info{};
    if (Pkcs11Guard([&] { return target.Token()->GetTokenInfo(&info); }) == CKR_OK &&
        info.ulSessionCount != 0 && info.ulSessionCount != CK_UNAVAILABLE_INFORMATION) {
      TraceMessage("PKCS11 - Session exists (slot %u)", slotId);
      rv = CKR_SESSION_EXISTS;
    }
  }
  if (rv == CKR_OK) {
    rv = pinBuffer.Load(pin, pin != nullptr ? pinLength : 0);
    if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to init pin buffer");
  }
  if (rv == CKR_OK) {
    rv = labelBuffer.Load(label, LabelLength(label));
    if (rv == CKR_OK) rv = labelBuffer.AppendByte(0);
    if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to init label buffer");
  }
  if (rv == CKR_OK) {
    const char* text = reinterpret_cast<const char*>(labelBuffer.GetData());
    rv = Pkcs11Guard([&] { return target.Token()->InitToken(pinBuffer, text); });
    if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to init token");
  }
  // The token may have changed whatever the outcome; the core acts on success only.
  CryptoKiGet()->SignalTokenChanged(rv, slotId);
  return frame.Finish(rv);
}

CK_RV Pkcs11GetFunctionStatus(CK_SESSION_HANDLE) {
  CCallFrame frame(kEntryGetFunctionStatus);
  if (!frame.CheckInitialized()) return frame.FinishUnfiltered(CKR_CRYPTOKI_NOT_INITIALIZED);
  return frame.FinishUnfiltered(CKR_FUNCTION_NOT_PARALLEL);
}

CK_RV Pkcs11CancelFunction(CK_SESSION_HANDLE) {
  CCallFrame frame(kEntryCancelFunction);
  if (!frame.CheckInitialized()) return frame.FinishUnfiltered(CKR_CRYPTOKI_NOT_INITIALIZED);
  return frame.FinishUnfiltered(CKR_FUNCTION_NOT_PARALLEL);
}

// May block in the core until an event or the finalisation; the reserved
// pointer is not passed on.
CK_RV Pkcs11WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void*) {
  if (ContextGet() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CCallFrame frame(kEntryWaitForSlotEvent, TraceIncludeEvent());
  CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  if (Pkcs11GetInitializeCount() != 0) {
    rv = Pkcs11Guard([&] { return CryptoKiGet()->WaitForSlotEvent(flags, slot, false); });
  }
  return frame.FinishUnfiltered(rv);
}
