// CSerializeEvent: the client call and the service's token-event actions.
#include "rpc/SerializeEvent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/CallTrace.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/HelperProcess.h"
#include "core/HelperRun.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "crypto/RandomText.h"
#include "pkcs11/NameTables.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "rpc/SerializeCallBuffer.h"
#include "rpc/SerializeCaller.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsPeer.h"
#include "tokens/TokenEvent.h"
#include "tokens/TokenList.h"

static_assert(sizeof(TokenListEntry) == kEventTokenEntrySize);

namespace {

constexpr u32 kCallBase = 0x500;
constexpr u32 kCallGroupEvent = 19;
constexpr u32 kFailed = 6;
constexpr u32 kHostMemory = 2;
constexpr u32 kPathMax = 260;
constexpr u32 kRandomPart = 10;  // the file maker adds six more

using CEventBuffer = CSerializeCallBuffer;

u8* CopyBytes(const u8* bytes, u32 length) {
  if (!bytes) return nullptr;
  u8* copy = static_cast<u8*>(std::malloc(length ? length : 1));
  if (copy && length) std::memcpy(copy, bytes, length);
  return copy;
}

}  // namespace

char* DlgMakeTempFileName() {
  char folder[kPathMax];
  char random[kRandomPart + 1] = {};
  if (!OsGetTempDirectory(folder, sizeof folder) ||
      GenerateRandomText(kRandomDigits | kRandomUpper | kRandomLower, random, kRandomPart) != 0)
    return nullptr;
  const std::string prefix = std::string("~") + ContextText(&ProcessContext::key) + "_" + random;
  char path[kPathMax];
  // Made at once, mode 0600: nobody else can put a file or a link there first.
  if (!OsMakeTempFile(folder, prefix.c_str(), ".txt", path, sizeof path)) return nullptr;
  return StrDuplicate(path);
}

char* DlgReadAndDeleteFile(const char* path) {
  if (!path || !path[0]) return nullptr;
  u8* bytes = nullptr;
  const u32 n = OsReadWholeFile(&bytes, path);
  OsDeleteFile(path);
  if (!bytes) return nullptr;
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (text) {
    std::memcpy(text, bytes, n);
    text[n] = 0;
  }
  SecureWipe(bytes, n);
  std::free(bytes);
  return text;
}

CSerializeEvent::CSerializeEvent() { SetIdentity("Event", kCallBase, false, false); }

CSerializeEvent::~CSerializeEvent() { TerminateActions(); }

bool CSerializeEvent::InitializeEvent(CConfig* config, bool server, bool noTransport, void*,
                                      const char* winStation) {
  std::free(winStation_);
  winStation_ = winStation ? StrDuplicate(winStation) : GetWinStationName();
  return Initialize(config, server, noTransport);
}

const char* CSerializeEvent::GetCallName(u32 callNumber) {
  return callNumber == eventcall::kAction ? "Action" : nullptr;
}

u32 CSerializeEvent::Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  const char* name = GetCallName(callNumber);
  if (name) TraceCall(kCallGroupEvent, "Event", name, nullptr);
  const u32 result = CSerialize::Call(callNumber, buffer, used, capacity, timeout);
  if (name) {
    char hex[12] = "0x";
    NumberToHex(result, hex + 2, sizeof hex - 2);
    TraceCall(kCallGroupEvent, "Event", name, hex);
  }
  return result;
}

u32 CSerializeEvent::Action(const char* action, const TokenListEntry* entry,
                            const CertificateRecord* certificate, const char* extra, u32* result, bool wait,
                            char** output, u32 timeout) {
  if (result) *result = 0;
  if (output) *output = nullptr;
  CEventBuffer b(this);
  if (!b.data() || !PutString(action, b.data(), &b.used, b.capacity()) ||
      !PutBool(wait, b.data(), &b.used, b.capacity()))
    return kFailed;
  // The optional parts go when they fit.
  if (entry) PutBlob(entry, kEventTokenEntrySize, b.data(), &b.used, b.capacity());
  if (certificate) {
    u8* der = nullptr;
    u32 derLength = 0;
    if (const_cast<CertificateRecord*>(certificate)->cert.GetData(&der, &derLength) == 0 && der)
      PutBlob(der, derLength, b.data(), &b.used, b.capacity());
  }
  if (extra) PutString(extra, b.data(), &b.used, b.capacity());
  const u32 rv = Call(eventcall::kAction, b.data(), &b.used, b.capacity(), timeout);
  if (rv != 0) return rv;
  u32 value = 0;
  if (result && GetU32Tag3(&value, b.data(), b.used)) *result = value;
  if (output) {
    char* text = nullptr;
    if (GetAnsiRef(&text, b.data(), b.used) && text) *output = StrDuplicate(text);
  }
  return 0;
}

