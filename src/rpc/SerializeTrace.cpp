// CSerializeTrace: the client calls and the trace process's handlers.
#include "rpc/SerializeTrace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/GlobalLockTable.h"
#include "core/PathMacro.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "pkcs11/NameTables.h"
#include "rpc/Communication.h"
#include "rpc/SerializeCallBuffer.h"
#include "rpc/SerializeCaller.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsFileSecurity.h"
#include "system/OsFolder.h"
#include "system/OsPeer.h"
#include "system/OsTime.h"

namespace {

// Passes trace lines and trace control calls from client processes to a serving one that keeps the
// trace file. Listen or Initialize reads the settings and may start a flush thread; ReceiveCommand
// then hands each call to its handler. A written line goes to the trace engine, to queue_ for the
// flush thread, or straight to the file, and may be echoed as well. A null path_ means that no
// file is kept. kTraceServiceLock guards path_ and queue_, and since methods holding it call
// others that take it, it must allow nested locking.
constexpr u32 kCallBase = 0x600;
constexpr u32 kCallGroupTrace = 22;
constexpr u32 kFailed = 6;
constexpr u32 kRefused = 5;
constexpr u32 kUnscaledTime = 0xFFFFFF;
constexpr u32 kPathMax = 260;
constexpr i64 kSizeCheckSeconds = 600;
// Serves both as the sleep between looks at the flush thread and as the extra time it gets to
// finish.
constexpr u32 kStopStep = 99;
constexpr const char* kSection = "Service Trace";
// The seventh function has no name on purpose: the null entry keeps it out of the call trace, and
// ReceiveCommand shows "-" for it.
constexpr const char* kCallNames[] = {"Write", "Active", "Enable", "Disable", "Clear", "Copy", nullptr};

bool IsTraceFunction(u32 callNumber) {
  const u32 function = callNumber & 0xFF;
  return (callNumber & 0xFFFFFF00) == kCallBase && function >= 1 && function <= 7;
}

using CTraceBuffer = CSerializeCallBuffer;

// Times from 0xFFFFFF up are passed on unchanged. Below that the product cannot overflow with the
// factors used: 0xFFFFFE * 30 = 503316420, well within 32 bits.
u32 Scaled(u32 time, u32 factor) { return time < kUnscaledTime ? time * factor : time; }

// The fallback is returned when there is no config as well as when the key cannot be read, so
// callers need not tell the two apart.
u32 ConfigNumber(CConfig* config, const char* section, const char* key, u32 value) {
  u32 read = 0;
  if (config && config->GetDword(section, key, &read, nullptr)) return read;
  return value;
}

}  // namespace

CSerializeTrace::CSerializeTrace() { SetIdentity("Trace", kCallBase, false, false); }

CSerializeTrace::~CSerializeTrace() { CSerializeTrace::Unload(); }

// Null means "do not trace this call", which holds for numbers outside the range as well as for
// the nameless seventh function. Callers have to check for it before printing.
const char* CSerializeTrace::GetCallName(u32 callNumber) {
  if (IsTraceFunction(callNumber)) return kCallNames[(callNumber & 0xFF) - 1];
  return nullptr;
}

u32 CSerializeTrace::Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  // Write carries the trace itself: tracing it would loop.
  const char* name = callNumber == tracecall::kWrite ? nullptr : GetCallName(callNumber);
  if (name) TraceCall(kCallGroupTrace, "Trace", name, nullptr);
  const u32 result = CSerialize::Call(callNumber, buffer, used, capacity, timeout);
  if (name) TraceCall(kCallGroupTrace, "Trace", name, Pkcs11ReturnCodeName(result));
  return result;
}

// ---- client ----

namespace {

// Sends a call without items. The factor stretches the normal transmit time: 10 for enable,
// disable and clear, which work on files, and 1 for stop.
u32 PlainCall(CSerializeTrace* self, u32 call, u32 factor) {
  CTraceBuffer b(self);
  if (!b.data()) return kFailed;
  return self->Call(call, b.data(), &b.used, b.capacity(), Scaled(self->GetMaxTransmitTime(), factor));
}

}  // namespace

