// The watching side of CReaderPCSC: card presence, the per-reader status
// thread and the recovery from PC/SC errors.
#include "cards/CardServices.h"
#include "cards/PcscSettings.h"
#include "cards/ReaderPCSC.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "system/LoadPCSC.h"
#include "system/OsError.h"
#include "system/OsTime.h"

namespace {

constexpr u8 kStatusStop = 0;
constexpr u8 kStatusStarting = 1;
constexpr u8 kStatusRunning = 2;
// IsCardPresent checks this code beside SCARD_E_INVALID_HANDLE, so either form of a dead handle
// leads to recovery even when reloadOnError is 0.
constexpr u32 kInvalidHandle = 6;
constexpr u32 kPresenceWaitMs = 333;
constexpr i64 kRecoveryPause = 3;

}  // namespace

// A closing reader gets no new thread: the old thread sets closing_ as it ends, and only a later
// SetCardState with closing false lifts that.
bool CReaderPCSC::WantsStatusThread() {
  return PcscGetState().stateTimeout > 0 && !static_ && !closing_.load() && !statusThreadAlive_.load();
}

bool CReaderPCSC::IsStatusThreadRunning() { return statusState_.load() != kStatusStop; }

// The exchange succeeds only from the starting state, so a stop requested in the meantime is not
// overwritten by running. The notification releases StartStatusThread, which waits for exactly
// this change.
void CReaderPCSC::SetCardState(bool present, bool closing) {
  cardPresent_.store(present);
  closing_.store(closing);
  u8 starting = kStatusStarting;
  if (statusState_.compare_exchange_strong(starting, kStatusRunning)) statusChanged_.Notify();
}

// The status thread's last touch of the reader: a stopper may free the
// reader as soon as it sees the flag.
void CReaderPCSC::CloseStatusThreadHandle() {
  statusChanged_.Apply([this] { statusThreadAlive_.store(false); });
}

bool CReaderPCSC::StartStatusThread() {
  if (PcscGetState().stateTimeout == 0) return statusThreadAlive_.load();
  if (statusThreadAlive_.load()) return true;
  // Both flags are set before the thread exists. Set afterwards, they could overwrite what a fast
  // thread has already reported, such as running or ended.
  statusState_.store(kStatusStarting);
  statusThreadAlive_.store(true);
  statusThread_ = StartThread(&CReaderPCSC::StatusThread, this);
  if (!statusThread_) {
    statusThreadAlive_.store(false);
    statusState_.store(kStatusStop);
    return false;
  }
  // The thread tells when it runs; the growing steps only bound the wait.
  const auto started = [this] {
    // A thread that has already ended also counts as started, otherwise a quick failure would
    // leave the caller waiting. The return value below then tells the two outcomes apart.
    return statusState_.load() != kStatusStarting || !statusThreadAlive_.load();
  };
  for (u32 pause = 1; !started();) {
    statusChanged_.WaitFor(pause, started);
    if (pause < 20) ++pause;
  }
  TraceMessage("ReaderPCSC - Status thread created");
  return statusThreadAlive_.load();
}

void CReaderPCSC::StopStatusThread(bool cancel) {
  if (!statusThread_) return;
  // The stop state is stored before the wait is cancelled, so the thread finds it when it wakes
  // and leaves its loop.
  statusState_.store(kStatusStop);
  statusChanged_.Notify();
  const PcscContext context = StatusContext();
  if (cancel && context != -1) PcscLoader().SCardCancel(Impl(), context);
  const auto ended = [this] { return !statusThreadAlive_.load(); };
  // Up to five waits of 99 let the thread end by itself, which without a cancel happens when its
  // own status wait times out and it sees the stop state.
  for (int i = 0; i < 5 && !ended(); ++i) statusChanged_.WaitFor(99, ended);
  // The thread works on this object; it must have ended before the object
  // or its contexts go away, so its wait is cut short.
  while (!ended()) {
    // SCardCancel ends only a wait already in progress. A single call could fall just before the
    // thread enters its wait, so it is repeated until the thread reports its end.
    if (context != -1) PcscLoader().SCardCancel(Impl(), context);
    statusChanged_.WaitFor(9, ended);
  }
  ThreadJoin(statusThread_, 1000);
  ThreadClose(statusThread_);
  statusThread_ = nullptr;
}

