#include "pkcs11/FunctionsVendor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/CallTrace.h"
#include "core/Encoding.h"
#include "core/GlobalLockTable.h"
#include "core/ReverseDigest.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/Session.h"
#include "tokens/Token.h"

namespace {

constexpr u32 kInitLock = 0;
constexpr size_t kApplicationTraceMax = 100;

// A PIN or PUK argument: nothing is read behind a null pointer.
CK_RV LoadSecret(CFrameInput& buffer, const u8* bytes, CK_ULONG length, const char* failure) {
  const CK_RV rv = buffer.Load(bytes, bytes != nullptr ? length : 0);
  if (rv != CKR_OK) TraceMessage("%s", failure);
  return rv;
}

// A long application text is a hex dump; only when it cannot be decoded are
// its own bytes dumped.
void TraceApplicationHex(const char* source, const char* text) {
  u8* bytes = nullptr;
  u32 length = 0;
  if (HexDecodeDup(text, &bytes, &length)) {
    TraceHex(source, bytes, length);
    std::free(bytes);
    return;
  }
  TraceHex(source, text, static_cast<u32>(std::strlen(text)));
}

}  // namespace

CK_RV Pkcs11SetTraceCallback(TraceOutputCallback callback) {
  TraceSetCallback(callback);
  return CKR_OK;
}

CK_RV Pkcs11ApplicationTrace(const char* source, const char* text) {
  const size_t sourceLength = source != nullptr ? std::strlen(source) : 0;
  if (sourceLength > kApplicationTraceMax) return CKR_OK;
  const size_t textLength = text != nullptr ? std::strlen(text) : 0;
  if (textLength <= kApplicationTraceMax) {
    TraceMessage("%s - %s", source, text);
  } else {
    TraceApplicationHex(source, text);
  }
  return CKR_OK;
}