u32 CSerializeTrace::TraceWrite(const char* line) {
  CTraceBuffer b(this);
  if (!b.data() || !PutString(line, b.data(), &b.used, b.capacity())) return kFailed;
  return Call(tracecall::kWrite, b.data(), &b.used, b.capacity(), maxTransmitTime_);
}

u32 CSerializeTrace::TraceActive(bool* active) {
  // The answer is preset to false, so a caller that overlooks a failed call sees tracing as off.
  if (!active) return kFailed;
  *active = false;
  CTraceBuffer b(this);
  if (!b.data()) return kFailed;
  const u32 result = Call(tracecall::kActive, b.data(), &b.used, b.capacity(), maxTransmitTime_);
  if (result != 0) return result;
  return GetBool(active, b.data(), b.used) ? 0 : kFailed;
}

u32 CSerializeTrace::TraceEnable() { return PlainCall(this, tracecall::kEnable, 10); }
u32 CSerializeTrace::TraceDisable() { return PlainCall(this, tracecall::kDisable, 10); }
u32 CSerializeTrace::TraceClear() { return PlainCall(this, tracecall::kClear, 10); }
u32 CSerializeTrace::TraceStop() { return PlainCall(this, tracecall::kStop, 1); }

u32 CSerializeTrace::TraceCopy(const char* target) {
  CTraceBuffer b(this);
  if (!b.data() || !PutString(target, b.data(), &b.used, b.capacity())) return kFailed;
  // The copy gets thirty times the normal wait, as the server answers after the whole file has
  // been copied.
  return Call(tracecall::kCopy, b.data(), &b.used, b.capacity(), Scaled(maxTransmitTime_, 30));
}

// ---- lifecycle ----

bool CSerializeTrace::Listen(CConfig* config, const char* address, const char* path, bool echo) {
  // The send name is set ahead of Initialize, which brings up the base with it.
  if (address && address[0]) SetSendName((std::string("net ") + address).c_str());
  if (!Initialize(config, true, false)) return false;
  // Initialize has already read the settings without a path. This second pass lets the path given
  // here win over the configured one.
  ReadTraceSettings(true, config, path);
  echo_ = echo;
  return true;
}

bool CSerializeTrace::Initialize(CConfig* config, bool server, bool noTransport) {
  if (!CSerialize::Initialize(config, server, noTransport)) return false;
  // The transport that carries trace lines must not trace its own work, or each line sent would
  // produce more lines.
  if (transport_) transport_->SetTrace(false);
  ReadTraceSettings(server, config, nullptr);
  // The thread is wanted just on the server and with a nonzero flush timeout, and a second
  // Initialize does not start another while one is running. If the event cannot be created there
  // is no thread, and ServeTraceWrite then appends directly.
  if (server && flushTimeout_ && !flushThread_.load()) {
    flushEvent_ = std::make_unique<CEvent>();
    flushStop_ = false;
    if (flushEvent_->IsCreated() || flushEvent_->Create())
      flushThread_ = StartThread(&CSerializeTrace::FlushEntry, this);
  }
  return true;
}

void CSerializeTrace::StopFlush() {
  OsThread* thread = flushThread_.load();
  if (!thread) return;
  // The flag is set before the event, so that the woken thread finds it when it tests its loop
  // condition.
  flushStop_ = true;
  if (flushEvent_) flushEvent_->Set();
  // The thread clears flushThread_ as it ends, which stops this wait early. With a timeout of 333
  // the limit is 432, so the sleeps start at 0, 99, 198, 297 and 396: five of them, about half a
  // second.
  for (u32 waited = 0; flushThread_.load() && waited <= flushTimeout_ + kStopStep; waited += kStopStep)
    OsSleep(kStopStep);
  // The exchange makes sure that just one side takes the handle: either the ending thread closes
  // it in FlushLoop, or it is dealt with here.
  if (OsThread* left = flushThread_.exchange(nullptr)) {
    if (!ThreadWaitExit(left, kStopStep)) {
      ThreadTerminate(left, 0);
      ThreadClose(left);
    }
  }
  flushEvent_.reset();
}