u32 CReaderPCSC::StatusThread(void* parameter) {
  auto* reader = static_cast<CReaderPCSC*>(parameter);
  TraceMessage("ReaderPCSC - Status thread started");
  // SCARD_STATE_UNAWARE makes the first status call return at once with the current state. Later
  // calls pass the state last seen and wait for a difference from it.
  PcscDword state = SCARD_STATE_UNAWARE;
  bool last = reader->cardPresent_.load();
  // Moves the state from starting to running without changing the presence value, which lets
  // StartStatusThread return before the first status call.
  reader->SetCardState(last, false);
  while (reader->statusState_.load() != kStatusStop) {
    bool gone = false;
    u32 rv = reader->GetStatusChange(PcscGetState().stateTimeout, &state, &gone);
    // A timeout is no error: it brings the loop back to the stop check, so stateTimeout bounds how
    // long a stop without a cancel goes unseen.
    if (rv == SCARD_E_TIMEOUT) continue;
    if (rv != SCARD_S_SUCCESS) {
      if (reader->statusState_.load() != kStatusStop) {
        TraceMessage("ReaderPCSC - Get card status failed '%s'", OsGetErrorString(rv));
      }
      break;
    }
    TraceMessage("ReaderPCSC - State 0x%.8X", static_cast<u32>(state));
    const bool present = state & SCARD_STATE_PRESENT;
    reader->SetCardState(present, false);
    if (present != last) {
      TraceMessage("ReaderPCSC - Card status changed for '%s' (%s)", reader->name_.c_str(), present ? "IN" : "OUT");
      last = present;
    } else {
      // A pause before the next wait; a stop ends it.
      reader->statusChanged_.WaitFor(99, [reader] { return reader->statusState_.load() == kStatusStop; });
    }
  }
  // Absence and closing are published while the thread still counts as alive. IsCardPresent tests
  // closing_ first and so answers false from here on, whatever presence was stored before.
  reader->SetCardState(false, true);
  TraceMessage("ReaderPCSC - Status thread finished");
  reader->CloseStatusThreadHandle();
  return 0;
}

u32 CReaderPCSC::GetStatusChange(u32 timeout, PcscDword* state, bool* serviceGone) {
  if (serviceGone) *serviceGone = false;
  const PcscContext context = StatusContext();
  if (context == -1 || !state) return SCARD_E_INVALID_HANDLE;
  PcscReaderState entry{};
  entry.szReader = pcscName_.c_str();
  // The changed flag belongs to the answer, not to a known state, so it is removed both here and
  // from the state kept for the next call. On an error the caller's state stays as it was.
  entry.dwCurrentState = *state & ~SCARD_STATE_CHANGED;
  u32 rv = PcscLoader().SCardGetStatusChange(Impl(), context, timeout, &entry, 1);
  const u32 current = static_cast<u32>(*state);
  switch (rv) {
    case SCARD_S_SUCCESS:
      *state = entry.dwEventState & ~SCARD_STATE_CHANGED;
      break;
    case SCARD_E_TIMEOUT:
      TraceMessage("ReaderPCSC - Timeout '%s' [0x%.8X]", name_.c_str(), current);
      break;
    case SCARD_E_CANCELLED:
      TraceMessage("ReaderPCSC - Cancel '%s' [0x%.8X]", name_.c_str(), current);
      break;
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_NO_READERS_AVAILABLE:
    case SCARD_E_UNKNOWN_READER:
      // A removed reader is reported as gone, so that IsCardPresent leaves it to the requested
      // reader detection instead of running a recovery.
      if (serviceGone) *serviceGone = true;
      TraceMessage("ReaderPCSC - Removed '%s' [0x%.8X]", name_.c_str(), current);
      CardServiceRequestReaderDetect();
      break;
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
      if (serviceGone) *serviceGone = true;
      TraceMessage("ReaderPCSC - Service stopped '%s' [0x%.8X]", name_.c_str(), current);
      // The shared listing context belongs to the default implementation, so it is cancelled only
      // for a reader without an implementation name. That ends a wait still pending on it after
      // the service stopped.
      if (!Impl() && PcscGetState().reusedListContext) PcscLoader().SCardCancel(nullptr, PcscGetState().reusedListContext);
      CardServiceRequestReaderDetect();
      break;
    default:
      TraceMessage("ReaderPCSC - Error '%s' (%s), rc = %s [0x%.8X]", name_.c_str(), Impl() ? Impl() : "Default",
                   OsGetErrorString(rv), current);
      break;
  }
  return rv;
}