CK_RV Pkcs11Reinitialize(CK_SLOT_ID slotId) {
  CCallFrame frame(kEntryReinitialize);
  CK_RV rv = CKR_OK;
  {
    IndexLock lock(kInitLock);
    if (!Pkcs11IsInitialized()) {
      TraceMessage("PKCS11 - Not initialized");
      rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    } else {
      rv = Pkcs11Guard([&] { return CryptoKiGet()->Reinitialize(slotId, false); });
      if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to reinitialize");
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11HasNewEvent(u32* counter) {
  if (ContextGet() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CCallFrame frame(kEntryHasNewEvent, TraceIncludeEvent());
  CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  if (Pkcs11GetInitializeCount() != 0) {
    // The counter is read and written: without it there is nothing to compare.
    rv = counter == nullptr ? CKR_ARGUMENTS_BAD
                            : Pkcs11Guard([&] { return CryptoKiGet()->HasNewEvent(counter); });
  }
  return frame.FinishUnfiltered(rv);
}

CK_RV Pkcs11ResetToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength) {
  CCallFrame frame(kEntryResetToken);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CFrameInput pinBuffer;
  CFrameToken target(slotId);
  CK_RV rv = target.Result();
  if (target.Slot() == nullptr) return frame.Finish(rv);
  if (rv == CKR_OK) rv = LoadSecret(pinBuffer, pin, pinLength, "PKCS11 - Failed to init pin buffer");
  if (rv == CKR_OK) {
    rv = Pkcs11Guard([&] { return target.Token()->ResetToken(pinBuffer); });
    if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to reset token");
  }
  // The token may have changed whatever the outcome; the core acts on success only.
  CryptoKiGet()->SignalTokenChanged(rv, slotId);
  return frame.Finish(rv);
}

CK_RV Pkcs11UnlockPIN(CK_SESSION_HANDLE session, u8* puk, CK_ULONG pukLength, u8* pin, CK_ULONG pinLength) {
  CCallFrame frame(kEntryUnlockPIN);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CFrameInput pinBuffer;
  CFrameInput pukBuffer;
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    CFrameSession target(session);
    if (target) {
      rv = LoadSecret(pinBuffer, pin, pinLength, "PKCS11 - Failed to init pin buffer");
      if (rv == CKR_OK) rv = LoadSecret(pukBuffer, puk, pukLength, "PKCS11 - Failed to init puk buffer");
      if (rv == CKR_OK) {
        rv = Pkcs11Guard([&] { return target.Get()->UnlockPIN(pukBuffer, pinBuffer); });
        if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to unlock pin");
      }
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11UnblockPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength, u8* puk, CK_ULONG pukLength) {
  return Pkcs11UnlockPIN(session, puk, pukLength, pin, pinLength);
}

CK_RV Pkcs11GenerateChallenge(CK_SESSION_HANDLE session, u8* challenge, CK_ULONG* challengeLength) {
  CCallFrame frame(kEntryGenerateChallenge);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CFrameInput buffer;
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    CFrameSession target(session);
    if (target) {
      rv = Pkcs11Guard([&] {
        // Without a place for the challenge a new one would only be lost.
        if (challenge == nullptr || challengeLength == nullptr) return CKR_ARGUMENTS_BAD;
        const u32 length = std::min<u32>(*challengeLength, target.Get()->GetChallengeLength());
        *challengeLength = length;
        buffer.Clear();
        CK_RV result = buffer.SetLength(length);
        if (result == CKR_OK) result = target.Get()->GenerateRandom(buffer);
        if (result != CKR_OK) {
          TraceMessage("PKCS11 - Failed to get challenge data");
          return result;
        }
        return buffer.CopyTo(challenge, challengeLength);
      });
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11SetTokenTimeout(CK_SLOT_ID slotId, u32 value) {
  CCallFrame frame(kEntrySetTokenTimeout);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CFrameToken target(slotId);
  CK_RV rv = target.Result();
  if (rv == CKR_OK) {
    rv = Pkcs11Guard([&] { return target.Token()->SetTokenTimeout(value); });
    if (rv != CKR_OK) {
      TraceMessage("PKCS11 - Failed to set token timeout (slot %u)", slotId);
    } else {
      TraceMessage("PKCS11 - Token timeout %s (slot %u)", value != 0 ? "active" : "inactive", slotId);
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11SetVariable(const char* name, const char* value) {
  CCallFrame frame(kEntrySetVariable);
  const CK_RV rv = Pkcs11Guard([&] { return CryptoKiGet()->SetVariable(name, value); });
  if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to set variable");
  return frame.Finish(rv);
}

CK_RV Pkcs11GetVariable(const char* name, char* buffer, u32 size) {
  CCallFrame frame(kEntryGetVariable);
  const CK_RV rv = Pkcs11Guard([&] { return CryptoKiGet()->GetVariable(name, buffer, size); });
  if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to get variable");
  return frame.Finish(rv);
}

CK_RV Pkcs11AddExternalSlot(const void* reader, u32* firstSlotId, u32* slotCount) {
  CCallFrame frame(kEntryAddExternalSlot);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  const CK_RV rv =
      Pkcs11Guard([&] { return CryptoKiGet()->AddExternalSlot(reader, firstSlotId, slotCount); });
  if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to insert external slot");
  return frame.Finish(rv);
}

CK_RV Pkcs11RemoveExternalSlot(CK_SLOT_ID slotId) {
  CCallFrame frame(kEntryRemoveExternalSlot);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  const CK_RV rv = Pkcs11Guard([&] { return CryptoKiGet()->RemoveExternalSlot(slotId); });
  if (rv != CKR_OK) TraceMessage("PKCS11 - Failed to remove external slot");
  return frame.Finish(rv);
}

CK_RV Pkcs11AddExternalGenerator(CK_MECHANISM_TYPE mechanism, const char* name, ExternalGenerator generator) {
  CCallFrame frame(kEntryAddExternalGenerator);
  // Without a process context there is no list to hold the registration.
  if (ContextGet() == nullptr) return frame.Finish(CKR_OK);
  const CK_RV rv = Pkcs11Guard([&] { return HelperPkcs11AddExternalGenerator(mechanism, name, generator); });
  return frame.Finish(rv);
}

CK_RV Pkcs11AddExternalProtector(ProtectorCallback protect, ProtectorCallback unprotect) {
  CCallFrame frame(kEntryAddExternalProtector);
  // Null callbacks are stored too: they switch the host's protection off.
  if (ContextGet() != nullptr) ProtectSetExternalProtector(protect, unprotect);
  return frame.FinishUnfiltered(CKR_OK);
}

CK_RV Pkcs11AddExternalStorage(ExternalStorageRead read, ExternalStorageWrite write) {
  CCallFrame frame(kEntryAddExternalStorage);
  if (ProcessContext* ctx = ContextGet()) {
    ctx->storageRead = read;
    ctx->storageWrite = write;
  }
  return frame.FinishUnfiltered(CKR_OK);
}

CK_RV Pkcs11PingPong(u8* block, CK_ULONG* length) {
  CCallFrame frame(kEntryPingPong);
  const CK_RV rv = length != nullptr ? ReverseWithDigest(block, *length) : CKR_FUNCTION_FAILED;
  return frame.Finish(rv);
}
