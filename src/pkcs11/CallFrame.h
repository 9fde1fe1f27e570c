// The common frame of the bodies of the internal function list: the call
// trace, the initialisation check, the lookup of the session or of a slot and
// its present token, the input and output buffer rules and the filter that
// keeps every returned code within the codes PKCS#11 allows for the function.
#pragma once

#include <new>
#include <utility>

#include "core/Buffer.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pkcs11/FunctionTable.h"
#include "tokens/TokenCallScope.h"

class CSession;
class CSlot;
class CToken;

// Entry numbers of the internal function list.
enum Pkcs11Entry : u32 {
#define VEMOX_ENTRY_NUMBER(field, name, trace, rule, params, args) kEntry##name,
  VEMOX_PKCS11_FUNCTIONS(VEMOX_ENTRY_NUMBER)
#undef VEMOX_ENTRY_NUMBER
  kEntryCount
};

// The trace name of an entry ("Sign", "UnlockPIN", ...); null for the entries
// that write no call trace and for numbers outside the list.
const char* Pkcs11EntryTraceName(u32 entry);
// False for the entries whose result is never filtered.
bool Pkcs11EntryIsFiltered(u32 entry);
// The code is in the common set or in the entry's own set.
bool Pkcs11IsReturnCodeAllowed(u32 entry, CK_RV rv);
// The filter: the code unchanged when allowed (or validation is off, or the
// entry is not filtered), else CKR_GENERAL_ERROR with a trace message.
CK_RV Pkcs11FilterReturnCode(u32 entry, CK_RV rv, bool validationOff);

// The validation-off flag of the process context (false without a context).
bool Pkcs11IsValidationOff();

// The CryptoKi initialisation count; 0 while not initialised. Initialised
// means: a process context exists and the count is not 0. Written only by
// the initialise, finalise and reinitialise bodies under global lock 0.
u32 Pkcs11GetInitializeCount();
void Pkcs11SetInitializeCount(u32 count);
bool Pkcs11IsInitialized();

// One body's frame: the start line at construction, the filter and the end
// line in Finish.
class CCallFrame {
 public:
  // With trace false no call lines are written (the event bodies decide).
  explicit CCallFrame(u32 entry, bool trace = true);
  CCallFrame(const CCallFrame&) = delete;
  CCallFrame& operator=(const CCallFrame&) = delete;

  // False (after "PKCS11 - Initialization of CryptoKi not done") when
  // CryptoKi is not initialised; Finish then passes 0x190 unfiltered.
  bool CheckInitialized();
  // Filter (unless the initialisation check failed) and end line.
  CK_RV Finish(CK_RV rv);
  // End line without the filter.
  CK_RV FinishUnfiltered(CK_RV rv);
  bool ValidationOff() const { return validationOff_; }
  u32 Entry() const { return entry_; }

 private:
  // A token looks for changes by other processes once in the call.
  CTokenCallScope callScope_;
  u32 entry_;
  bool trace_;
  bool validationOff_;
  bool notInitialised_ = false;
};

// The session of a handle for one call: found at construction (with
// "PKCS11 - Failed to get session" when there is none) and released on every
// path when the holder goes out of scope.
class CFrameSession {
 public:
  explicit CFrameSession(CK_SESSION_HANDLE handle);
  ~CFrameSession();
  CFrameSession(const CFrameSession&) = delete;
  CFrameSession& operator=(const CFrameSession&) = delete;
  CSession* Get() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  CK_SESSION_HANDLE handle_;
  CSession* session_;
};

// A slot and its present token for one call. The slot is held by a reference
// so that a removal meanwhile frees neither until the call has ended.
class CFrameToken {
 public:
  explicit CFrameToken(CK_SLOT_ID slotId);
  ~CFrameToken();
  CFrameToken(const CFrameToken&) = delete;
  CFrameToken& operator=(const CFrameToken&) = delete;
  // 0, or CKR_SLOT_ID_INVALID / CKR_TOKEN_NOT_PRESENT after their messages.
  CK_RV Result() const { return result_; }
  CSlot* Slot() const { return slot_; }
  CToken* Token() const { return token_; }

 private:
  CSlot* slot_ = nullptr;
  CToken* token_ = nullptr;
  CK_RV result_ = CKR_OK;
};

// An input byte string copied for the core; overwritten with 0xFF and then
// 0x00 when released.
// The buffer's own release wipes the copy.
class CFrameInput : public CBuffer {
 public:
  CFrameInput() = default;
  CFrameInput(const CFrameInput&) = delete;
  CFrameInput& operator=(const CFrameInput&) = delete;
  // Copies the caller's bytes (none for a null pointer).
  CK_RV Load(const void* bytes, CK_ULONG length);
};

// The two-call rule for a variable-length result. The core writes into
// Buffer(), which holds as many zero bytes as the caller offers; it answers 0
// with the produced bytes or CKR_BUFFER_TOO_SMALL with the size it needs.
class CFrameOutput {
 public:
  CFrameOutput(u8* output, CK_ULONG* outputLength);
  CFrameOutput(const CFrameOutput&) = delete;
  CFrameOutput& operator=(const CFrameOutput&) = delete;
  CFrameInput& Buffer() { return buffer_; }
  // Not 0 when the room could not be prepared (no length, no memory): the
  // body then skips the core and Finish answers this code.
  CK_RV Status() const { return prepared_; }
  // Copies the result out, answers a length query, or leaves the caller's
  // memory alone; answers the code to return.
  CK_RV Finish(CK_RV rv);

 private:
  u8* output_;
  CK_ULONG* outputLength_;
  CFrameInput buffer_;
  CK_RV prepared_ = CKR_OK;
};

// Writes a body's fixed failure message as a trace message line.
void Pkcs11TraceFailure(const char* message);

// Runs a core call and turns an escaping exception into a code, so that no
// exception leaves a body.
template <typename F>
CK_RV Pkcs11Guard(F&& call) noexcept {
  try {
    return std::forward<F>(call)();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// The whole frame of a session function: initialisation check, session
// lookup, the core call (given the session), the failure message on a
// non-zero result, release, filter and end line.
template <typename F>
CK_RV Pkcs11SessionCall(u32 entry, CK_SESSION_HANDLE handle, const char* failureMessage, F&& core) noexcept {
  CCallFrame frame(entry);
  if (!frame.CheckInitialized()) {
    return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    CFrameSession session(handle);
    if (session) {
      rv = Pkcs11Guard([&] { return core(*session.Get()); });
      if (rv != CKR_OK && failureMessage != nullptr) {
        Pkcs11TraceFailure(failureMessage);
      }
    }
  }
  return frame.Finish(rv);
}