void CSerializeTrace::Unload() {
  if (componentName_) {
    // The thread is stopped first, while flushTimeout_ still gives the length of the wait and
    // path_ is still there for its last write. Then the rest of the queue is written, and just
    // after that is path_ freed.
    StopFlush();
    flushTimeout_ = 0;
    // What the flush thread had no time for still goes to the file.
    std::string rest;
    {
      IndexLock lock(kTraceServiceLock);
      rest.swap(queue_);
    }
    if (!rest.empty()) AppendTraceText(rest.c_str(), static_cast<u32>(rest.size()));
    IndexLock lock(kTraceServiceLock);
    std::free(path_);
    path_ = nullptr;
  }
  CSerialize::Unload();
}

u32 CSerializeTrace::FlushEntry(void* self) {
  static_cast<CSerializeTrace*>(self)->FlushLoop();
  return 0;
}

// Each pass waits for the timeout or the event, then takes the whole queue with a swap and appends
// it in one write. The stop flag is tested at the top, so a pass woken by StopFlush still writes
// what is queued before the loop ends.
void CSerializeTrace::FlushLoop() {
  while (!flushStop_.load() && flushEvent_) {
    flushEvent_->Wait(flushTimeout_, false);
    std::string local;
    {
      IndexLock lock(kTraceServiceLock);
      local.swap(queue_);
    }
    if (!local.empty()) AppendTraceText(local.c_str(), static_cast<u32>(local.size()));
  }
  if (OsThread* self = flushThread_.exchange(nullptr)) ThreadClose(self);
}

// Does nothing on a client. It may run twice, once from Initialize and again from Listen, so it
// replaces path_ instead of assuming it is empty.
void CSerializeTrace::ReadTraceSettings(bool server, CConfig* config, const char* path) {
  if (!server) return;
  char* section = GetSectionName();
  updateTime_ = GetConfigBool(config, section, "UpdateTime", false);
  TraceSetTimeOptions(ConfigNumber(config, "Trace", "UseLocalTime", 1) != 0,
                      ConfigNumber(config, "Trace", "UseDateTime", 0) != 0,
                      ConfigNumber(config, "Trace", "UseProcessName", 0) != 0);
  const u32 megabytes = ConfigNumber(config, "Trace", "MaxSize", 100);
  // 4095 MB is the largest size that fits in 32 bits: 4095 * 1024 * 1024 = 4293918720, while 4096
  // would wrap to 0. Larger settings become the maximum value instead.
  maxSize_ = megabytes > 4095 ? 0xFFFFFFFFu : megabytes * 1024 * 1024;
  const char* chosen = path && path[0] ? path : GetConfigString(config, section, "Path", nullptr);
  {
    IndexLock lock(kTraceServiceLock);
    std::free(path_);
    path_ = chosen && chosen[0] ? StrDuplicate(chosen) : nullptr;
  }
  if (TraceIsServiceOn()) {
    TraceClearService();
    viaEngine_ = true;
  } else {
    // A cache size or "UseStandard" sends lines through the trace engine. Just without both is a
    // flush timeout read, as the queue serves the direct file path alone.
    const u32 cache = GetConfigNumber(config, section, "UseCache", 0);
    if (cache) TraceSetCacheSize(cache);
    viaEngine_ = cache != 0 || GetConfigBool(config, section, "UseStandard", false);
    if (!viaEngine_) flushTimeout_ = GetConfigNumber(config, section, "FlushTimeout", 333);
  }
  std::free(section);
  // Comes last because it needs both the raw path and the choice of engine made above.
  ApplyTracePath();
}

