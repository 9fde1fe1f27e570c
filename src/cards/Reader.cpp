#include "cards/Reader.h"

#include <cstring>

#include "cards/Card.h"
#include "cards/CardServices.h"
#include "core/Config.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/OsTime.h"

namespace {

ReaderSettings gSettings;

constexpr u32 kLockDelayTickMs = 333;
constexpr u32 kDefaultLockDelaySeconds = 10;

}  // namespace

ReaderSettings& ReaderGetSettings() { return gSettings; }

void ReaderLoadSettings(CConfig* config) {
  ReaderSettings s;
  if (config) {
    const char* section = "SmartCardReader";
    s.lockTimeout = config->GetDwordDefault(section, "LockTimeout", s.lockTimeout);
    s.lockDelay = config->GetDwordDefault(section, "LockDelay", s.lockDelay);
    s.maxTransfer = config->GetDwordDefault(section, "MaxTransfer", s.maxTransfer);
    s.protocol = static_cast<i32>(config->GetDwordDefault(section, "Protocol", static_cast<u32>(s.protocol)));
    s.reloadOnError = config->GetDwordDefault(section, "ReloadOnError", s.reloadOnError);
  }
  gSettings = s;
}

CReader::CReader() : maxTransfer_(gSettings.maxTransfer), lockDelay_(gSettings.lockDelay) {}

CReader::~CReader() { StopLockDelayThread(); }

void CReader::StopLockDelayThread() {
  OsThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    deadline_ = 0;
    thread = thread_;
  }
  if (!thread) return;
  // The thread sees the cleared deadline at once; the object must outlive
  // it, so wait for its end rather than a bounded time.
  lockDelaySignal_.Apply([this] { lockDelayWake_.store(true); });
  const auto ended = [this] { return !threadRunning_.load(); };
  while (!ended()) lockDelaySignal_.WaitFor(9, ended);
  std::lock_guard<std::mutex> guard(lock_);
  if (thread_) {
    ThreadJoin(thread_, 1000);
    ThreadClose(thread_);
    thread_ = nullptr;
  }
}

CK_RV CReader::OpenCard(u8*, u32*, char*, u32) { return CKR_GENERAL_ERROR; }

bool CReader::SetCallback(ReaderTransmitCallback callback, void* user, u32 protocol, u32 maxTransfer) {
  callback_ = callback;
  callbackUser_ = user;
  protocol_ = static_cast<i32>(static_cast<u8>(protocol));
  maxTransfer_ = static_cast<u8>(maxTransfer);
  return true;
}

bool CReader::Initialize() {
  lastCommand_.Reserve(maxTransfer_);
  lastResponse_.Reserve(maxTransfer_);
  return true;
}

bool CReader::Release() { return true; }
void CReader::NoOperation() {}
bool CReader::IsOpen() { return !name_.empty() && name_ != "<Unknown>"; }
bool CReader::IsStatic() { return static_; }
bool CReader::IsStaticPcsc() { return static_ && kind_ == kReaderKindPcsc; }
void CReader::Cancel(bool) {}
void CReader::SetCard(CCard* card) { card_ = card; }

void CReader::Detach() {
  ReleaseLock(0);
  card_ = nullptr;
  if (owner_) owner_ = nullptr;
}

CK_RV CReader::GetName(char* buffer, u32 size, bool pad) {
  if (!buffer || size == 0) return CKR_OK;
  if (pad) {
    std::memset(buffer, ' ', size);
    std::memcpy(buffer, name_.data(), std::min<size_t>(size, name_.size()));
  } else {
    std::memset(buffer, 0, size);
    std::memcpy(buffer, name_.data(), std::min<size_t>(size - 1, name_.size()));
  }
  return CKR_OK;
}

bool CReader::Connect() { return true; }

bool CReader::Disconnect() {
  NoteRelease();
  if (!static_ && card_) card_->CloseSecureMessaging();
  return true;
}

bool CReader::IsConnectionValid() { return true; }
bool CReader::IsCardPresent() { return false; }
CK_RV CReader::CloseCard() { return CKR_GENERAL_ERROR; }

CK_RV CReader::TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra) {
  if (!callback_) return CKR_GENERAL_ERROR;
  return callback_(callbackUser_, command, length, response, responseLength, extra);
}