// With a live status thread, or for a static reader, the answer is the stored flag and no PC/SC
// call is made. Otherwise one status query is sent, and its result is stored for later callers.
bool CReaderPCSC::IsCardPresent() {
  if (WantsStatusThread()) StartStatusThread();
  if (closing_.load()) return false;
  if (statusThreadAlive_.load() || static_) return cardPresent_.load();
  PcscDword state = SCARD_STATE_UNAWARE;
  bool gone = false;
  u32 rv = GetStatusChange(kPresenceWaitMs, &state, &gone);
  bool present = false;
  if (rv != SCARD_S_SUCCESS) {
    if (!gone && (rv == kInvalidHandle || rv == SCARD_E_INVALID_HANDLE || ReaderGetSettings().reloadOnError > 0)) {
      RecoverFromError();
    }
  } else {
    // In the unknown-present mode, a reader whose state is unavailable counts as holding a card.
    present = (state & SCARD_STATE_PRESENT) ||
              (PcscModeOn(kPcscModeUnknownPresent) && (state & SCARD_STATE_UNAVAILABLE));
  }
  cardPresent_.store(present);
  return present;
}

// The first failure runs the recovery chosen by reloadOnError; further ones inside the pause only
// reload this reader's contexts. A failure at time 100 sets the next recovery to 103: one at 102
// reloads contexts, one at 103 recovers in full again.
void CReaderPCSC::RecoverFromError() {
  PcscState& s = PcscGetState();
  const i64 now = OsGetTime(nullptr);
  const i64 next = s.nextRecovery.load();
  if (next && next > now) {
    ReloadContexts();
    return;
  }
  const bool notified = s.notification.load();
  if (notified) StopNotificationThread();
  s.nextRecovery.store(now + kRecoveryPause);
  const u32 level = ReaderGetSettings().reloadOnError;
  if (level >= 3) {
    TraceMessage("ReaderPCSC - Will start extra reader detect");
    CardServiceRequestReaderDetect();
    return;
  }
  if (level == 0 || static_) return;
  TraceMessage(level == 1 ? "ReaderPCSC - Will reconnect" : "ReaderPCSC - Will reload all");
  // Closing and reopening run with the shared user count at 1, and the saved count is put back
  // afterwards. Level 2 also passes true for release and acquire, level 1 passes false.
  const u32 saved = s.userCount.exchange(1);
  CloseReader(level == 2);
  CardServiceRequestReaderDetect();
  OpenReader(level == 2);
  s.userCount.store(saved);
  if (notified) {
    s.notification.store(true);
    StartNotificationThread();
  }
}

void CReaderPCSC::ReloadContexts() {
  if (static_) return;
  CLoadPCSC& pcsc = PcscLoader();
  NoteRelease();
  // The card handle was opened on the card context, so it is disconnected before that context is
  // released.
  if (card_handle_ != -1) pcsc.SCardDisconnect(Impl(), card_handle_, PcscGetState().disposition);
  // A status thread waits on the status context; it goes with it.
  StopStatusThread(true);
  if (cardContext_ != -1) ReleaseContext(cardContext_, false, Impl());
  // Both members can hold the same context, which must be released only once.
  if (statusContext_ != -1 && statusContext_ != cardContext_) ReleaseContext(statusContext_, false, Impl());
  card_handle_ = -1;
  cardContext_ = -1;
  statusContext_ = -1;
  PcscContext context = -1;
  u32 rv = EstablishContext(&context, Impl());
  if (rv == SCARD_S_SUCCESS) {
    cardContext_ = context;
  } else {
    // A failed attempt leaves the member at -1, which other methods read as no context. The card
    // handle also stays -1, since no connection is made here.
    TraceMessage("PCSC - Failed to reload card context, rc = %s", OsGetErrorString(rv));
  }
  if (!PcscModeOn(kPcscModeSingleConnection)) {
    context = -1;
    rv = EstablishContext(&context, Impl());
    if (rv == SCARD_S_SUCCESS) {
      statusContext_ = context;
    } else {
      TraceMessage("PCSC - Failed to reload status context, rc = %s", OsGetErrorString(rv));
    }
  }
  if (cardContext_ != -1 || statusContext_ != -1) {
    TraceMessage("PCSC - Reader '%s' reloaded [0x%.8X:0x%.8X]", name_.c_str(), static_cast<u32>(cardContext_),
                 static_cast<u32>(statusContext_));
  }
}