// Expands the stored path and keeps it just if it fits, is not empty and lies in a private folder.
// Otherwise path_ becomes null, which turns the file off instead of writing to a doubtful place.
void CSerializeTrace::ApplyTracePath() {
  IndexLock lock(kTraceServiceLock);
  if (path_) {
    char expanded[kPathMax] = {};
    // At most 259 characters pass, which leaves room for the terminator that the copy below takes
    // along.
    bool fit = StrLength(path_) < kPathMax;
    if (fit) {
      std::memcpy(expanded, path_, StrLength(path_) + 1);
      fit = HelperExpandPath(expanded, sizeof expanded);
    }
    std::free(path_);
    path_ = fit && expanded[0] && TraceIsPrivateFolder(expanded) ? StrDuplicate(expanded) : nullptr;
  }
  // Runs with a null path too, so the engine is told when there is no file.
  if (viaEngine_) TraceSetPath(path_);
}

// Switching the path deletes the old trace file, and a null path switches the file off. The new
// path is also stored in the config, before it is expanded and checked by ApplyTracePath.
void CSerializeTrace::SetTracePath(const char* path) {
  {
    IndexLock lock(kTraceServiceLock);
    // Must come before path_ is replaced, as it deletes whatever file path_ names at that moment.
    DeleteTraceFile();
    std::free(path_);
    path_ = path ? StrDuplicate(path) : nullptr;
    SetConfigValue(kSection, "Path", path, false);
  }
  ApplyTracePath();
}

// The path is tested under the lock, since it may have been taken away between a caller's own
// check and this write. The size check follows the append, so the text that passes the limit is
// still in the file that is moved aside.
void CSerializeTrace::AppendTraceText(const char* text, u32 length) {
  IndexLock lock(kTraceServiceLock);
  if (!path_ || !text || !length) return;
  HelperAppendFile(reinterpret_cast<const u8*>(text), length, path_);
  CheckTraceSize();
}

void CSerializeTrace::CheckTraceSize() {
  IndexLock lock(kTraceServiceLock);
  if (!path_) return;
  const i64 now = OsGetTime(nullptr);
  if (now < nextSizeCheck_) return;
  // The size is looked at once in 600 seconds at most, so between two checks the file can grow
  // beyond maxSize_.
  nextSizeCheck_ = now + kSizeCheckSeconds;
  if (HelperGetFileSize(path_) <= maxSize_) return;
  const std::string backup = std::string(path_) + ".bak";
  // One backup is kept: the earlier .bak is removed to make way for the current file.
  if (OsFileExists(backup.c_str())) HelperDeleteFile(backup.c_str());
  HelperMoveFile(path_, backup.c_str());
}

void CSerializeTrace::DeleteTraceFile() {
  IndexLock lock(kTraceServiceLock);
  if (path_ && OsFileExists(path_)) HelperDeleteFile(path_);
}

void CSerializeTrace::CopyTraceFile(const char* target) {
  IndexLock lock(kTraceServiceLock);
  // Copying onto itself has to stop here, because the next step deletes the target and that would
  // be the trace. Case is ignored in the comparison.
  if (!path_ || !target || StrCompareNoCase(path_, target) == 0) return;
  if (OsFileExists(target)) HelperDeleteFile(target);
  HelperCopyFile(path_, target, false);
}

// Overwrites the second space-separated word with the current time, without moving the rest of the
// line. A line without a space is left alone.
void CSerializeTrace::UpdateLineTime(char* line) {
  char* first = std::strchr(line, ' ');
  if (!first) return;
  char* field = first + 1;
  char* end = std::strchr(field, ' ');
  const size_t n = end ? static_cast<size_t>(end - field) : std::strlen(field);
  char stamp[32];
  // A word of 23 characters or more asks for the longer form of the time. No more than the word's
  // own length is copied, so an 8-character word takes 8 characters of the stamp and the text
  // after it stays intact.
  const u32 written = TraceFormatTime(stamp, sizeof stamp, n >= 23);
  std::memcpy(field, stamp, written < n ? written : n);
}