CK_RV CReader::GetAttribute(u32, u8*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CReader::Control(u32, const ByteString*, ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CReader::Transmit(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra) {
  const bool held = HoldsDelayedLock();
  if (!held && !connected_) {
    NoteRelease();
    if (!Connect()) {
      TraceMessage("Reader - Failed to lock");
      return CKR_TOKEN_NOT_PRESENT_READER;
    }
  }
  connected_ = true;
  ++exchanges_;
  lastCommand_.SetData(command, length);
  CK_RV result = TransmitRaw(command, length, response, responseLength, extra);
  if (result == CKR_OK && responseLength) {
    lastResponse_.SetData(response, *responseLength);
  } else {
    lastResponse_.Erase();
  }
  // The card may have been reset or reconnected.
  if (result != CKR_OK) NoteRelease();
  if (!held && !keepConnected_) {
    Disconnect();
    connected_ = false;
  }
  return result;
}

CK_RV CReader::ReadAtr(u8* atr, u32* length) {
  if (!connected_) {
    NoteRelease();
    if (!Connect()) return CKR_TOKEN_NOT_PRESENT_READER;
  }
  connected_ = true;
  CK_RV result = OpenCard(atr, length, nullptr, 0);
  if (!keepConnected_) {
    Disconnect();
    connected_ = false;
  }
  return result;
}

CK_RV CReader::CloseCardSession() {
  if (!connected_) {
    NoteRelease();
    if (!Connect()) return CKR_TOKEN_NOT_PRESENT_READER;
  }
  connected_ = true;
  CK_RV result = CloseCard();
  if (!keepConnected_) {
    Disconnect();
    connected_ = false;
  }
  return result;
}

void CReader::SetKeepConnected(bool on) {
  if (on) keepConnected_ = true;
}

bool CReader::EndSession() {
  ++exchanges_;
  if (connected_) {
    if (!ReleaseLock(kReleaseAfterDelay)) Disconnect();
  }
  connected_ = false;
  keepConnected_ = false;
  return true;
}

void CReader::SetLockDelay(u32 seconds) {
  if (seconds == 0) seconds = kDefaultLockDelaySeconds;
  {
    std::lock_guard<std::mutex> guard(lock_);
    lockDelay_ = std::max(seconds, gSettings.lockDelay);
    configuredLockDelay_ = lockDelay_;
  }
  if (ReleaseLock(seconds)) TraceMessage("Reader - Lock delay activated (%u seconds)", lockDelay_);
}

bool CReader::IsLockDelayRunning() { return threadRunning_.load(); }

bool CReader::ReleaseLock(u32 seconds) {
  bool running = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (lockDelay_ == 0 && seconds == kReleaseAfterDelay) return false;
    if (thread_ && !threadRunning_.load()) {
      ThreadClose(thread_);
      thread_ = nullptr;
    }
    const i64 now = OsGetTime(nullptr);
    if (seconds == 0) {
      // Release now: the thread ends at its next tick.
      if (thread_) deadline_ = now;
    } else {
      const i64 until = seconds == kReleaseAfterDelay ? now + lockDelay_ + 1 : now + seconds;
      deadline_ = std::max(deadline_, until);
      if (!thread_ && (connected_ || Connect())) {
        connected_ = true;
        threadRunning_.store(true);
        thread_ = StartThread(&CReader::LockDelayThread, this);
        if (!thread_) {
          threadRunning_.store(false);
          deadline_ = 0;
        }
      }
    }
    running = thread_ != nullptr && threadRunning_.load();
  }
  if (seconds == 0) {
    lockDelaySignal_.Apply([this] { lockDelayWake_.store(true); });
    const auto ended = [this] { return !threadRunning_.load(); };
    for (int i = 0; i < 4 && !ended(); ++i) lockDelaySignal_.WaitFor(99, ended);
    std::lock_guard<std::mutex> guard(lock_);
    if (lockDelay_ != gSettings.lockDelay) {
      lockDelay_ = configuredLockDelay_ ? configuredLockDelay_ : gSettings.lockDelay;
    }
    running = threadRunning_.load();
  }
  TraceMessage("Reader - Lock delay %s", running ? "active" : "inactive");
  return running;
}

void CReader::ReleaseDelayedLocked(i64 now) {
  TraceMessage(now < deadline_ ? "Reader - Connection dead (abort delayed release)"
                               : "Reader - Delay timout received");
  Disconnect();
  connected_ = false;
  deadline_ = 0;
  if (hasPinPad_) CardServiceSmartCardReset(name_.c_str());
}

bool CReader::HoldsDelayedLock() {
  std::lock_guard<std::mutex> guard(lock_);
  if (thread_ && !threadRunning_.load()) {
    ThreadClose(thread_);
    thread_ = nullptr;
  }
  if (!thread_ || !deadline_) {
    deadline_ = 0;
    return false;
  }
  const i64 now = OsGetTime(nullptr);
  if (now < deadline_ && IsConnectionValid()) return true;
  ReleaseDelayedLocked(now);
  return false;
}

u32 CReader::LockDelayThread(void* parameter) {
  auto* reader = static_cast<CReader*>(parameter);
  TraceMessage("Reader - Lock delay thread started");
  for (;;) {
    reader->lockDelaySignal_.WaitFor(kLockDelayTickMs, [reader] { return reader->lockDelayWake_.load(); });
    reader->lockDelayWake_.store(false);
    std::lock_guard<std::mutex> guard(reader->lock_);
    // A cleared deadline means someone else released the session already.
    if (!reader->deadline_) break;
    const i64 now = OsGetTime(nullptr);
    if (now < reader->deadline_ && reader->IsConnectionValid()) continue;
    reader->ReleaseDelayedLocked(now);
    break;
  }
  TraceMessage("Reader - Lock delay thread finished");
  // The thread's last touch of the reader: a stopper may free it then.
  reader->lockDelaySignal_.Apply([reader] { reader->threadRunning_.store(false); });
  return 0;
}

CK_RV CReader::GetManufacturer(char* buffer, u32 size) {
  if (!buffer || size == 0) return CKR_OK;
  std::memset(buffer, ' ', size);
  std::memcpy(buffer, manufacturer_.data(), std::min<size_t>(size, manufacturer_.size()));
  return CKR_OK;
}

CK_RV CReader::GetVersion(u8* major, u8* minor) {
  if (major) *major = versionMajor_;
  if (minor) *minor = versionMinor_;
  return CKR_OK;
}