// ---- server ----

u32 CSerializeEvent::ReceiveCommand(u32 callNumber, void* /*connection*/, u8* items, u32 itemsLength,
                                    u32* replyLength) {
  if (!replyLength) return kFailed;
  const bool locked = LockCall();
  const u32 capacity = *replyLength;
  const char* name = GetCallName(callNumber);
  const char* shown = name ? name : "-";
  if (Detail()) TraceMessage("SerializeEvent - Receive command '%s' ...", shown);
  u32 result = kFailed;
  if (callNumber == eventcall::kAction) {
    result = ReceiveAction(items, itemsLength, replyLength);
    if (result != 0 || *replyLength > capacity) {
      if (result == 0) result = kFailed;
      *replyLength = 0;
    }
  } else {
    *replyLength = 0;
  }
  if (Detail())
    TraceMessage("SerializeEvent - Receive command '%s' ...  %s", shown, Pkcs11ReturnCodeName(result));
  CountStatistics(*replyLength, itemsLength, false);
  if (locked) UnlockCall();
  return result;
}

u32 CSerializeEvent::ReceiveAction(u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  char* action = nullptr;
  bool wait = false;
  if (!GetAnsiRef(&action, items, length) || !action || !GetBool(&wait, items, length)) return kFailed;
  u8* entry = nullptr;
  u32 entryLength = 0;
  if (GetBlobRef(&entry, &entryLength, items, length) && (!entry || entryLength != kEventTokenEntrySize))
    entry = nullptr;
  u8* certificate = nullptr;
  u32 certificateLength = 0;
  if (!GetBlobRef(&certificate, &certificateLength, items, length) || !certificate) {
    certificate = nullptr;
    certificateLength = 0;
  }
  char* extra = nullptr;
  if (!GetAnsiRef(&extra, items, length)) extra = nullptr;
  // A tool command line runs with the service's rights: only for the
  // service's own user and the system account.
  OsPeerIdentity peer;
  const bool mayRunTool = SerializeCallerIdentity(&peer) && SerializeCallerIsTrusted(peer);

  // The reply overwrites the request: the values are copied first.
  EventActionRecord* record = new (std::nothrow) EventActionRecord;
  if (!record) return kHostMemory;
  record->owner = this;
  record->action = StrDuplicate(action);
  record->entry = CopyBytes(entry, kEventTokenEntrySize);
  record->certificate = CopyBytes(certificate, certificateLength);
  record->certificateLength = certificate ? certificateLength : 0;
  record->extra = extra ? StrDuplicate(extra) : nullptr;
  record->mayRunTool = mayRunTool;
  if (!record->action || (entry && !record->entry) || (certificate && !record->certificate) ||
      (extra && !record->extra)) {
    FreeActionRecord(record);
    return kHostMemory;
  }

  if (wait) {
    char* output = nullptr;
    const u32 result = RunAction(nullptr, record->action, record->entry, record->certificate,
                                 record->certificateLength, record->extra, record->mayRunTool, &output);
    FreeActionRecord(record);
    const bool put =
        PutU32Tag3(result, items, replyLength, capacity) && PutString(output, items, replyLength, capacity);
    std::free(output);
    return put ? 0 : kFailed;
  }
  std::lock_guard<std::mutex> guard(actionsGuard_);
  record->thread = StartThread(&CSerializeEvent::BackgroundEntry, record);
  if (!record->thread) {
    FreeActionRecord(record);
    return kFailed;
  }
  record->next = actions_;
  actions_ = record;
  return 0;
}

u32 CSerializeEvent::BackgroundEntry(void* parameter) {
  auto* record = static_cast<EventActionRecord*>(parameter);
  // The receiving thread lists the record before this thread goes on.
  { std::lock_guard<std::mutex> guard(record->owner->actionsGuard_); }
  record->owner->RunAction(record, record->action, record->entry, record->certificate,
                           record->certificateLength, record->extra, record->mayRunTool, nullptr);
  return 0;
}