std::string CSerializeTrace::GetTracePath() {
  IndexLock lock(kTraceServiceLock);
  return path_ ? path_ : "";
}

// Decides whether a path sent by a client may receive the copy. It needs a folder part and a file
// name, so "trace.txt" and "/tmp/" are both refused.
bool CSerializeTrace::IsFitCopyTarget(const char* target) {
  if (!target || !target[0] || StrLength(target) >= kPathMax) return false;
  const std::string text(target);
  // No step up, in either separator.
  for (size_t at = text.find(".."); at != std::string::npos; at = text.find("..", at + 1)) {
    // Just a whole part of ".." counts: "/tmp/../t" is refused, while "/tmp/a..b/t" passes this
    // test because the dots touch other characters.
    const bool startsPart = at == 0 || text[at - 1] == '/' || text[at - 1] == '\\';
    const bool endsPart = at + 2 == text.size() || text[at + 2] == '/' || text[at + 2] == '\\';
    if (startsPart && endsPart) return false;
  }
  const size_t slash = text.find_last_of("/\\");
  if (slash == std::string::npos || slash + 1 == text.size()) return false;
  char folder[kPathMax];
  // The folder is resolved to its real path, so links within it are followed before the place is
  // judged. For a file directly under the root the slash is at 0, and "/" itself is used instead
  // of an empty folder.
  if (!OsGetRealPath(text.substr(0, slash ? slash : 1).c_str(), folder, sizeof folder)) return false;
  OsFileOwnerInfo info{};
  // An existing target that is a link (or a folder) would lead elsewhere.
  if (OsGetFileOwner(target, &info) && (info.link || info.directory)) return false;
  const std::string real = std::string(folder) + "/" + text.substr(slash + 1);
  // Both the path as given and the resolved one must pass, so a linked folder cannot vouch for a
  // target that really lies elsewhere.
  return TraceIsPrivateFolder(target) && TraceIsPrivateFolder(real.c_str());
}

// ---- server ----

u32 CSerializeTrace::ReceiveCommand(u32 callNumber, void* /*connection*/, u8* items, u32 itemsLength,
                                    u32* replyLength) {
  if (!replyLength) return kFailed;
  const bool locked = LockCall();
  const u32 capacity = *replyLength;
  const bool write = callNumber == tracecall::kWrite;
  const char* name = GetCallName(callNumber);
  const char* shown = name ? name : "-";
  // Write is left out of these messages because a message about a trace line could become another
  // trace line.
  if (Detail() && !write) TraceMessage("SerializeTrace - Receive command '%s' ...", shown);
  u32 result = kFailed;
  if (!IsTraceFunction(callNumber)) {
    *replyLength = 0;
  } else {
    const u32 function = callNumber & 0xFF;
    OsPeerIdentity peer;
    // Write and Active are everybody's; the rest change the service.
    if (function > 2 && (!SerializeCallerIdentity(&peer) || !SerializeCallerIsTrusted(peer))) {
      *replyLength = 0;
      result = kRefused;
    } else {
      using Handler = u32 (CSerializeTrace::*)(u8*, u32, u32*);
      // The order must follow the function numbers 1 to 7. The check above relies on it too:
      // entries after the first two need a trusted caller, so a Clear (function 5) from another
      // caller ends with kRefused and its handler never runs.
      static constexpr Handler kHandlers[] = {
          &CSerializeTrace::ServeTraceWrite,  &CSerializeTrace::ServeTraceActive,
          &CSerializeTrace::ServeTraceEnable, &CSerializeTrace::ServeTraceDisable,
          &CSerializeTrace::ServeTraceClear,  &CSerializeTrace::ServeTraceCopy,
          &CSerializeTrace::ServeTraceStop};
      result = (this->*kHandlers[function - 1])(items, itemsLength, replyLength);
      // A failure carries no reply bytes, and a success that claims more than the buffer holds is
      // turned into a failure.
      if (result != 0 || *replyLength > capacity) {
        if (result == 0) result = kFailed;
        *replyLength = 0;
      }
    }
  }
  if (Detail() && !write)
    TraceMessage("SerializeTrace - Receive command '%s' ... %s", shown, Pkcs11ReturnCodeName(result));
  CountStatistics(*replyLength, itemsLength, false);
  if (locked) UnlockCall();
  return result;
}

u32 CSerializeTrace::ServeTraceWrite(u8* items, u32 length, u32* replyLength) {
  *replyLength = 0;
  char* line = nullptr;
  if (!GetAnsiRef(&line, items, length) || !line) return kFailed;
  bool hasFile = false;
  {
    IndexLock lock(kTraceServiceLock);
    hasFile = path_ != nullptr;
  }
  // With neither a file nor an echo the line is dropped and reported as success, so clients need
  // not care whether tracing is on.
  if (!hasFile && !echo_) return 0;
  // The time is changed inside the request buffer itself. The engine, the file and the echo below
  // therefore all show the same stamp.
  if (updateTime_) UpdateLineTime(line);
  const u32 n = StrLength(line);
  if (hasFile) {
    if (viaEngine_) {
      TraceWriteLine(line);
    } else {
      IndexLock lock(kTraceServiceLock);
      // With a flush thread the line just joins the queue and the caller does not wait for the
      // disk. Without one it is appended at once. No line end is added in either case.
      if (flushThread_.load())
        queue_.append(line, n);
      else
        AppendTraceText(line, n);
    }
  }
  if (echo_) {
    std::fwrite(line, 1, n, stdout);
    std::fflush(stdout);
  }
  return 0;
}

// Active means that a path is in place; a service that just echoes answers false.
u32 CSerializeTrace::ServeTraceActive(u8* items, u32, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  bool active = false;
  {
    IndexLock lock(kTraceServiceLock);
    active = path_ != nullptr;
  }
  return PutBool(active, items, replyLength, capacity) ? 0 : kFailed;
}

u32 CSerializeTrace::ServeTraceEnable(u8*, u32, u32* replyLength) {
  *replyLength = 0;
  char folder[kPathMax];
  if (!OsGetTempDirectory(folder, sizeof folder)) return kFailed;
  const std::string path = std::string(folder) + ContextText(&ProcessContext::key) + ".txt";
  // ApplyTracePath drops paths of this length, so the call fails here instead of leaving the trace
  // off unnoticed.
  if (path.size() >= kPathMax) return kFailed;
  SetTracePath(path.c_str());
  return 0;
}

// The null path makes SetTracePath delete the current trace file as well, so a copy has to be
// fetched before this call.
u32 CSerializeTrace::ServeTraceDisable(u8*, u32, u32* replyLength) {
  *replyLength = 0;
  SetTracePath(nullptr);
  return 0;
}

// Removes the file but keeps path_, so tracing stays on.
u32 CSerializeTrace::ServeTraceClear(u8*, u32, u32* replyLength) {
  *replyLength = 0;
  DeleteTraceFile();
  return 0;
}

u32 CSerializeTrace::ServeTraceCopy(u8* items, u32 length, u32* replyLength) {
  *replyLength = 0;
  char* target = nullptr;
  // The target comes from another process, so it is checked before CopyTraceFile deletes or writes
  // anything there.
  if (!GetAnsiRef(&target, items, length) || !target || !IsFitCopyTarget(target)) return kFailed;
  CopyTraceFile(target);
  return 0;
}

u32 CSerializeTrace::ServeTraceStop(u8*, u32, u32* replyLength) {
  *replyLength = 0;
  // Just marks the transport as stopping and returns, so this handler can still give its result to
  // ReceiveCommand.
  if (transport_) transport_->SetState(kCommunicationStopping);
  return 0;
}