u32 CSerializeEvent::RunAction(EventActionRecord* record, const char* action, const u8* entry,
                               const u8* certificate, u32 certificateLength, const char* extra,
                               bool mayRunTool, char** output) {
  if (output) *output = nullptr;
  u32 result = 0;
  CertificateRecord* decoded = nullptr;
  if (certificate) {
    decoded = CertificateCreate(certificate, certificateLength);
    if (!decoded) result = kHostMemory;
  }
  char* temporary = nullptr;
  char* changed = nullptr;
  if (result == 0) {
    const char* text = action;
    if (output && HelperHasOption(text, "-url") && HelperHasOption(text, "-store")) {
      temporary = DlgMakeTempFileName();
      if (temporary) changed = HelperReplaceOptionValue(text, "-store", temporary);
      if (changed) text = changed;
    }
    if (text[0] == '-') {
      if (entry || certificate || extra || !mayRunTool) {
        result = kFailed;
      } else {
        CConfig* config = GetConfig();
        const bool allowed = IsCommandAllowed(config, text);
        ReleaseConfig(config);
        result = allowed ? RunToolCommand(text) : kFailed;
      }
    } else {
      TokenListEntry copy;
      if (entry) std::memcpy(&copy, entry, sizeof copy);
      CertListEntry listed{};
      listed.certificate = decoded;
      result = RunEventActions(text, entry ? &copy : nullptr, decoded ? &listed : nullptr, extra);
    }
  }
  if (temporary) {
    // The file goes in every case; its content only when an output is asked.
    char* content = DlgReadAndDeleteFile(temporary);
    if (output) {
      *output = content;
    } else {
      std::free(content);
    }
  }
  std::free(changed);
  std::free(temporary);
  if (decoded) CertificateFree(decoded);
  if (record) ReleaseActionRecord(record);
  return result;
}

u32 CSerializeEvent::RunToolCommand(const char* command) {
  u32 processId = 0, result = 0;
  return HelperRunCommandEx(command, false, &processId, &result) ? result : kFailed;
}

u32 CSerializeEvent::RunEventActions(const char* list, TokenListEntry* entry,
                                     const CertListEntry* certificate, const char* extra) {
  return TokenEventRunCommands(list, entry, certificate, extra, nullptr, nullptr, winStation_);
}

void CSerializeEvent::ReleaseActionRecord(EventActionRecord* record) {
  bool listed = false;
  {
    std::lock_guard<std::mutex> guard(actionsGuard_);
    for (EventActionRecord** link = &actions_; *link; link = &(*link)->next) {
      if (*link == record) {
        *link = record->next;
        listed = true;
        break;
      }
    }
  }
  // Not listed: the destructor has taken it over and frees it.
  if (!listed) return;
  ThreadClose(record->thread);
  record->thread = nullptr;
  FreeActionRecord(record);
}

void CSerializeEvent::TerminateActions() {
  EventActionRecord* list = nullptr;
  {
    std::lock_guard<std::mutex> guard(actionsGuard_);
    list = actions_;
    actions_ = nullptr;
  }
  while (EventActionRecord* record = list) {
    list = record->next;
    // An action that does not end in time keeps its record: freeing it
    // under the running thread would be worse than the leak.
    if (record->thread && !ThreadTerminate(record->thread, 0)) {
      TraceMessage("SerializeEvent - Action '%s' still running", record->action);
      continue;
    }
    ThreadClose(record->thread);
    FreeActionRecord(record);
  }
}

void CSerializeEvent::FreeActionRecord(EventActionRecord* record) {
  if (!record) return;
  std::free(record->action);
  if (record->entry) {
    SecureWipe(record->entry, kEventTokenEntrySize);
    std::free(record->entry);
  }
  std::free(record->certificate);
  std::free(record->extra);
  delete record;
}

u32 CSerializeEvent::CountRunningActions() {
  std::lock_guard<std::mutex> guard(actionsGuard_);
  u32 n = 0;
  for (const EventActionRecord* r = actions_; r; r = r->next) ++n;
  return n;
}
